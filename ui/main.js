// The page script of ZELVO GIF: each module wires its own controls; this one starts them.
// Every outside text (file names, paths, error texts) goes into the page through textContent.
import { wireIntake } from "./intake.js";
import { wirePreview } from "./preview.js";
import { wireResult } from "./result.js";
import { wireSettings } from "./settings.js";
import { handleShortcut } from "./shortcuts.js";
import { wireTimeline } from "./timeline.js";
import { showView } from "./views.js";

wireIntake();
wireTimeline();
wirePreview();
wireSettings();
wireResult();
document.body.addEventListener("keydown", handleShortcut);
showView("drop");
