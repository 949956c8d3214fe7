/*
 * Manages one private temporary directory per `PrivateTempDir`, made on first use and made anew if
 * it no longer passes the privacy check. Partial files are written in other folders, so each gets
 * a note in the private directory holding its path, by which a later run can find it after a
 * crash. `TempFile` removes both file and note when destroyed. The mutex guards `path_`;
 * `path_locked` expects it to be held already.
 */
#include "core/process/temp_files.hpp"
#include "core/process/os_error_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "core/process/leftovers.hpp"
#include "core/process/run_tag.hpp"
#include "core/process/unique_fd.hpp"

namespace zelvo::core {

std::filesystem::path system_temp_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return "/tmp";
}

// A directory that cannot be queried counts as not held in memory.
bool held_in_memory(const std::filesystem::path& dir) {
#if defined(__linux__)
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return false;
  return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
#else
  (void)dir;
  return false;
#endif
}

std::uint64_t next_temp_number() {
  // Only distinct numbers matter and no other data is published through the counter, so relaxed
  // order is enough.
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

std::string temp_file_name(std::uint64_t n, const std::string& suffix) {
  return fmt::format("zelvo-gif-{}-{}{}", ::getpid(), n, suffix);
}

namespace {

// Still the directory we made: not a symlink, ours, and private. A temp cleaner may have removed
// it during a long session, and another user may then have put anything of the same name in
// the shared temporary directory, such as a symlink to a directory of theirs.
bool still_private(const std::filesystem::path& dir) {
  struct stat info {};
  return ::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & 07777) == 0700;
}

}  // namespace

PrivateTempDir::~PrivateTempDir() {
  remove();
}

void PrivateTempDir::remove() {
  std::lock_guard lock(mutex_);
  if (path_.empty()) return;
  std::error_code ignored;
  // A directory that fails the check is left in place and merely forgotten.
  if (still_private(path_)) std::filesystem::remove_all(path_, ignored);
  // With the path cleared, a second call does nothing, and a later `path()` makes a new directory.
  path_.clear();
}

std::expected<std::filesystem::path, std::string> PrivateTempDir::path() {
  std::lock_guard lock(mutex_);
  return path_locked();
}

std::filesystem::path PrivateTempDir::note_partial(const std::filesystem::path& partial) {
  std::lock_guard lock(mutex_);
  auto dir = path_locked();
  if (!dir) return {};
  std::filesystem::path note = *dir / temp_file_name(next_temp_number(), kPartialNoteSuffix);
  UniqueFd fd(::open(note.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return {};
  // The path is written as given, and the cleanup of a later run acts only on an absolute one.
  const std::string text = partial.string();
  // A short write counts as failure, since a truncated path would name another file.
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ::unlink(note.c_str());
    return {};
  }
  return note;
}

std::expected<std::filesystem::path, std::string> PrivateTempDir::path_locked() {
  // Otherwise a new one; whatever stands at the old name is not ours to touch.
  if (!path_.empty() && still_private(path_)) return path_;
  // The tag followed by a dash and six letters is the shape `tag_of_private_dir` takes apart.
  std::string tmpl = (system_temp_dir() / (kPrivateDirPrefix + run_tag() + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(os_error_text(errno));
  ::chmod(tmpl.c_str(), 0700);  // the umask may have taken bits that we check for
  path_ = tmpl;
  return path_;
}

std::unique_ptr<TempFile> PrivateTempDir::noted_file_in(const std::filesystem::path& folder,
                                                        const std::string& suffix) {
  // With number 7 and suffix ".gif" the name is ".zelvo-gif-<pid>-7.partial-<tag>-.gif"; cleanup
  // requires both the leading dot and the marker.
  std::filesystem::path file =
      folder / ("." + temp_file_name(next_temp_number(), partial_marker(run_tag()) + suffix));
  // The note is written before the file's owner is handed out, so a caller that creates the file
  // afterwards has it on record. If noting fails, the note path is empty and the file is still
  // usable.
  std::filesystem::path note = note_partial(file);
  return std::make_unique<TempFile>(std::move(file), std::move(note));
}

TempFile::~TempFile() {
  std::error_code ignored;
  // The file goes before its note, so a run killed between the two still leaves the file on
  // record.
  std::filesystem::remove(path_, ignored);
  if (!note_.empty()) std::filesystem::remove(note_, ignored);
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  // A symlink as the last path component is refused with an error.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected(os_error_text(errno));
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // An interrupted read is retried; any other error discards what was read so far.
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace zelvo::core
