#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace zelvo::core {

// The directory the TMPDIR rule names: TMPDIR when set, otherwise /tmp.
std::filesystem::path system_temp_dir();

// True when files in `dir` live in memory (tmpfs, ramfs), as /tmp does on many systems: what
// is written there costs memory, not disk.
bool held_in_memory(const std::filesystem::path& dir);

// One counter for every temporary file of the process, so no two share a name.
std::uint64_t next_temp_number();

// "zelvo-gif-<pid>-<n><suffix>", the name every temporary file of ours carries.
std::string temp_file_name(std::uint64_t n, const std::string& suffix);

// A private directory (mode 0700, made with mkdtemp) inside the system temporary directory.
// Files placed there cannot be pre-planted or redirected by other local users. It is made on
// first use, so a TMPDIR that is fixed later still works, and removed with everything left in
// it when the owner goes away. Its name, "zelvo-gif-<run tag>-XXXXXX", tells a later run when
// the owner has ended without removing it (`remove_leftovers_of_ended_runs`).
class TempFile;

class PrivateTempDir {
 public:
  PrivateTempDir() = default;
  ~PrivateTempDir();
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;

  std::expected<std::filesystem::path, std::string> path();
  // Removes the directory and what is in it now; a later path() makes a new one.
  void remove();
  // Writes down, in a note of its own, a partial file about to be made outside the directory,
  // so that a later run can remove it should this one end before it does; the note's path, for
  // the caller to remove with the partial file. Best effort: empty when nothing was noted.
  std::filesystem::path note_partial(const std::filesystem::path& partial);
  // The path of a hidden file of ours about to be made in `folder`, outside the directory:
  // ".zelvo-gif-<pid>-<n>" and this run's marker (partial_marker), then `suffix`; noted as
  // note_partial notes, so that a later run removes it should this one end before it does.
  // The file and its note go with the TempFile.
  std::unique_ptr<TempFile> noted_file_in(const std::filesystem::path& folder,
                                          const std::string& suffix);

 private:
  std::expected<std::filesystem::path, std::string> path_locked();

  std::mutex mutex_;
  std::filesystem::path path_;
};

// How the name of a note of `note_partial` ends; the note holds the partial file's path.
inline constexpr const char* kPartialNoteSuffix = "-partial";

// The prefix of every private directory's name.
inline constexpr const char* kPrivateDirPrefix = "zelvo-gif-";

// Deletes its file when it goes out of scope, then the note of it (note_partial), if any; a
// failure to delete is ignored.
class TempFile {
 public:
  explicit TempFile(std::filesystem::path path, std::filesystem::path note = {})
      : path_(std::move(path)), note_(std::move(note)) {}
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path note_;
};

// The whole file, or the system's error text.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace zelvo::core
