/*
 * Carries calls from the page to native handlers. The constructor injects the script and registers
 * the message handler; each message then reaches on_message, which wraps WebKit's reply and
 * contains exceptions, and route, which checks the call and passes its name, arguments and reply
 * on. A call that fails these checks is rejected without reaching a handler.
 */
#include "shell/bridge.hpp"

#include "shell/glib_ptr.hpp"
#include "shell/messages.hpp"
#include "shell/page_scheme.hpp"
#include "wire/bounded_json.hpp"
#include "wire/json_decode.hpp"

namespace zelvo::shell {
namespace {

// The signal detail in the constructor and messageHandlers.zelvo in the injected script spell out
// the same name; all three must change together.
constexpr const char* kHandlerName = "zelvo";
constexpr std::string_view kPluginPrefix = "plugin:";

}  // namespace

// Takes a reference of its own on the manager, so that the destructor can still use it after other
// owners have let go.
Bridge::Bridge(WebKitUserContentManager* manager, const std::string& script, CallHandler commands,
               CallHandler plugins)
    : manager_(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(manager))),
      commands_(std::move(commands)),
      plugins_(std::move(plugins)) {
  // Only the app's own page gets window.__ZELVO__, whatever else the view might come to show.
  const std::string page_pattern = std::string(kPageOrigin) + "/*";
  const char* const allowed[] = {page_pattern.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
  webkit_user_content_manager_add_script(manager_, user_script);
  webkit_user_script_unref(user_script);
  // Connected before the handler is registered, so no message can arrive without a receiver. The
  // signal keeps a bare pointer to this object, which the destructor must disconnect.
  handler_id_ = g_signal_connect(manager_, "script-message-with-reply-received::zelvo",
                                 G_CALLBACK(&Bridge::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager_, kHandlerName,
                                                                         nullptr);
}

Bridge::~Bridge() {
  webkit_user_content_manager_unregister_script_message_handler(manager_, kHandlerName);
  g_signal_handler_disconnect(manager_, handler_id_);
  g_object_unref(manager_);
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer self) {
  CallReply answer(reply);
  // No exception may cross into GLib; a handler that throws after taking the reply has its
  // copy dropped during unwinding, which rejects the call.
  try {
    static_cast<Bridge*>(self)->route(message, answer);
  } catch (const std::exception& error) {
    // The reply is still here if route threw before handing it over, since route takes it by
    // reference and moves it only into the handler call.
    answer.reject(error.what());
  } catch (...) {
    answer.reject(messages::kInternalError);
  }
  // TRUE tells WebKit that the message is taken care of; the answer itself may follow later.
  return TRUE;
}

void Bridge::route(JSCValue* message, CallReply& reply) {
  if (!jsc_value_is_string(message)) {
    reply.reject(messages::kMalformedCall);
    return;
  }
  GCharPtr text(jsc_value_to_string(message));
  wire::BoundedJson parsed = wire::parse_bounded_json(text.get());
  if (parsed.too_long) {
    reply.reject(messages::kCallTooLong);
    return;
  }
  nlohmann::ordered_json& call = parsed.value;
  const nlohmann::ordered_json* cmd = wire::find_key(call, "cmd");
  if (cmd == nullptr || !cmd->is_string()) {
    reply.reject(messages::kMalformedCall);
    return;
  }
  std::string name = cmd->get<std::string>();
  // Checked only after the name is known, because the error for an oversized argument mentions it.
  if (parsed.beyond_bound) {
    reply.reject(parsed.beyond_bound_arg ? wire::beyond_bound_arg_error(parsed, name)
                                         : messages::kMalformedCall);
    return;
  }
  nlohmann::ordered_json args = nlohmann::ordered_json::object();
  if (auto found = call.find("args"); found != call.end()) args = std::move(*found);
  // For example, "plugin:dialog|open" goes to plugins_, with the prefix still in the name.
  CallHandler& handler = name.starts_with(kPluginPrefix) ? plugins_ : commands_;
  handler(name, std::move(args), std::move(reply));
}

}  // namespace zelvo::shell
