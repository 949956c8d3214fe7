/*
 * Buffered file input and output over POSIX descriptors, with each failed system call thrown as a
 * FileError carrying the system's text. Reads drain one buffer and refill it when empty; writes
 * collect in another until it is full. The writer's destructor does not flush, so a caller must
 * call flush after its last write.
 */
#include "core/buffered_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/messages.hpp"
#include "core/process/os_error_text.hpp"

namespace zelvo::core {

FileReader::FileReader(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)) {
  if (!fd_) throw FileError(os_error_text(errno));
}

// Call only when begin_ equals end_, since a refill overwrites whatever is still unread. A read
// may return fewer bytes than asked, so end_ follows the count received.
void FileReader::fill() {
  for (;;) {
    ssize_t n = ::read(fd_.get(), buffer_, sizeof buffer_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(os_error_text(errno));
    if (n == 0) throw FileError(kTruncatedFile);
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
    return;
  }
}

std::string FileReader::read(std::size_t n) {
  std::string bytes;
  // The reservation is capped at one buffer, so a huge `n` allocates no more up front than 65536
  // bytes.
  bytes.reserve(std::min<std::size_t>(n, sizeof buffer_));
  pass(n, [&](std::string_view piece) { bytes.append(piece); });
  return bytes;
}

std::uint8_t FileReader::u8() {
  if (begin_ == end_) fill();
  return static_cast<std::uint8_t>(buffer_[begin_++]);
}

FileWriter::FileWriter(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)) {
  if (!fd_) throw FileError(os_error_text(errno));
}

void FileWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (used_ == sizeof buffer_) flush();
    // With 65530 bytes held, a 10-byte write copies 6, flushes, then copies 4.
    std::size_t piece = std::min(bytes.size(), sizeof buffer_ - used_);
    std::memcpy(buffer_ + used_, bytes.data(), piece);
    used_ += piece;
    bytes.remove_prefix(piece);
  }
}

void FileWriter::flush() {
  std::size_t done = 0;
  while (done < used_) {
    ssize_t n = ::write(fd_.get(), buffer_ + done, used_ - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(os_error_text(errno));
    done += static_cast<std::size_t>(n);
  }
  written_ += used_;
  used_ = 0;
}

void FileWriter::overwrite(std::uint64_t offset, std::string_view bytes) {
  // Pending bytes go out first, as the range may still be in the buffer. pwrite leaves the file
  // offset alone, so later writes continue at the end.
  flush();
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(os_error_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

}  // namespace zelvo::core
