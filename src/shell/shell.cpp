#include "shell/shell.hpp"

#include <csignal>
#include <cstdio>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app_identity.hpp"
#include "shell/bridge_script.hpp"
#include "shell/chosen_files.hpp"
#include "shell/content_policy.hpp"
#include "shell/drop_target.hpp"
#include "shell/glib_ptr.hpp"
#include "shell/local_file_server.hpp"
#include "shell/main_window.hpp"
#include "shell/page_events.hpp"
#include "shell/page_scheme.hpp"
#include "shell/plugin_host.hpp"
#ifdef ZELVO_TEST_BUILD
#include "shell/test_launch.hpp"
#endif

namespace zelvo::shell {

struct Shell::Impl {
  ChosenFiles chosen;
  std::unique_ptr<LocalFileServer> files;
  GObjectPtr<WebKitWebContext> context;
  GObjectPtr<WebKitUserContentManager> content;
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<PluginHost> plugins;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<DropTarget> drops;
  bool automation = false;
  bool report_ready = false;

  void open_window(bool controlled_by_automation);
  void on_drop(const DropEvent& drop);
#ifdef ZELVO_TEST_BUILD
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession*, gpointer);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer);
#endif
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
};

void Shell::Impl::open_window(bool controlled_by_automation) {
  window =
      std::make_unique<MainWindow>(context.get(), content.get(), controlled_by_automation, [this] {
        drops.reset();
        gtk_main_quit();
      });
  drops = std::make_unique<DropTarget>(GTK_WIDGET(window->view()),
                                       [this](const DropEvent& drop) { on_drop(drop); });
  if (report_ready)
    g_signal_connect(window->view(), "load-changed", G_CALLBACK(on_load_changed), this);
}

void Shell::Impl::on_drop(const DropEvent& drop) {
  if (drop.type == "drop") {
    for (const std::string& path : drop.paths) chosen.add(path, Choice::opened);
  }
  if (window && window->view()) post_drop(window->view(), drop);
}

void Shell::Impl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::puts("ready");
  std::fflush(stdout);
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_load_changed), self);
}

#ifdef ZELVO_TEST_BUILD
void Shell::Impl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                        gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kProductName);
  webkit_application_info_set_version(info, kVersionMajor, kVersionMinor, kVersionPatch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

WebKitWebView* Shell::Impl::on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (self->window) return nullptr;  // one window only
  self->open_window(true);
  return self->window->view();
}
#endif

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Shell::~Shell() {
  impl_->drops.reset();
  impl_->window.reset();
}

std::expected<std::unique_ptr<Shell>, std::string> Shell::create(CallHandler commands) {
  g_set_prgname(kApplicationId);
  g_set_application_name(kProductName);
  // No arguments reach GTK: the application has no command line.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
  // The file chooser would otherwise record every chosen video in recently-used.xbel.
  g_object_set(gtk_settings_get_default(), "gtk-recent-files-enabled", FALSE, nullptr);

  auto impl = std::make_unique<Impl>();
#ifdef ZELVO_TEST_BUILD
  const TestLaunch launch = test_launch_from_command_line();
  impl->automation = launch.automation;
  impl->report_ready = launch.report_ready;
#endif
  auto files = LocalFileServer::start(impl->chosen);
  if (!files) return std::unexpected(files.error());
  impl->files = std::move(*files);

  // Ephemeral: no cookies, caches or storage ever reach the disk.
  impl->context.reset(webkit_web_context_new_ephemeral());
  register_page_scheme(impl->context.get(), content_security_policy(impl->files->origin()));

  Impl* raw = impl.get();
  impl->plugins = std::make_unique<PluginHost>(
      impl->chosen, [raw] { return raw->window ? raw->window->window() : nullptr; },
      [raw] { return raw->drops.get(); });
  impl->content.reset(webkit_user_content_manager_new());
  impl->bridge = std::make_unique<Bridge>(
      impl->content.get(), bridge_script(impl->files->origin(), impl->files->token()),
      std::move(commands),
      [raw](const std::string& name, nlohmann::ordered_json args, CallReply reply) {
        raw->plugins->handle(name, args, std::move(reply));
      },
      kTestBuild && impl->automation);

#ifdef ZELVO_TEST_BUILD
  if (impl->automation) {
    webkit_web_context_set_automation_allowed(impl->context.get(), TRUE);
    g_signal_connect(impl->context.get(), "automation-started",
                     G_CALLBACK(Impl::on_automation_started), raw);
  }
#endif
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

ChosenFiles& Shell::chosen_files() {
  return impl_->chosen;
}

void Shell::emit(const std::string& name, const nlohmann::ordered_json& payload) {
  if (impl_->window && impl_->window->view()) post_event(impl_->window->view(), name, payload);
}

int Shell::run() {
  // Under automation the driver asks for the window itself.
  if (!impl_->automation) impl_->open_window(false);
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
