#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "compat/move_only_function.hpp"
#include "core/context/event_sink.hpp"
#include "core/json.hpp"
#include "core/process/source_file.hpp"

namespace zelvo::core {

// One answer per call: a JSON value, or one error text.
using Answer = std::expected<Json, std::string>;
using Reply = std::move_only_function<void(Answer)>;  // called once

struct DispatcherConfig {
  // The directory holding the ffmpeg executable; when empty, the running executable's own
  // (executable_dir()), whose failure each command needing ffmpeg answers.
  std::filesystem::path ffmpeg_dir;
  std::size_t worker_threads = 0;  // 0: chosen from the machine
  std::size_t render_slots = 0;    // renders at once; 0: chosen from the machine
  // Which file a source path named when the user chose it; a command reading another file, or
  // a path chosen as no file, is refused. Empty: any regular file may be read.
  std::function<std::optional<FileKey>(const std::string& path)> chosen_file = {};
};

// Routes the page's six commands. `dispatch` is called on the caller's "main" thread:
// cancel_conversion and unknown names are answered before it returns; the other commands
// run as coroutines on a worker pool and `reply` is then called on a pool thread. Every call
// is answered exactly once and no exception leaves it.
class Dispatcher {
 public:
  Dispatcher(DispatcherConfig config, EventSink& events);
  ~Dispatcher();  // waits for running commands to finish
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // `args` is taken by value so that callers can move it in: a call's arguments are never copied.
  void dispatch(const std::string& name, Json args, Reply reply);

  // Blocks until every command started so far has answered.
  void drain();

  // For a process about to end: kills every ffmpeg child and refuses new ones, then waits until
  // every command has answered. A running export thus fails and deletes its partial file.
  void stop_commands();

  // For a process that ends without waiting for its commands: leaves no temporary file behind.
  void remove_temporary_files();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo::core
