#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zelvo::core {

// Joins APNG files rendered one after the other into one animation at `output`: the first
// file's header chunks with one acTL counting every frame, then every file's frames with their
// sequence numbers renumbered; each later file's first frame (its IDAT) becomes fdAT and
// replaces the canvas whole. The files must share their IHDR and palette. Returns each file's
// number of frames, or why the files cannot be joined. A file of one frame may be a still PNG,
// as ffmpeg writes it; that frame is shown for `still_delay` (numerator, denominator seconds).
std::expected<std::vector<std::uint32_t>, std::string> join_apng(
    const std::vector<std::filesystem::path>& segments, const std::filesystem::path& output,
    std::pair<std::uint16_t, std::uint16_t> still_delay);

}  // namespace zelvo::core
