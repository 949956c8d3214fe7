#pragma once

#include <string>
#include <vector>

namespace zelvo::app {

// The files named on the command line ("Open with" passes them), made absolute against the
// working directory. The application has no options: an argument that looks like one is
// left out, so that it is never taken for a file.
std::vector<std::string> launch_paths(int argc, const char* const* argv);

}  // namespace zelvo::app
