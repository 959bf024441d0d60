// The page's life across the end of its web process. The shell ends the web
// process when it grows past its memory ceiling or stops answering, and it may
// also crash or be killed; each time the shell loads the page again. So the
// page keeps its place and the object it previews in the shell (which
// outlives the process), and a new page asks for them before it draws.
//
// An object is "being drawn" from the start of its preview's read until the
// preview is drawn, fails or is left (markDrawing). The object being drawn
// when the process ended, if any, is "stopped": the page does not preview it
// by itself again until the program starts anew. An end while nothing is
// being drawn names no object.
import type { Location } from "@/lib/keys";
import type { ViewMode } from "@/lib/stores/ui-store";

/** Where the page is: enough to draw the same view again. */
export type KeptPlace = {
  location: Location;
  viewMode: ViewMode;
  propertiesOpen: boolean;
  transferPanelOpen: boolean;
  /** Selected keys in the current folder; empty when there were too many to keep. */
  selected: string[];
  focused: string | null;
};

/** The object a preview draws. */
export type PreviewedObject = { profileId: string; bucket: string; key: string };

export type PageEndReason = "memory" | "unresponsive" | "crashed" | "ended";

export type Recovery = {
  /** Why the previous page ended, and what it was previewing then; null on a first start. */
  ended: { reason: PageEndReason; object: PreviewedObject | null } | null;
  place: KeptPlace | null;
  stopped: PreviewedObject[];
};

/** Most selected keys kept; a larger selection is not kept. */
export const MAX_KEPT_SELECTION = 1000;

const NOTHING: Recovery = { ended: null, place: null, stopped: [] };

let recovery: Recovery = NOTHING;

function bridge() {
  return typeof window === "undefined" ? undefined : window.__ORVANE__;
}

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null;

function previewedObject(value: unknown): PreviewedObject | null {
  if (!isObject(value)) return null;
  const { profileId, bucket, key } = value;
  return typeof profileId === "string" && typeof bucket === "string" && typeof key === "string" ? { profileId, bucket, key } : null;
}

function keptPlace(value: unknown): KeptPlace | null {
  if (!isObject(value) || !isObject(value.location)) return null;
  const { profileId, bucket, prefix } = value.location;
  if (typeof profileId !== "string" || (bucket !== null && typeof bucket !== "string") || typeof prefix !== "string") return null;
  const selected = Array.isArray(value.selected) ? value.selected.filter((key): key is string => typeof key === "string") : [];
  return {
    location: { profileId, bucket, prefix: bucket === null ? "" : prefix },
    viewMode: value.viewMode === "grid" ? "grid" : "list",
    propertiesOpen: value.propertiesOpen !== false,
    transferPanelOpen: value.transferPanelOpen === true,
    selected: selected.slice(0, MAX_KEPT_SELECTION),
    focused: typeof value.focused === "string" ? value.focused : null,
  };
}

/** Reads what the shell handed back, dropping whatever is not of the expected shape. */
export function parseRecovery(value: unknown): Recovery {
  if (!isObject(value)) return NOTHING;
  const ended = isObject(value.ended) ? value.ended : null;
  const reasons: PageEndReason[] = ["memory", "unresponsive", "crashed", "ended"];
  const reason = reasons.find((r) => r === ended?.reason) ?? "ended";
  return {
    ended: ended ? { reason, object: previewedObject(ended.object) } : null,
    place: keptPlace(value.place),
    stopped: Array.isArray(value.stopped) ? value.stopped.map(previewedObject).filter((o): o is PreviewedObject => o !== null) : [],
  };
}

/** Asks the shell once, before the page draws; outside the shell there is nothing to recall. */
export async function recallPage(): Promise<Recovery> {
  const shell = bridge();
  try {
    recovery = shell?.recall ? parseRecovery(await shell.recall()) : NOTHING;
  } catch {
    recovery = NOTHING;
  }
  return recovery;
}

/** What the last `recallPage` answered. */
export function recalled(): Recovery {
  return recovery;
}

/** For tests: what the page starts from. */
export function setRecovery(value: Recovery): void {
  recovery = value;
}

/** Whether the preview of this object was stopped: it is then not drawn by itself. */
export function isPreviewStopped(profileId: string, bucket: string, key: string): boolean {
  return recovery.stopped.some((o) => o.profileId === profileId && o.bucket === bucket && o.key === key);
}

function keep(slot: "place" | "preview", value: unknown): void {
  const shell = bridge();
  if (!shell?.keep) return;
  shell.keep(slot, value).catch(() => {});
}

/** Most bytes of a kept place (the shell keeps at most 256 KiB); a larger selection is left out. */
export const MAX_KEPT_PLACE_BYTES = 200 * 1024;

export function keepPlace(place: KeptPlace): void {
  const whole = place.selected.length <= MAX_KEPT_SELECTION && new TextEncoder().encode(JSON.stringify(place)).length <= MAX_KEPT_PLACE_BYTES;
  keep("place", whole ? place : { ...place, selected: [], focused: null });
}

let drawing: object | null = null;

/**
 * A preview starts reading `object`'s bytes to draw them: until the returned
 * function is called (once it is drawn, has failed, or is left), an end of the
 * page is blamed on this object. A later mark takes over; ending an earlier
 * one then changes nothing.
 */
export function markDrawing(object: PreviewedObject): () => void {
  const mark = {};
  drawing = mark;
  keep("preview", object);
  return () => {
    if (drawing !== mark) return;
    drawing = null;
    keep("preview", null);
  };
}
