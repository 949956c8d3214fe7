/*
 * Turns native events and file drops into short scripts that call the page's window.__ZELVO__,
 * with the arguments written as JSON literals. The `&&` in each script makes it do nothing while
 * the page has not defined that object, so such an event is lost, not queued.
 */
#include "shell/page_delivery.hpp"

namespace zelvo::shell {
namespace {

std::string js_literal(const nlohmann::ordered_json& value) {
  // Invalid UTF-8, possible in a Linux file name, becomes U+FFFD; the default handler would throw
  // instead.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void run_script(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

void deliver_event(WebKitWebView* view, const std::string& name,
                   const nlohmann::ordered_json& payload) {
  run_script(view, "window.__ZELVO__ && window.__ZELVO__.__emit(" + js_literal(name) + ", " +
                       js_literal(payload) + ");");
}

void deliver_drop(WebKitWebView* view, const DropEvent& drop) {
  const nlohmann::ordered_json event = {{"type", drop_phase_name(drop.phase)},
                                        {"paths", drop.paths}};
  run_script(view, "window.__ZELVO__ && window.__ZELVO__.__drop(" + js_literal(event) + ");");
}

}  // namespace zelvo::shell
