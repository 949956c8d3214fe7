#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvo::test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

struct BridgeOptions {
  // Variables set (or replaced) in the bridge's environment, e.g. TMPDIR.
  std::map<std::string, std::string> env;
  // When set, the bridge runs from this directory (linked or copied there), so it uses the
  // `ffmpeg` the test put beside it instead of the real one.
  std::filesystem::path ffmpeg_dir;
  // Working directory of the bridge; the test's own when empty.
  std::filesystem::path cwd;
  // A program (absolute path) and its arguments that run the bridge, which it then execs, e.g.
  // setpriv to take rights away; none when empty.
  std::vector<std::string> wrapper;

  BridgeOptions& with_env(const std::string& name, const std::string& value) {
    env[name] = value;
    return *this;
  }
  BridgeOptions& with_ffmpeg_dir(std::filesystem::path dir) {
    ffmpeg_dir = std::move(dir);
    return *this;
  }
  BridgeOptions& with_cwd(std::filesystem::path dir) {
    cwd = std::move(dir);
    return *this;
  }
};

// A running zelvo-bridge: requests go in as JSON lines, answers and events are collected in
// arrival order by a reader thread.
class BridgeClient {
 public:
  explicit BridgeClient(BridgeOptions options = {});
  ~BridgeClient();
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;

  // Sends one request and returns its id.
  int send(const std::string& cmd, const Json& args = Json::object());
  // Writes `bytes` to the bridge's input as they are, for lines that are no request.
  void send_raw(std::string_view bytes);
  // The answer line ({"id","ok"} or {"id","error"}) of request `id`; a null Json on timeout.
  Json answer(int id, std::chrono::milliseconds timeout = 120s);
  Json call(const std::string& cmd, const Json& args = Json::object()) {
    return answer(send(cmd, args));
  }

  // Every line received so far, in order.
  std::vector<Json> messages();
  // Blocks until `done` holds for the lines received so far; false on timeout.
  bool wait_until(const std::function<bool(const std::vector<Json>&)>& done,
                  std::chrono::milliseconds timeout = 120s);
  // The ratios of the export-progress events received so far.
  std::vector<double> progress_ratios();

  // Closes the bridge's input and waits for it to exit; its exit code, or -1.
  int finish();
  pid_t pid() const { return pid_; }

 private:
  void read_loop(int fd);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int exit_code_ = -1;
  int next_id_ = 1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Json> lines_;
};

// Writes an executable `ffmpeg` script into `dir`.
void write_fake_ffmpeg(const std::filesystem::path& dir, const std::string& script);
// The real ffmpeg the build put beside the tests, for wrapper scripts to exec.
std::filesystem::path real_ffmpeg();
// The bridge's private temporary directories ("zelvo-gif-XXXXXX") inside `tmpdir`.
std::vector<std::filesystem::path> private_temp_dirs(const std::filesystem::path& tmpdir);

}  // namespace zelvo::test

namespace zelvo::test {

// A complete options object for the fixture clip at `input`: one second, 10 fps, 160 px.
inline Json render_options(const std::filesystem::path& input, const std::string& format) {
  return {{"input", input.string()},
          {"format", format},
          {"start", 0.5},
          {"end", 1.5},
          {"fps", 10},
          {"width", 160},
          {"loopCount", 0},
          {"colors", 256},
          {"dither", "sierra2_4a"}};
}

}  // namespace zelvo::test
