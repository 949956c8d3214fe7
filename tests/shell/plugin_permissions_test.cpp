// The permission set of the page's plug-in calls: the rows of the real plug-in table.
#include <gtest/gtest.h>

#include "shell/messages.hpp"
#include "shell/plugin_host.hpp"
#include "shell/plugin_permissions.hpp"
#include "shell/test_hooks.hpp"

namespace zelvo::shell {
namespace {

// Shared by the rows whose address is refused; the comparison is exact, so accents and punctuation
// count.
const char* const kAddressRefused =
    "Adresse refusée : seules les adresses mailto:, tel:, http: et https: peuvent être ouvertes.";

// "" when granted, else the refusal text.
std::string verdict(PluginHost& host, const char* name, const nlohmann::ordered_json& args) {
  // The table is taken from the host on each call, so a row added between two verdicts counts in
  // the second.
  auto row = check_plugin_call(host.table(), name, args);
  return row ? "" : row.error();
}

// Two checks show here. A name outside the table is refused with a text quoting that name,
// whatever its arguments. `open_url` is in the table, but its `url` must also start with an
// accepted scheme, compared without regard to case: "MailTo:" passes and "FILE:" does not. A bare
// path has no scheme and is refused.
TEST(PluginPermissions, GrantsTheTableAndOpensOnlyMailTelAndWebUrls) {
  ChosenFiles chosen;
  // `chosen` is declared before the host it is given to, so it is destroyed after it.
  PluginHost host(
      chosen, [] { return nullptr; }, [] { return nullptr; });
  const nlohmann::ordered_json none = nlohmann::ordered_json::object();
  struct Case {
    const char* name;
    nlohmann::ordered_json args;
    std::string refusal;
  };
  // The dialog rows pass with empty arguments, because the verdict does not depend on their
  // options.
  const Case cases[] = {
      {"plugin:dialog|open", none, ""},
      {"plugin:dialog|save", none, ""},
      {"plugin:dialog|message", none, ""},
      {"plugin:event|listen", none, ""},
      {"plugin:event|unlisten", none, ""},
      {"plugin:opener|reveal_item_in_dir", none, ""},
      {"plugin:share|copy_file", none, ""},
      {"plugin:share|drag_file", none, ""},
      {"plugin:shell|execute",
       {{"program", "sh"}},
       "Appel refusé : plugin:shell|execute n'est pas autorisé."},
      {"plugin:process|spawn", none, "Appel refusé : plugin:process|spawn n'est pas autorisé."},
      {"plugin:fs|read_file", none, "Appel refusé : plugin:fs|read_file n'est pas autorisé."},
      // Names compare as bytes.
      {"plugin:Dialog|open", none, "Appel refusé : plugin:Dialog|open n'est pas autorisé."},
      {"plugin:opener|open_url", {{"url", "https://example.org/"}}, ""},
      {"plugin:opener|open_url", {{"url", "MailTo:a@example.org"}}, ""},
      {"plugin:opener|open_url", {{"url", "tel:+33100000000"}}, ""},
      {"plugin:opener|open_url", {{"url", "file:///etc/hostname"}}, kAddressRefused},
      {"plugin:opener|open_url", {{"url", "FILE:/etc/hostname"}}, kAddressRefused},
      {"plugin:opener|open_url", {{"url", "javascript:alert(1)"}}, kAddressRefused},
      {"plugin:opener|open_url", {{"url", "/etc/hostname"}}, kAddressRefused},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict(host, c.name, c.args), c.refusal) << c.name;
}

// The same host is asked before and after the addition, so the order of the steps matters.
TEST(PluginPermissions, TheTestCallsJoinTheTableOnlyWhenAdded) {
  // Outside a template the discarded branch must still compile, so the names used in it have to be
  // declared in each build.
  if constexpr (kTestBuild) {
    ChosenFiles chosen;
    PluginHost host(
        chosen, [] { return nullptr; }, [] { return nullptr; });
    const nlohmann::ordered_json none = nlohmann::ordered_json::object();
    const char* const names[] = {"plugin:test|queue_dialog_answers", "plugin:test|simulate_drop"};
    for (const char* name : names)
      EXPECT_EQ(verdict(host, name, none), messages::call_refused(name));
    // This changes only the local host; the other test builds its own.
    add_test_calls(host, [] { return nullptr; });
    for (const char* name : names) EXPECT_EQ(verdict(host, name, none), "") << name;
    // Adding the test calls must not let other unknown names through.
    EXPECT_EQ(verdict(host, "plugin:shell|execute", none),
              messages::call_refused("plugin:shell|execute"));
  } else {
    // Reports the test as skipped, where an empty branch would count as a pass.
    GTEST_SKIP() << "a release build has no test calls";
  }
}

}  // namespace
}  // namespace zelvo::shell
