/*
 * Reads a file's identity from its metadata, without opening it.
 */
#include "core/probe/source_identity.hpp"

#include <sys/stat.h>

namespace zelvo::core {

std::optional<SourceIdentity> identity_of(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so a link yields its target's identity.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return SourceIdentity{info.st_dev, info.st_ino, info.st_size,
                        info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec};
}

}  // namespace zelvo::core
