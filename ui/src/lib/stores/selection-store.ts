import { create } from "zustand";

export type SelectMode = "single" | "toggle" | "range";

export type SelectionState = {
  selected: ReadonlySet<string>;
  anchor: string | null;
  focused: string | null;
  select: (key: string, mode: SelectMode, orderedKeys?: readonly string[]) => void;
  setFocused: (key: string | null) => void;
  selectAll: (keys: readonly string[]) => void;
  clear: () => void;
  retain: (keys: ReadonlySet<string> | readonly string[]) => void;
};

export const useSelectionStore = create<SelectionState>()((set) => ({
  selected: new Set(),
  anchor: null,
  focused: null,
  select: (key, mode, orderedKeys = []) =>
    set((state) => {
      if (mode === "toggle") {
        const selected = new Set(state.selected);
        if (selected.has(key)) selected.delete(key);
        else selected.add(key);
        return { selected, anchor: key, focused: key };
      }
      if (mode === "range" && state.anchor !== null) {
        const from = orderedKeys.indexOf(state.anchor);
        const to = orderedKeys.indexOf(key);
        if (from >= 0 && to >= 0) {
          const [lo, hi] = from <= to ? [from, to] : [to, from];
          return { selected: new Set(orderedKeys.slice(lo, hi + 1)), focused: key };
        }
      }
      return { selected: new Set([key]), anchor: key, focused: key };
    }),
  setFocused: (focused) => set({ focused }),
  selectAll: (keys) => set({ selected: new Set(keys), anchor: keys[0] ?? null }),
  clear: () => set({ selected: new Set(), anchor: null }),
  retain: (keys) =>
    set((state) => {
      // Nothing to drop: the set of a whole listing's keys is not built for it.
      if (state.selected.size === 0 && state.anchor === null && state.focused === null) return state;
      const keep = keys instanceof Set ? keys : new Set(keys as readonly string[]);
      const selected = new Set([...state.selected].filter((key) => keep.has(key)));
      if (selected.size === state.selected.size) return state;
      return {
        selected,
        anchor: state.anchor !== null && keep.has(state.anchor) ? state.anchor : null,
        focused: state.focused !== null && keep.has(state.focused) ? state.focused : null,
      };
    }),
}));
