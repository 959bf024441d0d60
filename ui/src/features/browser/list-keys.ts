import type { KeyboardEvent } from "react";
import { isMacPlatform } from "@/lib/shortcuts";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { useSelectionStore } from "@/lib/stores/selection-store";
import { useUiStore } from "@/lib/stores/ui-store";
import type { BrowserItem } from "@/lib/stores/visible-items-store";
import type { ObjectActions } from "@/features/browser/object-actions";

/** PageUp and PageDown move this many entries. */
export const PAGE_STEP = 20;

const mac = isMacPlatform();

/**
 * Acts on a key pressed in the listing. Answers null when the key is not the
 * list's, else the index of the entry to scroll to (-1 for none).
 */
export function handleListKey(event: KeyboardEvent, entries: BrowserItem[], keys: string[], actions: ObjectActions): number | null {
  const selection = useSelectionStore.getState();
  const ctrl = mac ? event.metaKey : event.ctrlKey;
  const focusedIndex = selection.focused === null ? -1 : keys.indexOf(selection.focused);
  const focusedItem = focusedIndex >= 0 ? entries[focusedIndex] : undefined;
  const moveTo = (index: number) => {
    if (entries.length === 0) return -1;
    const target = focusedIndex < 0 ? 0 : Math.max(0, Math.min(entries.length - 1, index));
    selection.select(keys[target], event.shiftKey ? "range" : "single", keys);
    return target;
  };
  const key = event.key;
  const lower = key.length === 1 ? key.toLowerCase() : key;

  if (key === "ArrowDown" && !ctrl) return moveTo(focusedIndex + 1);
  if (key === "ArrowUp" && !ctrl && !event.altKey) return moveTo(focusedIndex - 1);
  if (key === "Home") return moveTo(0);
  if (key === "End") return moveTo(entries.length - 1);
  if (key === "PageDown") return moveTo(focusedIndex + PAGE_STEP);
  if (key === "PageUp") return moveTo(focusedIndex - PAGE_STEP);
  if ((key === "ArrowDown" && ctrl) || (lower === "o" && ctrl) || (key === "Enter" && !mac)) {
    if (focusedItem) actions.openEntry(focusedItem);
    return -1;
  }
  if (key === "F2" || (key === "Enter" && mac)) {
    if (focusedItem) actions.rename(focusedItem);
    return -1;
  }
  if ((key === "Delete" && !mac) || (key === "Backspace" && ctrl)) {
    actions.remove();
    return -1;
  }
  if (ctrl && lower === "a") {
    selection.selectAll(keys);
    return -1;
  }
  if (key === " " && !ctrl) {
    useUiStore.getState().toggleProperties();
    return -1;
  }
  if (key === "Escape") {
    selection.clear();
    return -1;
  }
  if ((key === "ArrowUp" && (ctrl || event.altKey)) || (mac && key === "Backspace" && !event.metaKey)) {
    useNavigationStore.getState().goUp();
    return -1;
  }
  if (ctrl && (lower === "c" || lower === "x")) {
    actions.clipboardCopy(lower === "x" ? "cut" : "copy");
    return -1;
  }
  if (ctrl && lower === "v") {
    void actions.paste();
    return -1;
  }
  return null;
}
