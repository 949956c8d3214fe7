#include "shell/plugin_host.hpp"

#include <memory>

#include "shell/app_identity.hpp"
#include "shell/file_dialogs.hpp"
#include "shell/file_manager.hpp"
#include "shell/glib_ptr.hpp"

namespace zelvo::shell {
namespace {

MessageKind message_kind(const nlohmann::ordered_json& args) {
  const std::string kind = args.value("kind", std::string("info"));
  if (kind == "error") return MessageKind::Error;
  if (kind == "warning") return MessageKind::Warning;
  return MessageKind::Info;
}

}  // namespace

PluginHost::PluginHost(ChosenFiles& chosen, std::function<GtkWindow*()> parent,
                       std::function<DropTarget*()> drops)
    : chosen_(chosen), parent_(std::move(parent)), drops_(std::move(drops)) {}

void PluginHost::handle(const std::string& name, const nlohmann::ordered_json& args,
                        CallReply reply) {
  if (name == "plugin:event|listen" || name == "plugin:event|unlisten") {
    reply.resolve(nullptr);  // listeners live in the page's shim
  } else if (name == "plugin:dialog|open") {
    open_file(args, std::move(reply));
  } else if (name == "plugin:dialog|save") {
    save_file(args, std::move(reply));
  } else if (name == "plugin:dialog|message") {
    message(args, std::move(reply));
  } else if (name == "plugin:opener|reveal_item_in_dir") {
    auto shared = std::make_shared<CallReply>(std::move(reply));
    reveal_in_file_manager(args.at("path").get<std::string>(),
                           [shared](std::expected<void, std::string> shown) {
                             if (shown) {
                               shared->resolve(nullptr);
                             } else {
                               shared->reject(shown.error());
                             }
                           });
  } else if (name == "plugin:opener|open_url") {
    auto opened = open_url(args.at("url").get<std::string>());
    if (opened) {
      reply.resolve(nullptr);
    } else {
      reply.reject(opened.error());
    }
#ifdef ZELVO_TEST_BUILD
  } else if (name == "plugin:test|queue_dialog_answers") {
    for (const nlohmann::ordered_json& answer : args.at("answers"))
      queued_dialog_answers_.push_back(answer);
    reply.resolve(nullptr);
  } else if (name == "plugin:test|simulate_drop") {
    simulate_drop(args, std::move(reply));
#endif
  } else {
    reply.reject("Appel refusé : " + name + " n'est pas autorisé.");
  }
}

PluginHost::PathAnswer PluginHost::answer_with_chosen_path(CallReply reply, Choice how) {
  // Dialog callbacks are std::function (copyable); the reply is not, so they share it.
  auto shared = std::make_shared<CallReply>(std::move(reply));
  return [this, shared, how](std::optional<std::string> path) {
    if (!path) {
      shared->resolve(nullptr);
      return;
    }
    chosen_.add(*path, how);
    shared->resolve(*path);
  };
}

bool PluginHost::answer_from_queue([[maybe_unused]] PathAnswer& answer) {
#ifndef ZELVO_TEST_BUILD
  return false;
#else
  if (queued_dialog_answers_.empty()) return false;
  nlohmann::ordered_json queued = std::move(queued_dialog_answers_.front());
  queued_dialog_answers_.pop_front();
  answer(queued.is_string() ? std::optional<std::string>(queued.get<std::string>()) : std::nullopt);
  return true;
#endif
}

void PluginHost::open_file(const nlohmann::ordered_json& args, CallReply reply) {
  const OpenFileRequest request = open_request_from(args);
  PathAnswer answer = answer_with_chosen_path(std::move(reply), Choice::opened);
  if (answer_from_queue(answer)) return;
  show_open_dialog(parent_(), request, std::move(answer));
}

void PluginHost::save_file(const nlohmann::ordered_json& args, CallReply reply) {
  const SaveFileRequest request = save_request_from(args);
  PathAnswer answer = answer_with_chosen_path(std::move(reply), Choice::saved);
  if (answer_from_queue(answer)) return;
  show_save_dialog(parent_(), request, std::move(answer));
}

void PluginHost::message(const nlohmann::ordered_json& args, CallReply reply) {
  auto shared = std::make_shared<CallReply>(std::move(reply));
#ifdef ZELVO_TEST_BUILD
  if (!queued_dialog_answers_.empty()) {
    queued_dialog_answers_.pop_front();
    shared->resolve(nullptr);
    return;
  }
#endif
  show_message_box(parent_(), args.value("title", std::string()),
                   args.value("message", std::string()), message_kind(args),
                   [shared] { shared->resolve(nullptr); });
}

#ifdef ZELVO_TEST_BUILD
void PluginHost::simulate_drop(const nlohmann::ordered_json& args, CallReply reply) {
  DropTarget* drops = drops_();
  if (drops == nullptr) {
    reply.reject("Aucune fenêtre.");
    return;
  }
  std::vector<std::string> uris;
  for (const nlohmann::ordered_json& path : args.at("paths")) {
    GCharPtr uri(g_filename_to_uri(path.get<std::string>().c_str(), nullptr, nullptr));
    if (uri) uris.emplace_back(uri.get());
  }
  drops->entered(uris);
  drops->moved();
  drops->dropped(uris);
  reply.resolve(nullptr);
}

#endif

}  // namespace zelvo::shell
