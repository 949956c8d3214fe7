#pragma once

#include <functional>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace zelvo::shell {

// The one window, "main", with its web view showing the embedded page. The view never
// navigates away from the page and opens no other window. It belongs to `application`.
class MainWindow {
 public:
  MainWindow(GtkApplication* application, WebKitWebContext* context,
             WebKitUserContentManager* content, bool controlled_by_automation,
             std::function<void()> on_destroyed);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return GTK_WINDOW(window_); }
  WebKitWebView* view() const { return view_; }

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer);
  static void on_destroy(GtkWidget*, gpointer);

  GtkWidget* window_;
  WebKitWebView* view_;
  std::function<void()> on_destroyed_;
};

}  // namespace zelvo::shell
