// Reading the options of the dialog calls: defaults, and the bridge's argument errors.
#include <gtest/gtest.h>

#include "shell/file_dialogs.hpp"

namespace zelvo::shell {
namespace {

using Json = nlohmann::ordered_json;

// The request as one line of text, or its error.
std::string save_request(const Json& options) {
  // The command name is passed in because the reader puts it into its error text, so the expected
  // errors below all name the save command.
  auto request = save_request_from(options, "plugin:dialog|save");
  // A failed read comes back as the same plain string type as a good one, which lets one table
  // hold both outcomes.
  if (!request) return request.error();
  // The path is appended even when empty, so the defaults end in "| " with a trailing space.
  std::string text = request->title + " | " + request->default_path;
  for (const FileFilter& filter : request->filters) {
    // A filter without a name reads as an empty one: extensions {"*"} alone give " | : *".
    text += " | " + filter.name + ":";
    for (const std::string& extension : filter.extensions) text += " " + extension;
  }
  return text;
}

// Null is not treated alike for each key: for `defaultPath` and `filters` it means absent, but for
// `title` it is a type error. A fault inside a filter is reported under the outer key `filters`,
// not under `name` or `extensions`.
TEST(DialogOptions, SaveOptionsTakeTheirDefaultsAndNameTheKeyThatIsWrong) {
  const std::string prefix = "invalid args `";
  const std::string call = "` for command `plugin:dialog|save`: ";
  // In nlohmann's braced lists, a list made up solely of pairs that start with a string becomes an
  // object, and other lists become arrays. So {"a"} is a sequence, while {{"name", "GIF"}} is a
  // map.
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), "Enregistrer l'animation | "},
      {{{"defaultPath", nullptr}, {"filters", nullptr}}, "Enregistrer l'animation | "},
      {{{"title", "Exporter"},
        {"defaultPath", "/tmp/a.gif"},
        {"filters", {{{"name", "GIF"}, {"extensions", {"gif"}}}, {{"extensions", {"*"}}}}}},
       "Exporter | /tmp/a.gif | GIF: gif | : *"},
      {{{"title", 5}}, prefix + "title" + call + "invalid type: integer `5`, expected a string"},
      {{{"title", nullptr}}, prefix + "title" + call + "invalid type: null, expected a string"},
      {{{"defaultPath", {"a"}}},
       prefix + "defaultPath" + call + "invalid type: sequence, expected a string"},
      {{{"filters", Json::array({Json::array({"gif"})})}},
       prefix + "filters" + call + "invalid type: sequence, expected a map"},
      {{{"filters", "gif"}},
       prefix + "filters" + call + "invalid type: string \"gif\", expected a sequence"},
      {{{"filters", {{{"name", "GIF"}}}}},
       prefix + "filters" + call + "missing field `extensions`"},
      {{{"filters", {{{"name", 1}, {"extensions", {"gif"}}}}}},
       prefix + "filters" + call + "invalid type: integer `1`, expected a string"},
      {{{"filters", {{{"extensions", {"gif", true}}}}}},
       prefix + "filters" + call + "invalid type: boolean `true`, expected a string"},
  };
  // The options are streamed so that a failing row shows its JSON.
  for (const auto& [options, expected] : cases)
    EXPECT_EQ(save_request(options), expected) << options;
}

TEST(DialogOptions, OpenAndMessageOptionsUseTheSameReaders) {
  auto open = open_request_from(Json::object(), "plugin:dialog|open");
  // Stops the test here on failure, since the next line dereferences the result.
  ASSERT_TRUE(open);
  EXPECT_EQ(open->title, "Choisir une vidéo");
  EXPECT_EQ(open_request_from({{"filters", 1}}, "plugin:dialog|open").error(),
            "invalid args `filters` for command `plugin:dialog|open`: invalid type: integer `1`, "
            "expected a sequence");

  auto warning = message_request_from({{"message", "Attention"}, {"kind", "warning"}},
                                      "plugin:dialog|message");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->text, "Attention");
  EXPECT_EQ(warning->kind, MessageKind::Warning);
  // `message` is absent here as well, yet the expected error is the one about `kind`.
  EXPECT_EQ(message_request_from({{"kind", 2}}, "plugin:dialog|message").error(),
            "invalid args `kind` for command `plugin:dialog|message`: invalid type: integer `2`, "
            "expected a string");
}

}  // namespace
}  // namespace zelvo::shell
