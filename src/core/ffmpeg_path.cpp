/*
 * Adds "file:" only where ffmpeg could misread the path.
 */
#include "core/ffmpeg_path.hpp"

namespace zelvo::core {

std::string ffmpeg_file_arg(const std::string& path) {
  const bool looks_like_option = path.starts_with('-');
  const auto colon = path.find(':');
  // Without a slash find gives npos, above any colon: a:b is prefixed, dir/a:b is not.
  const bool looks_like_protocol = colon != std::string::npos && colon < path.find('/');
  if (looks_like_option || looks_like_protocol) return "file:" + path;
  return path;
}

}  // namespace zelvo::core
