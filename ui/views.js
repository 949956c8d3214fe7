// The three views of the page: the drop view, the editor and the result.

import { el, setShown } from "./dom.js";

const views = { drop: "drop-view", edit: "edit-view", result: "result-view" };

const errorIds = ["drop-error", "edit-error", "result-error"];

// An error left from another view is stale: every change of view clears them all.
export function showView(name) {
  for (const [view, id] of Object.entries(views)) setShown(el(id), view === name);
  for (const id of errorIds) setShown(el(id), false);
}

export function shownView() {
  return Object.keys(views).find((view) => !el(views[view]).hidden);
}
