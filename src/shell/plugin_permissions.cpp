/*
 * Decides whether a plug-in call may run: its name must have a row in the table, and the row's own
 * check, if it has one, must pass. The URL check compares the scheme with a short list of allowed
 * ones.
 */
#include "shell/plugin_permissions.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "shell/messages.hpp"

namespace zelvo::shell {
namespace {

constexpr std::array<std::string_view, 4> kOpenableSchemes = {"mailto", "tel", "http", "https"};

}  // namespace

std::string url_scheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    // The <cctype> functions are undefined for negative values, which a plain char can hold for
    // non-ASCII bytes.
    const auto c = static_cast<unsigned char>(url[i]);
    const bool valid =
        std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!valid) return {};
    scheme += static_cast<char>(std::tolower(c));
  }
  return scheme;
}

std::expected<void, std::string> check_openable_url(const nlohmann::ordered_json& args) {
  // A missing or mistyped URL is the argument decoding's to report; nothing is opened either way.
  const auto url = args.find("url");
  if (url == args.end() || !url->is_string()) return {};
  const std::string scheme = url_scheme(url->get_ref<const std::string&>());
  // An empty scheme matches no entry, so a URL without a valid one is refused here too.
  if (std::find(kOpenableSchemes.begin(), kOpenableSchemes.end(), scheme) == kOpenableSchemes.end())
    return std::unexpected(messages::kUrlRefused);
  return {};
}

std::expected<PluginRow*, std::string> check_plugin_call(PluginTable& table, std::string_view name,
                                                         const nlohmann::ordered_json& args) {
  PluginRow* row = table.find(name);
  if (row == nullptr) return std::unexpected(messages::call_refused(name));
  if (row->check) {
    if (auto passed = row->check(args); !passed) return std::unexpected(std::move(passed.error()));
  }
  return row;
}

}  // namespace zelvo::shell
