#include "shell/call_reply.hpp"

#include <webkit2/webkit2.h>

#include "shell/main_thread.hpp"
#include "shell/messages.hpp"

namespace zelvo::shell {

struct CallReply::Pending {
  WebKitScriptMessageReply* reply;
  explicit Pending(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  // Runs on the main thread only.
  ~Pending() { webkit_script_message_reply_unref(reply); }
};

CallReply::CallReply(WebKitScriptMessageReply* reply)
    : pending_(std::make_unique<Pending>(reply)) {}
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

void CallReply::finish(bool ok, const std::string& text) {
  if (!pending_) return;
  // Both outcomes leave as the reply's error text, a plain string. A reply value would be a
  // JavaScript value that WebKit copies with the context it holds at that moment; it replaces
  // that context after 10 s without a call, and a value of the old one leaves the new one
  // pointing at freed strings. The mark tells the shim an answer from a refusal.
  std::string_view body = text;
  if (!ok && body.starts_with(kResolvedMark)) body.remove_prefix(kResolvedMark.size());
  std::string sent(ok ? kResolvedMark : std::string_view());
  sent += body;
  invoke_on_main_thread([pending = std::move(pending_), sent = std::move(sent)]() mutable {
    webkit_script_message_reply_return_error_message(pending->reply, sent.c_str());
    pending.reset();
  });
}

}  // namespace zelvo::shell
