#pragma once

#include <string>

#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "shell/drop_target.hpp"

namespace zelvo::shell {

// Delivery into the page: a native event or a file drop handed to the page's window.__ZELVO__
// by running a script in the view (main thread only). Script runs are queued in order, so
// events arrive in the order they were posted.
void deliver_event(WebKitWebView* view, const std::string& name,
                   const nlohmann::ordered_json& payload);
void deliver_drop(WebKitWebView* view, const DropEvent& drop);

}  // namespace zelvo::shell
