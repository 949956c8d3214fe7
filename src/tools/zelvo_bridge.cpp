// The Dispatcher behind stdin/stdout, one JSON object per line, for scripts, benchmarks and
// integration tests. Requests run concurrently, exactly as in the app.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "core/dispatcher.hpp"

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

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  LineWriter out;
  zelvo::core::Dispatcher dispatcher({}, out);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json request = Json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("cmd") ||
        !request["cmd"].is_string()) {
      Json id = request.is_object() && request.contains("id") ? request["id"] : Json(nullptr);
      out.write({{"id", id}, {"error", "invalid request: expected {\"id\", \"cmd\", \"args\"}"}});
      continue;
    }
    Json id = request.contains("id") ? request["id"] : Json(nullptr);
    Json args = request.contains("args") ? request["args"] : Json::object();
    dispatcher.dispatch(request["cmd"].get<std::string>(), args,
                        [&out, id](zelvo::core::Answer answer) {
                          if (answer)
                            out.write({{"id", id}, {"ok", *answer}});
                          else
                            out.write({{"id", id}, {"error", answer.error()}});
                        });
  }
  dispatcher.drain();
  return 0;
}
