import { describe, expect, it } from "vitest";
import { loadPage } from "./page.js";

const { page } = await loadPage();

describe("formatClock", () => {
  it.each([
    [0, "0:00.0"],
    [5.3, "0:05.3"],
    [75.25, "1:15.3"],
    [600, "10:00.0"],
    // Rounding to the tenth carries into the minutes instead of showing 0:60.0.
    [59.96, "1:00.0"],
  ])("%s s reads %s", (seconds, text) => {
    expect(page.formatClock(seconds)).toBe(text);
  });
});

describe("formatSize", () => {
  it.each([
    [512000, "500 Ko"],
    [1048575, "1024 Ko"],
    [1048576, "1,0 Mo"],
    [2807142, "2,7 Mo"],
    [10485760, "10,0 Mo"],
  ])("%s bytes read %s", (bytes, text) => {
    expect(page.formatSize(bytes)).toBe(text);
  });
});

describe("file names", () => {
  it.each([
    ["/home/ana/clips/a.mov", "a.mov"],
    ["C:\\clips\\a.mov", "a.mov"],
    ["a.mov", "a.mov"],
  ])("baseName of %s is %s", (path, name) => {
    expect(page.baseName(path)).toBe(name);
  });

  it.each([
    ["/v/clip.MP4", true],
    ["/v/clip.webm", true],
    ["/v/anim.apng", true],
    ["/v/notes.txt", false],
    ["/v/noextension", false],
    ["/v.dir/noextension", false],
  ])("extension check of %s gives %s", (path, accepted) => {
    expect(page.isAcceptedVideo(path)).toBe(accepted);
  });

  it.each([
    ["/v/clip.mp4", "gif", "/v/clip.gif"],
    ["/v/clip.final.mov", "apng", "/v/clip.final.png"],
    ["/v.d/clip", "gif", "/v.d/clip.gif"],
    ["C:\\v.d\\clip", "apng", "C:\\v.d\\clip.png"],
  ])("save dialog proposes %s → %s", (path, format, proposed) => {
    expect(page.defaultOutputPath(path, format)).toBe(proposed);
  });
});

describe("reveal button label", () => {
  it.each([
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15", "Afficher dans l'Explorateur"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)", "Afficher dans le dossier"],
    ["Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36", "Afficher dans le Finder"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", "Afficher dans le Finder"],
  ])("%s", (userAgent, label) => {
    expect(page.revealLabel(userAgent)).toBe(label);
  });
});
