#pragma once

// What the stress, fault and hostile-input tests need beyond BridgeClient: a look at the
// bridge from outside through /proc, scratch file systems, option sets and the list of texts
// the system may answer with. Header-only, so it needs no build change.

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <nlohmann/json.hpp>

#include "bridge_client.hpp"
#include "test_support.hpp"

extern char** environ;

namespace zelvo::test {

// The processes whose parent is `parent`, read from /proc/<pid>/stat. The command name in
// that file may hold blanks and parentheses, so the fields are read after its last ')'.
inline std::vector<pid_t> child_processes(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and the read; libstdc++ then throws from the
    // stream buffer, so read with plain calls and skip what vanished.
    std::string text;
    if (int fd = ::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      char buffer[1024];
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      ::close(fd);
      if (n > 0) text.assign(buffer, static_cast<std::size_t>(n));
    }
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    if (fields >> state >> ppid && ppid == parent) children.push_back(std::stoi(name));
  }
  return children;
}

inline std::size_t open_fd_count(pid_t pid) {
  std::size_t count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++count;
  return count;
}

inline bool process_alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

// Polls `check` until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& check,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Every file left in the bridge's private temporary directories under `tmpdir`, but the few
// palettes kept for the next previews (all of them, when there are more than are kept).
inline std::vector<std::string> leftover_temp_files(const std::filesystem::path& tmpdir) {
  std::vector<std::string> files, palettes;
  for (const auto& dir : private_temp_dirs(tmpdir))
    for (const auto& name : directory_entries(dir))
      (name.ends_with("-preview-palette.png") ? palettes : files).push_back(name);
  if (palettes.size() > 4) files.insert(files.end(), palettes.begin(), palettes.end());
  return files;
}

// Entries of `dir` that are an export's hidden partial file.
inline std::vector<std::string> partial_files(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  for (const auto& name : directory_entries(dir))
    if (name.find(".partial-") != std::string::npos) found.push_back(name);
  return found;
}

// A tmpfs mounted over `dir` for one test, gone with the object. Mounting needs root (or a
// user namespace); `ok()` says whether it worked so the test can skip with a reason.
class ScratchMount {
 public:
  ScratchMount(const std::filesystem::path& dir, const std::string& size, bool read_only = false)
      : dir_(dir) {
    std::filesystem::create_directories(dir);
    unsigned long flags = read_only ? MS_RDONLY : 0;
    std::string data = "size=" + size + ",mode=0755";
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", dir.c_str(), "tmpfs", flags, data.c_str()) == 0;
  }
  ~ScratchMount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;
  bool ok() const { return mounted_; }
  bool remount_read_only() {
    return mounted_ &&
           ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

// Every setting a render request carries; defaults keep renders small and quick.
struct Settings {
  std::string input;
  std::string output;
  std::string format = "gif";
  double start = 0.0;
  double end = 1.0;
  int fps = 10;
  int width = 48;
  int loop_count = 0;
  int colors = 64;
  std::string dither = "sierra2_4a";
  bool keep_alpha = false;
  bool apng_palette = false;
  bool apng_max_compression = false;

  Json json() const {
    return {{"input", input},
            {"output", output},
            {"format", format},
            {"start", start},
            {"end", end},
            {"fps", fps},
            {"width", width},
            {"loopCount", loop_count},
            {"colors", colors},
            {"dither", dither},
            {"keepAlpha", keep_alpha},
            {"apngPalette", apng_palette},
            {"apngMaxCompression", apng_max_compression}};
  }
};

inline Json options_args(const Settings& settings) {
  return {{"options", settings.json()}};
}

// The texts the system itself answers with: its French texts, an operating-system text, the
// export's "cancelled" and the bridge's own argument and request errors. Anything else (an
// exception's text, a crash message) is a fault.
inline bool is_system_text(const std::string& text) {
  static const std::regex os_error(R"(^[A-Z][^\n]* \(os error [0-9]+\)$)");
  static const std::regex unknown_command(R"(^Command .* not found$)");
  return text == "Format vidéo non reconnu ou non pris en charge." ||
         text == "Encodage de l'extrait impossible." ||
         text ==
             "La vidéo n'est plus là : elle a été déplacée, renommée ou supprimée depuis "
             "son ouverture." ||
         text ==
             "La vidéo a été modifiée pendant la conversion : le résultat ne serait pas "
             "celui de la vidéo ouverte." ||
         text.starts_with("La conversion a échoué.\n") || text == "cancelled" ||
         text.starts_with("La vidéo se termine plus tôt qu'annoncé : ") ||
         std::regex_match(text, os_error) || text.starts_with("invalid args `") ||
         std::regex_match(text, unknown_command) ||
         text == "invalid request: expected {\"id\", \"cmd\", \"args\"}";
}

// Runs a fresh bridge with `input` as its whole standard input and returns its output
// lines. For requests BridgeClient cannot send: lines that are not valid JSON text.
inline std::vector<std::string> run_bridge_with_input(const std::string& input) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string program = ZELVO_BRIDGE_PATH;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  std::string output;
  if (rc == 0) {
    std::thread writer([fd = in[1], &input] {
      std::size_t done = 0;
      while (done < input.size()) {
        ssize_t n = ::write(fd, input.data() + done, input.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
      output.append(buffer, static_cast<std::size_t>(n));
    writer.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
  } else {
    ::close(in[1]);
  }
  ::close(out[0]);
  std::vector<std::string> lines;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

}  // namespace zelvo::test
