#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zelvo::test {

// A scratch directory removed with everything in it at the end of the test.
class ScratchDir {
 public:
  ScratchDir();
  explicit ScratchDir(const std::filesystem::path& base);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs the real ffmpeg (beside the test binaries) with an argument list; true on exit 0.
bool run_ffmpeg(const std::vector<std::string>& args);

// A clip generated from ffmpeg's lavfi sources; made once per test binary and cached.
// `kind`: "h264" (320x240, 25 fps, 4 s), "rotated", "alpha_mov", "audio_only",
// "vp9_alpha" and "vp8_alpha" (160x120, 24 fps, 3 s, WebM whose alpha ffmpeg's own decoders drop:
// an opaque disc moving on transparency, under a strip of alpha waving about the half),
// "webm_alpha_tag_only" (64x48, 10 fps, 1 s, opaque VP9 whose track declares alpha),
// "noisy_motion" (320x180, 25 fps, 5 s, grain),
// "still_picture" (320x240, 25 fps, 4 s, a still picture with one small square moving, as a
// screen recording has),
// "thirty_fps" (160x120, 30 fps, 2 s),
// "cut_to_flat" (160x120, 25 fps, 1 s of grainy motion, then 1 s of flat pink),
// "flat_after_quarter" (160x120, 25 fps, 1 s: black, then flat green from 0.25 s),
// "camera_like" (720x576 with 16:15 pixels, 25 fps, 6 s of grainy video in open GOPs of 1 s,
// 8 s of sound),
// "open_gop" (320x240, 25 fps, 8 s, open GOPs of 2 s: a seek prints damage for frames before
// the seek point),
// "one_key_frame" (320x240, 25 fps, 8 s, one key frame: every seek decodes from the start),
// "false_sync_points" (the same, but the MP4 names a sync sample every second, 1 s, 2 s, ...,
// where decoding cannot start),
// "two_second_gops" (320x240, 25 fps, 8 s, a key frame every 2 s, closed GOPs),
// "false_sync_between_keys" (the same, with a sync sample every second: the odd ones are P
// frames, from which the decoder waits silently for the next key frame),
// "numbered_<rate>" (160x90, 8 s at 24, 24000_1001 (24000/1001), 25, 30000_1001, 2 or 1 fps, each
// frame's number drawn as ten black or white columns, lowest bit first), "numbered_short_picture"
// (the same at 25 fps, 6 s of picture and 12 s of sound), "numbered_false_sync" (8 s at 25 fps, one
// key frame, a sync sample named every second as in "false_sync_points"),
// "spoofing_metadata" (640x360, 10 fps, 3 s, with a title and comment that read like ffmpeg's
// description of a 10-hour 4000x3000 video with alpha).
std::filesystem::path fixture_clip(const std::string& kind);

std::filesystem::path ffmpeg_dir();
std::string read_file(const std::filesystem::path& path);
// Each line the file ends with a line break, without it: what a logging wrapper wrote.
std::vector<std::string> read_lines(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& data,
                bool executable = false);
std::vector<std::string> directory_entries(const std::filesystem::path& dir);

// Per frame of RGBA frames, whether each pixel is transparent (alpha below 128).
using Masks = std::vector<std::vector<bool>>;
Masks masks_of(const std::vector<std::string>& frames);

// How many parts an export renders at once on this machine, as the export counts them.
std::uint32_t parts_at_once();
// The bytes of standard Base64 text (as in a data: URL).
std::string base64_decode(const std::string& text);

}  // namespace zelvo::test
