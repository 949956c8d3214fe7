#pragma once

#include <functional>
#include <string>

#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "shell/call_reply.hpp"

namespace zelvo::shell {

// Receives one call of the page on the main thread; must answer `reply` once (any thread).
using CallHandler =
    std::function<void(const std::string& name, nlohmann::ordered_json args, CallReply reply)>;

// The page's side of the bridge on one user content manager: injects window.__ZELVO__ at
// document start and routes each posted call: "plugin:..." calls to `plugins`, which checks
// their permission, and every other name to `commands`.
class Bridge {
 public:
  Bridge(WebKitUserContentManager* manager, const std::string& script, CallHandler commands,
         CallHandler plugins);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self);
  void route(JSCValue* message, CallReply& reply);

  WebKitUserContentManager* manager_;
  gulong handler_id_ = 0;
  CallHandler commands_;
  CallHandler plugins_;
};

}  // namespace zelvo::shell
