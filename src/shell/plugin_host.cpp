#include "shell/plugin_host.hpp"

#include "shell/file_manager.hpp"
#include "shell/plugin_permissions.hpp"

namespace zelvo::shell {
namespace {

void answer_done(CallReply& reply, const std::expected<void, std::string>& done) {
  if (done) {
    reply.resolve(nullptr);
  } else {
    reply.reject(done.error());
  }
}

}  // namespace

PluginHost::PluginHost(ChosenFiles& chosen, std::function<GtkWindow*()> parent)
    : chosen_(chosen), parent_(std::move(parent)) {
  // Listeners live in the page's shim: the native side only acknowledges them.
  for (const char* name : {"plugin:event|listen", "plugin:event|unlisten"})
    table_.add(name,
               [](const nlohmann::ordered_json&, CallReply reply) { reply.resolve(nullptr); });
  table_.add("plugin:dialog|open", [this](const nlohmann::ordered_json& args, CallReply reply) {
    const OpenFileRequest request = open_request_from(args);
    dialogs_.open(parent_(), request, answer_with_chosen_path(std::move(reply), Choice::opened));
  });
  table_.add("plugin:dialog|save", [this](const nlohmann::ordered_json& args, CallReply reply) {
    const SaveFileRequest request = save_request_from(args);
    dialogs_.save(parent_(), request, answer_with_chosen_path(std::move(reply), Choice::saved));
  });
  table_.add("plugin:dialog|message", [this](const nlohmann::ordered_json& args, CallReply reply) {
    const MessageRequest request = message_request_from(args);
    dialogs_.message(parent_(), request,
                     [reply = std::move(reply)]() mutable { reply.resolve(nullptr); });
  });
  table_.add("plugin:opener|reveal_item_in_dir",
             [](const nlohmann::ordered_json& args, CallReply reply) {
               reveal_in_file_manager(
                   args.at("path").get<std::string>(),
                   [reply = std::move(reply)](std::expected<void, std::string> shown) mutable {
                     answer_done(reply, shown);
                   });
             });
  table_.add(
      "plugin:opener|open_url",
      [](const nlohmann::ordered_json& args, CallReply reply) {
        answer_done(reply, open_url(args.at("url").get<std::string>()));
      },
      check_openable_url);
}

void PluginHost::handle(const std::string& name, const nlohmann::ordered_json& args,
                        CallReply reply) {
  auto row = check_plugin_call(table_, name, args);
  if (!row) {
    reply.reject(row.error());
    return;
  }
  (*row)->call(args, std::move(reply));
}

ChosenPath PluginHost::answer_with_chosen_path(CallReply reply, Choice how) {
  return [this, reply = std::move(reply), how](std::optional<std::string> path) mutable {
    if (!path) {
      reply.resolve(nullptr);
      return;
    }
    chosen_.add(*path, how);
    reply.resolve(*path);
  };
}

}  // namespace zelvo::shell
