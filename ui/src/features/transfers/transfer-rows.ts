import type { TransferKind, TransferRecord, TransferStatus, TransferSummary } from "@/lib/api";
import { formatNumber } from "@/lib/format";

export type TransferTab = "active" | "queued" | "completed" | "failed";

export const TABS: ReadonlyArray<{ id: TransferTab; label: string; statuses: readonly TransferStatus[] }> = [
  { id: "active", label: "Active", statuses: ["running", "retrying"] },
  { id: "queued", label: "Queued", statuses: ["queued"] },
  { id: "completed", label: "Completed", statuses: ["completed", "skipped"] },
  { id: "failed", label: "Failed", statuses: ["failed", "cancelled"] },
];

export function tabCount(tab: TransferTab, summary: TransferSummary): number {
  switch (tab) {
    case "active":
      return summary.running;
    case "queued":
      return summary.queued;
    case "completed":
      return summary.completed + summary.skipped;
    case "failed":
      return summary.failed + summary.cancelled;
  }
}

/** The record a row shows: a transfer as the back end writes it. */
export type TransferView = TransferRecord;

function sortTime(record: TransferView): string {
  return record.finishedAt || record.startedAt || record.createdAt || "";
}

/** The order of a tab's rows, by id, with the sort time each id had. */
export type TabOrder = { tab: TransferTab; ids: readonly string[]; times: ReadonlyMap<string, string> };

/**
 * The ids of a tab other than "queued", newest first by finish, else start,
 * else creation time (RFC 3339 texts in UTC, compared as text). When the tab
 * holds the same records with the same sort times as in `previous`, answers
 * `previous` itself: live progress events then cost one pass over the jobs
 * instead of a sort, and the list keeps its keys.
 */
export function orderOfTab(jobs: ReadonlyMap<string, TransferRecord>, tab: TransferTab, previous?: TabOrder): TabOrder {
  const statuses = TABS.find((t) => t.id === tab)?.statuses ?? [];
  const times = new Map<string, string>();
  const rows: Array<{ id: string; time: string }> = [];
  let same = previous?.tab === tab;
  for (const record of jobs.values()) {
    if (!statuses.includes(record.status)) continue;
    const time = sortTime(record);
    times.set(record.id, time);
    rows.push({ id: record.id, time });
    if (same && previous!.times.get(record.id) !== time) same = false;
  }
  if (same && rows.length === previous!.ids.length) return previous!;
  rows.sort((a, b) => (a.time < b.time ? 1 : a.time > b.time ? -1 : 0));
  return { tab, ids: rows.map((row) => row.id), times };
}

export const KIND_LABELS: Readonly<Record<TransferKind, string>> = {
  upload: "Upload",
  download: "Download",
  copy: "Copy",
  move: "Move",
  delete: "Delete",
};

/** The second line of a row: the first that applies of error, message and a line per kind. */
export function detailLine(record: TransferView): { text: string; failed: boolean; tooltip: string } {
  if (record.error) {
    return { text: record.error.message, failed: true, tooltip: record.error.detail || record.error.message };
  }
  let text: string;
  if (record.message) text = record.message;
  else if (record.kind === "delete") text = `${formatNumber(record.itemsDone ?? 0)} deleted from ${record.bucket}`;
  else if (record.kind === "upload") text = `→ ${record.bucket}/${record.destination}`;
  else text = `${record.bucket}/${record.key ?? ""} → ${record.destination}`;
  return { text, failed: false, tooltip: text };
}
