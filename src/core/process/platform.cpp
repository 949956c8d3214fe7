/*
 * Answers questions about the running process from /proc and Linux calls, and opens folders as
 * path-only descriptors. The umask and the core count fall back to a usable value when the system
 * gives none; the other two report failure.
 */
#include "core/process/platform.hpp"

#include <fcntl.h>
#include <sched.h>

#include <fstream>
#include <system_error>
#include <thread>

#include "core/process/os_error_text.hpp"

namespace zelvo::core {

std::expected<std::filesystem::path, std::string> running_executable() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(os_error_text(error.value()));
  return exe;
}

mode_t process_umask() {
  std::ifstream status("/proc/self/status");
  // For "Umask:\t0022" the text after the colon is read as octal, skipping the tab, which gives
  // 022.
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Umask:"))
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

unsigned usable_cores() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // `hardware_concurrency` may itself return 0, which the last line turns into 1.
  const int usable = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0
                         ? CPU_COUNT(&cpus)
                         : static_cast<int>(std::thread::hardware_concurrency());
  return usable > 0 ? static_cast<unsigned>(usable) : 1u;
}

UniqueFd open_folder_handle(int at, const char* name, bool follow_link) {
  // O_PATH: the folder is only walked from, so no read permission is asked of it.
  const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  return UniqueFd(::openat(at, name, flags));
}

}  // namespace zelvo::core
