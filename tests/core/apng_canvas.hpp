#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::test {

// Each frame of a PNG or APNG as a viewer shows it: every frame drawn onto one RGBA canvas
// that starts transparent black, with the frame's blend operation, and the canvas disposed as
// the frame says before the next (to transparent black for "background"), as the APNG
// specification has it. ffmpeg's own decoder disposes a picture without alpha to black, so it
// cannot show what a browser shows there. 8-bit greyscale, RGB, palette and RGBA images;
// nullopt for anything else or a damaged file.
std::optional<std::vector<std::string>> composited_frames(std::string_view png);

}  // namespace zelvo::test
