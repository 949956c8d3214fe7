/*
 * Buffers bytes across calls and cuts them into lines, keeping an unfinished tail until more
 * arrives or the stream ends.
 */
#include "core/process/line_cutter.hpp"

namespace zelvo::core {

std::vector<std::string> LineCutter::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::string_view rest(pending_.data() + start, pending_.size() - start);
    std::size_t end = rest.find('\n');
    // With "a\rb\n" buffered the line feed wins and one line comes out; "a\rb" yields "a\r" and
    // keeps "b".
    if (end == std::string_view::npos) end = rest.find('\r');
    if (end == std::string_view::npos) break;
    lines.emplace_back(rest.substr(0, end + 1));
    start += end + 1;
  }
  pending_.erase(0, start);
  return lines;
}

std::optional<std::string> LineCutter::finish() {
  if (pending_.empty()) return std::nullopt;
  std::string last = std::move(pending_);
  pending_.clear();
  return last;
}

}  // namespace zelvo::core
