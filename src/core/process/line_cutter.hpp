#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::core {

// Cuts a byte stream into lines the way ffmpeg's output needs: a line ends at the first line
// feed of the unread bytes, or, when they hold none, at their first carriage return, so the
// progress line ffmpeg rewrites with carriage returns still arrives piece by piece.
class LineCutter {
 public:
  // Appends bytes and returns every complete line, each with its terminator.
  std::vector<std::string> feed(std::string_view bytes);
  // At end of stream: the unterminated rest, if any.
  std::optional<std::string> finish();

 private:
  std::string pending_;
};

}  // namespace zelvo::core
