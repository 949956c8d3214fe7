// Loads the real page markup and script against a scripted window.__ZELVO__.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { beforeEach, vi } from "vitest";

const markup = readFileSync(resolve(__dirname, "../../ui/index.html"), "utf8");
const body = markup.match(/<body[^>]*>([\s\S]*)<\/body>/)[1];

export const hd1080 = {
  duration: 12.5,
  width: 1920,
  height: 1080,
  fps: 30,
  hasAlpha: false,
  alphaUnsupported: false,
};

export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// A stand-in for the shell's page-side API. `handlers[cmd]` answers a command: it returns the
// answer (or a promise of it) or throws the error text. Unknown commands reject as the shell does.
export function createBridge() {
  let nextId = 1;
  const bridge = {
    calls: [],
    handlers: {},
    listeners: new Map(),
    dropHandlers: new Map(),
    openAnswer: () => null,
    saveAnswer: () => null,
    openRequests: [],
    saveRequests: [],
    revealAnswer: () => null,
    revealed: [],
    copyAnswer: () => null,
    copied: [],
    dragged: [],

    invoke(cmd, args) {
      bridge.calls.push({ cmd, args });
      const handler = bridge.handlers[cmd];
      if (!handler) return Promise.reject(`Command ${cmd} not found`);
      return new Promise((resolve) => resolve(handler(args)));
    },
    listen(event, handler) {
      const id = nextId++;
      bridge.listeners.set(id, { event, handler });
      return id;
    },
    unlisten(id) {
      bridge.listeners.delete(id);
    },
    dialog: {
      open(options) {
        bridge.openRequests.push(options);
        return new Promise((resolve) => resolve(bridge.openAnswer(options)));
      },
      save(options) {
        bridge.saveRequests.push(options);
        return new Promise((resolve) => resolve(bridge.saveAnswer(options)));
      },
      message: () => Promise.resolve(null),
    },
    revealItemInDir(path) {
      bridge.revealed.push(path);
      return new Promise((resolve) => resolve(bridge.revealAnswer(path)));
    },
    copyFile(path) {
      bridge.copied.push(path);
      return new Promise((resolve) => resolve(bridge.copyAnswer(path)));
    },
    dragFile(path) {
      bridge.dragged.push(path);
      return Promise.resolve(null);
    },
    openUrl: () => Promise.resolve(null),
    onDragDrop(handler) {
      const id = nextId++;
      bridge.dropHandlers.set(id, handler);
      return id;
    },
    convertFileSrc: (path) => `http://127.0.0.1:4711/file/${encodeURIComponent(path)}`,

    emit(event, payload) {
      for (const listener of bridge.listeners.values()) {
        if (listener.event === event) listener.handler(payload);
      }
    },
    drop(type, paths = []) {
      for (const handler of bridge.dropHandlers.values()) handler({ type, paths });
    },
    callsOf(cmd) {
      return bridge.calls.filter((call) => call.cmd === cmd);
    },
  };
  return bridge;
}

export const $ = (id) => document.getElementById(id);

const pageModules = ["state", "views", "intake", "timeline", "preview", "settings", "result"];

export async function loadPage() {
  // A fresh <body>, so that the listeners an earlier page put on it go with it.
  const fresh = document.createElement("body");
  fresh.innerHTML = body;
  document.body.replaceWith(fresh);
  const bridge = createBridge();
  window.__ZELVO__ = bridge;
  vi.resetModules();
  await import("../../ui/main.js");
  // The modules of the page just started, by name: a test reaches the one it tests.
  const page = {};
  for (const name of pageModules) page[name] = await import(`../../ui/${name}.js`);
  // The state the modules share, read as page.state.previewMode.
  page.state = page.state.state;
  return { page, bridge };
}

// A fresh page before every test of the file. `handlers` answer the commands that the tests
// answer alike; the returned context holds the page and the bridge of the test running.
export function usePage(handlers = {}) {
  const ctx = {};
  beforeEach(async () => {
    Object.assign(ctx, await loadPage());
    Object.assign(ctx.bridge.handlers, handlers);
  });
  return ctx;
}

export const visibleView = () => ["drop-view", "edit-view", "result-view"].filter((id) => !$(id).hidden);

// Lets pending promise callbacks run (also under fake timers).
export async function settle() {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
}

export async function loadVideo(ctx, info = hd1080, path = "/home/ana/clips/clip.mp4") {
  ctx.bridge.handlers.probe_video = () => ({ ...info });
  await ctx.page.intake.openVideo(path);
}

export function fire(element, type) {
  element.dispatchEvent(new Event(type, { bubbles: true }));
}

export function setValue(element, value, type = "change") {
  element.value = String(value);
  fire(element, type);
}
