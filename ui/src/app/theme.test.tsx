// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { act, renderHook } from "@testing-library/react";
import type { Theme } from "@/lib/api";
import { useThemeStore } from "@/lib/stores/theme-store";
import { useThemeClass } from "@/app/theme";

/** A colour-scheme media query the test can flip, as the desktop would. */
function desktopScheme(dark: boolean) {
  const listeners = new Set<() => void>();
  const original = window.matchMedia;
  window.matchMedia = ((media: string) => ({
    get matches() {
      return media.includes("dark") && dark;
    },
    media,
    addEventListener: (_: string, l: () => void) => listeners.add(l),
    removeEventListener: (_: string, l: () => void) => listeners.delete(l),
  })) as unknown as typeof window.matchMedia;
  return {
    set(next: boolean) {
      dark = next;
      act(() => listeners.forEach((l) => l()));
    },
    restore: () => (window.matchMedia = original),
  };
}

let restore = () => {};
afterEach(() => restore());

const state = () => ({
  dark: document.documentElement.classList.contains("dark"),
  scheme: document.documentElement.style.colorScheme,
  resolved: useThemeStore.getState().resolved,
});

describe("useThemeClass", () => {
  it("follows the desktop live while the theme is system (or not loaded yet)", () => {
    const desktop = desktopScheme(false);
    restore = desktop.restore;
    const { rerender } = renderHook(({ theme }: { theme: Theme | undefined }) => useThemeClass(theme), { initialProps: { theme: undefined as Theme | undefined } });
    expect(state()).toEqual({ dark: false, scheme: "light", resolved: "light" });
    desktop.set(true);
    expect(state()).toEqual({ dark: true, scheme: "dark", resolved: "dark" });
    rerender({ theme: "system" });
    desktop.set(false);
    expect(state()).toEqual({ dark: false, scheme: "light", resolved: "light" });
  });

  it.each([
    ["light", true, false],
    ["dark", false, true],
  ] as const)("%s holds against a desktop that prefers dark=%s", (theme, desktopDark, dark) => {
    const desktop = desktopScheme(desktopDark);
    restore = desktop.restore;
    renderHook(() => useThemeClass(theme));
    expect(state().dark).toBe(dark);
    desktop.set(!desktopDark);
    expect(state().dark).toBe(dark);
  });
});
