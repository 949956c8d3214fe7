import { describe, expect, it } from "vitest";
import { $, deferred, fire, hd1080, loadVideo, settle, usePage, visibleView } from "./page.js";

const ctx = usePage({
  estimate_output_size: () => 1,
  cancel_conversion: () => null,
});

const exports = () => ctx.bridge.callsOf("export_animation");

// Starts an export whose answer the test gives later.
async function exportTo(path) {
  const answer = deferred();
  ctx.bridge.saveAnswer = () => path;
  ctx.bridge.handlers.export_animation = () => answer.promise;
  fire($("export-button"), "click");
  await settle();
  return answer;
}

describe("startExport", () => {
  it.each([
    ["gif", "/v/clip.mp4", { defaultPath: "/v/clip.gif", filters: [{ name: "GIF animé", extensions: ["gif"] }] }],
    [
      "apng",
      "/v/clip.final.mov",
      { defaultPath: "/v/clip.final.png", filters: [{ name: "APNG animé", extensions: ["png", "apng"] }] },
    ],
  ])("opens the save dialog for %s", async (format, path, request) => {
    await loadVideo(ctx, hd1080, path);
    ctx.page.settings.selectFormat(format);
    await ctx.page.result.startExport();
    expect(ctx.bridge.saveRequests).toEqual([request]);
  });

  it("leaves the editor as it was when the save dialog is cancelled", async () => {
    await loadVideo(ctx);
    await ctx.page.result.startExport();
    expect(visibleView()).toEqual(["edit-view"]);
    expect(exports()).toHaveLength(0);
    expect(ctx.page.result.lastOutputPath).toBe("");
  });

  it("shows progress, then the animation with its name and size", async () => {
    await loadVideo(ctx, hd1080, "/v/clip.mp4");
    fire($("tab-apng"), "click");
    const answer = await exportTo("/out/clip.png");

    expect(visibleView()).toEqual(["result-view"]);
    expect($("progress-title").textContent).toBe("Création de l'APNG…");
    expect($("progress-block").hidden).toBe(false);
    expect($("done-block").hidden).toBe(true);
    expect(exports()[0].args).toEqual({
      options: { ...ctx.page.settings.buildExportOptions(), output: "/out/clip.png" },
    });

    ctx.bridge.emit("export-progress", { ratio: 0.426 });
    expect($("progress-bar").style.width).toBe("43%");
    expect($("progress-percent").textContent).toBe("43\u00a0%");

    answer.resolve(2807142);
    await settle();
    expect($("progress-block").hidden).toBe(true);
    expect($("done-block").hidden).toBe(false);
    expect($("reveal-button").hidden).toBe(false);
    expect($("result-error").hidden).toBe(true);
    expect($("gif-info").textContent).toBe("clip.png — 2,7\u00a0Mo");
    expect($("gif-preview").getAttribute("src")).toMatch(
      new RegExp(`^${ctx.bridge.convertFileSrc("/out/clip.png").replace(/[.?]/g, "\\$&")}\\?t=\\d+$`),
    );
  });

  it("says when the source was damaged, and shows the file's size from the answer", async () => {
    await loadVideo(ctx);
    const answer = await exportTo("/out/clip.gif");
    answer.resolve({ bytes: 2807142, damagedSource: true });
    await settle();
    expect($("gif-info").textContent).toBe("clip.gif — 2,7\u00a0Mo");
    expect($("fit-note").hidden).toBe(false);
    expect($("fit-note").textContent).toBe(ctx.page.result.damagedSourceNote);
  });

  it("keeps the bridge's own query when it adds the cache breaker", async () => {
    ctx.bridge.convertFileSrc = (path) => `http://127.0.0.1:4711/file?token=abc&path=${encodeURIComponent(path)}`;
    await loadVideo(ctx);
    const answer = await exportTo("/out/a.gif");
    answer.resolve(100);
    await settle();
    expect($("gif-preview").getAttribute("src")).toMatch(/^http:\/\/127\.0\.0\.1:4711\/file\?token=abc&path=%2Fout%2Fa\.gif&t=\d+$/);
  });

  it("returns to the editor without a message when the export is cancelled", async () => {
    await loadVideo(ctx);
    const answer = await exportTo("/out/clip.gif");
    fire($("cancel-button"), "click");
    expect(ctx.bridge.callsOf("cancel_conversion")).toEqual([{ cmd: "cancel_conversion", args: undefined }]);
    answer.reject("cancelled");
    await settle();
    expect(visibleView()).toEqual(["edit-view"]);
    expect($("result-error").hidden).toBe(true);
  });

  it("shows the failure text without image, file text or reveal button", async () => {
    await loadVideo(ctx);
    const first = await exportTo("/out/clip.gif");
    first.resolve(5000);
    await settle();

    fire($("edit-again-button"), "click");
    expect(visibleView()).toEqual(["edit-view"]);
    const second = await exportTo("/out/<b>x</b>.gif");
    second.reject("La conversion a échoué.\n<b>x</b> Invalid argument");
    await settle();
    expect($("progress-block").hidden).toBe(true);
    expect($("done-block").hidden).toBe(false);
    expect($("result-error").hidden).toBe(false);
    expect($("result-error").textContent).toBe("La conversion a échoué.\n<b>x</b> Invalid argument");
    expect($("result-error").children.length).toBe(0);
    // Above the buttons, where the picture would have been, not under them.
    const actions = document.querySelector("#done-block .actions");
    expect($("result-error").compareDocumentPosition(actions) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect($("done-block").contains($("result-error"))).toBe(true);
    expect($("gif-preview").hasAttribute("src")).toBe(false);
    expect($("gif-preview").hidden).toBe(true);
    expect($("gif-info").textContent).toBe("");
    expect($("reveal-button").hidden).toBe(true);
    expect($("copy-button").hidden).toBe(true);
    expect($("edit-again-button").hidden).toBe(false);
    expect($("new-button").hidden).toBe(false);
  });

  it("resets the bar to 0 for a second export", async () => {
    await loadVideo(ctx);
    const first = await exportTo("/out/a.gif");
    ctx.bridge.emit("export-progress", { ratio: 1 });
    expect($("progress-percent").textContent).toBe("100\u00a0%");
    first.resolve(100);
    await settle();

    fire($("edit-again-button"), "click");
    await exportTo("/out/b.gif");
    expect($("progress-bar").style.width).toBe("0%");
    expect($("progress-percent").textContent).toBe("0\u00a0%");
    expect($("progress-block").hidden).toBe(false);
    expect($("done-block").hidden).toBe(true);
  });
});

describe("result actions", () => {
  async function finishedExport(path = "/out/clip.gif") {
    await loadVideo(ctx);
    const answer = await exportTo(path);
    answer.resolve(1234);
    await settle();
  }

  it("reveals the saved file", async () => {
    await finishedExport("/out/clip.gif");
    fire($("reveal-button"), "click");
    await settle();
    expect(ctx.bridge.revealed).toEqual(["/out/clip.gif"]);
    expect($("result-error").hidden).toBe(true);
  });

  it("shows the text of a failed reveal", async () => {
    await finishedExport();
    ctx.bridge.revealAnswer = () => {
      throw "Impossible d'ouvrir le gestionnaire de fichiers.";
    };
    fire($("reveal-button"), "click");
    await settle();
    expect($("result-error").hidden).toBe(false);
    expect($("result-error").textContent).toBe("Impossible d'ouvrir le gestionnaire de fichiers.");

    // A later click that works leaves no stale error; nor does going to the editor and back.
    ctx.bridge.revealAnswer = () => null;
    fire($("reveal-button"), "click");
    await settle();
    expect($("result-error").hidden).toBe(true);
    ctx.bridge.revealAnswer = () => {
      throw "encore";
    };
    fire($("reveal-button"), "click");
    await settle();
    fire($("edit-again-button"), "click");
    expect($("result-error").hidden).toBe(true);
  });

  it("copies the saved file and says so; a refused copy says why, and the next export starts silent", async () => {
    await finishedExport("/out/clip.gif");
    fire($("copy-button"), "click");
    await settle();
    expect(ctx.bridge.copied).toEqual(["/out/clip.gif"]);
    expect($("copy-status").textContent).toBe("Copié dans le presse-papiers.");
    expect($("result-error").hidden).toBe(true);

    ctx.bridge.copyAnswer = () => {
      throw "Impossible de copier l'animation.";
    };
    fire($("copy-button"), "click");
    await settle();
    expect($("copy-status").textContent).toBe("");
    expect($("result-error").textContent).toBe("Impossible de copier l'animation.");

    fire($("edit-again-button"), "click");
    await exportTo("/out/b.gif");
    expect($("copy-status").textContent).toBe("");
  });

  it("a drag of the image is the shell's, with the saved file", async () => {
    await finishedExport("/out/clip.gif");
    const drag = new Event("dragstart", { cancelable: true });
    $("gif-preview").dispatchEvent(drag);
    await settle();
    expect(drag.defaultPrevented).toBe(true);
    expect(ctx.bridge.dragged).toEqual(["/out/clip.gif"]);
  });

  it("goes back to the drop view for a new video, keeping the last one", async () => {
    await finishedExport();
    fire($("new-button"), "click");
    expect(visibleView()).toEqual(["drop-view"]);
    expect($("video").hasAttribute("src")).toBe(false);
    expect(ctx.page.state.previewMode).toBe(false);
    expect(ctx.page.state.currentPath).toBe("/home/ana/clips/clip.mp4");
  });

  it("the back button leaves the editor for the drop view", async () => {
    await loadVideo(ctx);
    ctx.page.preview.setPreviewMode(true);
    fire($("back-button"), "click");
    expect(visibleView()).toEqual(["drop-view"]);
    expect($("video").hasAttribute("src")).toBe(false);
    expect(ctx.page.state.previewMode).toBe(false);
  });
});
