#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zelvo::core {

// Joins GIF files rendered one after the other into one animation at `output`: the first file's
// header, screen, colour table and loop setting, then every file's frames in order, then one
// trailer. A later file whose global colour table differs lends it to its frames as a local
// table. Each later file begins with `repeated` frames that repeat the end of the one before, so
// that its first own frame was encoded as a change from them, as in one run: they are left
// out, and that frame is drawn over what the file before left. Returns each file's number of
// frames, those left out included, or why the files cannot be joined.
// Before each frame it copies, `keep_going` is asked with the number of frames copied so far; a
// false answer stops the join there, with kCancelled as the reason.
std::expected<std::vector<std::uint32_t>, std::string> join_gif(
    const std::vector<std::filesystem::path>& segments, const std::filesystem::path& output,
    std::uint32_t repeated, const std::function<bool(std::uint32_t)>& keep_going = {});

}  // namespace zelvo::core
