#pragma once

#include <string>

namespace zelvo::core {

// A path as ffmpeg must receive it to mean the local file and nothing else. ffmpeg reads a
// leading "-" as an option (or as standard input) and "name:rest" as a protocol, so such
// paths get the explicit "file:" protocol; every other path is passed unchanged.
std::string ffmpeg_file_arg(const std::string& path);

}  // namespace zelvo::core
