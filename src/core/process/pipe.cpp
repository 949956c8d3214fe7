/*
 * Makes a close-on-exec pipe and moves either end that landed on descriptors 0 to 2 to a higher
 * number.
 */
#include "core/process/pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/process/os_error_text.hpp"

namespace zelvo::core {
namespace {

std::expected<UniqueFd, std::string> above_stdio(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  // The duplicate gets the lowest free number from 3 up; the original closes when `fd` goes out of
  // scope.
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!moved) return std::unexpected(os_error_text(errno));
  return moved;
}

}  // namespace

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  // Both ends get an owner before either result is checked, so a failure closes both.
  auto read_end = above_stdio(UniqueFd(fds[0]));
  auto write_end = above_stdio(UniqueFd(fds[1]));
  if (!read_end) return std::unexpected(read_end.error());
  if (!write_end) return std::unexpected(write_end.error());
  return Pipe{std::move(*read_end), std::move(*write_end)};
}

}  // namespace zelvo::core
