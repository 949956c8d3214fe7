#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "wire/json_decode.hpp"

namespace zelvo::shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot, e.g. "mp4"
};

struct OpenFileRequest {
  std::string title;
  std::vector<FileFilter> filters;
};

struct SaveFileRequest {
  std::string title;
  std::string default_path;  // folder and file name, or just a name
  std::vector<FileFilter> filters;
};

enum class MessageKind { Info, Warning, Error };

struct MessageRequest {
  std::string title;
  std::string text;
  MessageKind kind = MessageKind::Info;
};

// The chosen path, or nothing when cancelled.
using ChosenPath = std::move_only_function<void(std::optional<std::string>)>;
using MessageClosed = std::move_only_function<void()>;

// Decoders of the options the page sends with the call `command`: a key of the wrong type is
// the bridge's argument error, which names the key and the command.
wire::Decoded<OpenFileRequest> open_request_from(const nlohmann::ordered_json& options,
                                                 std::string_view command);
wire::Decoded<SaveFileRequest> save_request_from(const nlohmann::ordered_json& options,
                                                 std::string_view command);
wire::Decoded<MessageRequest> message_request_from(const nlohmann::ordered_json& options,
                                                   std::string_view command);

// Native dialogs, modal to `parent`; each answers `done` once, on the main thread.
void show_open_dialog(GtkWindow* parent, const OpenFileRequest& request, ChosenPath done);
void show_save_dialog(GtkWindow* parent, const SaveFileRequest& request, ChosenPath done);
void show_message_box(GtkWindow* parent, const MessageRequest& request, MessageClosed done);

}  // namespace zelvo::shell
