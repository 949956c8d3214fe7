#pragma once

namespace zelvo::app {

// Builds the application on the window shell, runs it until its window is closed and
// returns the process exit code.
int run();

}  // namespace zelvo::app
