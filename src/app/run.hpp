#pragma once

namespace zelvo::app {

// Builds the application on the window shell, runs it until its window is closed and
// returns the process exit code. The files named in `argv` open as if dropped.
int run(int argc, const char* const* argv);

}  // namespace zelvo::app
