#pragma once

// Reading one call of the wire format shared by the app's bridge and zelvo-bridge,
// {"cmd": NAME, "args": OBJECT, ...}, within bounds on its length, its nesting and its number of
// keys. The parser itself is iterative, but copying, comparing and printing a JSON value recurse
// once per level: a line of 50,000 nested arrays would overflow the stack long after it was
// parsed. And the ordered `Json` object finds each new key by a linear search, so 100,000 keys
// in one object would hold the reader for minutes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/json_decode.hpp"

namespace zelvo::wire {

// Far more than any call needs: options are two levels below the top, with about fifteen keys,
// and the longest text a call carries is a few paths.
inline constexpr int kMaxJsonDepth = 64;
inline constexpr std::size_t kMaxJsonKeys = 1000;
inline constexpr std::size_t kMaxRequestBytes = 1 << 20;

// What a call that went past one of the bounds is refused with, after "invalid args `KEY` for
// command `NAME`: " or "invalid request: ".
inline std::string too_deep_text() {
  return fmt::format("nested deeper than {} levels", kMaxJsonDepth);
}
inline std::string too_many_keys_text() {
  return fmt::format("more than {} keys", kMaxJsonKeys);
}
inline std::string too_long_text() {
  return fmt::format("longer than {} bytes", kMaxRequestBytes);
}

struct BoundedJson {
  Json value;  // discarded when the text is not JSON or is too long to read
  // The bound the call went past, as one of the texts above; the text is not read past a bound
  // of length, and no value is kept past the others.
  std::optional<std::string> beyond_bound;
  bool too_long = false;  // longer than kMaxRequestBytes: nothing was read
  // The argument under "args" where it first went past a bound, when that is where it did.
  std::optional<std::string> beyond_bound_arg;
};

// Parses `text`, dropping whatever lies deeper than the bound or beyond the bound on keys so
// that no value kept is deep or wide.
inline BoundedJson parse_bounded_json(std::string_view text) {
  BoundedJson result;
  if (text.size() > kMaxRequestBytes) {
    result.value = Json(Json::value_t::discarded);
    result.beyond_bound = too_long_text();
    result.too_long = true;
    return result;
  }
  std::vector<std::string> keys;  // keys[d]: the latest key read at depth d (d = 1 is the top)
  std::size_t key_count = 0;
  auto refuse = [&](std::string what) {
    if (result.beyond_bound) return;
    result.beyond_bound = std::move(what);
    if (keys.size() > 2 && keys[1] == "args") result.beyond_bound_arg = keys[2];
  };
  auto on_event = [&](int depth, Json::parse_event_t event, Json& parsed) {
    const auto level = static_cast<std::size_t>(depth);
    switch (event) {
      case Json::parse_event_t::key:
        keys.resize(level);  // the keys at this level and below are a sibling's
        if (++key_count > kMaxJsonKeys) {
          refuse(too_many_keys_text());
          return false;
        }
        keys.push_back(parsed.get<std::string>());
        return true;
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        if (keys.size() > level + 1) keys.resize(level + 1);  // the keys below are a sibling's
        if (depth < kMaxJsonDepth) return true;
        refuse(too_deep_text());
        return false;
      default:
        return true;
    }
  };
  result.value = Json::parse(text.begin(), text.end(), on_event, /*allow_exceptions=*/false);
  return result;
}

// The bridge's argument error for an argument that went past a bound.
inline std::string beyond_bound_arg_error(const BoundedJson& parsed, const std::string& command) {
  return invalid_arg(parsed.beyond_bound_arg.value_or(""), command,
                     parsed.beyond_bound.value_or(""));
}

}  // namespace zelvo::wire
