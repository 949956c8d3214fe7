#pragma once

#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "core/context/app_context.hpp"
#include "core/context/event_sink.hpp"

namespace zelvo::test {

class RecordingSink final : public core::EventSink {
 public:
  void send(const std::string& name, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(name, payload);
  }
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

// A core application handle on a small pool, with ffmpeg looked up in `ffmpeg_dir`, and
// `render_slots` renders at once (0: as many as on this machine).
struct CoreContext {
  explicit CoreContext(std::filesystem::path ffmpeg_dir, std::size_t render_slots = 0)
      : app(std::move(ffmpeg_dir), sink, pool.get_executor(), render_slots) {}
  ~CoreContext() {
    app.tasks().wait_idle();
    pool.join();
  }

  template <typename Awaitable>
  auto run(Awaitable awaitable) {
    return asio::co_spawn(pool, std::move(awaitable), asio::use_future).get();
  }

  asio::thread_pool pool{2};
  RecordingSink sink;
  core::AppContext app;
};

}  // namespace zelvo::test
