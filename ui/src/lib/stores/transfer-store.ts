import { create } from "zustand";
import type { TransferRecord, TransferSummary } from "@/lib/api";
import type { TransferDelta } from "@/lib/events";

/** A finished transfer whose bucket listings may need a reload. */
export type TransferCompletion = { profileId: string; bucket: string; at: number };

export const MAX_COMPLETIONS = 50;

export const EMPTY_SUMMARY: TransferSummary = {
  queued: 0,
  running: 0,
  completed: 0,
  failed: 0,
  cancelled: 0,
  skipped: 0,
  queuedBytes: 0,
  activeBytesTotal: 0,
  activeBytesDone: 0,
  speedBps: 0,
  planning: 0,
};

export type TransferState = {
  jobs: ReadonlyMap<string, TransferRecord>;
  summary: TransferSummary;
  completions: TransferCompletion[];
  apply: (delta: TransferDelta, now?: number) => void;
  applyAll: (deltas: readonly TransferDelta[], now?: number) => void;
  setSummary: (summary: TransferSummary) => void;
};

type TransferData = Pick<TransferState, "jobs" | "summary" | "completions">;

/** The next state after one transfer event; pure, so it can be tested as a table. */
export function applyDelta(state: TransferData, delta: TransferDelta, now: number = Date.now()): TransferData {
  return applyDeltas(state, [delta], now);
}

/**
 * The next state after several events, applied in their order: the same as
 * applying them one by one, with one copy of the job map instead of one per event.
 */
export function applyDeltas(state: TransferData, deltas: readonly TransferDelta[], now: number = Date.now()): TransferData {
  if (deltas.length === 0) return state;
  const jobs = new Map(state.jobs);
  const added: TransferCompletion[] = [];
  for (const delta of deltas) {
    for (const record of delta.changed) {
      const previous = jobs.get(record.id);
      jobs.set(record.id, record);
      const finished = record.status === "completed" || record.status === "failed";
      if (!finished || previous?.status === record.status || record.kind === "download") continue;
      added.push({ profileId: record.profileId, bucket: record.bucket, at: now });
      if (record.kind === "copy" || record.kind === "move") {
        const destination = record.destination ?? "";
        const slash = destination.indexOf("/");
        const destBucket = slash < 0 ? destination : destination.slice(0, slash);
        if (destBucket !== "" && destBucket !== record.bucket) {
          added.push({ profileId: record.profileId, bucket: destBucket, at: now });
        }
      }
    }
    for (const id of delta.removed) jobs.delete(id);
  }
  const completions = added.length ? [...state.completions, ...added].slice(-MAX_COMPLETIONS) : state.completions;
  return { jobs, summary: deltas[deltas.length - 1].summary, completions };
}

export const useTransferStore = create<TransferState>()((set) => ({
  jobs: new Map(),
  summary: EMPTY_SUMMARY,
  completions: [],
  apply: (delta, now) => set((state) => applyDelta(state, delta, now)),
  applyAll: (deltas, now) => set((state) => applyDeltas(state, deltas, now)),
  setSummary: (summary) => set({ summary }),
}));

/** Transfers that keep the program busy: queued, running and folder plannings. */
export function activeTransferCount(summary: TransferSummary): number {
  return (summary.queued ?? 0) + (summary.running ?? 0) + (summary.planning ?? 0);
}
