/*
 * Reads switches from the process's command line and, when asked, prepares the shell for a
 * WebDriver or a start-up measurement. Under automation a driver session opens the window through
 * a callback, and the plug-in host gets extra table rows and wrapped dialogs. Rows and dialogs
 * share one answer queue: a page call appends to it, and later dialogs drain it from the front.
 * With the queue empty, the dialogs that were installed before run as usual.
 */
#include "shell/test_hooks.hpp"

#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "shell/compiled_config.hpp"
#include "shell/glib_ptr.hpp"
#include "shell/messages.hpp"
#include "wire/json_decode.hpp"

namespace zelvo::shell {
namespace {

// Both stay false without a matching argument, and install_test_hooks then installs nothing.
struct TestLaunch {
  bool automation = false;
  bool report_ready = false;
};

// Read from /proc so that the process entry stays free of arguments.
TestLaunch test_launch_from_command_line() {
  TestLaunch launch;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = all.find('\0');  // skip argv[0]
  // `start` sits on the NUL before the next argument. For "app\0--automation\0" (17 bytes) it is
  // 3, `end` is 16 and the argument is the 12 bytes from 4; then `start` is 16 and the loop ends,
  // as nothing follows the last NUL. An empty or unreadable file gives npos and skips the loop.
  while (start != std::string::npos && start + 1 < all.size()) {
    const std::size_t end = all.find('\0', start + 1);
    const std::string argument = all.substr(start + 1, end - start - 1);
    if (argument == "--automation") launch.automation = true;
    if (argument == "--report-ready") launch.report_ready = true;
    start = end;
  }
  return launch;
}

// Any web view's first finished load prints "ready"; the hook then removes itself.
void report_ready_once_loaded() {
  // A class registers its signals when it is initialised, so the lookup would find nothing if no
  // web view had been made yet.
  gpointer view_class = g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
  const guint load_changed = g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW);
  g_type_class_unref(view_class);
  g_signal_add_emission_hook(
      load_changed, 0,
      [](GSignalInvocationHint*, guint, const GValue* params, gpointer) -> gboolean {
        // params[0] is the view that emits, params[1] the load event. TRUE keeps the hook for the
        // later stages of the load.
        if (g_value_get_enum(&params[1]) != WEBKIT_LOAD_FINISHED) return TRUE;
        std::puts("ready");
        // Into a pipe, stdout is fully buffered, and the reader would not see the line in time
        // without this.
        std::fflush(stdout);
        return FALSE;
      },
      nullptr, nullptr);
}

using OpenDrivenWindow = std::function<WebKitWebView*()>;

// `open` is borrowed from the context's signal connection, which frees it; a session must not.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer open) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kProductName);
  webkit_application_info_set_version(info, kVersionMajor, kVersionMinor, kVersionPatch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                     return (*static_cast<OpenDrivenWindow*>(data))();
                   }),
                   open);
}

// WebKit lets only one context at a time allow automation.
void allow_automation(WebKitWebContext* context, OpenDrivenWindow open) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  // The context owns the box: sessions it starts share it.
  g_signal_connect_data(
      context, "automation-started", G_CALLBACK(on_automation_started), box(std::move(open)),
      [](gpointer data, GClosure*) { free_boxed<OpenDrivenWindow>(data); }, GConnectFlags{});
}

// The answers the tests queue for the next dialogs, in the user's place: a path or null (a
// cancel) for an open or save dialog; any value closes a message box.
using QueuedAnswers = std::shared_ptr<std::deque<nlohmann::ordered_json>>;

// Each wrapper moves the old handler into its own capture before it replaces it, so this must run
// after the real dialogs are set.
void answer_dialogs_from(const QueuedAnswers& queued, Dialogs& dialogs) {
  // `done` comes by reference and is used only when an answer is queued; otherwise the caller
  // still holds it whole for the real dialog. With "/tmp/a" and null queued, the first dialog gets
  // the path, the second a cancel, and the third is shown.
  auto chosen_from_queue = [queued](ChosenPath& done) {
    if (queued->empty()) return false;
    const nlohmann::ordered_json answer = std::move(queued->front());
    // Popped before `done` runs, so a dialog opened from within it takes the next answer.
    queued->pop_front();
    done(answer.is_string() ? std::optional<std::string>(answer.get<std::string>()) : std::nullopt);
    return true;
  };
  dialogs.open = [chosen_from_queue, shown = std::move(dialogs.open)](
                     GtkWindow* parent, const OpenFileRequest& request, ChosenPath done) {
    if (!chosen_from_queue(done)) shown(parent, request, std::move(done));
  };
  dialogs.save = [chosen_from_queue, shown = std::move(dialogs.save)](
                     GtkWindow* parent, const SaveFileRequest& request, ChosenPath done) {
    if (!chosen_from_queue(done)) shown(parent, request, std::move(done));
  };
  dialogs.message = [queued, shown = std::move(dialogs.message)](
                        GtkWindow* parent, const MessageRequest& request, MessageClosed done) {
    if (queued->empty()) {
      shown(parent, request, std::move(done));
      return;
    }
    // A message box uses up one entry whatever its value, so tests must queue one for it in its
    // turn.
    queued->pop_front();
    done();
  };
}

void add_queue_and_drop(PluginTable& table, const QueuedAnswers& queued,
                        std::function<DropTarget*()> drops) {
  using Json = nlohmann::ordered_json;
  table.add("plugin:test|queue_dialog_answers",
            [queued](std::string_view name, const Json& args, CallReply reply) {
              const Json* answers = wire::find_key(args, "answers");
              if (answers == nullptr) return reply.reject(wire::missing_arg("answers", name));
              if (!answers->is_array())
                return reply.reject(
                    wire::invalid_arg("answers", name, wire::invalid_type(*answers, "a sequence")));
              // Added behind answers not yet used, which stay in the queue.
              for (const Json& answer : *answers) queued->push_back(answer);
              reply.resolve(nullptr);
            });
  // The drop a pointer would make: enter, over and drop, through the same target.
  table.add("plugin:test|simulate_drop",
            [drops = std::move(drops)](std::string_view name, const Json& args, CallReply reply) {
              auto paths = wire::required_arg(args, "paths", name, wire::decode_strings);
              if (!paths) return reply.reject(paths.error());
              DropTarget* target = drops();
              if (target == nullptr) return reply.reject(messages::kNoWindow);
              std::vector<std::string> uris;
              for (const std::string& path : *paths) {
                GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
                // A path that is not absolute has no URI and is left out; the drop goes on with
                // the rest, even if none remain.
                if (uri) uris.emplace_back(uri.get());
              }
              target->entered(uris);
              target->moved();
              target->dropped(uris);
              reply.resolve(nullptr);
            });
  // A call that takes its time, as a long export does: answers `text` after `ms`.
  table.add("plugin:test|answer_later",
            [](std::string_view name, const Json& args, CallReply reply) {
              auto ms = wire::required_arg(args, "ms", name, wire::decode_u32);
              if (!ms) return reply.reject(ms.error());
              auto text = wire::required_arg(args, "text", name, wire::decode_string);
              if (!text) return reply.reject(text.error());
              using Later = std::pair<CallReply, std::string>;
              // The reply outlives this call, so it moves to the heap with its text. The main loop
              // runs on while the timer waits, and free_boxed releases the pair once the source is
              // removed.
              g_timeout_add_full(
                  G_PRIORITY_DEFAULT, *ms,
                  [](gpointer data) {
                    auto& [later, answer] = *static_cast<Later*>(data);
                    later.resolve(answer);
                    return G_SOURCE_REMOVE;
                  },
                  box(Later(std::move(reply), std::move(*text))), free_boxed<Later>);
            });
}

}  // namespace

bool launched_for_automation() {
  return test_launch_from_command_line().automation;
}

bool install_test_hooks(TestHookSite site) {
  const TestLaunch launch = test_launch_from_command_line();
  if (launch.report_ready) report_ready_once_loaded();
  // "--report-ready" alone returns false, so the shell still opens its own window.
  if (!launch.automation) return false;
  allow_automation(site.context, std::move(site.open_driven_window));
  add_test_calls(site.plugins, std::move(site.drops));
  return true;
}

void add_test_calls(PluginHost& plugins, std::function<DropTarget*()> drops) {
  // The dialogs and the table row each hold a reference, so the queue lives as long as either
  // needs it.
  auto queued = std::make_shared<std::deque<nlohmann::ordered_json>>();
  answer_dialogs_from(queued, plugins.dialogs());
  add_queue_and_drop(plugins.table(), queued, std::move(drops));
}

}  // namespace zelvo::shell
