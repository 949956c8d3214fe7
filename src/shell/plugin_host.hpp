#pragma once

#include <functional>
#include <string>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "shell/call_reply.hpp"
#include "shell/chosen_files.hpp"
#include "shell/file_dialogs.hpp"
#include "shell/file_sharing.hpp"
#include "shell/plugin_table.hpp"

namespace zelvo::shell {

// The native dialogs behind the dialog calls; a test build may answer them in the user's place.
struct Dialogs {
  std::function<void(GtkWindow*, const OpenFileRequest&, ChosenPath)> open = show_open_dialog;
  std::function<void(GtkWindow*, const SaveFileRequest&, ChosenPath)> save = show_save_dialog;
  std::function<void(GtkWindow*, const MessageRequest&, MessageClosed)> message = show_message_box;
};

// Carries out the page's "plugin:..." calls: event listeners, dialogs, the file manager, URLs and
// sharing a finished animation, one row each in its table, which is also the permission set.
// Paths the user picks join `chosen`. Main thread only.
class PluginHost {
 public:
  // `parent` and `drag_out` are the open window's, nullptr while none is open.
  PluginHost(ChosenFiles& chosen, std::function<GtkWindow*()> parent,
             std::function<FileDragOut*()> drag_out);
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  // Answers a call refused by the permission check with its text, else runs its row.
  void handle(const std::string& name, const nlohmann::ordered_json& args, CallReply reply);

  PluginTable& table() { return table_; }
  Dialogs& dialogs() { return dialogs_; }

 private:
  ChosenPath answer_with_chosen_path(CallReply reply, Choice how);

  ChosenFiles& chosen_;
  std::function<GtkWindow*()> parent_;
  std::function<FileDragOut*()> drag_out_;
  Dialogs dialogs_;
  PluginTable table_;
};

}  // namespace zelvo::shell
