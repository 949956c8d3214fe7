#pragma once

#include <string>

namespace zelvo::core {

// `text` with every path into one of this process's private temporary directories
// ("$TMPDIR/zelvo-gif-XXXXXX/…", also as ffmpeg's "file:" argument) replaced by
// kPrivateFileName: a failure names the destination, never a file the export made for itself,
// whose name means nothing to the user.
std::string without_private_paths(std::string text);

}  // namespace zelvo::core
