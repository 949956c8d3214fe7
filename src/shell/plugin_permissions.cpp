#include "shell/plugin_permissions.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace zelvo::shell {
namespace {

constexpr std::array<std::string_view, 7> kGranted = {
    "plugin:event|listen",    "plugin:event|unlisten", "plugin:dialog|open",
    "plugin:dialog|save",     "plugin:dialog|message", "plugin:opener|reveal_item_in_dir",
    "plugin:opener|open_url",
};

#ifdef ZELVO_TEST_BUILD
constexpr std::array<std::string_view, 2> kTestHooks = {
    "plugin:test|queue_dialog_answers",
    "plugin:test|simulate_drop",
};
#else
constexpr std::array<std::string_view, 0> kTestHooks = {};
#endif

constexpr std::array<std::string_view, 4> kOpenableSchemes = {"mailto", "tel", "http", "https"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string refused(std::string_view name) {
  return "Appel refusé : " + std::string(name) + " n'est pas autorisé.";
}

}  // namespace

std::string url_scheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    const bool valid =
        std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!valid) return {};
    scheme += static_cast<char>(std::tolower(c));
  }
  return scheme;
}

std::expected<void, std::string> check_plugin_call(std::string_view name,
                                                   const nlohmann::ordered_json& args,
                                                   bool test_hooks) {
  const bool granted = listed(kGranted, name) || (test_hooks && listed(kTestHooks, name));
  if (!granted) return std::unexpected(refused(name));
  if (name == "plugin:opener|open_url") {
    const auto url = args.find("url");
    if (url == args.end() || !url->is_string()) return std::unexpected(refused(name));
    if (!listed(kOpenableSchemes, url_scheme(url->get_ref<const std::string&>()))) {
      return std::unexpected(
          "Adresse refusée : seules les adresses mailto:, tel:, http: et https: "
          "peuvent être ouvertes.");
    }
  }
  return {};
}

}  // namespace zelvo::shell
