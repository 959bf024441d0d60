import { create } from "zustand";

export type ResolvedTheme = "light" | "dark";

/** The theme in effect; written only by useThemeClass. */
export const useThemeStore = create<{ resolved: ResolvedTheme; setResolved: (t: ResolvedTheme) => void }>()((set) => ({
  resolved: "light",
  setResolved: (resolved) => set({ resolved }),
}));

export const languages = [{ code: "en", label: "English" }] as const;
