#pragma once

#include <deque>
#include <functional>
#include <string>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "shell/call_reply.hpp"
#include "shell/chosen_files.hpp"
#include "shell/drop_target.hpp"

namespace zelvo::shell {

// Carries out the granted "plugin:..." calls (the bridge has checked them): event listeners,
// dialogs, the file manager and URLs. Paths the user picks join `chosen`.
class PluginHost {
 public:
  PluginHost(ChosenFiles& chosen, std::function<GtkWindow*()> parent,
             std::function<DropTarget*()> drops);

  void handle(const std::string& name, const nlohmann::ordered_json& args, CallReply reply);

 private:
  using PathAnswer = std::function<void(std::optional<std::string>)>;
  void open_file(const nlohmann::ordered_json& args, CallReply reply);
  void save_file(const nlohmann::ordered_json& args, CallReply reply);
  void message(const nlohmann::ordered_json& args, CallReply reply);
  PathAnswer answer_with_chosen_path(CallReply reply, Choice how);
  bool answer_from_queue(PathAnswer& answer);
#ifdef ZELVO_TEST_BUILD
  void simulate_drop(const nlohmann::ordered_json& args, CallReply reply);
#endif

  ChosenFiles& chosen_;
  std::function<GtkWindow*()> parent_;
  std::function<DropTarget*()> drops_;
#ifdef ZELVO_TEST_BUILD
  // Answers the tests queue in place of the user's dialog choices.
  std::deque<nlohmann::ordered_json> queued_dialog_answers_;
#endif
};

}  // namespace zelvo::shell
