// Whether any menu is open. A tooltip drawn above an open menu hides its first
// items, so tooltips stay closed while a menu is shown.
import { useEffect, useSyncExternalStore } from "react";

let open = 0;
const listeners = new Set<() => void>();
const notify = () => listeners.forEach((listener) => listener());

/** Counts the calling menu content as open while it is mounted. */
export function useMenuShown(): void {
  useEffect(() => {
    open++;
    notify();
    return () => {
      open--;
      notify();
    };
  }, []);
}

export function useAnyMenuOpen(): boolean {
  return useSyncExternalStore(
    (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    () => open > 0,
  );
}
