/*
 * Shows a file in the file manager over the session bus and launches the default handler for a
 * URL. A reveal sends an asynchronous D-Bus call and hands its path and callback along as the
 * call's user data; on_show_items takes them back. A missing bus and a failed call both end in
 * finish_reveal, which tries the parent folder before it reports failure. Only a path that cannot
 * become a URI is answered earlier.
 */
#include "shell/desktop_opener.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include "shell/glib_ptr.hpp"
#include "shell/messages.hpp"

namespace zelvo::shell {
namespace {

constexpr int kFileManagerTimeoutMs = 5000;

// What must outlive the asynchronous call: the callback, and the path, which the fallback needs
// again.
struct PendingReveal {
  std::string path;
  Done done;
};

// A folder itself, not a link to one nor a file: whatever opens it is the folder handler.
bool is_folder(const char* path) {
  // O_NOFOLLOW bears on the last part of the path only; links further up are still followed.
  const int fd = ::open(path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The folder that holds `path`, opened by the desktop's folder handler, never by the handler of
// whatever the name stands for (a page, a script).
bool open_parent_folder(const std::string& path) {
  GCharPtr folder(g_path_get_dirname(path.c_str()));
  if (!is_folder(folder.get())) return false;
  GObjectPtr<GAppInfo> handler(g_app_info_get_default_for_type("inode/directory", FALSE));
  if (!handler) return false;
  GObjectPtr<GFile> file(g_file_new_for_path(folder.get()));
  // A list of one element on the stack: its links are null, and there is nothing to free
  // afterwards.
  GList files{};
  files.data = file.get();
  return g_app_info_launch(handler.get(), &files, nullptr, nullptr);
}

// Takes the request by value, since it uses up the callback. For "/home/a/out.gif" the fallback
// opens "/home/a", with no file selected.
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
  // The reply's content is not needed; below, the pointer is only compared with null, which stands
  // for any failed call, a timeout included.
  if (reply != nullptr) g_variant_unref(reply);
  finish_reveal(std::move(*pending), reply != nullptr);
}

}  // namespace

void reveal_in_file_manager(const std::string& path, Done done) {
  // g_filename_to_uri takes absolute paths only, so a relative one is refused here and `done` runs
  // before this function returns.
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
  // "^as" copies the null-terminated array into the message, so `uris` may go out of scope while
  // the call is pending.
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
