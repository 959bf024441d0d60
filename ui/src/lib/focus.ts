/**
 * Gives the keyboard back to the main view's list (the objects or the
 * buckets), as after a dialog that acted on its items closes or after Escape
 * in the filter box. False when the main view has no list that takes focus.
 */
export function focusMainList(): boolean {
  const list = document.querySelector<HTMLElement>('main [role="grid"][tabindex="0"]');
  if (!list) return false;
  list.focus({ preventScroll: true });
  return document.activeElement === list;
}
