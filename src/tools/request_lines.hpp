#pragma once

// zelvo-bridge's standard input cut into request lines, none longer than a request may be: a
// longer line is dropped as it arrives, up to its line feed, so no line can grow the bridge.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>

namespace zelvo::tools {

class RequestLines {
 public:
  struct Line {
    std::string text;       // empty when too long
    bool too_long = false;  // more than the bound before its line feed
  };

  RequestLines(int fd, std::size_t max_bytes) : fd_(fd), max_bytes_(max_bytes) {}

  // The next line without its line feed; at end of input, the unterminated rest, if any, and
  // then nothing.
  std::optional<Line> next() {
    for (;;) {
      if (auto line = cut()) return line;
      if (ended_) {
        if (pending_.size() == start_ && !skipping_) return std::nullopt;
        Line last{pending_.substr(start_), skipping_};
        pending_.clear();
        start_ = scanned_ = 0;
        skipping_ = false;
        return last;
      }
      fill();
    }
  }

 private:
  std::optional<Line> cut() {
    const std::size_t end = pending_.find('\n', scanned_);
    if (end == std::string::npos) {
      scanned_ = pending_.size();
      if (scanned_ - start_ > max_bytes_) {
        pending_.clear();
        start_ = scanned_ = 0;
        skipping_ = true;
      }
      return std::nullopt;
    }
    Line line;
    line.too_long = skipping_ || end - start_ > max_bytes_;
    if (!line.too_long) line.text.assign(pending_, start_, end - start_);
    start_ = scanned_ = end + 1;
    skipping_ = false;
    return line;
  }

  void fill() {
    pending_.erase(0, start_);  // the lines already handed out
    scanned_ -= start_;
    start_ = 0;
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) {
        pending_.append(buffer, static_cast<std::size_t>(n));
        return;
      }
      if (n < 0 && errno == EINTR) continue;
      ended_ = true;
      return;
    }
  }

  int fd_;
  std::size_t max_bytes_;
  std::string pending_;
  std::size_t start_ = 0;    // where the next line begins in pending_
  std::size_t scanned_ = 0;  // pending_[start_, scanned_) holds no line feed
  bool skipping_ = false;    // dropping the rest of a line that went past the bound
  bool ended_ = false;
};

}  // namespace zelvo::tools
