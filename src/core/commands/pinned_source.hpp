#pragma once

#include <expected>
#include <memory>
#include <string>

#include "core/process/source_file.hpp"

namespace zelvo::core {

class AppContext;

// The source video of one command, opened once so that every ffmpeg run of the command reads
// the same, checked file (see SourceFile); or the French text of why not. A path chosen in the
// window must still name the file that was chosen. `probing`: the probe of a file just chosen,
// for which nothing at the path is no video rather than a video gone.
std::expected<std::shared_ptr<const SourceFile>, std::string> open_source(const AppContext& app,
                                                                          const std::string& path,
                                                                          bool probing = false);

// `text` with the source's private name put back as the path the user knows.
std::string with_source_path(std::string text, const SourceFile& source);

}  // namespace zelvo::core
