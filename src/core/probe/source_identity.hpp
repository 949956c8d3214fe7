#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace zelvo::core {

// What tells one state of a source file from another: the same device, inode, size and
// modification time. Not the path: a command reads its source by a name of its own (see
// SourceFile).
struct SourceIdentity {
  dev_t device;
  ino_t inode;
  off_t size;
  long long modified_ns;
  bool operator==(const SourceIdentity&) const = default;
  // The same file, perhaps changed since.
  bool same_file(const SourceIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
};

// The identity of the regular file `path` names; nothing for anything else (a pipe, a device),
// which can be read only once.
std::optional<SourceIdentity> identity_of(const std::string& path);

}  // namespace zelvo::core
