#pragma once

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace zelvo::test {

// An animation's frames as ffmpeg decodes them, each once: RGBA pixels, and when each starts
// and how long it lasts ("pts,duration" in the file's time base).
struct DecodedFrames {
  std::vector<std::string> pixels;
  std::vector<std::string> times;
};

// Decodes a GIF or APNG with the real ffmpeg; scratch files go to `work`.
DecodedFrames decode_frames(const std::filesystem::path& file, const std::filesystem::path& work);

constexpr double kIdentical = std::numeric_limits<double>::infinity();

// Peak signal-to-noise ratio in dB of two frames of the same size; kIdentical when equal.
double psnr(const std::string& a, const std::string& b);

}  // namespace zelvo::test
