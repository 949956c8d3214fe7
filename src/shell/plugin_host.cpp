/*
 * Fills a table with one row per plug-in call and runs the row that a call names. handle first
 * lets check_plugin_call look up the row and apply its check, then moves the reply into the row,
 * which decodes its arguments and answers at once or from a later callback. The rows share
 * chosen_: the open and save dialogs add the picked paths to it, and the reveal, copy and drag
 * rows go ahead only with a path for which it returns a written file.
 */
#include "shell/plugin_host.hpp"

#include "shell/desktop_opener.hpp"
#include "shell/messages.hpp"
#include "shell/plugin_permissions.hpp"
#include "wire/json_decode.hpp"

namespace zelvo::shell {
namespace {

// Maps a result without a value onto the page's call: success resolves with null, failure rejects
// with the error text.
void answer_done(CallReply& reply, const std::expected<void, std::string>& done) {
  if (done) {
    reply.resolve(nullptr);
  } else {
    reply.reject(done.error());
  }
}

}  // namespace

PluginHost::PluginHost(ChosenFiles& chosen, std::function<GtkWindow*()> parent,
                       std::function<FileDragOut*()> drag_out)
    : chosen_(chosen), parent_(std::move(parent)), drag_out_(std::move(drag_out)) {
  using Json = nlohmann::ordered_json;
  // Listeners live in the page's shim: the native side only acknowledges them.
  for (const char* name : {"plugin:event|listen", "plugin:event|unlisten"})
    table_.add(name,
               [](std::string_view, const Json&, CallReply reply) { reply.resolve(nullptr); });
  // The dialog rows capture `this`, so the host must stay at one address while the table is in
  // use; the deleted copy operations keep it there.
  table_.add("plugin:dialog|open", [this](std::string_view name, const Json& args,
                                          CallReply reply) {
    auto request = open_request_from(args, name);
    if (!request) return reply.reject(request.error());
    // parent_ is asked at each call, not once in the constructor, because the window can close or
    // open in between. The reply moves into the callback and is answered when the dialog reports
    // its outcome.
    dialogs_.open(parent_(), *request, answer_with_chosen_path(std::move(reply), Choice::opened));
  });
  table_.add("plugin:dialog|save", [this](std::string_view name, const Json& args,
                                          CallReply reply) {
    auto request = save_request_from(args, name);
    if (!request) return reply.reject(request.error());
    dialogs_.save(parent_(), *request, answer_with_chosen_path(std::move(reply), Choice::saved));
  });
  table_.add("plugin:dialog|message",
             [this](std::string_view name, const Json& args, CallReply reply) {
               auto request = message_request_from(args, name);
               if (!request) return reply.reject(request.error());
               // The lambda is mutable because resolving needs a non-const reply; the page gets
               // null once the box is closed, whatever closed it.
               dialogs_.message(parent_(), *request,
                                [reply = std::move(reply)]() mutable { reply.resolve(nullptr); });
             });
  table_.add("plugin:opener|reveal_item_in_dir",
             [this](std::string_view name, const Json& args, CallReply reply) {
               auto path = wire::required_arg(args, "path", name, wire::decode_string);
               if (!path) return reply.reject(path.error());
               // Only what an export of this window wrote, as it was when written: any other path
               // could show or open whatever the page names.
               auto written = chosen_.written(*path);
               if (!written) return reply.reject(messages::kRevealRefused);
               // From here on the resolved path from the record is used, not the text the page
               // sent. The answer waits for the callback, unlike the copy below, which is answered
               // before its row returns.
               reveal_in_file_manager(
                   written->resolved,
                   [reply = std::move(reply)](std::expected<void, std::string> shown) mutable {
                     answer_done(reply, shown);
                   });
             });
  // Only what an export of this window wrote, as for the reveal.
  table_.add("plugin:share|copy_file",
             [this](std::string_view name, const Json& args, CallReply reply) {
               auto path = wire::required_arg(args, "path", name, wire::decode_string);
               if (!path) return reply.reject(path.error());
               auto written = chosen_.written(*path);
               if (!written) return reply.reject(messages::kShareRefused);
               answer_done(reply, copy_file_to_clipboard(written->resolved));
             });
  table_.add("plugin:share|drag_file",
             [this](std::string_view name, const Json& args, CallReply reply) {
               auto path = wire::required_arg(args, "path", name, wire::decode_string);
               if (!path) return reply.reject(path.error());
               auto written = chosen_.written(*path);
               if (!written) return reply.reject(messages::kShareRefused);
               // Fetched only now, since it belongs to the open window and is null while there is
               // none; the path has already been accepted by then.
               FileDragOut* drag_out = drag_out_();
               if (drag_out == nullptr) return reply.reject(messages::kNoWindow);
               answer_done(reply, drag_out->begin(written->resolved));
             });
  // The last argument is the row's own check: it runs in handle before the body, so a URL with a
  // refused scheme never reaches open_url.
  table_.add(
      "plugin:opener|open_url",
      [](std::string_view name, const Json& args, CallReply reply) {
        auto url = wire::required_arg(args, "url", name, wire::decode_string);
        if (!url) return reply.reject(url.error());
        answer_done(reply, open_url(*url));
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
  (*row)->call(name, args, std::move(reply));
}

// Builds the callback that ends an open or save dialog. No path means nothing was chosen: the page
// gets null and chosen_ stays as it was.
ChosenPath PluginHost::answer_with_chosen_path(CallReply reply, Choice how) {
  return [this, reply = std::move(reply), how](std::optional<std::string> path) mutable {
    if (!path) {
      reply.resolve(nullptr);
      return;
    }
    // Recorded before the reply, so that the path is already known when the page reacts to the
    // answer with a call that names it.
    chosen_.add(*path, how);
    reply.resolve(*path);
  };
}

}  // namespace zelvo::shell
