#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app_instance.hpp"
#include "shell/bridge.hpp"
#include "shell/chosen_files.hpp"

namespace zelvo::shell {

// The window shell: GTK, the one window and its web view, the embedded page, the local-file
// origin, the bridge and its plug-ins. Everything here runs on the main thread.
class Shell {
 public:
  // Starts the local-file origin for the primary `instance`, whose later launches it then takes;
  // `commands` receives every page call that is not a plug-in's.
  static std::expected<std::unique_ptr<Shell>, std::string> create(
      std::unique_ptr<AppInstance> instance, CallHandler commands);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Sends an event to the page's listeners; dropped when no page is shown.
  void emit(const std::string& name, const nlohmann::ordered_json& payload);

  // What the user chose in this window (dialogs and drops); `add` on the main thread, `pin`
  // and the checks on any thread.
  ChosenFiles& chosen_files();

  // Records `paths` as opened and hands them to the page, as a drop would, once it has
  // loaded. Before `run`.
  void open_on_start(std::vector<std::string> paths);

  // Opens the window and runs the event loop until it is closed; returns the exit code.
  int run();

 private:
  struct Impl;
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo::shell
