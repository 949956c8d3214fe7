#include "shell/shell.hpp"

#include <csignal>
#include <utility>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app_instance.hpp"
#include "shell/bridge_script.hpp"
#include "shell/chosen_files.hpp"
#include "shell/compiled_config.hpp"
#include "shell/content_policy.hpp"
#include "shell/drop_target.hpp"
#include "shell/file_sharing.hpp"
#include "shell/glib_ptr.hpp"
#include "shell/local_file_server.hpp"
#include "shell/main_window.hpp"
#include "shell/page_delivery.hpp"
#include "shell/page_scheme.hpp"
#include "shell/plugin_host.hpp"
#include "shell/test_hooks.hpp"

namespace zelvo::shell {

struct Shell::Impl {
  std::unique_ptr<AppInstance> instance;
  ChosenFiles chosen;
  std::unique_ptr<LocalFileServer> files;
  GObjectPtr<WebKitWebContext> context;
  GObjectPtr<WebKitUserContentManager> content;
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<PluginHost> plugins;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<DropTarget> drops;
  std::unique_ptr<FileDragOut> drag_out;
  bool window_by_driver = false;         // a test build's WebDriver opens the window itself
  bool page_loaded = false;              // the page listens for drops
  std::vector<std::string> start_paths;  // handed to the first page that loads, then cleared

  void open_window(bool controlled_by_automation);
  void on_drop(const DropEvent& drop);
  void on_later_launch(std::vector<std::string> paths);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
};

void Shell::Impl::open_window(bool controlled_by_automation) {
  window = std::make_unique<MainWindow>(instance->application(), context.get(), content.get(),
                                        controlled_by_automation, [this] {
                                          drops.reset();
                                          drag_out.reset();
                                          gtk_main_quit();
                                        });
  drops = std::make_unique<DropTarget>(GTK_WIDGET(window->view()),
                                       [this](const DropEvent& drop) { on_drop(drop); });
  drag_out = std::make_unique<FileDragOut>(GTK_WIDGET(window->view()));
  g_signal_connect(window->view(), "load-changed", G_CALLBACK(on_load_changed), this);
}

// The page listens for drops once its script has run, which is before the load finishes.
void Shell::Impl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* impl = static_cast<Impl*>(self);
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_load_changed), self);
  impl->page_loaded = true;
  if (impl->start_paths.empty()) return;
  deliver_drop(view, DropEvent{DropPhase::drop, std::exchange(impl->start_paths, {})});
}

void Shell::Impl::on_drop(const DropEvent& drop) {
  if (drop.phase == DropPhase::drop) {
    chosen.add(drop.paths, Choice::opened);
  }
  if (window && window->view()) deliver_drop(window->view(), drop);
}

// A launch while the window is open: its files open as a drop would, and the window comes forward.
void Shell::Impl::on_later_launch(std::vector<std::string> paths) {
  if (!window || !window->window()) return;
  if (!paths.empty()) {
    if (page_loaded) {
      on_drop(DropEvent{DropPhase::drop, std::move(paths)});
    } else {
      // The latest launch wins, as a second drop would.
      chosen.add(paths, Choice::opened);
      start_paths = std::move(paths);
    }
  }
  gtk_window_present(window->window());
}

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Shell::~Shell() {
  impl_->drops.reset();
  impl_->drag_out.reset();
  impl_->window.reset();
}

std::expected<std::unique_ptr<Shell>, std::string> Shell::create(
    std::unique_ptr<AppInstance> instance, CallHandler commands) {
  // The file chooser would otherwise record every chosen video in recently-used.xbel.
  g_object_set(gtk_settings_get_default(), "gtk-recent-files-enabled", FALSE, nullptr);

  auto impl = std::make_unique<Impl>();
  impl->instance = std::move(instance);
  auto files = LocalFileServer::start(impl->chosen);
  if (!files) return std::unexpected(files.error());
  impl->files = std::move(*files);

  // Ephemeral: no cookies, caches or storage ever reach the disk.
  impl->context.reset(webkit_web_context_new_ephemeral());
  register_page_scheme(impl->context.get(), content_security_policy(impl->files->origin()));

  Impl* raw = impl.get();
  impl->instance->on_later_launch(
      [raw](std::vector<std::string> paths) { raw->on_later_launch(std::move(paths)); });
  impl->plugins = std::make_unique<PluginHost>(
      impl->chosen, [raw] { return raw->window ? raw->window->window() : nullptr; },
      [raw] { return raw->drag_out.get(); });
  impl->content.reset(webkit_user_content_manager_new());
  impl->bridge = std::make_unique<Bridge>(
      impl->content.get(), bridge_script(impl->files->origin(), impl->files->token()),
      std::move(commands),
      [raw](const std::string& name, nlohmann::ordered_json args, CallReply reply) {
        raw->plugins->handle(name, args, std::move(reply));
      });

  if constexpr (kTestBuild) {
    auto drops = [raw] { return raw->drops.get(); };
    auto open_driven_window = [raw]() -> WebKitWebView* {
      if (raw->window) return nullptr;  // one window only
      raw->open_window(true);
      return raw->window->view();
    };
    impl->window_by_driver =
        install_test_hooks({impl->context.get(), *impl->plugins, drops, open_driven_window});
  }
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

ChosenFiles& Shell::chosen_files() {
  return impl_->chosen;
}

void Shell::emit(const std::string& name, const nlohmann::ordered_json& payload) {
  if (impl_->window && impl_->window->view()) deliver_event(impl_->window->view(), name, payload);
}

void Shell::open_on_start(std::vector<std::string> paths) {
  // One choice, as a drop: each path added alone would forget the ones before it.
  impl_->chosen.add(paths, Choice::opened);
  impl_->start_paths = std::move(paths);
}

int Shell::run() {
  if (!impl_->window_by_driver) impl_->open_window(false);
  // A logout or a kill from a terminal ends the app the way closing the window does, so that
  // the caller still gets to clean up.
  std::vector<guint> sources;
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    sources.push_back(g_unix_signal_add(
        signal,
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_CONTINUE;
        },
        nullptr));
  gtk_main();
  for (guint source : sources) g_source_remove(source);
  return 0;
}

}  // namespace zelvo::shell
