#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "shell/glib_ptr.hpp"

namespace zelvo::shell {

// What a later launch hands the running app: the files it was given, none for a bare launch.
using LaterLaunch = std::function<void(std::vector<std::string> paths)>;

// The application as the session knows it, one GtkApplication under the id of the desktop entry.
// The first launch owns that name and shows the window; a launch while it runs hands its files
// over and opens nothing. Without a session bus every launch is its own.
class AppInstance {
 public:
  // Opens the display and registers the application on the session bus.
  static std::expected<std::unique_ptr<AppInstance>, std::string> start();
  ~AppInstance();
  AppInstance(const AppInstance&) = delete;
  AppInstance& operator=(const AppInstance&) = delete;

  // True for the launch that shows the window; false when another one already runs.
  bool primary() const;

  // From a later launch: the running app opens `paths`, or only shows its window when there are
  // none. Returns this process's exit code once the request has left.
  int hand_over(const std::vector<std::string>& paths);

  // The primary's receiver of later launches, on the main thread.
  void on_later_launch(LaterLaunch receiver);

  GtkApplication* application() const { return application_.get(); }

 private:
  explicit AppInstance(GtkApplication* application);
  static void on_open(GApplication*, GFile** files, gint count, const gchar*, gpointer self);
  static void on_activate(GApplication*, gpointer self);

  GObjectPtr<GtkApplication> application_;
  LaterLaunch receiver_;
};

}  // namespace zelvo::shell
