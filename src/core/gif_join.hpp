#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace zelvo::core {

// Joins GIF files rendered one after the other into one animation at `output`: the first file's
// header, screen, colour table and loop setting, then every file's frames in order, then one
// trailer. A later file whose global colour table differs lends it to its frames as a local
// table. Returns each file's number of frames, or why the files cannot be joined.
std::expected<std::vector<std::uint32_t>, std::string> join_gif(
    const std::vector<std::filesystem::path>& segments, const std::filesystem::path& output);

}  // namespace zelvo::core
