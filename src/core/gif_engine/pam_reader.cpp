/*
 * Reads a stream of concatenated PAM images from a descriptor, one RGBA frame per call. Parsing
 * and pixel copying both consume the unread bytes between begin_ and end_ of one buffer, which is
 * refilled when they run short. Bytes read past a frame stay there as the start of the next.
 */
#include "core/gif_engine/pam_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace zelvo::core::gif {
namespace {

constexpr int kMaxSide = 16384;
constexpr std::size_t kReadSize = 1 << 16;

}  // namespace

// Answers true when bytes were added and false at the end of the stream. Unread bytes move to the
// front first, so views into the buffer do not survive a call. Callers arrive with at most 1024
// unread bytes, which leaves room to read; a full buffer would ask for zero bytes and look like
// the end.
std::expected<bool, std::string> PamReader::fill() {
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (fd_ < 0) return false;
  if (buffer_.size() < kReadSize) buffer_.resize(kReadSize);
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) return false;
    // A signal may interrupt the read before any data arrives; that is retried, not reported.
    if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
  }
}

std::expected<bool, std::string> PamReader::next(Frame& frame) {
  // The header: lines up to "ENDHDR", at most a few hundred bytes.
  std::size_t header_end = 0;
  for (;;) {
    const std::string_view seen(reinterpret_cast<const char*>(buffer_.data() + begin_),
                                end_ - begin_);
    if (const auto at = seen.find("ENDHDR\n"); at != std::string_view::npos) {
      header_end = at + 7;
      break;
    }
    if (seen.size() > 1024) return std::unexpected(std::string("not a PAM stream"));
    auto more = fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      // Only an end exactly between frames is a normal finish.
      if (end_ == begin_) return false;
      return std::unexpected(std::string("a PAM frame cut short"));
    }
  }
  const std::string_view header(reinterpret_cast<const char*>(buffer_.data() + begin_), header_end);
  // Keys begin with a newline so that they match only at the start of a line. A missing key and an
  // unreadable number both give -1, which the checks below reject.
  auto number = [&](std::string_view key) -> int {
    const auto at = header.find(key);
    if (at == std::string_view::npos) return -1;
    int value = -1;
    const char* from = header.data() + at + key.size();
    std::from_chars(from, header.data() + header.size(), value);
    return value;
  };
  const int width = number("\nWIDTH "), height = number("\nHEIGHT "), depth = number("\nDEPTH ");
  if (!header.starts_with("P7\n") || width <= 0 || height <= 0 || width > kMaxSide ||
      height > kMaxSide || depth != 4 || number("\nMAXVAL ") != 255)
    return std::unexpected(std::string("a PAM frame that is not 8-bit RGBA"));
  begin_ += header_end;
  frame.width = width;
  frame.height = height;
  // With both sides capped at 16384 this is at most 1 GiB.
  const std::size_t size =
      4ull * static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  frame.rgba.resize(size);
  std::size_t have = 0;
  while (have < size) {
    if (begin_ == end_) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return std::unexpected(std::string("a PAM frame cut short"));
    }
    const std::size_t take = std::min(size - have, end_ - begin_);
    std::memcpy(frame.rgba.data() + have, buffer_.data() + begin_, take);
    have += take;
    begin_ += take;
  }
  return true;
}

}  // namespace zelvo::core::gif
