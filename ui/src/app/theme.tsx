import { useEffect, useSyncExternalStore } from "react";
import type { Theme } from "@/lib/api";
import { useThemeStore, type ResolvedTheme } from "@/lib/stores/theme-store";

const DARK_QUERY = "(prefers-color-scheme: dark)";

function subscribe(onChange: () => void): () => void {
  if (typeof window === "undefined" || !window.matchMedia) return () => {};
  const query = window.matchMedia(DARK_QUERY);
  query.addEventListener("change", onChange);
  return () => query.removeEventListener("change", onChange);
}

function systemScheme(): ResolvedTheme {
  return typeof window !== "undefined" && window.matchMedia?.(DARK_QUERY).matches ? "dark" : "light";
}

/** The system's colour scheme, followed live. */
export function useSystemScheme(): ResolvedTheme {
  return useSyncExternalStore(subscribe, systemScheme, () => "light");
}

export function resolveTheme(theme: Theme | null | undefined, system: ResolvedTheme): ResolvedTheme {
  return theme === "light" || theme === "dark" ? theme : system;
}

/** Puts "dark" on the html element exactly when the resolved theme is dark. */
export function useThemeClass(theme: Theme | null | undefined): ResolvedTheme {
  const system = useSystemScheme();
  const resolved = resolveTheme(theme, system);
  useEffect(() => {
    const root = document.documentElement;
    root.classList.toggle("dark", resolved === "dark");
    root.style.colorScheme = resolved;
    useThemeStore.getState().setResolved(resolved);
  }, [resolved]);
  return resolved;
}
