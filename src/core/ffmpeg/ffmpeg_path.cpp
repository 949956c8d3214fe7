/*
 * Puts "file:" before every relative path: clip.mp4 becomes file:clip.mp4.
 */
#include "core/ffmpeg/ffmpeg_path.hpp"

namespace zelvo::core {

std::string ffmpeg_file_arg(const std::string& path) {
  if (path.starts_with('/')) return path;
  return "file:" + path;
}

}  // namespace zelvo::core
