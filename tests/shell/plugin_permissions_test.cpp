// The permission set of the page's plug-in calls.
#include <gtest/gtest.h>

#include "shell/app_identity.hpp"
#include "shell/plugin_permissions.hpp"

namespace zelvo::shell {
namespace {

TEST(PluginPermissions, GrantsTheListedCallsAndTheTestHooksOnlyWhenAskedTo) {
  const nlohmann::ordered_json none = nlohmann::ordered_json::object();
  struct Case {
    const char* name;
    bool hooks;
    bool granted;
  };
  const Case cases[] = {
      {"plugin:dialog|open", false, true},
      {"plugin:event|listen", false, true},
      {"plugin:shell|execute", true, false},
      {"plugin:process|spawn", true, false},
      // The test build's own calls: for a session under WebDriver (--automation) only.
      {"plugin:test|queue_dialog_answers", false, false},
      {"plugin:test|simulate_drop", false, false},
      {"plugin:test|queue_dialog_answers", true, kTestBuild},
  };
  for (const Case& c : cases)
    EXPECT_EQ(check_plugin_call(c.name, none, c.hooks).has_value(), c.granted)
        << c.name << " hooks=" << c.hooks;
}

}  // namespace
}  // namespace zelvo::shell
