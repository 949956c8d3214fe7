// The contrast of the page's text, in the light and the dark theme, computed from the colours of
// the style sheet itself: the custom properties of :root, the dark theme's overrides, and the
// rules that put a text colour on a background.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";

// The tools live in ui/node_modules, beside the page's package.json.
const postcss = createRequire(resolve(__dirname, "../../ui/package.json"))("postcss");

const sheet = postcss.parse(readFileSync(resolve(__dirname, "../../ui/styles.css"), "utf8"));

const isDarkMedia = (node) =>
  node.parent?.type === "atrule" && node.parent.name === "media" && /prefers-color-scheme:\s*dark/.test(node.parent.params);

// Each selector's declarations in one theme: the dark theme is the light one with the rules of
// its media query on top.
function declarationsOf(theme) {
  const bySelector = new Map();
  const take = (rule) => {
    for (const selector of rule.selectors) {
      const declarations = bySelector.get(selector) ?? {};
      rule.walkDecls((decl) => {
        declarations[decl.prop] = decl.value;
      });
      bySelector.set(selector, declarations);
    }
  };
  sheet.walkRules((rule) => {
    if (rule.parent.type === "root") take(rule);
  });
  if (theme === "dark") {
    sheet.walkRules((rule) => {
      if (isDarkMedia(rule)) take(rule);
    });
  }
  return bySelector;
}

function parseColour(text) {
  const hex = /^#([0-9a-f]{3,8})$/i.exec(text.trim());
  if (!hex) throw new Error(`not a colour the test reads: ${text}`);
  let digits = hex[1];
  if (digits.length <= 4) digits = [...digits].map((d) => d + d).join("");
  const channel = (i) => parseInt(digits.slice(i, i + 2), 16) / 255;
  return { rgb: [channel(0), channel(2), channel(4)], alpha: digits.length === 8 ? channel(6) : 1 };
}

function resolveValue(value, declarations) {
  const root = declarations.get(":root");
  return value.replace(/var\((--[\w-]+)\)/g, (_, name) => {
    if (!(name in root)) throw new Error(`unknown custom property ${name}`);
    return resolveValue(root[name], declarations);
  });
}

// The colour a property of a rule draws with, in the theme of `declarations`.
function colourOf(declarations, selector, property) {
  const rule = declarations.get(selector);
  if (!rule) throw new Error(`no rule ${selector}`);
  const value = rule[property] ?? (property === "background-color" ? rule.background : undefined);
  if (value === undefined) throw new Error(`${selector} declares no ${property}`);
  return parseColour(resolveValue(value, declarations));
}

const linear = (c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
const luminance = ({ rgb }) => 0.2126 * linear(rgb[0]) + 0.7152 * linear(rgb[1]) + 0.0722 * linear(rgb[2]);
const over = (top, bottom) => ({
  rgb: top.rgb.map((c, i) => c * top.alpha + bottom.rgb[i] * (1 - top.alpha)),
  alpha: 1,
});

function contrast(text, background) {
  const [light, dark] = [luminance(text), luminance(background)].sort((a, b) => b - a);
  return (light + 0.05) / (dark + 0.05);
}

// Where a rule's text lies on another rule's background: [text rule, background rule, large].
// A rule that sets both its colour and its background is checked on its own, below.
const onBackground = [
  // The muted texts of the editor and the result view, on the page's background.
  ...[".file-meta", ".trim-row label", ".selection-info", ".field > span", ".field-hint", ".output-dims",
    ".size-estimate.is-pending", ".size-limit-status", ".fit-note", ".gif-info"].map((s) => [s, ":root"]),
  // The inactive tab on its track, the notices' text on theirs.
  [".tab", ".format-tabs"],
  [":root", ".notice"],
  // The accent as text: the heavy estimate, the fields "Ajuster" changed, a drop under way.
  [".size-estimate.is-heavy", ":root"],
  [".field.is-adjusted > span", ":root"],
  [".drop-zone.is-over", ".drop-zone"],
  // Errors and verdicts.
  ...[".error", ".trim-hint", ".custom-limit-error", ".size-limit-status.is-over", ".size-estimate.is-error"].map(
    (s) => [s, ":root"],
  ),
  // Buttons take the page's text colour on their own surface; the drop view's title.
  [":root", "button"],
  [".drop-title", ".drop-zone", true],
];

// Text on its own background: the filled buttons, the badges.
function selfContained(declarations) {
  return [...declarations]
    .filter(([, d]) => "color" in d && ("background" in d || "background-color" in d))
    .filter(([, d]) => !/inherit|transparent|gradient/.test(`${d.color} ${d.background ?? d["background-color"]}`))
    .map(([selector]) => [selector, selector]);
}

describe.each(["light", "dark"])("the %s theme", (theme) => {
  const declarations = declarationsOf(theme);
  const page = colourOf(declarations, ":root", "background-color");
  // A translucent background is taken over white, the worst case under white text.
  const white = parseColour("#fff");
  const pairs = [...onBackground, ...selfContained(declarations)];

  it("finds the filled buttons and the badges among the rules", () => {
    const own = selfContained(declarations).map(([s]) => s);
    expect(own).toEqual(expect.arrayContaining(["button.primary", ".tab-badge", ".frame-badge"]));
  });

  it.each(pairs)("%s on %s reads at 4.5:1 (3:1 when large)", (textRule, backgroundRule, large = false) => {
    let background = colourOf(declarations, backgroundRule, "background-color");
    if (background.alpha < 1) background = over(background, white);
    const text = over(colourOf(declarations, textRule, "color"), over(background, page));
    const ratio = contrast(text, background);
    expect(ratio, `${theme}: ${textRule} on ${backgroundRule} is ${ratio.toFixed(2)}:1`).toBeGreaterThanOrEqual(
      large ? 3 : 4.5,
    );
  });
});
