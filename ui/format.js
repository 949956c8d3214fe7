// How the page writes and reads times, sizes and names (French style).

export const formatLabels = { gif: "GIF", apng: "APNG" };

// The size limit: a page setting for the app's run only, never stored. Its Mo is the one
// every size on the page is written in (formatSize), so a size reads the same beside a limit.
export const limitUnit = 1048576;

// Between a number and its unit (and after "≈"), so that a line never breaks inside a size.
export const nbsp = "\u00a0";

// A decimal as the page writes it: the French comma, at least one decimal and at most
// `decimals`, so that a time on the 0.01 s grid reads as it is sent (12,75, 12,5, 3,0).
export function decimalText(value, decimals) {
  const text = Number(value.toFixed(decimals)).toFixed(decimals).replace(/(\.\d)(\d*?)0+$/, "$1$2");
  return text.replace(".", ",");
}

// A time as m:ss,d; `exact` keeps the hundredths of the 0.01 s grid instead of the tenth.
export function formatClock(seconds, exact = false) {
  // Round first, so that 59.96 s reads 1:00,0 and never 0:60,0.
  const value = Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
  const decimals = exact ? 2 : 1;
  const scale = 10 ** decimals;
  const units = Math.round(Number(value.toFixed(decimals)) * scale);
  const minutes = Math.floor(units / (60 * scale));
  const rest = (units - minutes * 60 * scale) / scale;
  return `${minutes}:${rest < 10 ? "0" : ""}${decimalText(rest, decimals)}`;
}

export function formatSize(bytes) {
  if (bytes < 1048576) return `${Math.round(bytes / 1024)}${nbsp}Ko`;
  return `${(bytes / 1024 / 1024).toFixed(1).replace(".", ",")}${nbsp}Mo`;
}

export function baseName(path) {
  const pieces = String(path).split(/[/\\]/);
  return pieces[pieces.length - 1];
}

// A number as typed in the start, end and limit fields: the decimal comma and the point alike.
export function parseDecimal(text) {
  const cleaned = String(text).trim().replace(",", ".");
  if (!/^[+-]?(\d+\.?\d*|\.\d+)$/.test(cleaned)) return NaN;
  return Number(cleaned);
}

// A time as typed in the start and end fields: seconds (12,5) or minutes:seconds (1:05,5), as
// the selection line writes it. NaN for anything else.
export function parseTime(text) {
  const match = /^(?:(\d+):)?(\d*[.,]?\d*)$/.exec(String(text).trim());
  if (!match) return NaN;
  const seconds = parseDecimal(match[2]);
  if (!(seconds >= 0) || (match[1] !== undefined && (seconds >= 60 || !/^\d\d/.test(match[2])))) return NaN;
  return (match[1] === undefined ? 0 : Number(match[1]) * 60) + seconds;
}

// A limit as the user chose it: 10 Mo, 3,5 Mo.
export function formatLimit(bytes) {
  return `${String(Number((bytes / limitUnit).toFixed(2))).replace(".", ",")}${nbsp}Mo`;
}
