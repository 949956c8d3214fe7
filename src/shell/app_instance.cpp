#include "shell/app_instance.hpp"

#include "shell/compiled_config.hpp"
#include "shell/test_hooks.hpp"

namespace zelvo::shell {

AppInstance::AppInstance(GtkApplication* application) : application_(application) {
  g_signal_connect(application, "open", G_CALLBACK(on_open), this);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), this);
}

AppInstance::~AppInstance() {
  g_signal_handlers_disconnect_by_data(application_.get(), this);
}

std::expected<std::unique_ptr<AppInstance>, std::string> AppInstance::start() {
  g_set_prgname(kApplicationId);
  g_set_application_name(kProductName);
  // No arguments reach GTK: the application has no command line.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");

  auto flags = G_APPLICATION_HANDLES_OPEN;
  if constexpr (kTestBuild) {
    // A window driven by the tests must not take the launches of another test's app.
    if (launched_for_automation()) flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
  }
  std::unique_ptr<AppInstance> instance(
      new AppInstance(gtk_application_new(kApplicationId, flags)));
  GErrorSlot error;
  if (!g_application_register(G_APPLICATION(instance->application()), nullptr, error.out()))
    return std::unexpected(std::string("cannot register the application: ") + error.message());
  return instance;
}

bool AppInstance::primary() const {
  return !g_application_get_is_remote(G_APPLICATION(application_.get()));
}

int AppInstance::hand_over(const std::vector<std::string>& paths) {
  // GApplication's own run sends the files (or, with none, a wish to be shown) to the running
  // app and leaves the bus cleanly; the paths are absolute, so none reads as an option.
  std::vector<std::string> words{kApplicationId};
  words.insert(words.end(), paths.begin(), paths.end());
  std::vector<char*> arguments;
  for (std::string& word : words) arguments.push_back(word.data());
  arguments.push_back(nullptr);
  return g_application_run(G_APPLICATION(application_.get()),
                           static_cast<int>(arguments.size() - 1), arguments.data());
}

void AppInstance::on_later_launch(LaterLaunch receiver) {
  receiver_ = std::move(receiver);
}

void AppInstance::on_open(GApplication*, GFile** files, gint count, const gchar*, gpointer self) {
  auto* instance = static_cast<AppInstance*>(self);
  std::vector<std::string> paths;
  for (gint i = 0; i < count; ++i) {
    // Only local files: a remote location has no path the commands could read.
    GCharPtr path(g_file_get_path(files[i]));
    if (path) paths.emplace_back(path.get());
  }
  if (instance->receiver_) instance->receiver_(std::move(paths));
}

void AppInstance::on_activate(GApplication*, gpointer self) {
  auto* instance = static_cast<AppInstance*>(self);
  if (instance->receiver_) instance->receiver_({});
}

}  // namespace zelvo::shell
