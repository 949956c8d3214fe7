// The Dispatcher behind stdin/stdout, one JSON object per line, for scripts, benchmarks and
// integration tests. Requests run concurrently, exactly as in the app.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "core/dispatcher.hpp"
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

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  LineWriter out;
  zelvo::core::Dispatcher dispatcher({}, out);
  std::string line;
  while (std::getline(std::cin, line)) {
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
    if (parsed.too_deep) {
      out.write({{"id", id},
                 {"error", parsed.too_deep_arg
                               ? zelvo::wire::too_deep_arg_error(*parsed.too_deep_arg, name)
                               : "invalid request: nested deeper than " +
                                     std::to_string(zelvo::wire::kMaxJsonDepth) + " levels"}});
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
  return 0;
}
