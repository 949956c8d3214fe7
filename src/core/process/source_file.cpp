#include "core/process/source_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/process/os_error_text.hpp"

namespace zelvo::core {
namespace {

long long modified_ns(const struct stat& info) {
  return info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
}

}  // namespace

std::expected<SourceFile, SourceOpenError> SourceFile::open(const std::string& path,
                                                            std::optional<FileKey> chosen) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR)
      return std::unexpected(SourceOpenError{SourceRefusal::missing, {}});
    if (error == ENXIO)  // a socket, or a device with nothing behind it
      return std::unexpected(SourceOpenError{SourceRefusal::not_regular, {}});
    return std::unexpected(SourceOpenError{SourceRefusal::unreadable, os_error_text(error)});
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return std::unexpected(SourceOpenError{SourceRefusal::unreadable, os_error_text(errno)});
  if (!S_ISREG(info.st_mode))
    return std::unexpected(SourceOpenError{SourceRefusal::not_regular, {}});
  if (chosen && !(FileKey{info.st_dev, info.st_ino} == *chosen))
    return std::unexpected(SourceOpenError{SourceRefusal::missing, {}});
  SourceFile file;
  // Our own process's entry: a child reads through it the very file this descriptor holds,
  // even once it is renamed or deleted.
  file.ffmpeg_name_ = fmt::format("/proc/{}/fd/{}", ::getpid(), fd.get());
  file.fd_ = std::move(fd);
  file.path_ = path;
  file.size_ = info.st_size;
  file.modified_ns_ = modified_ns(info);
  return file;
}

bool SourceFile::changed() const {
  struct stat info {};
  if (::fstat(fd_.get(), &info) != 0) return true;
  return info.st_size != size_ || modified_ns(info) != modified_ns_;
}

}  // namespace zelvo::core
