#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace zelvo::core {

// Joins APNG files rendered one after the other into one animation at `output`: the first
// file's header chunks with one acTL counting every frame, then every file's frames with their
// sequence numbers renumbered; each later file's first frame (its IDAT) becomes fdAT and
// replaces the canvas whole. The files must share their IHDR and palette. Returns each file's
// number of frames, or why the files cannot be joined.
std::expected<std::vector<std::uint32_t>, std::string> join_apng(
    const std::vector<std::filesystem::path>& segments, const std::filesystem::path& output);

}  // namespace zelvo::core
