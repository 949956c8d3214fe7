/*
 * Builds the window around one web view, loads the embedded page into it and keeps the view on
 * that page. The constructor connects its signal handlers before it starts the load, so the first
 * navigation already passes through on_decide_policy. When GTK destroys the window, on_destroy
 * clears both widget pointers and then calls the owner's callback; the destructor reads window_ to
 * know whether a window is left to destroy.
 */
#include "shell/main_window.hpp"

#include <string_view>

#include "shell/compiled_config.hpp"
#include "shell/page_scheme.hpp"

namespace zelvo::shell {

MainWindow::MainWindow(GtkApplication* application, WebKitWebContext* context,
                       WebKitUserContentManager* content, bool controlled_by_automation,
                       std::function<void()> on_destroyed)
    : on_destroyed_(std::move(on_destroyed)) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_application(window, application);
  gtk_widget_set_name(window_, kWindowLabel);
  gtk_window_set_role(window, kWindowLabel);
  gtk_window_set_title(window, kWindowTitle);
  gtk_window_set_default_size(window, kWindowWidth, kWindowHeight);
  GdkGeometry limits{};
  limits.min_width = kWindowMinWidth;
  limits.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "enable-write-console-messages-to-stdout", FALSE,
      "javascript-can-open-windows-automatically", FALSE, "allow-file-access-from-file-urls", FALSE,
      "allow-universal-access-from-file-urls", FALSE, nullptr);
  view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings",
      settings, "is-controlled-by-automation", controlled_by_automation, nullptr));
  // The view holds its own reference to the settings, so the one from the constructor call must be
  // dropped here or it would leak.
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  // Swapped, so gtk_widget_destroy receives window_ and not the view: window.close() in the page
  // takes down the whole window, which then runs on_destroy.
  g_signal_connect_swapped(view_, "close", G_CALLBACK(gtk_widget_destroy), window_);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  webkit_web_view_load_uri(view_, kPageIndexUri);
  gtk_widget_show_all(window_);
  gtk_window_present(window);
}

MainWindow::~MainWindow() {
  if (window_ != nullptr) {
    // Disconnected first, so that the destroy below doesn't reach on_destroy and call
    // on_destroyed_ while this object is being torn down.
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
}

void MainWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  self->window_ = nullptr;
  self->view_ = nullptr;
  if (self->on_destroyed_) self->on_destroyed_();
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string_view uri =
        webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string page_prefix = std::string(kPageOrigin) + "/";
    // Only the page's own documents; a dropped file or a link never replaces it.
    if (!uri.starts_with(page_prefix)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // FALSE leaves the decision to WebKit's default handling: the page's own navigations and the
  // response decisions end here.
  return FALSE;
}

}  // namespace zelvo::shell
