/*
 * Sweeps the temporary directory for private directories of runs that have ended. The run tag is
 * cut out of each directory's name and judged by `run_has_ended`; then `lstat` must show a
 * directory of ours with mode 0700. The notes inside lead to partial files elsewhere, which go
 * first, and the directory follows with all its contents. Failures are passed over, since a later
 * run can try again.
 */
#include "core/process/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/process/run_tag.hpp"
#include "core/process/temp_files.hpp"
#include "core/process/unique_fd.hpp"

namespace zelvo::core {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRandomLetters = 6;  // mkdtemp's and mkstemp's XXXXXX

// The run tag in a private directory's name, or nothing when the name is not one of ours.
std::string_view tag_of_private_dir(std::string_view name) {
  const std::string_view prefix = kPrivateDirPrefix;
  // The shortest name accepted is the prefix, one tag character, a dash and six letters. The tag
  // holds dashes itself, so it is measured from the end: a 17-character tag makes a name of prefix
  // + 24, and prefix + 7 is taken off again.
  if (!name.starts_with(prefix) || name.size() < prefix.size() + kRandomLetters + 2) return {};
  if (name[name.size() - kRandomLetters - 1] != '-') return {};
  return name.substr(prefix.size(), name.size() - prefix.size() - kRandomLetters - 1);
}

bool ours_and_private(const struct stat& info) {
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0700;
}

// A hidden file of ours whose name carries the ended run's marker.
void remove_partial(const fs::path& partial, std::string_view tag) {
  const std::string name = partial.filename().string();
  if (!partial.is_absolute() || !name.starts_with(".") ||
      name.find(partial_marker(tag)) == std::string::npos)
    return;
  struct stat info {};
  if (::lstat(partial.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
    return;
  (void)::unlink(partial.c_str());
}

void remove_noted_partials(const fs::path& dir, std::string_view tag) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    if (!entry.path().filename().string().ends_with(kPartialNoteSuffix)) continue;
    UniqueFd note(::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!note) continue;
    std::string path;
    char buffer[4096];
    // A note holds just a path, so reading stops once 65536 bytes are held.
    for (ssize_t n; (n = ::read(note.get(), buffer, sizeof buffer)) > 0 && path.size() < 65536;)
      path.append(buffer, static_cast<std::size_t>(n));
    remove_partial(path, tag);
  }
}

}  // namespace

std::string partial_marker(std::string_view tag) {
  std::string marker = ".partial-";
  marker += tag;
  marker += '-';
  return marker;
}

void remove_leftovers_of_ended_runs() {
  const fs::path temp = system_temp_dir();
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(temp, error)) {
    const std::string name = entry.path().filename().string();
    const std::string_view tag = tag_of_private_dir(name);
    if (tag.empty() || !run_has_ended(tag)) continue;
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || !ours_and_private(info)) continue;
    // The notes lie inside this directory, so they must be read before it is removed.
    remove_noted_partials(entry.path(), tag);
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

}  // namespace zelvo::core
