/*
 * Decodes the page's dialog options into requests and shows the matching GTK dialogs. Each decoder
 * reads its options in turn and returns the error of the first bad one, so no dialog is built from
 * half-read options. The show functions return at once; the callback travels as the signal's user
 * data. The response handler takes it back, destroys the dialog and only then calls it. The open
 * and save dialogs share their filters, response handler and display code.
 */
#include "shell/file_dialogs.hpp"

#include <cctype>

#include "shell/glib_ptr.hpp"
#include "shell/messages.hpp"

namespace zelvo::shell {
namespace {

// [{"name": "Vidéos", "extensions": ["mp4", "mov"]}, ...]; a filter may leave out its name.
wire::Decoded<std::vector<FileFilter>> decode_filters(const nlohmann::ordered_json& value) {
  // One bad entry fails the whole list, rather than leaving a dialog with some of its filters
  // missing.
  if (!value.is_array()) return std::unexpected(wire::invalid_type(value, "a sequence"));
  std::vector<FileFilter> filters;
  for (const nlohmann::ordered_json& entry : value) {
    if (!entry.is_object()) return std::unexpected(wire::invalid_type(entry, "a map"));
    FileFilter filter;
    if (const nlohmann::ordered_json* name = wire::find_key(entry, "name")) {
      auto text = wire::decode_string(*name);
      if (!text) return std::unexpected(std::move(text.error()));
      filter.name = std::move(*text);
    }
    const nlohmann::ordered_json* extensions = wire::find_key(entry, "extensions");
    // Unlike the name, the extensions are required: a GTK filter without any pattern accepts no
    // file.
    if (extensions == nullptr) return std::unexpected("missing field `extensions`");
    auto list = wire::decode_strings(*extensions);
    if (!list) return std::unexpected(std::move(list.error()));
    filter.extensions = std::move(*list);
    filters.push_back(std::move(filter));
  }
  return filters;
}

wire::Decoded<std::vector<FileFilter>> filters_from(const nlohmann::ordered_json& options,
                                                    std::string_view command) {
  return wire::nullable_arg(options, "filters", command, decode_filters, std::vector<FileFilter>{});
}

wire::Decoded<std::string> text_from(const nlohmann::ordered_json& options, std::string_view key,
                                     std::string_view command, std::string_view fallback) {
  return wire::optional_arg(options, key, command, wire::decode_string, std::string(fallback));
}

// GtkFileFilter patterns are case-sensitive: "mp4" becomes "*.[mM][pP]4".
std::string case_insensitive_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    // isalpha is defined for unsigned char values only; where char is signed, the bytes of a
    // letter such as "é" are negative.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(u));
      pattern += static_cast<char>(std::toupper(u));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      // In brackets these characters lose their wildcard meaning: "a*b" becomes "*.[aA][*][bB]".
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  // An empty list adds no filter, and the chooser then shows every file.
  for (const FileFilter& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const std::string& extension : filter.extensions) {
      // "*" on its own means any file. As an extension it would become "*.[*]", which matches only
      // names that end in ".*".
      if (extension == "*") {
        gtk_file_filter_add_pattern(gtk_filter, "*");
      } else {
        gtk_file_filter_add_pattern(gtk_filter, case_insensitive_pattern(extension).c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
  }
}

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes ownership back from the signal's user data, so the callback is freed when this handler
  // returns, whatever the response.
  std::unique_ptr<ChosenPath> done = unbox<ChosenPath>(data);
  // Stays empty when the user cancels or closes the dialog, or when the selection has no local
  // file name; the callback runs in these cases too.
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    GCharPtr filename(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    if (filename) path = filename.get();
  }
  // The name has been copied into `path` by now. The dialog goes before the callback runs, so the
  // callback may show another one.
  gtk_native_dialog_destroy(dialog);
  // Destroying a native dialog does not release the reference its creation returned, so that is
  // done here.
  g_object_unref(dialog);
  (*done)(std::move(path));
}

// Connects the handler before showing the dialog, so no response can be missed. The first response
// uses up the boxed callback and destroys the chooser, so a chooser is shown once only.
void show_chooser(GtkFileChooserNative* chooser, ChosenPath done) {
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), box(std::move(done)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

wire::Decoded<OpenFileRequest> open_request_from(const nlohmann::ordered_json& options,
                                                 std::string_view command) {
  // The title falls back to the built-in text.
  auto title = text_from(options, "title", command, messages::kOpenDialogTitle);
  if (!title) return std::unexpected(std::move(title.error()));
  auto filters = filters_from(options, command);
  if (!filters) return std::unexpected(std::move(filters.error()));
  return OpenFileRequest{std::move(*title), std::move(*filters)};
}

wire::Decoded<SaveFileRequest> save_request_from(const nlohmann::ordered_json& options,
                                                 std::string_view command) {
  auto title = text_from(options, "title", command, messages::kSaveDialogTitle);
  if (!title) return std::unexpected(std::move(title.error()));
  // The fallback is an empty path, which show_save_dialog takes as no suggestion at all.
  auto default_path =
      wire::nullable_arg(options, "defaultPath", command, wire::decode_string, std::string());
  if (!default_path) return std::unexpected(std::move(default_path.error()));
  auto filters = filters_from(options, command);
  if (!filters) return std::unexpected(std::move(filters.error()));
  return SaveFileRequest{std::move(*title), std::move(*default_path), std::move(*filters)};
}

wire::Decoded<MessageRequest> message_request_from(const nlohmann::ordered_json& options,
                                                   std::string_view command) {
  auto title = text_from(options, "title", command, "");
  if (!title) return std::unexpected(std::move(title.error()));
  auto text = text_from(options, "message", command, "");
  if (!text) return std::unexpected(std::move(text.error()));
  auto kind = text_from(options, "kind", command, "info");
  if (!kind) return std::unexpected(std::move(kind.error()));
  // A kind other than "error" or "warning" shows as information instead of failing the request.
  return MessageRequest{std::move(*title), std::move(*text),
                        *kind == "error"     ? MessageKind::Error
                        : *kind == "warning" ? MessageKind::Warning
                                             : MessageKind::Info};
}

// The request is read only during this call, so it need not live until the user answers; `done`
// does, and is moved along.
void show_open_dialog(GtkWindow* parent, const OpenFileRequest& request, ChosenPath done) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(request.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN,
                                  messages::kOpenButton, messages::kCancelButton);
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(files, FALSE);
  // on_chooser_response needs a file name, and a remote location may not have one.
  gtk_file_chooser_set_local_only(files, TRUE);
  add_filters(files, request.filters);
  show_chooser(chooser, std::move(done));
}

void show_save_dialog(GtkWindow* parent, const SaveFileRequest& request, ChosenPath done) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(request.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE,
                                  messages::kSaveButton, messages::kCancelButton);
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_local_only(files, TRUE);
  // GTK asks before an existing file is accepted, so an accepted path may name a file that already
  // exists.
  gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  if (!request.default_path.empty()) {
    GCharPtr folder(g_path_get_dirname(request.default_path.c_str()));
    GCharPtr name(g_path_get_basename(request.default_path.c_str()));
    // "/home/a/clip.gif" opens "/home/a" and suggests "clip.gif". For a bare "clip.gif" the folder
    // part is ".", which does exist; the slash test keeps the dialog from jumping to the process's
    // working directory.
    if (request.default_path.find('/') != std::string::npos &&
        g_file_test(folder.get(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(files, folder.get());
    }
    // Set even when the folder does not exist: the suggested name is still useful in the folder
    // the dialog opens with.
    gtk_file_chooser_set_current_name(files, name.get());
  }
  add_filters(files, request.filters);
  show_chooser(chooser, std::move(done));
}

void show_message_box(GtkWindow* parent, const MessageRequest& request, MessageClosed done) {
  const GtkMessageType type = request.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                              : request.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                                     : GTK_MESSAGE_INFO;
  // The text goes in through "%s" because GTK reads this argument as a printf format: a message
  // such as "50% done" must appear as it is.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_OK, "%s", request.text.c_str());
  if (!request.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  // The plus turns the lambda into the plain function pointer that G_CALLBACK needs. It therefore
  // cannot capture anything, and the callback comes in through the user data.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* shown, gint, gpointer data) {
                     std::unique_ptr<MessageClosed> closed = unbox<MessageClosed>(data);
                     // A message dialog is a top-level widget: destroying it also drops GTK's
                     // reference, so unlike the file chooser it needs no unref.
                     gtk_widget_destroy(GTK_WIDGET(shown));
                     (*closed)();
                   }),
                   box(std::move(done)));
  // Returns without waiting. Which response closes the box makes no difference, as the handler
  // ignores its value.
  gtk_widget_show(dialog);
}

}  // namespace zelvo::shell
