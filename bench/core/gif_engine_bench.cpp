// Encodes raw RGBA frames with the GIF engine, for gif_engine.py: the engine's own time, apart
// from ffmpeg's decoding, which the script measures on its own.
//
//   gif-engine-bench FRAMES.rgba WIDTH HEIGHT FPS QUALITY THREADS OUT.gif
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/gif_engine/gif_encoder.hpp"

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s FRAMES.rgba WIDTH HEIGHT FPS QUALITY THREADS OUT.gif\n",
                 argv[0]);
    return 2;
  }
  zelvo::core::gif::GifEncoderSettings settings;
  settings.width = std::atoi(argv[2]);
  settings.height = std::atoi(argv[3]);
  settings.fps = static_cast<std::uint32_t>(std::atoi(argv[4]));
  settings.quality = std::atoi(argv[5]);
  settings.threads = static_cast<unsigned>(std::atoi(argv[6]));
  const auto start = std::chrono::steady_clock::now();
  std::FILE* in = std::fopen(argv[1], "rb");
  std::FILE* out = std::fopen(argv[7], "wb");
  if (!in || !out) return 1;
  zelvo::core::gif::GifEncoder encoder(settings);
  std::vector<std::uint8_t> frame(4ull * settings.width * settings.height);
  while (std::fread(frame.data(), 1, frame.size(), in) == frame.size()) encoder.count(frame);
  std::rewind(in);
  auto done = encoder.encode(
      [&](std::span<std::uint8_t> buffer) -> std::expected<bool, std::string> {
        return std::fread(buffer.data(), 1, buffer.size(), in) == buffer.size();
      },
      out, {}, [](double) {});
  std::fclose(in);
  if (std::fclose(out) != 0 || !done) {
    std::fprintf(stderr, "%s\n", done ? "write failed" : done.error().c_str());
    return 1;
  }
  std::printf("%.3f\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return 0;
}
