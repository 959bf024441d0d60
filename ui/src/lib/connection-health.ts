import { useEffect, useMemo, useRef, useSyncExternalStore } from "react";
import { useQueryClient, type QueryClient } from "@tanstack/react-query";
import { toAppError } from "@/lib/errors";
import { queryKeys } from "@/lib/queries";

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

/**
 * Keeps the connection list's `activeIds` (the connections the back end holds
 * a client for) current: the list is fresh for a while, so a connection first
 * used after it loaded would not count as connected until it reloads. A
 * listing that loads for a connection the list does not count reloads it.
 */
export function useActiveIdsFollowListings(activeIds: readonly string[] | undefined): void {
  const client = useQueryClient();
  const known = useRef(activeIds);
  known.current = activeIds;
  useEffect(
    () =>
      client.getQueryCache().subscribe((event) => {
        if (event.type !== "updated" || event.action.type !== "success") return;
        const [kind, profileId] = event.query.queryKey as unknown[];
        if (typeof kind !== "string" || !LISTING_KINDS.has(kind) || typeof profileId !== "string") return;
        // Before the list has loaded, its first answer counts the connection already.
        if (known.current === undefined || known.current.includes(profileId)) return;
        // Not from inside the cache's own notification.
        queueMicrotask(() => void client.invalidateQueries({ queryKey: queryKeys.profiles }));
      }),
    [client],
  );
}
