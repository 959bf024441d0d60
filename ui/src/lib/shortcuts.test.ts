import { describe, expect, it } from "vitest";
import { formatShortcut, isMacPlatform } from "@/lib/shortcuts";

describe("formatShortcut", () => {
  it.each([
    ["Mod+Shift+D", "Ctrl+Shift+D", "⌘⇧D"],
    ["Enter", "Enter", "↩"],
    ["Mod+Backspace", "Ctrl+Backspace", "⌘⌫"],
    ["Mod+Down", "Ctrl+Down", "⌘↓"],
    ["Mod+Up", "Ctrl+Up", "⌘↑"],
    ["Alt+Up", "Alt+Up", "⌥↑"],
    ["F2", "F2", "F2"],
    ["Mod+[", "Ctrl+[", "⌘["],
  ])("%s", (keys, other, mac) => {
    expect(formatShortcut(keys, false)).toBe(other);
    expect(formatShortcut(keys, true)).toBe(mac);
  });

  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", true],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)", false],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", false],
  ])("the platform of %s", (ua, mac) => expect(isMacPlatform(ua)).toBe(mac));
});
