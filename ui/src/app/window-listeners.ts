const EDITABLE = "input, textarea, [contenteditable=''], [contenteditable='true'], .selectable";

/**
 * Page-wide listeners, installed once before the root mounts: the system
 * context menu only over editable or selectable text, and no browser file drop
 * anywhere (dropped files reach the page as the back end's drag event).
 */
export function installWindowListeners(target: Window = window): void {
  target.addEventListener("contextmenu", (event) => {
    const element = event.target instanceof Element ? event.target : null;
    if (!element?.closest(EDITABLE)) event.preventDefault();
  });
  for (const name of ["dragover", "drop"] as const) {
    target.addEventListener(name, (event) => event.preventDefault());
  }
}
