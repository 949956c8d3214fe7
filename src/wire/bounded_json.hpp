#pragma once

// Reading one call of the wire format shared by the app's bridge and zelvo-bridge,
// {"cmd": NAME, "args": OBJECT, ...}, with a bound on nesting. The parser itself is iterative,
// but copying, comparing and printing a JSON value recurse once per level: a line of 50,000
// nested arrays would overflow the stack long after it was parsed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/json_decode.hpp"

namespace zelvo::wire {

// More than any call needs: options are two levels below the top.
inline constexpr int kMaxJsonDepth = 64;

struct BoundedJson {
  Json value;             // discarded when the text is not JSON
  bool too_deep = false;  // some array or object opened kMaxJsonDepth levels down
  // The argument under "args" where it first went too deep, when that is where it did.
  std::optional<std::string> too_deep_arg;
};

// Parses `text`, dropping whatever lies deeper than the bound so that no value kept is deep.
inline BoundedJson parse_bounded_json(std::string_view text) {
  BoundedJson result;
  std::vector<std::string> keys;  // keys[d]: the latest key read at depth d (d = 1 is the top)
  auto on_event = [&](int depth, Json::parse_event_t event, Json& parsed) {
    const auto level = static_cast<std::size_t>(depth);
    switch (event) {
      case Json::parse_event_t::key:
        keys.resize(level + 1);
        keys[level] = parsed.get<std::string>();
        return true;
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        if (keys.size() > level + 1) keys.resize(level + 1);  // the keys below are a sibling's
        if (depth < kMaxJsonDepth) return true;
        if (!result.too_deep) {
          result.too_deep = true;
          if (keys.size() > 2 && keys[1] == "args") result.too_deep_arg = keys[2];
        }
        return false;
      default:
        return true;
    }
  };
  result.value = Json::parse(text.begin(), text.end(), on_event, /*allow_exceptions=*/false);
  return result;
}

// The bridge's argument error for an argument nested too deeply.
inline std::string too_deep_arg_error(const std::string& arg, const std::string& command) {
  return invalid_arg(arg, command, fmt::format("nested deeper than {} levels", kMaxJsonDepth));
}

}  // namespace zelvo::wire
