#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/plugin_table.hpp"

namespace zelvo::shell {

// The permission check of the window "main": the call's name has a row in `table`, and its
// arguments pass the row's own check. Gives the row, or the French text of the refusal.
// Running a program is never granted: no row starts one.
std::expected<PluginRow*, std::string> check_plugin_call(PluginTable& table, std::string_view name,
                                                         const nlohmann::ordered_json& args);

// The check of the "url" argument of a call that opens it: only mailto, tel, http and https.
std::expected<void, std::string> check_openable_url(const nlohmann::ordered_json& args);

// The scheme of `url` in lower case, or empty when it has none.
std::string url_scheme(std::string_view url);

}  // namespace zelvo::shell
