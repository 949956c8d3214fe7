/*
 * Turns command-line arguments into normalised absolute paths, in order, without checking that the
 * files exist.
 */
#include "app/launch_paths.hpp"

#include <filesystem>
#include <system_error>

namespace zelvo::app {

std::vector<std::string> launch_paths(int argc, const char* const* argv) {
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i] == nullptr ? "" : argv[i];
    if (argument.empty() || argument.front() == '-') continue;
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(argument, error);
    // Normalising works on the text alone, so symlinks stay unresolved; on error the argument is
    // kept as typed.
    paths.push_back(error ? argument : absolute.lexically_normal().string());
  }
  return paths;
}

}  // namespace zelvo::app
