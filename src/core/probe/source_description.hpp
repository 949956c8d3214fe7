#pragma once

#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "compat/stop_token.hpp"
#include "core/probe/video_probe.hpp"

namespace zelvo::core {

class AppContext;

// ffmpeg's description of a source file, remembered for as long as the file stays the same
// (same device, inode, size and modification time), so that the renders after a probe learn
// the picture's shape without running ffmpeg again. `fresh` always runs ffmpeg (and
// remembers what it says), as the probe does when the user opens a video.
// `stop` is as for describe_video.
asio::awaitable<std::expected<VideoDescription, std::string>> describe_source(
    const AppContext& app, const std::string& path, bool fresh = false, std::stop_token stop = {});

// True when frames are far enough apart (under 10 a second) that the frame on screen at a
// time may start visibly earlier than it.
bool is_sparse(const VideoDescription& description);

}  // namespace zelvo::core
