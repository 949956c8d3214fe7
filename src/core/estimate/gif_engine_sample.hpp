#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <asio/awaitable.hpp>

#include "compat/stop_token.hpp"
#include "core/options/export_options.hpp"

namespace zelvo::core {

class AppContext;

// The size of the GIF our own engine makes of [start, start + duration) of the source (its
// first frame alone with `single_frame`): ffmpeg's frames kept in a private file, counted, then
// mapped and compressed as an export does, into nothing but a byte count. It waits for a slot of
// the render queue as an estimate's sample; once `stop` is stopped its ffmpeg is killed and it
// answers kSuperseded. With `keep`, the GIF is also written there.
asio::awaitable<std::expected<std::uint64_t, std::string>> gif_engine_sample_size(
    const AppContext& app, const ExportOptions& options, double start, double duration,
    bool single_frame, std::stop_token stop = {}, std::filesystem::path keep = {});

}  // namespace zelvo::core
