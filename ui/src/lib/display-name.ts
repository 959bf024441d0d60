// User-supplied names (object keys, profile and group names) are shown through
// these helpers. A bidi control inside a name would reorder what follows it
// ("bidi-\u202Egnp.exe" reads as "bidi-exe.png"), and a tab or a leading blank
// draws nothing, so two keys could look alike; every such character is shown
// as a visible mark, and the name is isolated from the text around it so that
// right-to-left letters in it cannot reorder a sentence or a row either.

// The C0 controls (tab, line feed, NUL...), DEL and the C1 controls, which
// draw nothing or break the line; then Unicode's default-ignorable code points,
// which draw nothing either: among them the soft hyphen, the zero-width space,
// joiners and word joiner, the byte order mark, variation selectors, tags,
// fillers, and the bidi controls (ALM, LRM, RLM, the embeddings and overrides
// LRE RLE PDF LRO RLO, the isolates LRI RLI FSI PDI), which reorder the text
// around them. Spelled out rather than read from the engine's Unicode tables,
// so every page shows the same marks.
// eslint-disable-next-line no-control-regex, no-misleading-character-class
const INVISIBLE = /[\u0000-\u001f\u007f-\u009f\u00ad\u034f\u061c\u115f\u1160\u17b4\u17b5\u180b-\u180f\u200b-\u200f\u202a-\u202e\u2060-\u206f\u3164\ufe00-\ufe0f\ufeff\uffa0\ufff0-\ufff8\u{1bca0}-\u{1bca3}\u{1d173}-\u{1d17a}\u{e0000}-\u{e0fff}]/gu;

// Blanks at either end of a name: a row, a title or a sentence draws them as
// nothing, so " a.txt" and "a.txt" would look the same.
const EDGE_BLANKS = /^\s+|\s+$/g;

const FIRST_STRONG_ISOLATE = "\u2068";
const POP_DIRECTIONAL_ISOLATE = "\u2069";

const mark = (c: string) => `<U+${(c.codePointAt(0) ?? 0).toString(16).toUpperCase().padStart(4, "0")}>`;

/**
 * The name with each character that would not be seen as it is spelled shown
 * as a visible "<U+202E>": controls, default-ignorable characters (bidi
 * controls, zero-width characters, joiners...), and blanks at its start or
 * end. Blanks between words stay.
 */
export function visibleName(name: string): string {
  return name.replace(EDGE_BLANKS, (run) => Array.from(run, mark).join("")).replace(INVISIBLE, mark);
}

/**
 * Text that holds names among words (a message the back end wrote, naming keys
 * in quotes): its controls and default-ignorable characters shown as marks,
 * its blanks left as they are.
 */
export function visibleText(text: string): string {
  return text.replace(INVISIBLE, mark);
}

/**
 * `visibleName` set between a first-strong isolate and its closing mark, for a
 * name written into a sentence (dialog titles, toasts, labels), where no
 * element of its own can isolate it.
 */
export function isolatedName(name: string): string {
  return `${FIRST_STRONG_ISOLATE}${visibleName(name)}${POP_DIRECTIONAL_ISOLATE}`;
}
