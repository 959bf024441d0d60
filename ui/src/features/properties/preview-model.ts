import type { ObjectDetails } from "@/lib/api";
import { PREVIEW_MAX_BYTES, TEXT_PREVIEW_BYTES, previewKind, type PreviewKind } from "@/lib/file-kinds";

export type { ObjectDetails };

/**
 * Storage classes whose objects cannot be read until restored. GLACIER_IR
 * (Instant Retrieval) is read like any other class and is not among them;
 * Intelligent-Tiering objects are unreadable only in its archive tiers.
 */
const ARCHIVE_CLASSES = new Set(["GLACIER", "DEEP_ARCHIVE"]);
const ARCHIVE_TIERS = new Set(["ARCHIVE_ACCESS", "DEEP_ARCHIVE_ACCESS"]);

export function isArchived(details: Pick<ObjectDetails, "restore" | "archiveStatus"> & { storageClass: string | null }): boolean {
  const storageClass = (details.storageClass ?? "").toUpperCase();
  const tier = (details.archiveStatus ?? "").toUpperCase();
  if (!ARCHIVE_CLASSES.has(storageClass) && !ARCHIVE_TIERS.has(tier)) return false;
  return !(details.restore ?? "").includes('ongoing-request="false"');
}

export type PreviewPlan = {
  kind: PreviewKind;
  archived: boolean;
  tooLarge: boolean;
  maxBytes: number;
  /** Whether the bytes are asked for at all. */
  fetch: boolean;
};

export function previewPlan(
  details: Pick<ObjectDetails, "key" | "contentType" | "size" | "storageClass" | "restore" | "archiveStatus">,
): PreviewPlan {
  const kind = previewKind(details.key, details.contentType);
  const whole = kind === "image" || kind === "pdf";
  const tooLarge = whole && details.size > PREVIEW_MAX_BYTES;
  const archived = isArchived(details);
  const maxBytes = kind === "text" ? TEXT_PREVIEW_BYTES : PREVIEW_MAX_BYTES;
  return { kind, archived, tooLarge, maxBytes, fetch: kind !== "none" && !tooLarge && !archived && details.size > 0 };
}

export type TextPreview = { binary: true } | { binary: false; text: string; truncated: boolean };

const BINARY_PROBE = 4096;

/** JSON is re-indented only while it nests at most this deep. */
export const JSON_MAX_DEPTH = 64;
/** JSON is re-indented only while that adds at most this many characters. */
export const JSON_MAX_ADDED = 1_048_576;

/**
 * Whether re-indenting this JSON text stays small: it nests at most
 * JSON_MAX_DEPTH deep, and the line breaks and indentation added stay under
 * JSON_MAX_ADDED characters. Indentation grows with depth at every value, so
 * a small file of deeply nested arrays re-indents to hundreds of megabytes;
 * this is read off the text in one pass, before anything is parsed.
 */
export function reindentBounded(text: string): boolean {
  let depth = 0;
  let added = 0;
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (c === 0x5c) i++; // an escape: the next character is part of the string
      else if (c === 0x22) inString = false;
      continue;
    }
    if (c === 0x22) inString = true;
    else if (c === 0x5b || c === 0x7b) {
      if (++depth > JSON_MAX_DEPTH) return false;
      added += 1 + 2 * depth; // a line break and the indentation of the first member
    } else if (c === 0x5d || c === 0x7d) {
      depth = Math.max(0, depth - 1);
      added += 1 + 2 * depth;
    } else if (c === 0x2c || c === 0x3a) added += c === 0x2c ? 1 + 2 * depth : 1;
    if (added > JSON_MAX_ADDED) return false;
  }
  return true;
}

/**
 * Decodes preview bytes as text: a zero among the first 4096 bytes means
 * binary; bad UTF-8 is replaced. A whole JSON file is re-indented when that
 * stays small, else shown as it came.
 */
export function textPreview(bytes: Uint8Array, details: Pick<ObjectDetails, "key" | "contentType" | "size">): TextPreview {
  const probe = bytes.subarray(0, BINARY_PROBE);
  if (probe.includes(0)) return { binary: true };
  const text = new TextDecoder("utf-8", { fatal: false }).decode(bytes);
  const truncated = details.size > bytes.length;
  const json = details.key.toLowerCase().endsWith(".json") || (details.contentType ?? "").toLowerCase().includes("json");
  if (!truncated && json && reindentBounded(text)) {
    try {
      return { binary: false, text: JSON.stringify(JSON.parse(text), null, 2), truncated };
    } catch {
      // Not JSON after all: shown as it came.
    }
  }
  return { binary: false, text, truncated };
}

/** The user-metadata map of the editor's rows: blank names dropped, names trimmed and lower-cased, the last row winning. */
export function metadataMap(rows: ReadonlyArray<{ name: string; value: string }>): Record<string, string> {
  // A Map, so that a name like "__proto__" is an entry like any other.
  const map = new Map<string, string>();
  for (const { name, value } of rows) {
    const key = name.trim().toLowerCase();
    if (key) map.set(key, value);
  }
  return Object.fromEntries(map);
}
