import { describe, expect, it, vi } from "vitest";
import { $, deferred, fire, hd1080, loadVideo, setValue, settle, usePage } from "./page.js";

const ctx = usePage();

const estimates = () => ctx.bridge.callsOf("estimate_output_size");
const fits = () => ctx.bridge.callsOf("fit_output_size");

// Loads the video with an estimate of `bytes` settled on the line.
async function editorWithEstimate(bytes) {
  ctx.bridge.handlers.estimate_output_size = () => bytes;
  await loadVideo(ctx, hd1080);
  await vi.advanceTimersByTimeAsync(400);
}

// Clicks "Ajuster" on an estimate of 9 Mo under a limit of 2 Mo; the test answers the search.
async function fitPending() {
  await editorWithEstimate(9000000);
  setValue($("size-limit-select"), "2");
  const answer = deferred();
  ctx.bridge.handlers.fit_output_size = () => answer.promise;
  fire($("fit-button"), "click");
  await settle();
  return answer;
}

// The controls whose field "Ajuster" marked.
const marked = () =>
  ["width-select", "fps-range", "colors-range", "dither-select"].filter((id) =>
    $(id).closest(".field").classList.contains("is-adjusted"),
  );

const status = () => ({
  text: $("size-limit-status").hidden ? null : $("size-limit-status").textContent,
  over: $("size-limit-status").classList.contains("is-over"),
});

describe("the size limit", () => {
  it("offers its choices, none by default, and reads one Mo as 1,000,000 bytes", () => {
    const select = $("size-limit-select");
    expect([...select.options].map((o) => o.textContent)).toEqual([
      "Aucun", "2 Mo", "5 Mo", "8 Mo", "10 Mo", "15 Mo", "25 Mo", "Autre…",
    ]);
    expect(select.value).toBe("none");
    expect(ctx.page.limitBytes()).toBe(null);
    const cases = [
      ["2", "", 2000000],
      ["25", "", 25000000],
      ["custom", "3,5", 3500000],
      ["custom", "0.75", 750000],
      ["custom", "", null],
      ["custom", "0", null],
      ["custom", "trois", null],
    ];
    for (const [choice, typed, bytes] of cases) {
      setValue(select, choice);
      $("custom-limit-input").value = typed;
      expect(ctx.page.limitBytes(), `${choice} ${typed}`).toBe(bytes);
    }
    expect($("custom-limit-row").hidden).toBe(false);
    setValue(select, "none");
    expect($("custom-limit-row").hidden).toBe(true);
  });

  it("says whether the estimate fits, in the limit's unit, without estimating again", async () => {
    await editorWithEstimate(2100000);
    expect($("size-estimate").textContent).toBe("Poids estimé : ≈ 2,0 Mo");
    expect(status().text).toBe(null);
    expect($("fit-button").hidden).toBe(true);

    setValue($("size-limit-select"), "2");
    expect($("size-estimate").textContent).toBe("Poids estimé : ≈ 2,1 Mo");
    expect(status()).toEqual({ text: "dépasse 2 Mo", over: true });
    expect($("fit-button").hidden).toBe(false);
    setValue($("size-limit-select"), "5");
    expect(status()).toEqual({ text: "tient dans 5 Mo", over: false });
    setValue($("size-limit-select"), "custom");
    setValue($("custom-limit-input"), "2,1", "input");
    expect(status()).toEqual({ text: "tient dans 2,1 Mo", over: false });
    expect(estimates()).toHaveLength(1);

    // While a new estimate is pending, no verdict on the old one.
    setValue($("fps-range"), 20, "input");
    expect(status().text).toBe(null);
  });

  it("Ajuster puts the settings that fit into the controls and marks them", async () => {
    const answer = await fitPending();
    expect(fits()[0].args).toEqual({ options: ctx.page.buildExportOptions(), maxBytes: 2000000, estimate: 9000000 });
    expect($("fit-button").disabled).toBe(true);

    const fitted = { ...ctx.page.buildExportOptions(), colors: 128, fps: 12, width: 400 };
    answer.resolve({ options: fitted, estimate: 1800000, fits: true });
    await settle();
    expect(Number($("colors-range").value)).toBe(128);
    expect($("colors-value").textContent).toBe("128");
    expect(Number($("fps-range").value)).toBe(12);
    expect($("fps-value").textContent).toBe("12");
    expect($("width-select").value).toBe("custom");
    expect($("custom-width-input").value).toBe("400");
    expect($("custom-width-row").hidden).toBe(false);
    expect(ctx.page.outputWidth()).toBe(400);
    expect($("output-dims").textContent).toBe("GIF de 400 × 226 px, 150 images");
    // The search measured these settings: the line shows its figure at once.
    expect($("size-estimate").textContent).toBe("Poids estimé : ≈ 1,8 Mo");
    expect(status()).toEqual({ text: "tient dans 2 Mo", over: false });
    expect(estimates()).toHaveLength(1);
    expect($("fit-button").disabled).toBe(false);
    expect(marked()).toEqual(["width-select", "fps-range", "colors-range"]);

    // The user changes a setting again: marks go, and the estimate is asked for anew.
    setValue($("colors-range"), 96, "input");
    expect(document.querySelectorAll(".field.is-adjusted")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(400);
    expect(estimates()).toHaveLength(2);
  });

  it("picks a preset width when the fitted width is one, and leaves unchanged settings alone", async () => {
    await editorWithEstimate(3000000);
    setValue($("size-limit-select"), "2");
    ctx.bridge.handlers.fit_output_size = ({ options }) => ({
      options: { ...options, width: 320 },
      estimate: 1900000,
      fits: true,
    });
    fire($("fit-button"), "click");
    await settle();
    expect($("width-select").value).toBe("320");
    expect($("custom-width-row").hidden).toBe(true);
    expect(Number($("colors-range").value)).toBe(256);
    expect(marked()).toEqual(["width-select"]);
  });

  it("says so when even the floors do not fit, and keeps the user's settings", async () => {
    await editorWithEstimate(40000000);
    setValue($("size-limit-select"), "10");
    const before = ctx.page.buildExportOptions();
    ctx.bridge.handlers.fit_output_size = ({ options }) => ({
      options: { ...options, colors: 64, fps: 10, width: 160 },
      estimate: 14200000,
      fits: false,
    });
    fire($("fit-button"), "click");
    await settle();
    expect(ctx.page.buildExportOptions()).toEqual(before);
    expect(status()).toEqual({ text: "Même au minimum : ≈ 14,2 Mo. Raccourcis la sélection.", over: true });
    expect($("size-estimate").textContent).toBe("Poids estimé : ≈ 40,0 Mo");
    // A shorter selection makes the note stale.
    ctx.page.setEnd(5);
    await vi.advanceTimersByTimeAsync(400);
    expect(status()).toEqual({ text: "dépasse 10 Mo", over: true });
  });

  it("sends no estimate while the line's is still pending", async () => {
    await editorWithEstimate(9000000);
    setValue($("size-limit-select"), "2");
    ctx.bridge.handlers.fit_output_size = () => new Promise(() => {});
    setValue($("fps-range"), 20, "input");
    fire($("fit-button"), "click");
    await settle();
    expect(fits()[0].args).toEqual({ options: ctx.page.buildExportOptions(), maxBytes: 2000000 });
  });

  it("drops an estimate still on its way once Ajuster has measured the settings", async () => {
    await editorWithEstimate(9000000);
    setValue($("size-limit-select"), "2");
    const late = deferred();
    ctx.bridge.handlers.estimate_output_size = () => late.promise;
    setValue($("fps-range"), 20, "input");
    await vi.advanceTimersByTimeAsync(400);
    expect(estimates()).toHaveLength(2);
    ctx.bridge.handlers.fit_output_size = ({ options }) => ({
      options: { ...options, width: 320 },
      estimate: 1900000,
      fits: true,
    });
    fire($("fit-button"), "click");
    await settle();
    expect(status()).toEqual({ text: "tient dans 2 Mo", over: false });

    late.resolve(9500000);
    await settle();
    expect($("size-estimate").textContent).toBe("Poids estimé : ≈ 1,9 Mo");
    expect(status()).toEqual({ text: "tient dans 2 Mo", over: false });
  });

  it("drops an answer the user has moved past", async () => {
    const answer = await fitPending();
    setValue($("fps-range"), 20, "input");
    answer.resolve({ options: { ...ctx.page.buildExportOptions(), fps: 8 }, estimate: 1, fits: true });
    await settle();
    expect(Number($("fps-range").value)).toBe(20);
  });
});

describe("an export under a limit", () => {
  async function exportWith(answerValue) {
    ctx.bridge.saveAnswer = () => "/out/clip.gif";
    ctx.bridge.handlers.export_animation = () => answerValue;
    fire($("export-button"), "click");
    await settle();
  }

  it("sends the limit and says which settings the file has when they differ", async () => {
    await editorWithEstimate(1500000);
    setValue($("size-limit-select"), "2");
    const used = { ...ctx.page.buildExportOptions(), output: "/out/clip.gif", colors: 128, fps: 12, width: 400 };
    await exportWith({ bytes: 1960000, options: used, adjusted: true });
    expect(ctx.bridge.callsOf("export_animation")[0].args).toEqual({
      options: { ...ctx.page.buildExportOptions(), output: "/out/clip.gif" },
      maxBytes: 2000000,
    });
    expect($("gif-info").textContent).toBe("clip.gif — 1,9 Mo");
    expect($("fit-note").hidden).toBe(false);
    expect($("fit-note").textContent).toBe(
      "Réglages utilisés pour tenir dans 2 Mo : 400 px, 12 images/s, 128 couleurs.",
    );

    // Settings kept as they were: nothing to say.
    fire($("edit-again-button"), "click");
    await exportWith({ bytes: 1500000, options: used, adjusted: false });
    expect($("fit-note").hidden).toBe(true);
  });

  it("without a limit sends today's request and reads a plain byte count", async () => {
    await editorWithEstimate(1500000);
    await exportWith(1500000);
    expect(ctx.bridge.callsOf("export_animation")[0].args).toEqual({
      options: { ...ctx.page.buildExportOptions(), output: "/out/clip.gif" },
    });
    expect($("gif-info").textContent).toBe("clip.gif — 1,4 Mo");
    expect($("fit-note").hidden).toBe(true);
  });

  it("names no colours for APNG", () => {
    const text = ctx.page.fitNoteText({ format: "apng", width: 320, fps: 10, colors: 256 }, 5000000);
    expect(text).toBe("Réglages utilisés pour tenir dans 5 Mo : 320 px, 10 images/s.");
  });
});
