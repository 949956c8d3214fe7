#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelvo::shell {

// The permission set of the window "main": which "plugin:..." calls the page may make.
// Anything not granted, and every request to run a program, is refused with a French text.
// `test_hooks` grants the test build's own "plugin:test|..." calls.
std::expected<void, std::string> check_plugin_call(std::string_view name,
                                                   const nlohmann::ordered_json& args,
                                                   bool test_hooks);

// The scheme of `url` in lower case, or empty when it has none.
std::string url_scheme(std::string_view url);

}  // namespace zelvo::shell
