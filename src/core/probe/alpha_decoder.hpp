#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

namespace zelvo::core {

class AppContext;

// ffmpeg's own VP8 and VP9 decoders drop the alpha that a WebM stream carries beside its
// picture; libvpx's keep it. The decoder that keeps it for a stream of `codec` that declares
// alpha, when the ffmpeg we run has it; otherwise empty, and ffmpeg picks its own.
asio::awaitable<std::string> alpha_decoder(const AppContext& app, std::string codec,
                                           bool declared_alpha);

// True when ffmpeg's "-decoders" list names the decoder `name`.
bool lists_decoder(std::string_view decoders, std::string_view name);

}  // namespace zelvo::core
