import { describe, expect, it } from "vitest";
import { $, deferred, fire, loadVideo, settle, usePage } from "./page.js";

const ctx = usePage({ estimate_output_size: () => 1, cancel_conversion: () => null });

describe("what a screen reader is told", () => {
  it("the progress bar says its value and the end of an export is announced", async () => {
    await loadVideo(ctx);
    const answer = deferred();
    ctx.bridge.saveAnswer = () => "/out/a.gif";
    ctx.bridge.handlers.export_animation = () => answer.promise;
    fire($("export-button"), "click");
    await settle();
    const bar = $("progress");
    expect([bar.getAttribute("role"), bar.getAttribute("aria-valuenow")]).toEqual(["progressbar", "0"]);
    expect($("export-status").textContent).toBe("");
    ctx.bridge.emit("export-progress", { ratio: 0.424 });
    expect(bar.getAttribute("aria-valuenow")).toBe("42");
    answer.resolve(2048);
    await settle();
    expect($("export-status").getAttribute("role")).toBe("status");
    expect($("export-status").textContent).toBe("GIF créé : a.gif — 2\u00a0Ko");
  });

  it("errors are alerts and the estimate is a live region", () => {
    for (const id of ["drop-error", "edit-error", "result-error"]) expect($(id).getAttribute("role"), id).toBe("alert");
    expect($("size-estimate").getAttribute("aria-live")).toBe("polite");
  });
});
