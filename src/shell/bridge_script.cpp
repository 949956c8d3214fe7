/*
 * Produces the JavaScript that gives the page its window.__ZELVO__ object. bridge_script puts the
 * file base and the success mark into a constant script. In the page, call posts JSON to the
 * native side and unpacks the answer, while a shared map of listeners serves both the native
 * events and the file drops.
 */
#include "shell/bridge_script.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/call_reply.hpp"

namespace zelvo::shell {
namespace {

// A success arrives as a rejection whose text starts with the mark: call cuts the mark off and
// parses the rest, and throws other texts as plain strings. deliver walks a copy of the listeners,
// so a handler may add or remove some meanwhile, and rethrows a handler's error from a timer so
// that the remaining ones still run. A held drop is also delivered from a timer, after onDragDrop
// has returned the id; a newer drop replaces one still held.
constexpr const char* kScript = R"js((() => {
  'use strict';
  const port = window.webkit.messageHandlers.zelvo;
  const fileBase = __FILE_BASE__;
  const listeners = new Map();
  let nextListener = 1;
  // A drop that came before the page listened for drops (the files named at start), kept for
  // its first listener.
  let heldDrop = null;

  const resolvedMark = __RESOLVED_MARK__;

  // WebKit rejects with an Error carrying the native text: hand the page the text itself.
  const textOf = (error) =>
    error && typeof error.message === 'string' ? error.message : String(error);

  // Every native answer comes as that text: a success is the mark and then its JSON.
  async function call(cmd, args) {
    let text;
    try {
      text = await port.postMessage(JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args }));
    } catch (error) {
      const message = textOf(error);
      if (message.startsWith(resolvedMark)) return JSON.parse(message.slice(resolvedMark.length));
      throw message;
    }
    return JSON.parse(text);
  }

  function addListener(event, handler) {
    const id = nextListener++;
    listeners.set(id, { event, handler });
    return id;
  }

  function deliver(event, payload) {
    for (const listener of Array.from(listeners.values())) {
      if (listener.event !== event) continue;
      try {
        listener.handler(payload);
      } catch (error) {
        setTimeout(() => { throw error; });
      }
    }
  }

  const api = {
    invoke: (cmd, args) => call(cmd, args),
    listen: (event, handler) => addListener(String(event), handler),
    unlisten: (id) => { listeners.delete(id); },
    dialog: Object.freeze({
      open: (options) => call('plugin:dialog|open', options ?? {}),
      save: (options) => call('plugin:dialog|save', options ?? {}),
      message: (message, options) =>
        call('plugin:dialog|message', { ...(options ?? {}), message: String(message) }),
    }),
    revealItemInDir: (path) => call('plugin:opener|reveal_item_in_dir', { path }),
    openUrl: (url) => call('plugin:opener|open_url', { url }),
    copyFile: (path) => call('plugin:share|copy_file', { path }),
    dragFile: (path) => call('plugin:share|drag_file', { path }),
    onDragDrop: (handler) => {
      const id = addListener('\u0000drop', handler);
      const held = heldDrop;
      heldDrop = null;
      if (held) setTimeout(() => deliver('\u0000drop', held));
      return id;
    },
    convertFileSrc: (path) => fileBase + encodeURIComponent(String(path)),
    __emit: (event, payload) => deliver(event, payload),
    __drop: (drop) => {
      const listening = Array.from(listeners.values()).some((l) => l.event === '\u0000drop');
      if (!listening && drop && drop.type === 'drop') heldDrop = drop;
      else deliver('\u0000drop', drop);
    },
  };
  Object.defineProperty(window, '__ZELVO__', {
    value: Object.freeze(api), writable: false, configurable: false, enumerable: false,
  });
})();
)js";

// Writes the value as a quoted, escaped JSON string, which is why the placeholders stand without
// quotes in the script. Only the first occurrence is replaced, and a placeholder absent from the
// script makes replace throw std::out_of_range.
void fill(std::string& script, std::string_view placeholder, const std::string& value) {
  script.replace(script.find(placeholder), placeholder.size(),
                 nlohmann::ordered_json(value).dump());
}

}  // namespace

std::string bridge_script(const std::string& local_file_origin, const std::string& token) {
  std::string script = kScript;
  // The final slash matters, as convertFileSrc appends the encoded path directly: "/tmp/a b.mp4"
  // is added as "%2Ftmp%2Fa%20b.mp4", a single segment after the token.
  fill(script, "__FILE_BASE__", local_file_origin + "/" + token + "/");
  fill(script, "__RESOLVED_MARK__", std::string(kResolvedMark));
  return script;
}

}  // namespace zelvo::shell
