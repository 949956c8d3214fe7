/*
 * Starts the bridge as a child process with pipes on its standard input and output, and lets a
 * test talk to it in JSON lines. Requests are written by the calling thread, while a reader thread
 * parses the output into a list guarded by a mutex and wakes whoever waits on it. Waiting for an
 * answer is a search of that list, repeated as lines arrive. Shutting down closes the input first,
 * then reaps the process, then joins the reader.
 */
#include "bridge_client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "test_support.hpp"

extern char** environ;

namespace zelvo::test {
namespace fs = std::filesystem;

namespace {

// The bridge's directory decides which ffmpeg it runs, so it is placed beside the fake one.
fs::path place_bridge(const fs::path& dir) {
  fs::path target = dir / "zelvo-bridge";
  if (fs::exists(target)) return target;
  std::error_code linked;
  fs::create_hard_link(ZELVO_BRIDGE_PATH, target, linked);
  // A hard link cannot cross file systems, so a failed link falls back to a copy, which throws if
  // it fails too.
  if (linked) fs::copy_file(ZELVO_BRIDGE_PATH, target);
  return target;
}

std::vector<std::string> environment_with(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    // Overridden names are left out here and appended below, so an inherited TMPDIR never stands
    // beside the new one.
    if (!overrides.contains(name)) env.push_back(entry);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

}  // namespace

BridgeClient::BridgeClient(BridgeOptions options) {
  // A bridge that died must fail the test, not kill it on the next write.
  ::signal(SIGPIPE, SIG_IGN);
  fs::path program =
      options.ffmpeg_dir.empty() ? fs::path(ZELVO_BRIDGE_PATH) : place_bridge(options.ffmpeg_dir);
  int in[2], out[2];
  // Close-on-exec keeps the child to the two dup2 copies. If it inherited the write end of its own
  // input, it would never see that input end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so the child gets the default action back.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  auto env = environment_with(options.env);
  std::vector<char*> envp;
  // These pointers reach into the strings of `env`, which must stay unchanged until the spawn
  // returns.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> command = options.wrapper;
  command.push_back(program.string());
  std::vector<char*> argv;
  for (auto& arg : command) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("cannot start zelvo-bridge: " + std::string(std::strerror(rc)));
  }
  stdin_fd_ = in[1];
  reader_ = std::thread([this, fd = out[0]] { read_loop(fd); });
}

BridgeClient::~BridgeClient() {
  finish();
}

void BridgeClient::read_loop(int fd) {
  std::string pending;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t newline;
    // One read may hold several lines or end inside one: after `{"id":1}\n{"id` the first is
    // stored and `{"id` waits for the next read.
    while ((newline = pending.find('\n')) != std::string::npos) {
      // Parsing without exceptions turns a line that is not JSON into a discarded value, which is
      // stored too, so searches check is_object() first.
      Json line = Json::parse(pending.substr(0, newline), nullptr, false);
      pending.erase(0, newline + 1);
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
      arrived_.notify_all();
    }
  }
  ::close(fd);
}

int BridgeClient::send(const std::string& cmd, const Json& args) {
  int id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
  }
  send_raw(Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n");
  return id;
}

void BridgeClient::send_raw(std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(stdin_fd_, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("zelvo-bridge input closed");
    written += static_cast<std::size_t>(n);
  }
}

Json BridgeClient::answer(int id, std::chrono::milliseconds timeout) {
  Json found;
  // The search starts at the first line each time, so answers may be fetched late or out of order.
  // On timeout `found` is still null.
  wait_until(
      [&](const std::vector<Json>& lines) {
        for (const auto& line : lines) {
          if (line.is_object() && line.contains("id") && line["id"] == id) {
            found = line;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

std::vector<Json> BridgeClient::messages() {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool BridgeClient::wait_until(const std::function<bool(const std::vector<Json>&)>& done,
                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // `done` runs with the mutex held, so it must not call messages() or send(), which lock it
  // again.
  return arrived_.wait_for(lock, timeout, [&] { return done(lines_); });
}

std::vector<double> BridgeClient::progress_ratios() {
  std::vector<double> ratios;
  for (const auto& line : messages()) {
    if (line.is_object() && line.value("event", "") == "export-progress")
      ratios.push_back(line["payload"]["ratio"].get<double>());
  }
  return ratios;
}

int BridgeClient::finish() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
  }
  // The reader stops at the end of the output, so after the join every line has been collected. A
  // repeated call skips all three steps and returns the stored code.
  if (reader_.joinable()) reader_.join();
  return exit_code_;
}

void write_fake_ffmpeg(const fs::path& dir, const std::string& script) {
  write_file(dir / "ffmpeg", script, true);
}

fs::path real_ffmpeg() {
  return fs::canonical(ffmpeg_dir() / "ffmpeg");
}

std::vector<fs::path> private_temp_dirs(const fs::path& tmpdir) {
  std::vector<fs::path> dirs;
  for (const auto& name : directory_entries(tmpdir)) {
    if (name.starts_with("zelvo-gif-") && fs::is_directory(tmpdir / name))
      dirs.push_back(tmpdir / name);
  }
  return dirs;
}

}  // namespace zelvo::test
