/*
 * Keeps, under one mutex, a map from each chosen path to how it was chosen and which file it named
 * at that time. A pin pairs the file's device and inode with an open descriptor; identify makes it
 * and set_pin stores it. Paths are resolved and opened before the lock is taken, so lookups from
 * another thread do not wait for that. Lookups return copies, which stay valid when the entry
 * changes or goes.
 */
#include "shell/chosen_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace zelvo::shell {

ChosenFiles::Hold& ChosenFiles::Hold::operator=(Hold&& other) noexcept {
  // Moving a hold onto itself would otherwise close its descriptor and forget it.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

ChosenFiles::Hold::~Hold() {
  if (fd_ >= 0) close(fd_);
}

// Resolves the path, opens the result, then reads the identity through the descriptor, so the
// device and inode recorded are those of the file being held. Gives nothing for a path that does
// not resolve or is not a regular file.
std::optional<std::pair<PinnedFile, ChosenFiles::Hold>> ChosenFiles::identify(
    const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  PinnedFile file{resolved, 0, 0};
  std::free(resolved);
  // O_PATH reads nothing and never blocks, whatever the path names; O_NOFOLLOW: the resolved
  // path names the file itself, and must still do so when it is served.
  Hold hold(open(file.resolved.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  // A failed open leaves -1 in the hold; fstatat then fails too, so this one test covers both.
  if (fstatat(hold.fd(), "", &info, AT_EMPTY_PATH) != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  file.device = info.st_dev;
  file.inode = info.st_ino;
  return std::pair<PinnedFile, Hold>(std::move(file), std::move(hold));
}

void ChosenFiles::set_pin(Entry& entry, std::optional<std::pair<PinnedFile, Hold>> pin) {
  // An empty pin clears the old one, so an entry does not keep a file its path no longer names.
  if (pin) {
    entry.file = std::move(pin->first);
    entry.hold = std::move(pin->second);
  } else {
    entry.file.reset();
    entry.hold = Hold();
  }
}

void ChosenFiles::add(const std::vector<std::string>& paths, Choice how) {
  std::vector<std::optional<std::pair<PinnedFile, Hold>>> pins;
  if (how == Choice::opened)
    for (const auto& path : paths) pins.push_back(identify(path));
  std::lock_guard lock(mutex_);
  if (how == Choice::opened) {
    // Runs before the new paths go in, so none of them is dropped here. An entry that is also a
    // save destination stays.
    std::erase_if(entries_, [this](const auto& entry) {
      return entry.second.opened && !entry.second.saved && entry.first != shown_;
    });
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    Entry& entry = entries_[paths[i]];
    if (how == Choice::opened) {
      entry.opened = true;
      // pins has one element for each path, in the same order; for a saved choice it is empty and
      // must not be indexed.
      set_pin(entry, std::move(pins[i]));
    } else {
      entry.saved = true;
    }
  }
}

void ChosenFiles::shown(const std::string& path) {
  std::lock_guard lock(mutex_);
  // A path not chosen for opening leaves the previous `shown_` in place.
  if (auto found = entries_.find(path); found != entries_.end() && found->second.opened)
    shown_ = path;
}

void ChosenFiles::pin(const std::string& path) {
  auto pin = identify(path);
  std::lock_guard lock(mutex_);
  // A path that was not chosen is ignored: pinning never adds an entry.
  if (auto found = entries_.find(path); found != entries_.end())
    set_pin(found->second, std::move(pin));
}

bool ChosenFiles::chosen(const std::string& path, Choice how) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(path);
  if (found == entries_.end()) return false;
  return how == Choice::opened ? found->second.opened : found->second.saved;
}

std::optional<PinnedFile> ChosenFiles::written(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(path);
  if (found == entries_.end() || !found->second.saved) return std::nullopt;
  return found->second.file;
}

std::optional<PinnedFile> ChosenFiles::pinned(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(path);
  if (found == entries_.end()) return std::nullopt;
  return found->second.file;
}

}  // namespace zelvo::shell
