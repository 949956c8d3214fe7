/*
 * Turns an output path into an open folder handle, that folder's path and a file name, by walking
 * the path itself instead of leaving links to the kernel. Components still to visit wait in a
 * queue; a folder moves the handle one step down, and a link puts its target's components at the
 * front of the queue. The handle and the recorded path must change together, since each lookup is
 * made relative to the handle. The walk ends at the last real name, whether or not it exists yet.
 */
#include "core/export/destination_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "core/messages.hpp"
#include "core/process/os_error_text.hpp"
#include "core/process/platform.hpp"

namespace zelvo::core {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxLinks = 40;  // as the kernel allows in one lookup

std::expected<DestinationPath, std::string> folder_failure(int error) {
  return std::unexpected(kCannotWriteFolder + os_error_text(error));
}

// The kernel's may_follow_link: a link in a sticky, world-writable folder is followed only by
// its owner or when the folder's owner owns it too.
bool may_follow(int folder, const struct stat& link) {
  if (link.st_uid == ::geteuid()) return true;
  struct stat dir {};
  if (::fstat(folder, &dir) != 0) return false;
  // Both bits must be set for the owner check to apply: mode 1777 goes on to it, while 0755 or
  // 0777 lets the link through here.
  if ((dir.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
  return dir.st_uid == link.st_uid;
}

std::expected<std::string, int> link_text(int folder, const std::string& name) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = ::readlinkat(folder, name.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(errno);
    // readlinkat cuts long text without an error, so a completely filled buffer may be incomplete:
    // 256 bytes read into 256 are read again into 512.
    if (static_cast<std::size_t>(n) < buffer.size())
      return std::string(buffer.data(), static_cast<std::size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

// The components of `path` put before what is still to walk.
void walk_first(const fs::path& path, std::deque<std::string>& rest) {
  // The root is dropped here, so the caller has to restart at "/" for an absolute path.
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) parts.push_back(part.string());
  rest.insert(rest.begin(), parts.begin(), parts.end());
}

// Lets "clip.gif/." and "clip.gif/" count clip.gif as the last component.
bool only_dots_left(const std::deque<std::string>& rest) {
  for (const auto& part : rest)
    if (!part.empty() && part != ".") return false;
  return true;
}

}  // namespace

std::expected<DestinationPath, std::string> resolve_destination(const std::string& output) {
  DestinationPath at;
  const fs::path given(output);
  auto start_at_root = [&at] {
    at.folder = open_folder_handle(AT_FDCWD, "/", true);
    at.folder_path = "/";
  };
  if (given.is_absolute()) {
    start_at_root();
  } else {
    std::error_code error;
    at.folder_path = fs::current_path(error);
    if (error) return folder_failure(error.value());
    at.folder = open_folder_handle(AT_FDCWD, ".", true);
  }
  if (!at.folder) return folder_failure(errno);

  std::deque<std::string> rest;
  walk_first(given, rest);
  int links = 0;
  while (!rest.empty()) {
    std::string name = std::move(rest.front());
    rest.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      UniqueFd up = open_folder_handle(at.folder.get(), "..", true);
      if (!up) return folder_failure(errno);
      at.folder = std::move(up);
      at.folder_path = at.folder_path.parent_path();
      continue;
    }
    const bool last = only_dots_left(rest);
    struct stat st {};
    if (::fstatat(at.folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && last) {
        at.name = std::move(name);
        return at;
      }
      return folder_failure(errno);
    }
    if (S_ISLNK(st.st_mode)) {
      // Counted over the whole walk, so links that point at each other end at the 41st.
      if (++links > kMaxLinks) return std::unexpected(os_error_text(ELOOP));
      if (!may_follow(at.folder.get(), st)) return std::unexpected(kDestinationLinkRefused);
      auto text = link_text(at.folder.get(), name);
      if (!text) return folder_failure(text.error());
      if (text->empty()) return folder_failure(ENOENT);
      const fs::path target(*text);
      // With "out.gif" still queued, a link to "/x/y" leaves x, y, out.gif; a relative target
      // continues from the folder holding the link.
      walk_first(target, rest);
      if (target.is_absolute()) {
        start_at_root();
        if (!at.folder) return folder_failure(errno);
      }
      continue;
    }
    if (last) {
      if (S_ISDIR(st.st_mode)) break;  // a folder, refused as such below
      at.name = std::move(name);
      return at;
    }
    UniqueFd next = open_folder_handle(at.folder.get(), name.c_str(), false);
    if (!next) return folder_failure(errno);
    at.folder = std::move(next);
    at.folder_path /= name;
  }
  // Reached when the queue empties without a file name, as for "/", ".." or an empty output.
  return std::unexpected(kDestinationIsAFolder);
}

}  // namespace zelvo::core
