import { useMemo, useSyncExternalStore } from "react";
import { useQueryClient, type QueryClient } from "@tanstack/react-query";
import { toAppError } from "@/lib/errors";

/**
 * Failures that say the connection itself does not work: the service cannot
 * be reached or the keys are refused. A missing bucket or a denied prefix
 * leaves the connection working.
 */
const CONNECTION_FAILURES = new Set(["network", "timeout", "invalid_credentials", "expired_credentials", "missing_credentials", "credential_store"]);

/** The listing queries of a connection: its bucket list and its folders (key [kind, profileId, ...]). */
const LISTING_KINDS = new Set(["buckets", "objects"]);

/**
 * The connections whose latest listing (bucket list or folder, whichever
 * answered last) failed with a connection failure, as the JSON text of
 * [id, message] pairs in id order: a text, so an unchanged answer is the same
 * snapshot.
 */
function failedConnections(client: QueryClient): string {
  const latest = new Map<string, { at: number; failed: boolean; message: string | null }>();
  for (const query of client.getQueryCache().getAll()) {
    const [kind, profileId] = query.queryKey as unknown[];
    if (typeof kind !== "string" || !LISTING_KINDS.has(kind) || typeof profileId !== "string") continue;
    const { dataUpdatedAt, errorUpdatedAt, error, status } = query.state;
    const failed = status === "error" && errorUpdatedAt >= dataUpdatedAt;
    const at = failed ? errorUpdatedAt : dataUpdatedAt;
    if (at === 0) continue;
    // Of two answers in the same millisecond, the success counts.
    const known = latest.get(profileId);
    if (known && (known.at > at || (known.at === at && (failed || !known.failed)))) continue;
    const failure = failed ? toAppError(error) : null;
    latest.set(profileId, { at, failed, message: failure && CONNECTION_FAILURES.has(failure.code) ? failure.message : null });
  }
  const failed = [...latest].flatMap(([id, entry]) => (entry.message === null ? [] : [[id, entry.message]]));
  return JSON.stringify(failed.sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)));
}

/** Connection id → the message of the failure its latest listing ended with, for connections that failed. */
export function useConnectionFailures(): ReadonlyMap<string, string> {
  const client = useQueryClient();
  const snapshot = useSyncExternalStore(
    (changed) => client.getQueryCache().subscribe(changed),
    () => failedConnections(client),
  );
  return useMemo(() => new Map(JSON.parse(snapshot) as Array<[string, string]>), [snapshot]);
}
