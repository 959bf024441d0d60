/** True when the user agent is macOS's. */
export function isMacPlatform(userAgent: string = typeof navigator === "undefined" ? "" : navigator.userAgent): boolean {
  return /Macintosh|Mac OS X/.test(userAgent);
}

const MAC_SYMBOLS: ReadonlyArray<[string, string]> = [
  ["Mod+", "⌘"],
  ["Shift+", "⇧"],
  ["Alt+", "⌥"],
  ["Backspace", "⌫"],
  ["Enter", "↩"],
  ["Up", "↑"],
  ["Down", "↓"],
];

/** "Mod+Shift+D" → "Ctrl+Shift+D", or "⌘⇧D" on macOS. */
export function formatShortcut(keys: string, mac: boolean = isMacPlatform()): string {
  if (!mac) return keys.replace("Mod", "Ctrl");
  let text = keys;
  for (const [from, to] of MAC_SYMBOLS) text = text.replace(from, to);
  return text;
}
