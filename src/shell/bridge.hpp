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
// document start and routes each posted call. "plugin:..." calls pass the permission check and
// go to `plugins`; every other name goes to `commands` unchecked. `test_hooks` grants the
// test build's own plug-in calls, for a session driven by WebDriver only.
class Bridge {
 public:
  Bridge(WebKitUserContentManager* manager, const std::string& script, CallHandler commands,
         CallHandler plugins, bool test_hooks);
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
  bool test_hooks_;
};

}  // namespace zelvo::shell
