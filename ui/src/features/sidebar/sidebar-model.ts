import type { Favorite, ListedProfile, Profile, ProfileGroup, ProfileInput, Recent } from "@/lib/api";
import { keyLabel } from "@/lib/keys";


export const MAX_RECENT_ENTRIES = 8;

/**
 * The connections without a group (or whose group is gone), then each group in
 * the listed order with its connections; the listed order is kept throughout.
 */
export function partitionByGroup(profiles: ListedProfile[], groups: ProfileGroup[]) {
  const known = new Set(groups.map((group) => group.id));
  const ungrouped = profiles.filter((profile) => !profile.groupId || !known.has(profile.groupId));
  const grouped = groups.map((group) => ({ group, profiles: profiles.filter((profile) => profile.groupId === group.id) }));
  return { ungrouped, grouped };
}

/**
 * The full id list after moving `id` one place up or down in the overall order,
 * or null when it is at that end (or unknown) and nothing is to be sent.
 */
export function reorderedIds(ids: string[], id: string, direction: "up" | "down"): string[] | null {
  const index = ids.indexOf(id);
  const other = direction === "up" ? index - 1 : index + 1;
  if (index < 0 || other < 0 || other >= ids.length) return null;
  const next = [...ids];
  [next[index], next[other]] = [next[other], next[index]];
  return next;
}

export function favoriteLabel(favorite: Favorite): string {
  if (favorite.label) return favorite.label;
  if (favorite.prefix) return keyLabel(favorite.prefix);
  return favorite.bucket;
}

/**
 * The entries of the Recent section. The back end keeps one row per visited
 * prefix and records a bucket-list visit with an empty bucket, while an entry
 * here stands for a bucket's root: rows without a bucket are skipped and only
 * the newest row of each (connection, bucket) is kept, before the limit.
 */
export function recentEntries(recents: Recent[], exists: (profileId: string) => boolean): Recent[] {
  const seen = new Set<string>();
  const entries: Recent[] = [];
  for (const recent of recents) {
    if (!recent.bucket || !exists(recent.profileId)) continue;
    const id = JSON.stringify([recent.profileId, recent.bucket]);
    if (seen.has(id)) continue;
    seen.add(id);
    entries.push(recent);
    if (entries.length === MAX_RECENT_ENTRIES) break;
  }
  return entries;
}

/** The editable fields of a stored connection, as `update_profile` takes them. */
export function profileInput(profile: Profile, groupId: string | null): ProfileInput {
  return {
    name: profile.name,
    groupId,
    color: profile.color ?? null,
    endpoint: profile.endpoint ?? null,
    region: profile.region ?? null,
    auth: profile.auth,
    pathStyle: profile.pathStyle ?? false,
    defaultBucket: profile.defaultBucket ?? null,
    defaultPrefix: profile.defaultPrefix ?? null,
    options: profile.options,
  };
}
