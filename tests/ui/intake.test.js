import { describe, expect, it, vi } from "vitest";
import { $, deferred, fire, hd1080, loadPage, loadVideo, settle, usePage, visibleView } from "./page.js";

const ctx = usePage();

describe("start-up", () => {
  it("shows the drop view with the hints, the progress listener and the drop subscription", () => {
    expect(visibleView()).toEqual(["drop-view"]);
    expect($("dither-hint").textContent).toMatch(/^Bon compromis/);
    expect($("apng-colors-hint").textContent).toMatch(/^Qualité identique/);
    expect([...ctx.bridge.listeners.values()].map((l) => l.event)).toEqual(["export-progress"]);
    expect(ctx.bridge.dropHandlers.size).toBe(1);
  });

  it("names the file manager after the platform of the user agent", async () => {
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue(
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)",
    );
    await loadPage();
    expect($("reveal-button").textContent).toBe("Afficher dans le dossier");
  });
});

describe("openVideo", () => {
  it("fills the editor from the probe and shows it", async () => {
    await loadVideo(ctx, { ...hd1080, fps: 29.5 }, "/home/ana/clips/clip.mp4");
    expect(ctx.bridge.callsOf("probe_video")).toEqual([
      { cmd: "probe_video", args: { path: "/home/ana/clips/clip.mp4" } },
    ]);
    expect(visibleView()).toEqual(["edit-view"]);
    expect($("file-name").textContent).toBe("clip.mp4");
    expect($("file-meta").textContent).toBe("1920 × 1080 · 30\u00a0i/s · 0:12,5");
    expect($("video").getAttribute("src")).toBe(
      ctx.bridge.convertFileSrc("/home/ana/clips/clip.mp4"),
    );
    for (const id of ["start-range", "end-range", "playhead-range", "start-input", "end-input"]) {
      expect($(id).max).toBe("12.5");
    }
    expect($("end-range").value).toBe("12.5");
    expect($("selection-info").textContent).toBe("Sélection : 0:00,0 → 0:12,5 (12,5\u00a0s)");
    expect($("size-estimate").textContent).toBe("Calcul du poids…");
    expect($("drop-zone").disabled).toBe(false);
  });

  it.each([
    ["/v/notes.txt"],
    ["/v/noextension"],
  ])("refuses %s without asking the native side", async (path) => {
    await ctx.page.intake.openVideo(path);
    expect(ctx.bridge.calls).toEqual([]);
    expect($("drop-error").hidden).toBe(false);
    expect($("drop-error").textContent).toBe("Ce fichier ne semble pas être une vidéo.");
    expect(visibleView()).toEqual(["drop-view"]);
  });

  it("accepts an upper-case extension", async () => {
    await loadVideo(ctx, hd1080, "/v/CLIP.MP4");
    expect(visibleView()).toEqual(["edit-view"]);
  });

  it("disables the drop zone while the probe runs", async () => {
    const answer = deferred();
    ctx.bridge.handlers.probe_video = () => answer.promise;
    const opening = ctx.page.intake.openVideo("/v/clip.mov");
    expect($("drop-zone").disabled).toBe(true);
    answer.reject("Format vidéo non reconnu ou non pris en charge.");
    await opening;
    expect($("drop-zone").disabled).toBe(false);
  });

  it("shows the video dropped last when an earlier probe answers after it", async () => {
    const answers = new Map([["/v/slow.mp4", deferred()], ["/v/fast.mp4", deferred()]]);
    ctx.bridge.handlers.probe_video = ({ path }) => answers.get(path).promise;
    const slow = ctx.page.intake.openVideo("/v/slow.mp4");
    const fast = ctx.page.intake.openVideo("/v/fast.mp4");
    answers.get("/v/fast.mp4").resolve({ ...hd1080, duration: 3 });
    await fast;
    expect($("drop-zone").disabled).toBe(false);
    answers.get("/v/slow.mp4").resolve(hd1080);
    await slow;
    expect($("file-name").textContent).toBe("fast.mp4");
    expect(ctx.page.state.currentPath).toBe("/v/fast.mp4");
    expect(ctx.page.state.videoInfo.duration).toBe(3);
    expect($("drop-zone").disabled).toBe(false);
  });

  it("says nothing of an earlier probe that fails after a later video opened", async () => {
    const failing = deferred();
    ctx.bridge.handlers.probe_video = ({ path }) =>
      path === "/v/first.mp4" ? failing.promise : hd1080;
    const first = ctx.page.intake.openVideo("/v/first.mp4");
    await ctx.page.intake.openVideo("/v/second.mp4");
    failing.reject("Format vidéo non reconnu ou non pris en charge.");
    await first;
    expect($("file-name").textContent).toBe("second.mp4");
    expect($("edit-error").hidden).toBe(true);
  });

  it("keeps the previous video when a probe dropped on the editor fails", async () => {
    await loadVideo(ctx, hd1080, "/v/first.mp4");
    ctx.bridge.handlers.probe_video = () => {
      throw "Format vidéo non reconnu ou non pris en charge.\nligne 2";
    };
    await ctx.page.intake.openVideo("/v/broken.mkv");
    expect(ctx.page.state.currentPath).toBe("/v/first.mp4");
    expect(ctx.page.state.videoInfo.duration).toBe(12.5);
    expect(visibleView()).toEqual(["edit-view"]);
    expect($("file-name").textContent).toBe("first.mp4");
    // The text shows in the editor the user is looking at, not in the hidden drop view.
    expect($("edit-error").textContent).toBe("Format vidéo non reconnu ou non pris en charge.\nligne 2");
    expect($("edit-error").hidden).toBe(false);
    expect($("drop-error").hidden).toBe(true);
  });

  it("shows outside texts literally, never as markup", async () => {
    await loadVideo(ctx, hd1080, "/v/<img src=x onerror=alert(1)><b>x.mp4");
    expect($("file-name").textContent).toBe("<img src=x onerror=alert(1)><b>x.mp4");
    expect($("file-name").children.length).toBe(0);

    ctx.bridge.handlers.probe_video = () => {
      throw "<b>x</b> échec";
    };
    await ctx.page.intake.openVideo("/v/y.mp4");
    expect($("edit-error").textContent).toBe("<b>x</b> échec");
    expect($("edit-error").children.length).toBe(0);
  });

  // Each new video starts from the default 15, clamped to its own rate, whatever came before.
  it.each([
    [12, "15", "12", "12"],
    [2, "15", "5", "5"],
    [60, "15", "30", "15"],
    [25, "20", "25", "15"],
    [25, "8", "25", "15"],
  ])("a %s i/s video with the slider at %s gives a maximum of %s and the value %s", async (fps, before, max, value) => {
    $("fps-range").value = before;
    await loadVideo(ctx, { ...hd1080, fps });
    expect($("fps-range").max).toBe(max);
    expect($("fps-range").value).toBe(value);
    expect($("fps-value").textContent).toBe(value);
  });

  it("a 25 i/s clip after a 10 i/s one is estimated at 15 i/s", async () => {
    ctx.bridge.handlers.estimate_output_size = () => 1;
    await loadVideo(ctx, { ...hd1080, fps: 10 }, "/v/ten.mp4");
    expect($("fps-range").value).toBe("10");
    await loadVideo(ctx, { ...hd1080, fps: 25 }, "/v/twentyfive.mp4");
    await vi.runAllTimersAsync();
    const estimates = ctx.bridge.callsOf("estimate_output_size");
    expect(estimates.at(-1).args.options).toMatchObject({ input: "/v/twentyfive.mp4", fps: 15 });
    expect($("fps-range").max).toBe("25");
  });

  it("switches the rendered preview off for a new video", async () => {
    await loadVideo(ctx);
    ctx.page.preview.setPreviewMode(true);
    await loadVideo(ctx, hd1080, "/v/other.mp4");
    expect(ctx.page.state.previewMode).toBe(false);
    expect($("render-toggle").getAttribute("aria-pressed")).toBe("false");
  });
});

describe("transparency", () => {
  it.each([
    [{ hasAlpha: true, alphaUnsupported: false }, true, "Transparence détectée : elle sera conservée dans l'APNG."],
    [
      { hasAlpha: false, alphaUnsupported: true },
      false,
      "Cette vidéo WebM contient de la transparence, mais elle n'est pas encore prise en charge : l'APNG sera opaque.",
    ],
    [{ hasAlpha: false, alphaUnsupported: false }, false, "Cette vidéo n'a pas de transparence : l'APNG sera opaque."],
  ])("%o", async (alpha, shown, status) => {
    await loadVideo(ctx, { ...hd1080, ...alpha }, "/v/a.webm");
    expect($("video").parentElement.classList.contains("has-alpha")).toBe(shown);
    expect($("alpha-badge").hidden).toBe(!shown);
    expect($("gif-alpha-hint").hidden).toBe(!shown);
    expect($("alpha-status").textContent).toBe(status);
    // Each notice shows in its own tab only.
    expect($("alpha-status").hidden).toBe(true);
    ctx.page.settings.selectFormat("apng");
    expect([$("gif-alpha-hint").hidden, $("alpha-status").hidden]).toEqual([true, false]);
    ctx.page.settings.selectFormat("gif");
    expect([$("gif-alpha-hint").hidden, $("alpha-status").hidden]).toEqual([!shown, true]);
  });
});

describe("a transparent source", () => {
  it.each([
    ["/v/sticker.webm", { hasAlpha: true }, true],
    ["/v/clip.webm", { hasAlpha: false }, false],
    // An image shows its own transparency in the <img>.
    ["/v/sticker.png", { hasAlpha: true }, false],
  ])("%s %o opens on the rendered frame: %s", async (path, alpha, rendered) => {
    await loadVideo(ctx, { ...hd1080, ...alpha }, path);
    expect(ctx.page.state.previewMode).toBe(rendered);
    expect($("render-toggle").getAttribute("aria-pressed")).toBe(String(rendered));
  });
});

describe("pickVideo", () => {
  it("opens the dialog on the drop zone with the video filter and loads the pick", async () => {
    ctx.bridge.openAnswer = () => "/v/picked.webm";
    ctx.bridge.handlers.probe_video = () => ({ ...hd1080 });
    fire($("drop-zone"), "click");
    await settle();
    expect(ctx.bridge.openRequests).toEqual([
      {
        multiple: false,
        directory: false,
        filters: [{ name: "Vidéos", extensions: ctx.page.intake.acceptedExtensions }],
      },
    ]);
    expect(ctx.page.intake.acceptedExtensions).toHaveLength(16);
    expect(ctx.page.state.currentPath).toBe("/v/picked.webm");
  });

  it("does nothing when the dialog is cancelled", async () => {
    await ctx.page.intake.pickVideo();
    expect(ctx.bridge.calls).toEqual([]);
    expect(visibleView()).toEqual(["drop-view"]);
  });
});

describe("drag and drop", () => {
  it("highlights the drop zone while a drag is over the window", () => {
    ctx.bridge.drop("enter", ["/v/a.mp4"]);
    expect($("drop-zone").classList.contains("is-over")).toBe(true);
    ctx.bridge.drop("over");
    expect($("drop-zone").classList.contains("is-over")).toBe(true);
    ctx.bridge.drop("leave");
    expect($("drop-zone").classList.contains("is-over")).toBe(false);
  });

  it("loads only the first of three dropped files", async () => {
    ctx.bridge.handlers.probe_video = () => ({ ...hd1080 });
    ctx.bridge.drop("drop", ["/v/one.mp4", "/v/two.mp4", "/v/three.mp4"]);
    await settle();
    expect(ctx.bridge.callsOf("probe_video").map((c) => c.args.path)).toEqual(["/v/one.mp4"]);
    expect(ctx.page.state.currentPath).toBe("/v/one.mp4");
    expect($("drop-zone").classList.contains("is-over")).toBe(false);
  });

  it("ignores a drop on the result view apart from the highlight", async () => {
    ctx.page.views.showView("result");
    ctx.bridge.drop("enter", ["/v/one.mp4"]);
    ctx.bridge.drop("drop", ["/v/one.mp4"]);
    await settle();
    expect(ctx.bridge.calls).toEqual([]);
    expect($("drop-zone").classList.contains("is-over")).toBe(false);
    expect(visibleView()).toEqual(["result-view"]);
  });
});

describe("a video the web view cannot play", () => {
  it("shows the notice and the rendered frame instead", async () => {
    ctx.bridge.handlers.render_preview_frame = () => "data:image/png;base64,AAAA";
    await loadVideo(ctx, hd1080, "/v/clip.m2ts");
    fire($("video"), "error");
    expect($("video").hidden).toBe(true);
    expect($("video-fallback").hidden).toBe(false);
    expect($("play-button").disabled).toBe(true);
    expect(ctx.page.state.previewMode).toBe(true);

    // A click on the frame cannot bring back a video that does not play.
    fire($("frame-preview"), "click");
    expect(ctx.page.state.previewMode).toBe(true);

    // The next video gets its own chance.
    await loadVideo(ctx, hd1080, "/v/next.mp4");
    expect($("video").hidden).toBe(false);
    expect($("video-fallback").hidden).toBe(true);
    expect($("play-button").disabled).toBe(false);
  });

  it("does not take the removal of the source for a playback failure", async () => {
    await loadVideo(ctx);
    fire($("back-button"), "click");
    fire($("video"), "error");
    expect($("video").hidden).toBe(false);
    expect($("video-fallback").hidden).toBe(true);
    expect(ctx.page.state.previewMode).toBe(false);
  });
});
