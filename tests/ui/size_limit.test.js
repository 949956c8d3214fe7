import { describe, expect, it, vi } from "vitest";
import { $, deferred, fire, hd1080, loadVideo, setValue, settle, usePage } from "./page.js";

const ctx = usePage();

// One Mo, of a limit as of every size the page shows.
const mo = 1048576;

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
  it("offers its choices, none by default, reads one Mo as 1 048 576 bytes, and takes a size as a French user types it", () => {
    const select = $("size-limit-select");
    expect([...select.options].map((o) => o.textContent)).toEqual([
      "Aucun", "2\u00a0Mo", "5\u00a0Mo", "8\u00a0Mo", "10\u00a0Mo", "15\u00a0Mo", "25\u00a0Mo", "Autre…",
    ]);
    expect(select.value).toBe("none");
    expect(ctx.page.settings.limitBytes()).toBe(null);
    const how = "écris un nombre de Mo, par exemple 2,5.";
    const cases = [
      ["2", "", 2 * mo, null],
      ["25", "", 25 * mo, null],
      ["custom", "3,5", 3.5 * mo, null],
      ["custom", "0.75", 0.75 * mo, null],
      ["custom", " 2 Mo ", 2 * mo, null],
      ["custom", "2,5mo", 2.5 * mo, null],
      ["custom", "1 000", 1000 * mo, null],
      ["custom", "1\u00a0000,5 Mo", 1000.5 * mo, null],
      ["custom", "512 Ko", 0.5 * mo, null],
      ["custom", "2,555", 2.56 * mo, null],
      ["custom", "", null, "Poids maximal vide : " + how],
      ["custom", "abc", null, "« abc » n'est pas un poids : " + how],
      ["custom", "-2", null, "« -2 » n'est pas un poids : " + how],
      ["custom", "1 00", null, "« 1 00 » n'est pas un poids : " + how],
      ["custom", "2 Go", null, "« 2 Go » n'est pas un poids : " + how],
      ["custom", "0", null, "Le poids maximal doit être d'au moins 0,01\u00a0Mo."],
      ["custom", "0,001", null, "Le poids maximal doit être d'au moins 0,01\u00a0Mo."],
      ["custom", "2000000", null, "Le poids maximal ne peut dépasser 1\u00a0000\u00a0000\u00a0Mo."],
    ];
    for (const [choice, typed, bytes, error] of cases) {
      setValue(select, choice);
      setValue($("custom-limit-input"), typed, "input");
      fire($("custom-limit-input"), "change");
      const label = `${choice} ${JSON.stringify(typed)}`;
      expect(ctx.page.settings.limitBytes(), label).toBe(bytes === null ? null : Math.round(bytes));
      const line = $("custom-limit-error");
      expect(line.hidden ? null : line.textContent, label).toBe(error);
    }
    expect($("custom-limit-row").hidden).toBe(false);
    setValue(select, "none");
    expect($("custom-limit-row").hidden).toBe(true);
    expect($("custom-limit-error").hidden).toBe(true);
  });

  it("says whether the estimate fits, and a size reads the same with a limit and without", async () => {
    await editorWithEstimate(2200000);
    expect($("size-estimate").textContent).toBe("Poids estimé : ≈\u00a02,1\u00a0Mo");
    expect(status().text).toBe(null);
    expect($("fit-button").hidden).toBe(true);

    setValue($("size-limit-select"), "2");
    expect($("size-estimate").textContent).toBe("Poids estimé : ≈\u00a02,1\u00a0Mo");
    // The excess keeps "≈ 2,0 Mo" from sitting beside a bare "dépasse 2 Mo".
    expect(status()).toEqual({ text: "dépasse 2\u00a0Mo de 100\u00a0Ko", over: true });
    expect($("fit-button").hidden).toBe(false);
    setValue($("size-limit-select"), "5");
    expect(status()).toEqual({ text: "tient dans 5\u00a0Mo", over: false });
    setValue($("size-limit-select"), "custom");
    setValue($("custom-limit-input"), "2,1", "input");
    expect(status()).toEqual({ text: "tient dans 2,1\u00a0Mo", over: false });
    expect(estimates()).toHaveLength(1);

    // While a new estimate is pending, no verdict on the old one.
    setValue($("fps-range"), 20, "input");
    expect(status().text).toBe(null);
  });

  it("a refused entry is never taken as no limit: the export waits for a size", async () => {
    await editorWithEstimate(1500000);
    setValue($("size-limit-select"), "custom");
    // Nothing flashes while the entry is typed; leaving the field, or exporting, says why.
    setValue($("custom-limit-input"), "deux", "input");
    expect($("custom-limit-error").hidden).toBe(true);
    expect($("fit-button").hidden).toBe(true);
    expect(status().text).toBe(null);
    $("export-button").focus();
    fire($("export-button"), "click");
    await settle();
    expect(ctx.bridge.saveRequests).toHaveLength(0);
    expect(document.activeElement).toBe($("custom-limit-input"));
    expect($("custom-limit-input").getAttribute("aria-invalid")).toBe("true");
    expect($("custom-limit-error").textContent).toBe("« deux » n'est pas un poids : écris un nombre de Mo, par exemple 2,5.");

    setValue($("custom-limit-input"), "2 Mo", "input");
    expect($("custom-limit-error").hidden).toBe(true);
    expect(status()).toEqual({ text: "tient dans 2\u00a0Mo", over: false });
    ctx.bridge.saveAnswer = () => "/out/clip.gif";
    ctx.bridge.handlers.export_animation = () => ({ bytes: 1500000, options: {}, adjusted: false });
    fire($("export-button"), "click");
    await settle();
    expect(ctx.bridge.callsOf("export_animation")[0].args.maxBytes).toBe(2 * mo);
  });

  it("Ajuster puts the settings that fit into the controls and marks them", async () => {
    const answer = await fitPending();
    expect(fits()[0].args).toEqual({ options: ctx.page.settings.buildExportOptions(), maxBytes: 2 * mo, estimate: 9000000 });
    expect($("fit-button").disabled).toBe(true);

    const fitted = { ...ctx.page.settings.buildExportOptions(), colors: 128, fps: 12, width: 400 };
    answer.resolve({ options: fitted, estimate: 1800000, fits: true });
    await settle();
    expect(Number($("colors-range").value)).toBe(128);
    expect($("colors-value").textContent).toBe("128");
    expect(Number($("fps-range").value)).toBe(12);
    expect($("fps-value").textContent).toBe("12");
    expect($("width-select").value).toBe("custom");
    expect($("custom-width-input").value).toBe("400");
    expect($("custom-width-row").hidden).toBe(false);
    expect(ctx.page.settings.outputWidth()).toBe(400);
    expect($("output-dims").textContent).toBe("GIF de 400 × 226\u00a0px, 150\u00a0images");
    // The search measured these settings: the line shows its figure at once.
    expect($("size-estimate").textContent).toBe("Poids estimé : ≈\u00a01,7\u00a0Mo");
    expect(status()).toEqual({ text: "tient dans 2\u00a0Mo", over: false });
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

  it("with our own engine, puts the fitted quality into its control, which the next estimate asks with", async () => {
    await editorWithEstimate(3000000);
    setValue($("gif-engine-select"), "imagequant");
    await vi.advanceTimersByTimeAsync(400);
    setValue($("size-limit-select"), "2");
    ctx.bridge.handlers.fit_output_size = ({ options }) => ({
      options: { ...options, gifQuality: 62 },
      estimate: 1900000,
      fits: true,
    });
    fire($("fit-button"), "click");
    await settle();
    expect($("gif-quality-range").value).toBe("62");
    expect($("gif-quality-value").textContent).toBe("62");
    expect($("gif-quality-range").closest(".field").classList.contains("is-adjusted")).toBe(true);
    expect(marked()).toEqual([]);
    expect(ctx.page.settings.buildExportOptions().gifQuality).toBe(62);
    // The fit's estimate is that of the settings now shown: the line needs no new one.
    const before = estimates().length;
    await vi.advanceTimersByTimeAsync(400);
    expect(estimates()).toHaveLength(before);
    expect($("size-estimate").textContent).toBe("Poids estimé : ≈\u00a01,8\u00a0Mo");
  });

  it("says so when even the floors do not fit, keeps the user's settings, and says so on the button", async () => {
    await editorWithEstimate(40000000);
    setValue($("size-limit-select"), "10");
    const before = ctx.page.settings.buildExportOptions();
    ctx.bridge.handlers.fit_output_size = ({ options }) => ({
      options: { ...options, colors: 64, fps: 10, width: 160 },
      estimate: 15000000,
      fits: false,
    });
    fire($("fit-button"), "click");
    await settle();
    expect(ctx.page.settings.buildExportOptions()).toEqual(before);
    expect(status()).toEqual({ text: "Même au minimum : ≈\u00a014,3\u00a0Mo. Raccourcis la sélection.", over: true });
    expect($("size-estimate").textContent).toBe("Poids estimé : ≈\u00a038,1\u00a0Mo");
    expect($("export-button").textContent).toBe("Créer le GIF quand même (plus de 10\u00a0Mo)");
    fire($("tab-apng"), "click");
    expect($("export-button").textContent).toBe("Créer l'APNG");
    fire($("tab-gif"), "click");
    await vi.advanceTimersByTimeAsync(400);
    expect($("export-button").textContent).toBe("Créer le GIF quand même (plus de 10\u00a0Mo)");

    // The export the button announces: the file as it is, not minutes of renders that cannot fit.
    ctx.bridge.saveAnswer = () => "/out/clip.gif";
    ctx.bridge.handlers.export_animation = () => 39000000;
    fire($("export-button"), "click");
    await settle();
    expect(ctx.bridge.callsOf("export_animation")[0].args).toEqual({
      options: { ...before, output: "/out/clip.gif" },
    });
    expect($("gif-info").textContent).toBe("clip.gif — 37,2\u00a0Mo");
    fire($("edit-again-button"), "click");

    // Another limit, or a shorter selection, makes the note stale.
    setValue($("size-limit-select"), "15");
    expect($("export-button").textContent).toBe("Créer le GIF");
    setValue($("size-limit-select"), "10");
    expect($("export-button").textContent).toBe("Créer le GIF quand même (plus de 10\u00a0Mo)");
    ctx.page.timeline.setEnd(5);
    expect($("export-button").textContent).toBe("Créer le GIF");
    await vi.advanceTimersByTimeAsync(400);
    expect(status()).toEqual({ text: "dépasse 10\u00a0Mo de 28,1\u00a0Mo", over: true });
  });

  it("sends no estimate while the line's is still pending", async () => {
    await editorWithEstimate(9000000);
    setValue($("size-limit-select"), "2");
    ctx.bridge.handlers.fit_output_size = () => new Promise(() => {});
    setValue($("fps-range"), 20, "input");
    fire($("fit-button"), "click");
    await settle();
    expect(fits()[0].args).toEqual({ options: ctx.page.settings.buildExportOptions(), maxBytes: 2 * mo });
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
    expect(status()).toEqual({ text: "tient dans 2\u00a0Mo", over: false });

    late.resolve(9500000);
    await settle();
    expect($("size-estimate").textContent).toBe("Poids estimé : ≈\u00a01,8\u00a0Mo");
    expect(status()).toEqual({ text: "tient dans 2\u00a0Mo", over: false });
  });

  it("drops an answer the user has moved past", async () => {
    const answer = await fitPending();
    setValue($("fps-range"), 20, "input");
    answer.resolve({ options: { ...ctx.page.settings.buildExportOptions(), fps: 8 }, estimate: 1, fits: true });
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
    const used = { ...ctx.page.settings.buildExportOptions(), output: "/out/clip.gif", colors: 128, fps: 12, width: 400 };
    await exportWith({ bytes: 1960000, options: used, adjusted: true });
    expect(ctx.bridge.callsOf("export_animation")[0].args).toEqual({
      options: { ...ctx.page.settings.buildExportOptions(), output: "/out/clip.gif" },
      maxBytes: 2 * mo,
    });
    expect($("gif-info").textContent).toBe("clip.gif — 1,9\u00a0Mo");
    expect($("fit-note").hidden).toBe(false);
    expect($("fit-note").textContent).toBe(
      "Réglages utilisés pour tenir dans 2\u00a0Mo : 400\u00a0px, 12\u00a0images/s, 128\u00a0couleurs.",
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
      options: { ...ctx.page.settings.buildExportOptions(), output: "/out/clip.gif" },
    });
    expect($("gif-info").textContent).toBe("clip.gif — 1,4\u00a0Mo");
    expect($("fit-note").hidden).toBe(true);
  });

  it("names no colours for APNG", () => {
    const text = ctx.page.result.fitNoteText({ format: "apng", width: 320, fps: 10, colors: 256 }, 5 * mo);
    expect(text).toBe("Réglages utilisés pour tenir dans 5\u00a0Mo : 320\u00a0px, 10\u00a0images/s.");
  });
});
