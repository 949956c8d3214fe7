/*
 * Holds palettes in a deque ordered by last use: find() moves a hit to the back, and keep() drops
 * from the front beyond kKept.
 */
#include "core/context/preview_palettes.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace zelvo::core {

std::shared_ptr<const TempFile> PreviewPalettes::find(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(kept_.begin(), kept_.end(),
                               [&](const auto& entry) { return entry.first == key; });
  if (it == kept_.end()) return nullptr;
  auto entry = std::move(*it);
  kept_.erase(it);
  std::error_code ec;
  // A file that is gone or cannot be checked is a miss, its entry already erased.
  if (!std::filesystem::exists(entry.second->path(), ec)) return nullptr;
  kept_.push_back(entry);
  return entry.second;
}

void PreviewPalettes::keep(const std::string& key, std::shared_ptr<const TempFile> file) {
  std::lock_guard lock(mutex_);
  std::erase_if(kept_, [&](const auto& entry) { return entry.first == key; });
  kept_.emplace_back(key, std::move(file));
  while (kept_.size() > kKept) kept_.pop_front();
}

void PreviewPalettes::clear() {
  std::lock_guard lock(mutex_);
  // Callers still holding a shared pointer keep their TempFile object alive.
  kept_.clear();
}

}  // namespace zelvo::core
