// Display formatters shared by every screen. Where stated, a missing or
// invalid input gives DASH.

export const DASH = "—";

const BYTE_UNITS = ["KB", "MB", "GB", "TB", "PB"] as const;

function trimDecimals(value: number): string {
  const text = value >= 100 ? value.toFixed(0) : value.toFixed(1);
  return text.endsWith(".0") ? text.slice(0, -2) : text;
}

/** 1023 → "1023 B", 1536 → "1.5 KB", 1048575 → "1024 KB"; negative or non-finite → "—". */
export function formatBytes(n: number | null | undefined): string {
  if (typeof n !== "number" || !Number.isFinite(n) || n < 0) return DASH;
  if (n < 1024) return `${Math.round(n)} B`;
  let value = n / 1024;
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${trimDecimals(value)} ${BYTE_UNITS[unit]}`;
}

export function formatSpeed(bps: number | null | undefined): string {
  if (typeof bps !== "number" || !(bps >= 1)) return DASH;
  return `${formatBytes(bps)}/s`;
}

/** 45 → "45s", 192 → "3m 12s", 5h 7m, 3d 4h. */
export function formatDuration(seconds: number | null | undefined): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) return DASH;
  const t = Math.round(seconds);
  if (t < 60) return `${t}s`;
  const m = Math.floor(t / 60);
  if (m < 60) return `${m}m ${t % 60}s`;
  const h = Math.floor(m / 60);
  if (h < 48) return `${h}h ${m % 60}m`;
  return `${Math.floor(h / 24)}d ${h % 24}h`;
}

function parseTime(time: string | number | Date | null | undefined): Date | null {
  if (time === null || time === undefined || time === "") return null;
  const date = time instanceof Date ? time : new Date(time);
  return Number.isNaN(date.getTime()) ? null : date;
}

const DAY_MS = 24 * 60 * 60 * 1000;

// Building an Intl formatter costs far more than using one (a locale lookup in
// ICU each time), and a listing formats a date per row on every scroll step:
// each formatter is built once, on first use, for the page's locale.
let shortTimeFormat: Intl.DateTimeFormat | undefined;
let dateTimeFormat: Intl.DateTimeFormat | undefined;

/** "Today at 14:05", "Yesterday at 09:30", else the medium date with the short time. */
export function formatDateTime(time: string | number | Date | null | undefined, now: Date = new Date()): string {
  const date = parseTime(time);
  if (!date) return DASH;
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  const at = date.getTime();
  if (at >= midnight - DAY_MS && at < midnight + DAY_MS) {
    shortTimeFormat ??= new Intl.DateTimeFormat(undefined, { timeStyle: "short" });
    return `${at >= midnight ? "Today" : "Yesterday"} at ${shortTimeFormat.format(date)}`;
  }
  dateTimeFormat ??= new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });
  return dateTimeFormat.format(date);
}

export function formatTimestamp(time: string | number | Date | null | undefined): string {
  const date = parseTime(time);
  return date ? date.toLocaleString() : DASH;
}

let numberFormat: Intl.NumberFormat | undefined;

/** 1200 → "1,200" in the page's locale, as toLocaleString() gives it. */
export function formatNumber(n: number): string {
  numberFormat ??= new Intl.NumberFormat();
  return numberFormat.format(n);
}

/** "1 file", "1,200 items", "2 symbolic links". */
export function formatCount(n: number, singular: string, plural: string = `${singular}s`): string {
  return `${formatNumber(n)} ${n === 1 ? singular : plural}`;
}

export function percentOf(done: number | null | undefined, total: number | null | undefined): number {
  if (!total) return 0;
  const value = ((done ?? 0) / total) * 100;
  if (Number.isNaN(value)) return 0;
  return Math.min(100, Math.max(0, value));
}
