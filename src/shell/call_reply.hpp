#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

namespace zelvo::shell {

// What starts the text of a call that succeeded, before its JSON; a refusal is the bare text.
inline constexpr std::string_view kResolvedMark = "\x01";

// The one answer owed to one call of the page. Move-only; may be answered and dropped on any
// thread (the answer is handed to WebKit on the main thread). Dropped unanswered, it rejects
// the call, so every call settles exactly once.
class CallReply {
 public:
  explicit CallReply(WebKitScriptMessageReply* reply);
  CallReply(CallReply&&) noexcept;
  CallReply& operator=(CallReply&&) noexcept;
  ~CallReply();

  void resolve(const nlohmann::ordered_json& value);
  void reject(const std::string& text);
  void answer(const std::expected<nlohmann::ordered_json, std::string>& answer);

 private:
  struct Pending;
  void finish(bool ok, const std::string& text);
  std::unique_ptr<Pending> pending_;
};

}  // namespace zelvo::shell
