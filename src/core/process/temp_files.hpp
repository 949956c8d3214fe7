#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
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
// it when the owner goes away.
class PrivateTempDir {
 public:
  PrivateTempDir() = default;
  ~PrivateTempDir();
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;

  std::expected<std::filesystem::path, std::string> path();
  // Removes the directory and what is in it now; a later path() makes a new one.
  void remove();

 private:
  std::mutex mutex_;
  std::filesystem::path path_;
};

// Deletes its file when it goes out of scope; a failure to delete is ignored.
class TempFile {
 public:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole file, or the system's error text.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace zelvo::core
