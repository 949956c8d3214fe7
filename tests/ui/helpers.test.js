import { describe, expect, it } from "vitest";
import { baseName, formatClock, formatSize, parseTime } from "../../ui/format.js";
import { isAcceptedVideo } from "../../ui/intake.js";
import { defaultOutputPath, revealLabel } from "../../ui/result.js";

describe("formatClock", () => {
  it.each([
    [0, false, "0:00,0"],
    [5.3, false, "0:05,3"],
    [75.25, false, "1:15,3"],
    [600, false, "10:00,0"],
    // Rounding carries into the minutes instead of showing 0:60,0.
    [59.96, false, "1:00,0"],
    [59.996, true, "1:00,0"],
    // Exact: the hundredths of the 0.01 s grid, one decimal at least.
    [12.75, true, "0:12,75"],
    [75.2, true, "1:15,2"],
    [3, true, "0:03,0"],
    [0.07, true, "0:00,07"],
  ])("%s s (exact: %s) reads %s", (seconds, exact, text) => {
    expect(formatClock(seconds, exact)).toBe(text);
  });
});

describe("parseTime", () => {
  it.each([
    ["12,5", 12.5],
    ["12.75", 12.75],
    [" 3,25 ", 3.25],
    [",5", 0.5],
    ["65", 65],
    ["1:05", 65],
    ["1:05,5", 65.5],
    ["0:12.75", 12.75],
    ["10:00", 600],
    ["1:5", NaN],
    ["1:60", NaN],
    ["1:", NaN],
    [":05", NaN],
    ["-2", NaN],
    ["abc", NaN],
    ["1,2,3", NaN],
    ["2,5e", NaN],
    ["", NaN],
  ])("%j gives %s", (typed, seconds) => {
    expect(parseTime(typed)).toBe(seconds);
  });
});

describe("formatSize", () => {
  it.each([
    [512000, "500\u00a0Ko"],
    [1048575, "1024\u00a0Ko"],
    [1048576, "1,0\u00a0Mo"],
    [2807142, "2,7\u00a0Mo"],
    [10485760, "10,0\u00a0Mo"],
  ])("%s bytes read %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe("file names", () => {
  it.each([
    ["/home/ana/clips/a.mov", "a.mov"],
    ["C:\\clips\\a.mov", "a.mov"],
    ["a.mov", "a.mov"],
  ])("baseName of %s is %s", (path, name) => {
    expect(baseName(path)).toBe(name);
  });

  it.each([
    ["/v/clip.MP4", true],
    ["/v/clip.webm", true],
    ["/v/anim.apng", true],
    ["/v/notes.txt", false],
    ["/v/noextension", false],
    ["/v.dir/noextension", false],
  ])("extension check of %s gives %s", (path, accepted) => {
    expect(isAcceptedVideo(path)).toBe(accepted);
  });

  it.each([
    ["/v/clip.mp4", "gif", "/v/clip.gif"],
    ["/v/clip.final.mov", "apng", "/v/clip.final.png"],
    ["/v.d/clip", "gif", "/v.d/clip.gif"],
    ["C:\\v.d\\clip", "apng", "C:\\v.d\\clip.png"],
  ])("save dialog proposes %s → %s", (path, format, proposed) => {
    expect(defaultOutputPath(path, format)).toBe(proposed);
  });
});

describe("reveal button label", () => {
  it.each([
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15", "Afficher dans l'Explorateur"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)", "Afficher dans le dossier"],
    ["Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36", "Afficher dans le Finder"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", "Afficher dans le Finder"],
  ])("%s", (userAgent, label) => {
    expect(revealLabel(userAgent)).toBe(label);
  });
});
