import { useCallback, useEffect } from "react";
import {
  QueryClient,
  useInfiniteQuery,
  useIsFetching,
  useMutation,
  useQuery,
  useQueryClient,
} from "@tanstack/react-query";
import { api, type AppSettings, type ObjectListing } from "@/lib/api";
import { useTransferStore } from "@/lib/stores/transfer-store";

/** The cache the root creates once: no refetch on focus, one retry after 1 s, mutations never retried. */
export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        refetchOnWindowFocus: false,
        retry: 1,
        retryDelay: 1000,
        gcTime: 5 * 60 * 1000,
      },
      mutations: { retry: false },
    },
  });
}

export const queryKeys = {
  profiles: ["profiles"] as const,
  settings: ["settings"] as const,
  appInfo: ["app-info"] as const,
  locations: ["locations"] as const,
  buckets: (profileId: string | null) => ["buckets", profileId ?? "none"] as const,
  objectsOfBucket: (profileId: string, bucket: string) => ["objects", profileId, bucket] as const,
  objects: (profileId: string | null, bucket: string | null, prefix: string) =>
    ["objects", profileId ?? "none", bucket ?? "", prefix] as const,
  details: (profileId: string | null, bucket: string | null, key: string | null) =>
    ["details", profileId ?? "", bucket ?? "", key ?? ""] as const,
  bucketInfo: (profileId: string, bucket: string) => ["bucket-info", profileId, bucket] as const,
};

export function useProfiles() {
  return useQuery({ queryKey: queryKeys.profiles, queryFn: () => api.listProfiles(), staleTime: 30_000 });
}

export function useProfile(id: string | null | undefined) {
  const { data } = useProfiles();
  return (id && data?.profiles.find((profile) => profile.id === id)) || null;
}

export function useSettings() {
  return useQuery({ queryKey: queryKeys.settings, queryFn: () => api.getSettings(), staleTime: Infinity });
}

export function useAppInfo() {
  return useQuery({ queryKey: queryKeys.appInfo, queryFn: () => api.appInfo(), staleTime: Infinity });
}

export function useLocations() {
  return useQuery({ queryKey: queryKeys.locations, queryFn: () => api.listLocations(), staleTime: 10_000 });
}

export function useBuckets(profileId: string | null) {
  return useQuery({
    queryKey: queryKeys.buckets(profileId),
    queryFn: () => api.listBuckets(profileId as string),
    enabled: !!profileId,
    staleTime: 60_000,
    retry: false,
  });
}

/**
 * How long the pages of a folder no longer shown stay cached: long enough for
 * Back to show them at once, short enough that a session through many folders
 * (a big one holds thousands of entries) keeps only the last minute's.
 */
export const LISTING_GC_MS = 60_000;

/** Listing marks kept at most: the page's timeline keeps every mark until cleared. */
export const LISTING_MARKS_MAX = 1000;
let listingMarks = 0;

/** A mark of each page's arrival, which the window benchmark reads. */
function markListing(prefix: string, token: string | null) {
  if (!performance.mark) return;
  if (++listingMarks > LISTING_MARKS_MAX) {
    performance.clearMarks("orvane:listing");
    listingMarks = 1;
  }
  performance.mark("orvane:listing", { detail: { prefix, token } });
}

/**
 * One folder's listing, page by page. Pages belong to their key (connection,
 * bucket, prefix): while another folder loads there is no data, never the
 * previous folder's pages, whose rows would stand under the new breadcrumb
 * with actions acting on their keys.
 */
export function useObjects(profileId: string | null, bucket: string | null, prefix: string) {
  return useInfiniteQuery({
    queryKey: queryKeys.objects(profileId, bucket, prefix),
    queryFn: async ({ pageParam }) => {
      const listing = await api.listObjects(profileId as string, bucket as string, prefix, pageParam);
      markListing(prefix, pageParam);
      return listing;
    },
    initialPageParam: null as string | null,
    getNextPageParam: (last: ObjectListing) => last.nextToken ?? undefined,
    enabled: !!profileId && !!bucket,
    staleTime: 15_000,
    gcTime: LISTING_GC_MS,
    retry: false,
  });
}

/**
 * Whether the listing the view shows (a folder's, else the connection's
 * buckets) is being loaded again while its rows stay on screen: a refresh,
 * not the first load (the view shows a skeleton) nor a further page (the
 * footer shows that).
 */
export function useListingRefreshing(profileId: string | null, bucket: string | null, prefix: string): boolean {
  const queryKey = bucket ? queryKeys.objects(profileId, bucket, prefix) : queryKeys.buckets(profileId);
  const fetching = useIsFetching({
    queryKey,
    exact: true,
    predicate: (query) => query.state.data !== undefined && !query.state.fetchMeta?.fetchMore,
  });
  return !!profileId && fetching > 0;
}

/**
 * Loads the listings under `queryKey` again, as Refresh asks. A reload joins a
 * fetch still under way when its query has nothing loaded yet (a first page
 * that hangs would hold the view at "Loading…" until the back end gives up),
 * so such fetches are cancelled first and the reload sends a new request; the
 * cancelled one's answer is dropped.
 */
export async function reloadListings(client: QueryClient, queryKey: readonly unknown[]): Promise<void> {
  await client.cancelQueries({ queryKey, predicate: (query) => query.state.data === undefined && query.state.fetchStatus === "fetching" });
  await client.invalidateQueries({ queryKey });
}

export function useObjectDetails(profileId: string | null, bucket: string | null, key: string | null) {
  return useQuery({
    queryKey: queryKeys.details(profileId, bucket, key),
    queryFn: () => api.headObject(profileId as string, bucket as string, key as string),
    enabled: !!profileId && !!bucket && !!key && !key.endsWith("/"),
    staleTime: 30_000,
    retry: false,
  });
}

const SETTINGS_MUTATION = ["settings"] as const;

/**
 * Writes whole settings documents. The cache shows the new document at once;
 * the writes go to the back end one after another in the order they were
 * asked for (a later write never overtakes an earlier one), and a failed write
 * makes the cache reload what is stored instead of restoring a snapshot that
 * could undo a newer change.
 */
export function useUpdateSettings() {
  const client = useQueryClient();
  const mutation = useMutation({
    mutationKey: SETTINGS_MUTATION,
    scope: { id: "settings" },
    mutationFn: (settings: AppSettings) => api.updateSettings(settings),
    onSuccess: (stored) => {
      // Only the last write in line may replace the cache: an earlier answer
      // would hide a newer change that is still on its way.
      if (client.isMutating({ mutationKey: SETTINGS_MUTATION }) <= 1) {
        client.setQueryData(queryKeys.settings, stored);
      }
    },
    onError: () => {
      void client.invalidateQueries({ queryKey: queryKeys.settings });
    },
  });
  const { mutateAsync } = mutation;
  const write = useCallback(
    (settings: AppSettings) => {
      const limitBefore = client.getQueryData<AppSettings>(queryKeys.settings)?.recentLimit;
      void client.cancelQueries({ queryKey: queryKeys.settings });
      client.setQueryData(queryKeys.settings, settings);
      const written = mutateAsync(settings);
      // The back end cuts the recent places to the limit when it lists them:
      // a new limit shows in the sidebar at once, not after the next visit.
      if (limitBefore !== undefined && limitBefore !== settings.recentLimit) {
        void written.then(() => client.invalidateQueries({ queryKey: queryKeys.locations }), () => {});
      }
      return written;
    },
    [client, mutateAsync],
  );
  const mutate = useCallback((settings: AppSettings) => void write(settings).catch(() => {}), [write]);
  return { mutate, mutateAsync: write, isPending: mutation.isPending };
}

/** A function that changes the loaded settings through an updater; does nothing before they load. */
export function useSettingsPatch() {
  const client = useQueryClient();
  const { mutate } = useUpdateSettings();
  return useCallback(
    (updater: (draft: AppSettings) => AppSettings | void) => {
      const current = client.getQueryData<AppSettings>(queryKeys.settings);
      if (!current) return;
      const draft = structuredClone(current);
      const next = updater(draft) ?? draft;
      mutate(next);
    },
    [client, mutate],
  );
}

export const LISTING_REFRESH_DELAY_MS = 400;

/** Reloads the listings of buckets that transfers finished in, once completions pause. */
export function useListingRefreshOnCompletion() {
  const client = useQueryClient();
  const completions = useTransferStore((state) => state.completions);
  useEffect(() => {
    if (completions.length === 0) return;
    const timer = setTimeout(() => {
      const seen = new Set<string>();
      for (const { profileId, bucket } of completions.slice(-20)) {
        const id = JSON.stringify([profileId, bucket]);
        if (seen.has(id)) continue;
        seen.add(id);
        void client.invalidateQueries({ queryKey: queryKeys.objectsOfBucket(profileId, bucket) });
      }
    }, LISTING_REFRESH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [client, completions]);
}
