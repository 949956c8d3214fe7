/*
 * Decodes an animation with ffmpeg so that tests can compare it frame by frame, and scores how
 * close two frames are. One pass writes raw pixels, a second the frame timings, both into the work
 * folder and removed after reading.
 */
#include "decoded_frames.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "animation_file.hpp"
#include "test_support.hpp"

namespace zelvo::test {

DecodedFrames decode_frames(const std::filesystem::path& file, const std::filesystem::path& work) {
  auto info = parse_animation(read_file(file));
  // An unparsable file gives an empty result without failing the test, so callers must check for
  // frames.
  if (!info) return {};
  const auto raw = work / "frames.rgba";
  const auto md5 = work / "frames.md5";
  // Every decoded frame once, whatever its timing.
  EXPECT_TRUE(run_ffmpeg({"-i", file.string(), "-fps_mode", "passthrough", "-f", "rawvideo",
                          "-pix_fmt", "rgba", raw.string()}));
  EXPECT_TRUE(run_ffmpeg(
      {"-i", file.string(), "-fps_mode", "passthrough", "-f", "framemd5", md5.string()}));
  DecodedFrames decoded;
  const std::string pixels = read_file(raw);
  // Four bytes per pixel: 160x120 makes 76800 bytes a frame, and an incomplete tail is dropped.
  const std::size_t frame_size = std::size_t{info->width} * info->height * 4;
  for (std::size_t at = 0; at + frame_size <= pixels.size(); at += frame_size)
    decoded.pixels.push_back(pixels.substr(at, frame_size));
  std::istringstream lines(read_file(md5));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // stream, dts, pts, duration, size, hash: keep pts and duration.
    std::vector<std::string> fields;
    std::istringstream columns(line);
    for (std::string field; std::getline(columns, field, ',');) fields.push_back(field);
    if (fields.size() >= 4) decoded.times.push_back(fields[2] + "," + fields[3]);
  }
  std::filesystem::remove(raw);
  std::filesystem::remove(md5);
  return decoded;
}

double psnr(const std::string& a, const std::string& b) {
  // 0 dB is also what frames differing by 255 in every byte score.
  if (a.size() != b.size()) return 0;
  double squared = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Where char is signed, byte 255 would otherwise read as -1.
    double d = static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
    squared += d * d;
  }
  if (squared == 0) return kIdentical;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / squared);
}

}  // namespace zelvo::test
