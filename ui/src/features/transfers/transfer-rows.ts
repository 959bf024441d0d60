import type { TransferKind, TransferRecord, TransferStatus, TransferSummary } from "@/lib/api";
import type { AppError } from "@/lib/errors";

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

/** The fields of a record that the panel reads. */
export type TransferView = TransferRecord & {
  name?: string;
  key?: string | null;
  bytesTotal?: number;
  bytesDone?: number;
  itemsTotal?: number;
  itemsDone?: number;
  speedBps?: number;
  etaSecs?: number | null;
  attempt?: number;
  multipart?: boolean;
  error?: AppError | null;
  message?: string | null;
  createdAt?: string;
  startedAt?: string | null;
  finishedAt?: string | null;
};

function sortTime(record: TransferView): string {
  return record.finishedAt || record.startedAt || record.createdAt || "";
}

/**
 * The records of a tab other than "queued", newest first by finish, else start,
 * else creation time (RFC 3339 texts in UTC, compared as text).
 */
export function rowsOfTab(jobs: Iterable<TransferRecord>, tab: TransferTab): TransferView[] {
  const statuses = TABS.find((t) => t.id === tab)?.statuses ?? [];
  const rows: Array<{ record: TransferView; time: string }> = [];
  for (const record of jobs) {
    if (statuses.includes(record.status)) rows.push({ record, time: sortTime(record) });
  }
  rows.sort((a, b) => (a.time < b.time ? 1 : a.time > b.time ? -1 : 0));
  return rows.map((row) => row.record);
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
  else if (record.kind === "delete") text = `${(record.itemsDone ?? 0).toLocaleString()} deleted from ${record.bucket}`;
  else if (record.kind === "upload") text = `→ ${record.bucket}/${record.destination}`;
  else text = `${record.bucket}/${record.key ?? ""} → ${record.destination}`;
  return { text, failed: false, tooltip: text };
}
