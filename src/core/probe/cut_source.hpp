#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "compat/stop_token.hpp"

namespace zelvo::core {

class AppContext;

// True when the source's picture, read on from `from` seconds without decoding, ends in a file
// cut short: its index promises frames that the file no longer holds (ffmpeg's demuxer then
// complains, "partial file", "File ended prematurely"). A video whose sound merely lasts longer
// ends cleanly.
asio::awaitable<bool> picture_cut_short(const AppContext& app, const std::string& input,
                                        double from, std::stop_token stop);

}  // namespace zelvo::core
