#pragma once

#include <mutex>
#include <string>
#include <unordered_set>

namespace zelvo::shell {

// The files the user chose (open dialog, save dialog, drop): the only files the local-file
// origin serves. Filled on the main thread, read on the server's thread.
class ChosenFiles {
 public:
  void add(const std::string& path);
  bool contains(const std::string& path) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> paths_;
};

}  // namespace zelvo::shell
