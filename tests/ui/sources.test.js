// The page on real input: image files, typed times, the two trim handles, errors where the
// user looks, playback at the file's end and fallback mode.
import { describe, expect, it, vi } from "vitest";
import { $, fire, hd1080, loadVideo, setValue, settle, usePage, visibleView } from "./page.js";

const ctx = usePage({
  estimate_output_size: () => 1,
  render_preview_frame: () => "data:image/png;base64,iVBORw0KGgo=",
});

const url = (path) => ctx.bridge.convertFileSrc(path);
const tiny = { duration: 1, width: 32, height: 32, fps: 10, hasAlpha: true, alphaUnsupported: false };

describe("image inputs", () => {
  it.each(["/v/tiny.gif", "/v/still.png", "/v/anim.apng", "/v/SHOUT.GIF"])(
    "%s goes to the image in the stage, never to the video, and a video after it back to the video",
    async (path) => {
      await loadVideo(ctx, tiny, path);
      expect(visibleView()).toEqual(["edit-view"]);
      expect($("source-image").getAttribute("src")).toBe(url(path));
      expect($("source-image").hidden).toBe(false);
      expect($("source-image").parentElement).toBe($("video").parentElement);
      expect($("video").hasAttribute("src")).toBe(false);
      expect($("video").hidden).toBe(true);
      expect($("play-button").disabled).toBe(true);
      expect($("end-range").value).toBe("1");

      await loadVideo(ctx, hd1080, "/v/clip.mp4");
      expect($("source-image").hasAttribute("src")).toBe(false);
      expect($("source-image").hidden).toBe(true);
      expect($("video").getAttribute("src")).toBe(url("/v/clip.mp4"));
      expect($("video").hidden).toBe(false);
      expect($("play-button").disabled).toBe(false);
    },
  );

  it("an image after an image replaces the picture; the back button takes it away", async () => {
    await loadVideo(ctx, tiny, "/v/a.gif");
    await loadVideo(ctx, { ...tiny, width: 320, height: 240 }, "/v/b.png");
    expect($("source-image").getAttribute("src")).toBe(url("/v/b.png"));
    fire($("back-button"), "click");
    expect(visibleView()).toEqual(["drop-view"]);
    expect($("source-image").hasAttribute("src")).toBe(false);
    expect($("video").hasAttribute("src")).toBe(false);
  });

  it("moving the playhead over an image shows the frame rendered at that time; a click returns to the image", async () => {
    await loadVideo(ctx, { ...tiny, duration: 4, fps: 10 }, "/v/anim.gif");
    setValue($("playhead-range"), "2.5", "input");
    expect(ctx.page.state.previewMode).toBe(true);
    await vi.runAllTimersAsync();
    await settle();
    const previews = ctx.bridge.callsOf("render_preview_frame");
    expect(previews.map((c) => c.args.time)).toEqual([2.5]);
    expect($("frame-preview").hidden).toBe(false);
    expect($("frame-badge").textContent).toMatch(/ · cliquer pour revenir à la vidéo$/);
    fire($("frame-preview"), "click");
    expect(ctx.page.state.previewMode).toBe(false);
    expect($("source-image").hidden).toBe(false);
  });

  it("an image the web view cannot show falls back to the rendered frame", async () => {
    await loadVideo(ctx, tiny, "/v/odd.png");
    fire($("source-image"), "error");
    expect($("source-image").hidden).toBe(true);
    expect($("video-fallback").hidden).toBe(false);
    expect(ctx.page.state.previewMode).toBe(true);
  });
});

describe("typed start and end", () => {
  // The field then shows the time kept, as it is sent; a refused entry says what is taken.
  it.each([
    ["start-input", "2,5", 2.5, "2,5", false],
    ["start-input", "2.5", 2.5, "2,5", false],
    ["start-input", " 3,25 ", 3.25, "3,25", false],
    ["start-input", "1:05", 12.4, "12,4", false],
    ["end-input", "7,5", 7.5, "7,5", false],
    ["end-input", ",5", 0.5, "0,5", false],
    ["end-input", "0:09,75", 9.75, "9,75", false],
    ["end-input", "9,756", 9.76, "9,76", false],
    ["start-input", "abc", 0, "0,0", true],
    ["start-input", "1,2,3", 0, "0,0", true],
    ["start-input", "", 0, "0,0", true],
    ["start-input", "1:5", 0, "0,0", true],
    ["end-input", "2,5e", 12.5, "12,5", true],
  ])("%s takes %j as %s (the field then reads %s, refused: %s)", async (id, typed, value, shown, refused) => {
    await loadVideo(ctx);
    setValue($(id), typed);
    const { start, end } = ctx.page.timeline.currentSelection();
    expect(id === "start-input" ? start : end).toBe(value);
    expect($(id).value).toBe(shown);
    expect($("trim-hint").hidden).toBe(!refused);
  });

  it("accepts minutes and seconds, says why an entry is refused, and forgets it on the next change", async () => {
    await loadVideo(ctx, { ...hd1080, duration: 90 });
    setValue($("start-input"), "1:05");
    setValue($("end-input"), "1:17,25");
    expect(ctx.page.timeline.currentSelection()).toEqual({ start: 65, end: 77.25 });
    expect($("selection-info").textContent).toBe("Sélection : 1:05,0 → 1:17,25 (12,25\u00a0s)");
    expect($("end-input").value).toBe("77,25");

    setValue($("start-input"), "1h05");
    expect(ctx.page.timeline.currentSelection().start).toBe(65);
    expect($("trim-hint").textContent).toBe(
      "« 1h05 » n'est pas un temps : écris des secondes (12,5) ou des minutes et secondes (1:05,5).",
    );
    setValue($("end-input"), " ");
    expect($("trim-hint").textContent).toBe(
      "Écris un temps : des secondes (12,5) ou des minutes et secondes (1:05,5).",
    );
    ctx.page.timeline.setEnd(80);
    expect($("trim-hint").hidden).toBe(true);
  });

  it("the arrow keys step a field by a tenth of a second", async () => {
    await loadVideo(ctx);
    setValue($("start-input"), "2,5");
    $("start-input").dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowUp", bubbles: true }));
    $("start-input").dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowUp", bubbles: true }));
    expect(ctx.page.timeline.currentSelection().start).toBe(2.7);
    $("end-input").dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown", bubbles: true }));
    expect(ctx.page.timeline.currentSelection().end).toBe(12.4);
    expect($("selection-info").textContent).toBe("Sélection : 0:02,7 → 0:12,4 (9,7\u00a0s)");
  });
});

describe("which trim handle takes the press", () => {
  // A 416 px wide strip: the thumb centres travel from 8 to 408 px over a 10 s video.
  const box = { left: 0, width: 416 };
  const video = { ...hd1080, duration: 10 };
  it.each([
    ["apart, nearer the start", 2, 8, 100, "start"],
    ["apart, nearer the end", 2, 8, 300, "end"],
    ["touching in the middle, pointer left", 5, 5.1, 207, "start"],
    ["touching in the middle, pointer right", 5, 5.1, 211, "end"],
    ["touching at the file's end, pointer right", 9.9, 10, 408, "start"],
    ["touching at the file's start, pointer left", 0, 0.1, 8, "end"],
  ])("%s: the %s handle", async (_, start, end, x, front) => {
    await loadVideo(ctx, video);
    ctx.page.timeline.setEnd(end);
    ctx.page.timeline.setStart(start);
    expect(ctx.page.timeline.frontHandle(x, box)).toBe(front);
  });
});

describe("errors where the user looks", () => {
  it.each([
    ["a file that is no video", "/v/notes.txt", () => "unused", "Ce fichier ne semble pas être une vidéo."],
    [
      "an audio-only file",
      "/v/song.mp4",
      () => {
        throw "Format vidéo non reconnu ou non pris en charge.";
      },
      "Format vidéo non reconnu ou non pris en charge.",
    ],
  ])("%s dropped on the editor shows its text there, and never later in the drop view", async (_, path, probe, text) => {
    await loadVideo(ctx);
    ctx.bridge.handlers.probe_video = probe;
    ctx.bridge.drop("drop", [path]);
    await settle();
    expect(visibleView()).toEqual(["edit-view"]);
    expect($("edit-error").textContent).toBe(text);
    expect($("edit-error").hidden).toBe(false);
    expect($("drop-error").hidden).toBe(true);

    fire($("back-button"), "click");
    expect($("drop-error").hidden).toBe(true);
    expect($("edit-error").hidden).toBe(true);
  });

  it("an error of the drop view does not follow into the editor, nor an editor error back", async () => {
    await ctx.page.intake.openVideo("/v/notes.txt");
    expect($("drop-error").hidden).toBe(false);
    await loadVideo(ctx);
    expect($("drop-error").hidden).toBe(true);
    await ctx.page.intake.openVideo("/v/notes.txt");
    expect($("edit-error").hidden).toBe(false);
    await loadVideo(ctx, hd1080, "/v/other.mp4");
    expect($("edit-error").hidden).toBe(true);
  });
});

describe("playback", () => {
  it("a selection that ends at the file's end starts over when the video ends", async () => {
    await loadVideo(ctx);
    ctx.page.timeline.setStart(9);
    const video = $("video");
    const play = vi.spyOn(video, "play").mockResolvedValue(undefined);
    video.currentTime = 12.5;
    fire(video, "ended");
    expect(video.currentTime).toBe(9);
    expect(play).toHaveBeenCalledTimes(1);
  });
});

describe("fallback mode", () => {
  it("says nothing about going back to a video that cannot play", async () => {
    await loadVideo(ctx);
    fire($("video"), "error");
    expect(ctx.page.state.previewMode).toBe(true);
    await vi.runAllTimersAsync();
    await settle();
    expect($("frame-preview").hidden).toBe(false);
    expect($("frame-badge").textContent).toMatch(/^Rendu GIF \d+ × \d+\u00a0px$/);
    expect($("frame-preview").classList.contains("is-static")).toBe(true);
    fire($("frame-preview"), "click");
    expect(ctx.page.state.previewMode).toBe(true);

    // A playable video after it is clickable again.
    await loadVideo(ctx, hd1080, "/v/fine.mp4");
    expect($("frame-preview").classList.contains("is-static")).toBe(false);
  });
});
