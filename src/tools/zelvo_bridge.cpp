// The Dispatcher behind stdin/stdout, one JSON object per line, for scripts, benchmarks and
// integration tests. Requests run concurrently, exactly as in the app.
#include <signal.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "core/commands/dispatcher.hpp"
#include "core/process/leftovers.hpp"
#include "tools/request_lines.hpp"
#include "wire/bounded_json.hpp"

namespace {

using zelvo::core::Json;

class LineWriter final : public zelvo::core::EventSink {
 public:
  void write(const Json& message) {
    std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    line += '\n';
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  void send(const std::string& name, const Json& payload) override {
    write({{"event", name}, {"payload", payload}});
  }

 private:
  std::mutex mutex_;
};

// A termination signal ends the bridge the way the app ends: every ffmpeg is stopped, the
// commands clean up after themselves (an export removes its partial file), the private
// temporary directory goes, and the bridge then dies of the signal it got.
// `ending` is held by whichever ends the bridge first: this, or main() on its way out.
void end_on_termination_signals(const sigset_t& signals, zelvo::core::Dispatcher& dispatcher,
                                std::mutex& ending) {
  std::thread([signals, &dispatcher, &ending] {
    int signal = 0;
    while (::sigwait(&signals, &signal) != 0) {
    }
    ending.lock();  // never unlocked: the process ends here
    dispatcher.stop_commands();
    dispatcher.remove_temporary_files();
    std::fflush(stdout);
    ::signal(signal, SIG_DFL);
    ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    ::raise(signal);
    std::_Exit(128 + signal);
  }).detach();
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so every thread inherits the mask and only sigwait sees
  // them.
  sigset_t termination;
  sigemptyset(&termination);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&termination, signal);
  ::pthread_sigmask(SIG_BLOCK, &termination, nullptr);

  // What earlier runs killed before they could clean up left behind.
  zelvo::core::remove_leftovers_of_ended_runs();

  LineWriter out;
  auto& ending = *new std::mutex();  // never destroyed: it stays locked through the exit
  zelvo::core::Dispatcher dispatcher({}, out);
  end_on_termination_signals(termination, dispatcher, ending);
  zelvo::tools::RequestLines lines(STDIN_FILENO, zelvo::wire::kMaxRequestBytes);
  while (auto next = lines.next()) {
    if (next->too_long) {
      out.write({{"id", nullptr}, {"error", "invalid request: " + zelvo::wire::too_long_text()}});
      continue;
    }
    const std::string& line = next->text;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    zelvo::wire::BoundedJson parsed = zelvo::wire::parse_bounded_json(line);
    Json& request = parsed.value;
    Json id = request.is_object() && request.contains("id") ? request["id"] : Json(nullptr);
    if (request.is_discarded() || !request.is_object() || !request.contains("cmd") ||
        !request["cmd"].is_string()) {
      out.write({{"id", id}, {"error", "invalid request: expected {\"id\", \"cmd\", \"args\"}"}});
      continue;
    }
    std::string name = request["cmd"].get<std::string>();
    if (parsed.beyond_bound) {
      out.write(
          {{"id", id},
           {"error", parsed.beyond_bound_arg ? zelvo::wire::beyond_bound_arg_error(parsed, name)
                                             : "invalid request: " + *parsed.beyond_bound}});
      continue;
    }
    Json args = Json::object();
    if (auto found = request.find("args"); found != request.end()) args = std::move(*found);
    dispatcher.dispatch(name, std::move(args), [&out, id](zelvo::core::Answer answer) {
      if (answer)
        out.write({{"id", id}, {"ok", *answer}});
      else
        out.write({{"id", id}, {"error", answer.error()}});
    });
  }
  dispatcher.drain();
  ending.lock();  // a signal from now on waits for the exit; the dispatcher stays ours
  return 0;
}
