#include "shell/test_launch.hpp"

#include <fstream>
#include <iterator>
#include <string>

namespace zelvo::shell {

// Read from /proc so that the process entry stays free of arguments.
TestLaunch test_launch_from_command_line() {
  TestLaunch launch;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = all.find('\0');  // skip argv[0]
  while (start != std::string::npos && start + 1 < all.size()) {
    const std::size_t end = all.find('\0', start + 1);
    const std::string argument = all.substr(start + 1, end - start - 1);
    if (argument == "--automation") launch.automation = true;
    if (argument == "--report-ready") launch.report_ready = true;
    start = end;
  }
  return launch;
}

}  // namespace zelvo::shell
