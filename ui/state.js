// What the page's modules share: the video open and its probe, the format chosen, and whether
// the rendered frame stands in for the video. Each module keeps the rest of its state itself.
export const state = {
  currentPath: "",
  videoInfo: null,
  currentFormat: "gif",
  previewMode: false,
};
