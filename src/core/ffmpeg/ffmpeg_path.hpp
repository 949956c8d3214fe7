#pragma once

#include <string>

namespace zelvo::core {

// A path as ffmpeg must receive it to mean the local file and nothing else. ffmpeg reads a
// leading "-" as an option (or as standard input), "name:rest" as a protocol and
// "subfile,...:..." as one even after a slash, so every path that is not absolute gets the
// explicit "file:" protocol; an absolute path cannot be misread and is passed unchanged.
std::string ffmpeg_file_arg(const std::string& path);

}  // namespace zelvo::core
