#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>

#include "core/process/unique_fd.hpp"

namespace zelvo::core {

// Which file a path named when the user chose it.
struct FileKey {
  dev_t device;
  ino_t inode;
  bool operator==(const FileKey&) const = default;
};

// Why a source could not be opened for a command.
enum class SourceRefusal {
  missing,      // nothing at that path, or another file than the one chosen
  not_regular,  // a folder, a pipe, a device: no video file, and some would block a reader
  unreadable,   // the file is there but cannot be opened (see `os_error`)
};

struct SourceOpenError {
  SourceRefusal refusal;
  std::string os_error;  // the system's text, for unreadable
};

// A source video opened once for a whole command. Every ffmpeg run of the command reads it by
// the name `ffmpeg_name`, which leads to this descriptor's file whatever later takes the path:
// a link swapped in, a pipe, a file moved over it. ffmpeg opens it afresh each time, so every
// run reads from its own offset.
class SourceFile {
 public:
  // Opens `path` without blocking and refuses anything but a regular file; with `chosen`, also
  // a file other than that one.
  static std::expected<SourceFile, SourceOpenError> open(const std::string& path,
                                                         std::optional<FileKey> chosen = {});

  const std::string& path() const { return path_; }
  const std::string& ffmpeg_name() const { return ffmpeg_name_; }
  // True once the file's size or modification time differ from when it was opened: it was
  // written (copied over, truncated) while the command read it.
  bool changed() const;

 private:
  SourceFile() = default;
  UniqueFd fd_;
  std::string path_;
  std::string ffmpeg_name_;
  off_t size_ = 0;
  long long modified_ns_ = 0;
};

}  // namespace zelvo::core
