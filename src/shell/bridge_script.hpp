#pragma once

#include <string>

namespace zelvo::shell {

// The document-start script that defines window.__ZELVO__ (see docs/bridge.md), with the
// local-file origin and its token built in for convertFileSrc.
std::string bridge_script(const std::string& local_file_origin, const std::string& token);

}  // namespace zelvo::shell
