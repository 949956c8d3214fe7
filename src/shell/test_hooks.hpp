#pragma once

// What a test build adds to the window shell, and only when its command line asks for it; this
// header's functions are compiled into test builds alone. A release build has no command line.
//   "--automation"    WebKitWebDriver creates and drives the window, and the page gets the
//                     "plugin:test|..." calls: answers queued in the user's place for the next
//                     dialogs, a file drop made without a pointer, and a call answered late.
//                     A driven app stands apart: it neither takes later launches nor hands its
//                     own to a running app.
//   "--report-ready"  prints "ready" on stdout once the page has loaded (start-up benchmark).
#include <functional>

#include <webkit2/webkit2.h>

#include "shell/drop_target.hpp"
#include "shell/plugin_host.hpp"

namespace zelvo::shell {

inline constexpr bool kTestBuild = ZELVO_WITH_TEST_HOOKS;

// The parts of the shell the hooks reach.
struct TestHookSite {
  WebKitWebContext* context;
  PluginHost& plugins;
  std::function<DropTarget*()> drops;  // nullptr while no window is open
  // Opens the window for the driver and gives its view; nullptr when one is already open.
  std::function<WebKitWebView*()> open_driven_window;
};

// Whether the command line asks for "--automation".
bool launched_for_automation();

// Installs what the command line asks for. True when the driver, not the shell, opens the window.
bool install_test_hooks(TestHookSite site);

// What "--automation" adds to the plug-in table: the "plugin:test|..." calls, and dialogs that
// take their answers from the queue those calls fill before they ask the user.
void add_test_calls(PluginHost& plugins, std::function<DropTarget*()> drops);

}  // namespace zelvo::shell
