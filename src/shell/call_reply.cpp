#include "shell/call_reply.hpp"

#include <webkit2/webkit2.h>

#include "shell/main_thread.hpp"
#include "shell/messages.hpp"

namespace zelvo::shell {

struct CallReply::Pending {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  Pending(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  // Runs on the main thread only.
  ~Pending() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

CallReply::CallReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : pending_(std::make_unique<Pending>(reply, context)) {}
CallReply::CallReply(CallReply&&) noexcept = default;
CallReply& CallReply::operator=(CallReply&& other) noexcept {
  if (this != &other) {
    if (pending_) finish(false, messages::kUnanswered);
    pending_ = std::move(other.pending_);
  }
  return *this;
}
CallReply::~CallReply() {
  if (pending_) finish(false, messages::kUnanswered);
}

void CallReply::resolve(const nlohmann::ordered_json& value) {
  // The page parses the text back; invalid UTF-8 in a string becomes U+FFFD, not a throw.
  finish(true, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void CallReply::reject(const std::string& text) {
  finish(false, text);
}

void CallReply::answer(const std::expected<nlohmann::ordered_json, std::string>& result) {
  if (result) {
    resolve(*result);
  } else {
    reject(result.error());
  }
}

void CallReply::finish(bool ok, std::string text) {
  if (!pending_) return;
  invoke_on_main_thread([pending = std::move(pending_), ok, text = std::move(text)]() mutable {
    if (ok) {
      JSCValue* value = jsc_value_new_string(pending->context, text.c_str());
      webkit_script_message_reply_return_value(pending->reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(pending->reply, text.c_str());
    }
    pending.reset();
  });
}

}  // namespace zelvo::shell
