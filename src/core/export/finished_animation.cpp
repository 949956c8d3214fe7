/*
 * Judges a finished export by comparing its last bytes with the ending its format requires,
 * without decoding what comes before.
 */
#include "core/export/finished_animation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "core/process/os_error_text.hpp"

namespace zelvo::core {

namespace {

// Length 0, type "IEND", and the CRC of those four bytes.
constexpr std::string_view kPngEnd("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
constexpr char kGifTrailer = 0x3B;

}  // namespace

std::expected<std::uint64_t, std::string> check_finished_animation(int fd, OutputFormat format) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::string_view ending =
      format == OutputFormat::gif ? std::string_view(&kGifTrailer, 1) : kPngEnd;
  // Keeps the subtraction below from wrapping: a 5-byte PNG would give 5 - 12 in unsigned
  // arithmetic.
  if (size < ending.size()) return std::unexpected(kIncompleteAnimation);
  char tail[kPngEnd.size()];
  const auto at = static_cast<off_t>(size - ending.size());
  ssize_t got;
  // pread leaves the descriptor's offset where the caller had it.
  do got = ::pread(fd, tail, ending.size(), at);
  while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(os_error_text(errno));
  // A short read gives a shorter view, which compares unequal, so a file that shrank after fstat
  // counts as incomplete.
  if (std::string_view(tail, static_cast<std::size_t>(got)) != ending)
    return std::unexpected(kIncompleteAnimation);
  return size;
}

}  // namespace zelvo::core
