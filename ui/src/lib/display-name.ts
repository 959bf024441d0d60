// User-supplied names (object keys, profile and group names) are shown through
// these helpers. A bidi control inside a name would reorder what follows it
// ("bidi-\u202Egnp.exe" reads as "bidi-exe.png"), so every such control is
// shown as a visible mark, and the name is isolated from the text around it so
// that right-to-left letters in it cannot reorder a sentence or a row either.

// ALM, LRM, RLM, the embeddings and overrides (LRE RLE PDF LRO RLO) and the
// isolates (LRI RLI FSI PDI).
const BIDI_CONTROLS = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

const FIRST_STRONG_ISOLATE = "\u2068";
const POP_DIRECTIONAL_ISOLATE = "\u2069";

/** The name with each bidi control replaced by a visible "<U+202E>". */
export function visibleName(name: string): string {
  return name.replace(BIDI_CONTROLS, (c) => `<U+${c.charCodeAt(0).toString(16).toUpperCase().padStart(4, "0")}>`);
}

/**
 * `visibleName` set between a first-strong isolate and its closing mark, for a
 * name written into a sentence (dialog titles, toasts, labels), where no
 * element of its own can isolate it.
 */
export function isolatedName(name: string): string {
  return `${FIRST_STRONG_ISOLATE}${visibleName(name)}${POP_DIRECTIONAL_ISOLATE}`;
}
