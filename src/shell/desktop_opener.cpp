#include "shell/desktop_opener.hpp"

#include <gio/gio.h>

#include "shell/glib_ptr.hpp"
#include "shell/messages.hpp"

namespace zelvo::shell {
namespace {

constexpr int kFileManagerTimeoutMs = 5000;

struct PendingReveal {
  std::string path;
  Done done;
};

bool open_parent_folder(const std::string& path) {
  GCharPtr folder(g_path_get_dirname(path.c_str()));
  GCharPtr uri(g_filename_to_uri(folder.get(), nullptr, nullptr));
  return uri && g_app_info_launch_default_for_uri(uri.get(), nullptr, nullptr);
}

void finish_reveal(PendingReveal pending, bool shown) {
  if (!shown) shown = open_parent_folder(pending.path);
  if (shown) {
    pending.done({});
  } else {
    pending.done(std::unexpected(messages::kRevealFailed));
  }
}

void on_show_items(GObject* connection, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingReveal> pending = unbox<PendingReveal>(data);
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
  finish_reveal(std::move(*pending), reply != nullptr);
}

}  // namespace

void reveal_in_file_manager(const std::string& path, Done done) {
  GCharPtr uri(g_path_is_absolute(path.c_str()) ? g_filename_to_uri(path.c_str(), nullptr, nullptr)
                                                : nullptr);
  if (!uri) {
    done(std::unexpected(messages::kRevealFailed));
    return;
  }
  PendingReveal pending{path, std::move(done)};
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) {
    finish_reveal(std::move(pending), false);
    return;
  }
  const char* uris[] = {uri.get(), nullptr};
  g_dbus_connection_call(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems",
                         g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         kFileManagerTimeoutMs, nullptr, on_show_items, box(std::move(pending)));
}

std::expected<void, std::string> open_url(const std::string& url) {
  GErrorSlot error;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, error.out())) {
    return std::unexpected(messages::kOpenUrlFailed);
  }
  return {};
}

}  // namespace zelvo::shell
