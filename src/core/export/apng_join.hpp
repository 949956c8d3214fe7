#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zelvo::core {

// Joins APNG files rendered one after the other into one animation at `output`: the first
// file's header chunks with one acTL counting every frame, then every file's frames with their
// sequence numbers renumbered. Each later file begins with `repeated` frames that repeat the end
// of the one before, so that its first own frame was encoded as a change from them, as in one
// run: one of the two copies is left out. Where a later file's first frame stays, it becomes
// fdAT and replaces the canvas whole. The files must share their IHDR and palette. Returns each
// file's number of frames, those left out included, or why the files cannot be joined. A file
// of one frame may be a still PNG, as ffmpeg writes it; that frame is shown for `still_delay`
// (numerator, denominator seconds). Before each frame it copies, `keep_going` is asked with
// the number of frames copied so far; a false answer stops the join there, with kCancelled as
// the reason.
std::expected<std::vector<std::uint32_t>, std::string> join_apng(
    const std::vector<std::filesystem::path>& segments, const std::filesystem::path& output,
    std::pair<std::uint16_t, std::uint16_t> still_delay, std::uint32_t repeated,
    const std::function<bool(std::uint32_t)>& keep_going = {});

}  // namespace zelvo::core
