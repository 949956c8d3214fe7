// The native side, as the shell's bridge script offers it on window.__ZELVO__: its commands,
// its dialogs and events, and the answers the page tells apart.

const native = () => window.__ZELVO__;

// The export's answer after cancel_conversion: a silent return to the editor, not a failure.
export const cancelledAnswer = "cancelled";
// The native side's answer, to any command, when the video opened is no longer at its path.
export const sourceGoneAnswer =
  "La vidéo n'est plus là : elle a été déplacée, renommée ou supprimée depuis son ouverture.";

export const invoke = (cmd, args) => native().invoke(cmd, args);
export const openDialog = (options) => native().dialog.open(options);
export const saveDialog = (options) => native().dialog.save(options);
export const revealItemInDir = (path) => native().revealItemInDir(path);
// A finished animation handed to another application: the clipboard, or a drag the shell starts.
export const copyFile = (path) => native().copyFile(path);
export const dragFile = (path) => native().dragFile(path);
export const listen = (event, handler) => native().listen(event, handler);
export const onDragDrop = (handler) => native().onDragDrop(handler);
// The URL under which the page may load a local file.
export const fileUrl = (path) => native().convertFileSrc(path);
