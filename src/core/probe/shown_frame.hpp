#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "compat/stop_token.hpp"

namespace zelvo::core {

class AppContext;

// Where, in seconds from the start of the file, the frame begins that a player shows at
// `time`: the last frame that starts at or before it. Nothing when no frame starts in the
// searched stretch before `time` (a file with no video there, or one that does not decode).
//
// An input seek drops every frame that starts before the seek point, so a render from a
// time after the last frame's start gets nothing, and in a sparse video it gets the next
// frame instead of the one on screen; a render from this start gets the right one.
// `stop` (a cancel, a newer request) ends the lookups, which then find nothing.
asio::awaitable<std::optional<double>> shown_frame_start(const AppContext& app,
                                                         const std::string& input, double time,
                                                         std::stop_token stop);

// How long after `start` the first frame begins that a render from `start` keeps (its first
// frame's timestamp there), or nothing when none decodes. `stop` ends the lookup early.
asio::awaitable<std::optional<double>> first_frame_after(const AppContext& app,
                                                         const std::string& input, double start,
                                                         std::stop_token stop = {});

// True when a rendered file of `size` bytes holds no frame (empty, or a PNG signature alone).
bool holds_no_frame(std::size_t size);

// True when the render left no frame in `file`: nothing, or a PNG signature alone. A file that
// is gone (its folder deleted) is a failure of its own, not "no frame".
bool holds_no_frame_at(const std::filesystem::path& file);

// True when a render ran but found no frame within its stretch: ffmpeg then exits 0 with an
// empty GIF, or fails having written only the PNG signature. A run that failed before
// writing anything failed for another reason. `size` is absent when there is no file.
bool found_no_frame(std::optional<int> exit_code, std::optional<std::size_t> size);

}  // namespace zelvo::core
