#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/messages.hpp"
#include "core/options/export_options.hpp"

namespace zelvo::core {

// Whether the file open at `fd` is a whole animation of `format` as far as its end shows: a GIF
// ends with its trailer byte 0x3B, a PNG with its IEND chunk. ffmpeg can exit 0 after its last
// write failed (a full disk at the trailer), leaving a file cut short. Gives the file's size,
// kIncompleteAnimation when it is empty or cut short, or the system's text.
std::expected<std::uint64_t, std::string> check_finished_animation(int fd, OutputFormat format);

}  // namespace zelvo::core
