// The page's few DOM helpers: finding, wiring, showing and hiding its elements.

export const el = (id) => document.getElementById(id);

export function on(id, type, handler) {
  el(id).addEventListener(type, handler);
}

export function setShown(element, shown) {
  element.hidden = !shown;
}

export function showError(element, text) {
  element.textContent = text;
  setShown(element, true);
}

// The value a range input keeps for v: inside [min, max] on the grid of its step, as the
// browser sanitises it. Done here too so that the script never depends on the engine for it.
function rangeValue(input, v) {
  const min = Number(input.min) || 0;
  const max = input.max === "" ? 100 : Number(input.max);
  const step = Number(input.step) || 1;
  const decimals = (String(input.step).split(".")[1] || "").length;
  const onGrid = (x) => Number((min + x * step).toFixed(decimals));
  let value = Math.min(Math.max(v, min), max);
  value = onGrid(Math.round((value - min) / step));
  if (value > max) value = onGrid(Math.floor((max - min) / step));
  return Math.max(value, min);
}

export function setRange(input, v) {
  input.value = String(rangeValue(input, v));
}
