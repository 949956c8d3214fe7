#include "shell/chosen_files.hpp"

namespace zelvo::shell {

void ChosenFiles::add(const std::string& path) {
  std::lock_guard lock(mutex_);
  paths_.insert(path);
}

bool ChosenFiles::contains(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return paths_.contains(path);
}

}  // namespace zelvo::shell
