import { beforeEach, describe, expect, it, vi } from "vitest";
import { $, deferred, fire, hd1080, loadVideo, setValue, settle, usePage } from "./page.js";

const ctx = usePage();

const estimates = () => ctx.bridge.callsOf("estimate_output_size");
const previews = () => ctx.bridge.callsOf("render_preview_frame");

async function settleTimers() {
  await vi.runAllTimersAsync();
  await settle();
}

describe("output width and height", () => {
  it.each([
    ["480", "", 1920, 480],
    ["480", "", 320, 320],
    ["1080", "", 800, 800],
    ["source", "", 1920, 1920],
    ["custom", "10", 1920, 16],
    ["custom", "5000", 1920, 3840],
    ["custom", "2500", 1920, 2500],
    ["custom", "600.6", 1920, 601],
    ["custom", "", 1920, 1920],
    ["custom", "0", 1920, 1920],
    ["custom", "-40", 1920, 1920],
  ])("%s (custom %s) of a %s px wide source gives %s", async (choice, custom, width, expected) => {
    await loadVideo(ctx, { ...hd1080, width });
    $("width-select").value = choice;
    $("custom-width-input").value = custom;
    expect(ctx.page.settings.outputWidth()).toBe(expected);
  });

  it.each([
    [1920, 1080, "GIF de 480 × 270\u00a0px"],
    [1080, 1920, "GIF de 480 × 854\u00a0px"],
    [320, 240, "GIF de 320 × 240\u00a0px"],
  ])("a %s × %s source at the 480 preset reads %s", async (width, height, text) => {
    await loadVideo(ctx, { ...hd1080, width, height });
    expect($("output-dims").textContent.startsWith(text + ",")).toBe(true);
  });

  it("shows the custom width row and writes the width used back on leaving it", async () => {
    await loadVideo(ctx);
    setValue($("width-select"), "custom");
    expect($("custom-width-row").hidden).toBe(false);
    expect(document.activeElement).toBe($("custom-width-input"));
    setValue($("custom-width-input"), "5000", "input");
    expect($("output-dims").textContent).toMatch(/^GIF de 3840 × 2160\u00a0px/);
    fire($("custom-width-input"), "change");
    expect($("custom-width-input").value).toBe("3840");
    setValue($("custom-width-input"), "-3");
    expect($("custom-width-input").value).toBe("1920");
    setValue($("width-select"), "640");
    expect($("custom-width-row").hidden).toBe(true);
  });

  it.each([
    [2.5, 15, "38\u00a0images"],
    [0.2, 5, "1\u00a0image"],
    [0.3, 5, "2\u00a0images"],
  ])("counts %s s at %s images per second as %s", async (end, fps, count) => {
    await loadVideo(ctx);
    ctx.page.timeline.setEnd(end);
    setValue($("fps-range"), fps, "input");
    expect($("output-dims").textContent).toBe(`GIF de 480 × 270\u00a0px, ${count}`);
  });
});

describe("selection", () => {
  it("stops the start handle 0.1 s before the end, and the playhead follows it", async () => {
    await loadVideo(ctx);
    ctx.page.timeline.setEnd(3);
    setValue($("start-range"), "5", "input");
    expect($("start-range").value).toBe("2.9");
    expect($("playhead-range").value).toBe("2.9");
    expect($("playhead-time").textContent).toBe("0:02,9");
    expect($("start-input").value).toBe("2,9");
  });

  it("typing 5 into the start field while the end is 3 gives 2.9", async () => {
    await loadVideo(ctx);
    setValue($("end-input"), "3");
    setValue($("start-input"), "5");
    expect(ctx.page.timeline.currentSelection()).toEqual({ start: 2.9, end: 3 });
    expect($("selection-info").textContent).toBe("Sélection : 0:02,9 → 0:03,0 (0,1\u00a0s)");
  });

  it.each([
    ["beyond the duration", 0, 40, 12.5],
    ["closer than 0.1 s to the start", 4, 4.05, 4.1],
    ["before the start", 4, 1, 4.1],
  ])("keeps the end from going %s", async (_, start, wanted, end) => {
    await loadVideo(ctx);
    ctx.page.timeline.setStart(start);
    setValue($("end-range"), String(wanted), "input");
    expect(ctx.page.timeline.currentSelection().end).toBe(end);
  });

  it("keeps its values on the 0.01 s grid and sends those", async () => {
    await loadVideo(ctx, { ...hd1080, duration: 12.345 });
    expect($("end-range").value).toBe("12.34");
    await settleTimers();
    expect(estimates().at(-1).args.options.end).toBe(12.34);
  });

  it("fills the bar between the handles", async () => {
    await loadVideo(ctx, { ...hd1080, duration: 10 });
    ctx.page.timeline.setStart(2);
    ctx.page.timeline.setEnd(7);
    expect($("range-fill").style.left).toBe("20%");
    expect($("range-fill").style.width).toBe("50%");
  });

  it.each([
    [15.0, "Sélection : 0:00,0 → 0:15,0 (15,0\u00a0s)"],
    [15.1, "Sélection : 0:00,0 → 0:15,1 (15,1\u00a0s) — attention, un GIF long sera très lourd"],
  ])("a selection of %s s reads as expected", async (end, text) => {
    await loadVideo(ctx, { ...hd1080, duration: 30 });
    ctx.page.timeline.setEnd(end);
    expect($("selection-info").textContent).toBe(text);
  });

  it("names the format in the warning", async () => {
    await loadVideo(ctx, { ...hd1080, duration: 30 });
    fire($("tab-apng"), "click");
    expect($("selection-info").textContent).toMatch(/un APNG long sera très lourd$/);
  });

  it("set-start and set-end take the playhead", async () => {
    await loadVideo(ctx);
    setValue($("playhead-range"), "6.2", "input");
    fire($("set-end"), "click");
    setValue($("playhead-range"), "1.5", "input");
    fire($("set-start"), "click");
    expect(ctx.page.timeline.currentSelection()).toEqual({ start: 1.5, end: 6.2 });
  });

  it("plays from the selection start when the playhead lies outside it", async () => {
    await loadVideo(ctx);
    ctx.page.timeline.setStart(2);
    ctx.page.timeline.setEnd(4);
    $("video").currentTime = 9;
    fire($("play-button"), "click");
    expect($("video").currentTime).toBe(2);
    expect($("video").paused).toBe(false);
    expect($("play-button").textContent).toBe("❚❚ Pause");

    // Reaching the end of the selection loops back to its start.
    $("video").currentTime = 4;
    fire($("video"), "timeupdate");
    expect($("video").currentTime).toBe(2);

    fire($("play-button"), "click");
    expect($("video").paused).toBe(true);
    expect($("play-button").textContent).toBe("▶︎ Lire");
  });
});

describe("size estimate", () => {
  it("sends one request for three changes within 400 ms, with the options of the moment", async () => {
    ctx.bridge.handlers.estimate_output_size = () => 2807142;
    await loadVideo(ctx);
    setValue($("fps-range"), "10", "input");
    await vi.advanceTimersByTimeAsync(150);
    setValue($("fps-range"), "12", "input");
    await vi.advanceTimersByTimeAsync(150);
    setValue($("fps-range"), "20", "input");
    expect(estimates()).toHaveLength(0);
    expect($("size-estimate").textContent).toBe("Calcul du poids…");
    expect($("size-estimate").className).toBe("size-estimate is-pending");
    await vi.advanceTimersByTimeAsync(399);
    expect(estimates()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(estimates()).toHaveLength(1);
    expect(estimates()[0].args.options.fps).toBe(20);
    expect($("size-estimate").textContent).toBe("Poids estimé : ≈\u00a02,7\u00a0Mo");
    expect($("size-estimate").className).toBe("size-estimate");
  });

  // A stale answer changes nothing, be it a size or a failure.
  it.each([
    ["size", (answer) => answer.resolve(99999999)],
    ["failure", (answer) => answer.reject("Encodage de l'extrait impossible.")],
  ])("drops a late %s of an older request", async (_, lateAnswer) => {
    const answers = [deferred(), deferred()];
    let n = 0;
    ctx.bridge.handlers.estimate_output_size = () => answers[n++].promise;
    await loadVideo(ctx);
    await vi.advanceTimersByTimeAsync(400);
    fire($("loop-checkbox"), "change");
    await vi.advanceTimersByTimeAsync(400);
    expect(estimates()).toHaveLength(2);

    answers[1].resolve(1000000);
    await settle();
    expect($("size-estimate").textContent).toBe("Poids estimé : ≈\u00a0977\u00a0Ko");
    lateAnswer(answers[0]);
    await settle();
    expect($("size-estimate").textContent).toBe("Poids estimé : ≈\u00a0977\u00a0Ko");
    expect($("size-estimate").className).toBe("size-estimate");
  });

  it.each([
    [10485760, "Poids estimé : ≈\u00a010,0\u00a0Mo", "size-estimate"],
    [10485761, "Poids estimé : ≈\u00a010,0\u00a0Mo", "size-estimate is-heavy"],
  ])("%s bytes read %s with the classes %s", async (bytes, text, classes) => {
    ctx.bridge.handlers.estimate_output_size = () => bytes;
    await loadVideo(ctx);
    await settleTimers();
    expect($("size-estimate").textContent).toBe(text);
    expect($("size-estimate").className).toBe(classes);
  });

  it("says why when the estimate fails, until the next estimate", async () => {
    let fail = true;
    ctx.bridge.handlers.estimate_output_size = () => {
      if (fail) throw "Encodage de l'extrait impossible.";
      return 2048;
    };
    await loadVideo(ctx);
    await settleTimers();
    expect($("size-estimate").textContent).toBe("Encodage de l'extrait impossible.");
    expect($("size-estimate").className).toBe("size-estimate is-error");
    fail = false;
    setValue($("fps-range"), "10", "input");
    expect($("size-estimate").className).toBe("size-estimate is-pending");
    await settleTimers();
    expect($("size-estimate").textContent).toBe("Poids estimé : ≈\u00a02\u00a0Ko");
    expect($("size-estimate").className).toBe("size-estimate");
  });
});

describe("rendered preview", () => {
  const frame = "data:image/png;base64,iVBORw0KGgo=";

  beforeEach(() => {
    ctx.bridge.handlers.estimate_output_size = () => 1;
    ctx.bridge.handlers.render_preview_frame = () => frame;
  });

  it("asks for the frame under the playhead, never the last 0.05 s", async () => {
    await loadVideo(ctx);
    setValue($("playhead-range"), "12.5", "input");
    fire($("render-toggle"), "click");
    expect($("render-toggle").getAttribute("aria-pressed")).toBe("true");
    expect($("frame-preview").classList.contains("is-loading")).toBe(true);
    await settleTimers();
    expect(previews()).toHaveLength(1);
    expect(previews()[0].args.time).toBeCloseTo(12.45, 10);
    expect(previews()[0].args.options).toEqual(ctx.page.settings.buildExportOptions());
    expect($("frame-preview-image").getAttribute("src")).toBe(frame);
    expect($("frame-preview").hidden).toBe(false);
    expect($("frame-preview").classList.contains("is-loading")).toBe(false);
    expect($("frame-badge").textContent).toMatch(
      /^Rendu GIF \d+ × \d+\u00a0px · cliquer pour revenir à la vidéo$/,
    );

    fire($("frame-preview"), "click");
    expect(ctx.page.state.previewMode).toBe(false);
    expect($("frame-preview").hidden).toBe(true);
    expect($("frame-preview-image").hasAttribute("src")).toBe(false);
  });

  it("at low frame rates stops one frame before the end, where the last frame starts", async () => {
    await loadVideo(ctx, { duration: 4, width: 160, height: 120, fps: 10, hasAlpha: false, alphaUnsupported: false });
    setValue($("playhead-range"), "4", "input");
    fire($("render-toggle"), "click");
    await settleTimers();
    expect(previews()[0].args.time).toBeCloseTo(3.9, 10);
  });

  it("waits 200 ms after the last playhead move", async () => {
    await loadVideo(ctx);
    ctx.page.preview.setPreviewMode(true);
    for (const t of ["1", "2", "3"]) {
      setValue($("playhead-range"), t, "input");
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(previews()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(100);
    await settle();
    expect(previews().map((c) => c.args.time)).toEqual([3]);
  });

  it.each([
    ["frame", (answer) => answer.resolve("data:image/png;base64,OLD=")],
    ["failure", (answer) => answer.reject("Encodage de l'extrait impossible.")],
  ])("drops a %s that a newer request has overtaken", async (_, lateAnswer) => {
    const answers = [deferred(), deferred()];
    let n = 0;
    ctx.bridge.handlers.render_preview_frame = () => answers[n++].promise;
    await loadVideo(ctx);
    ctx.page.preview.setPreviewMode(true);
    await vi.advanceTimersByTimeAsync(200);
    setValue($("playhead-range"), "4", "input");
    await vi.advanceTimersByTimeAsync(200);
    answers[1].resolve("data:image/png;base64,NEW=");
    await settle();
    lateAnswer(answers[0]);
    await settle();
    expect($("frame-preview-image").getAttribute("src")).toBe("data:image/png;base64,NEW=");
    expect(ctx.page.state.previewMode).toBe(true);
    expect($("frame-preview").hidden).toBe(false);
    expect($("edit-error").hidden).toBe(true);
  });

  it.each([
    ["a GIF", {}, true],
    ["a full-colour APNG", { format: "apng" }, false],
  ])("while %s frame is slow to come, says the palette is being made", async (_, set, says) => {
    const answer = deferred();
    ctx.bridge.handlers.render_preview_frame = () => answer.promise;
    await loadVideo(ctx);
    if (set.format) fire($(`tab-${set.format}`), "click");
    ctx.page.preview.setPreviewMode(true);
    await vi.advanceTimersByTimeAsync(200 + 400);
    expect($("palette-wait").hidden).toBe(true);
    await vi.advanceTimersByTimeAsync(200);
    expect($("palette-wait").hidden).toBe(!says);
    if (says) expect($("palette-wait").textContent).toBe("Calcul de la palette…");
    answer.resolve(frame);
    await settle();
    expect($("palette-wait").hidden).toBe(true);
    expect($("frame-preview").hidden).toBe(false);
  });

  it("drops the frame on its way when the preview is switched off", async () => {
    const answer = deferred();
    ctx.bridge.handlers.render_preview_frame = () => answer.promise;
    await loadVideo(ctx);
    fire($("render-toggle"), "click");
    await vi.advanceTimersByTimeAsync(200);
    expect(previews()).toHaveLength(1);
    fire($("render-toggle"), "click");
    answer.resolve(frame);
    await settle();
    expect($("frame-preview").hidden).toBe(true);
    expect($("frame-preview-image").hasAttribute("src")).toBe(false);
  });

  it("turns itself off when the render fails", async () => {
    ctx.bridge.handlers.render_preview_frame = () => {
      throw "Encodage de l'extrait impossible.";
    };
    await loadVideo(ctx);
    ctx.page.preview.setPreviewMode(true);
    await settleTimers();
    expect(ctx.page.state.previewMode).toBe(false);
    expect($("render-toggle").getAttribute("aria-pressed")).toBe("false");
    expect($("frame-preview").hidden).toBe(true);
    // Not silently: the text shows in the editor, and goes once the frame is asked for again.
    expect($("edit-error").textContent).toBe("Encodage de l'extrait impossible.");
    expect($("edit-error").hidden).toBe(false);
    ctx.bridge.handlers.render_preview_frame = () => frame;
    fire($("render-toggle"), "click");
    expect($("edit-error").hidden).toBe(true);
    await settleTimers();
    expect($("frame-preview").hidden).toBe(false);
  });

  it("says once, above the editor, that the video is gone when the preview and the estimate find it gone", async () => {
    const gone =
      "La vidéo n'est plus là : elle a été déplacée, renommée ou supprimée depuis son ouverture.";
    ctx.bridge.handlers.render_preview_frame = () => {
      throw gone;
    };
    ctx.bridge.handlers.estimate_output_size = () => {
      throw gone;
    };
    await loadVideo(ctx);
    ctx.page.preview.setPreviewMode(true);
    await settleTimers();
    expect($("edit-error").textContent).toBe(gone);
    expect($("edit-error").hidden).toBe(false);
    expect($("size-estimate").textContent).toBe("");
    expect($("size-estimate").className).toBe("size-estimate");
    expect(document.body.textContent.split(gone)).toHaveLength(2);
  });

  it("comes up by itself when a setting changes how the frames look", async () => {
    await loadVideo(ctx);
    setValue($("colors-range"), "64", "input");
    expect($("colors-value").textContent).toBe("64");
    expect(ctx.page.state.previewMode).toBe(true);
    await settleTimers();
    expect(previews()).toHaveLength(1);
    expect(previews()[0].args.options.colors).toBe(64);
  });

  it.each([
    [false, 1, 0],
    [true, 1, 1],
  ])("GIF → APNG with preview mode %s re-requests %s estimate and %s preview", async (mode, e, p) => {
    await loadVideo(ctx);
    ctx.page.preview.setPreviewMode(mode);
    await settleTimers();
    ctx.bridge.calls.length = 0;

    fire($("tab-apng"), "click");
    await settleTimers();
    expect(estimates()).toHaveLength(e);
    expect(estimates()[0].args.options.format).toBe("apng");
    expect(previews()).toHaveLength(p);
    expect(ctx.page.state.previewMode).toBe(mode);
    expect($("tab-apng").classList.contains("is-active")).toBe(true);
    expect($("tab-apng").getAttribute("aria-selected")).toBe("true");
    expect($("tab-gif").classList.contains("is-active")).toBe(false);
    expect($("tab-gif").getAttribute("aria-selected")).toBe("false");
    expect($("gif-panel").hidden).toBe(true);
    expect($("apng-panel").hidden).toBe(false);
    expect($("export-button").textContent).toBe("Créer l'APNG");
  });

  it("our own GIF engine and its quality are asked for in the preview and the estimate", async () => {
    await loadVideo(ctx);
    expect($("gif-quality-row").hidden).toBe(true);
    expect($("gif-engine-hint").textContent).toMatch(/^La méthode de ffmpeg/);
    setValue($("gif-engine-select"), "imagequant");
    expect($("gif-quality-row").hidden).toBe(false);
    expect($("gif-engine-hint").textContent).toMatch(/^Notre propre encodeur/);
    setValue($("gif-quality-range"), "60", "input");
    expect($("gif-quality-value").textContent).toBe("60");
    expect(ctx.page.state.previewMode).toBe(true);
    await settleTimers();
    for (const calls of [previews(), estimates()]) {
      expect(calls).toHaveLength(1);
      expect(calls[0].args.options).toMatchObject({ gifEngine: "imagequant", gifQuality: 60 });
    }

    ctx.bridge.calls.length = 0;
    setValue($("gif-engine-select"), "palettegen");
    expect($("gif-quality-row").hidden).toBe(true);
    await settleTimers();
    expect(previews()[0].args.options.gifEngine).toBe("palettegen");
  });

  it("a frame-rate change re-requests only the estimate", async () => {
    await loadVideo(ctx);
    ctx.page.preview.setPreviewMode(true);
    await settleTimers();
    ctx.bridge.calls.length = 0;

    setValue($("fps-range"), "10", "input");
    await settleTimers();
    expect($("fps-value").textContent).toBe("10");
    expect(estimates()).toHaveLength(1);
    expect(previews()).toHaveLength(0);
  });
});

describe("buildExportOptions", () => {
  it("carries the settings of both formats as the controls show them", async () => {
    await loadVideo(ctx, { ...hd1080, hasAlpha: true }, "/v/clip.mov");
    ctx.page.timeline.setStart(1.25);
    ctx.page.timeline.setEnd(4);
    setValue($("width-select"), "source");
    setValue($("fps-range"), "24", "input");
    setValue($("colors-range"), "128", "input");
    setValue($("dither-select"), "bayer");
    expect($("dither-hint").textContent).toMatch(/^Trame régulière/);
    setValue($("apng-colors-select"), "palette");
    expect($("apng-colors-hint").textContent).toMatch(/^Fichier bien plus léger/);
    setValue($("apng-compression-select"), "max");
    $("loop-checkbox").checked = false;
    fire($("loop-checkbox"), "change");

    expect(ctx.page.settings.buildExportOptions()).toEqual({
      input: "/v/clip.mov",
      format: "gif",
      start: 1.25,
      end: 4,
      fps: 24,
      width: 1920,
      loopCount: -1,
      colors: 128,
      dither: "bayer",
      gifEngine: "palettegen",
      gifQuality: 90,
      keepAlpha: true,
      apngPalette: true,
      apngMaxCompression: true,
    });
  });

  it("starts from the initial settings", async () => {
    await loadVideo(ctx, hd1080, "/v/clip.mp4");
    expect(ctx.page.settings.buildExportOptions()).toEqual({
      input: "/v/clip.mp4",
      format: "gif",
      start: 0,
      end: 12.5,
      fps: 15,
      width: 480,
      loopCount: 0,
      colors: 256,
      dither: "sierra2_4a",
      gifEngine: "palettegen",
      gifQuality: 90,
      keepAlpha: false,
      apngPalette: false,
      apngMaxCompression: false,
    });
  });
});
