#pragma once

#include <string>

#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "shell/drop_target.hpp"

namespace zelvo::shell {

// Hand a native event or a file drop to the page's window.__ZELVO__ (main thread only).
// Script runs are queued in order, so events arrive in the order they were posted.
void post_event(WebKitWebView* view, const std::string& name,
                const nlohmann::ordered_json& payload);
void post_drop(WebKitWebView* view, const DropEvent& drop);

}  // namespace zelvo::shell
