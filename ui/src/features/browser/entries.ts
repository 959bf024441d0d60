import { CloudOffIcon, LockKeyholeIcon, SearchXIcon, type LucideIcon } from "lucide-react";
import type { ObjectListing } from "@/lib/api";
import { toAppError } from "@/lib/errors";
import { fileExtension, keyLabel } from "@/lib/keys";
import { folderItem, objectItem, type BrowserItem } from "@/lib/stores/visible-items-store";

export type SortKey = "name" | "type" | "size" | "modified" | "class";
export type SortState = { key: SortKey; dir: 1 | -1 };
export const DEFAULT_SORT: SortState = { key: "name", dir: 1 };

const nameCollator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });
const textCollator = new Intl.Collator();

type Decorated = { item: BrowserItem; label: string };

function columnCompare(key: SortKey, a: Decorated, b: Decorated): number {
  switch (key) {
    case "name":
      return nameCollator.compare(a.label, b.label);
    case "size":
      return a.item.size - b.item.size;
    case "modified":
      return textCollator.compare(a.item.lastModified ?? "", b.item.lastModified ?? "");
    case "type":
      return textCollator.compare(fileExtension(a.item.key), fileExtension(b.item.key));
    case "class":
      return textCollator.compare(a.item.storageClass ?? "", b.item.storageClass ?? "");
  }
}

function orderOf(sort: SortState): (a: Decorated, b: Decorated) => number {
  return (a, b) => columnCompare(sort.key, a, b) * sort.dir || nameCollator.compare(a.label, b.label);
}

/** The index of the first entry of `sorted[from..]` that `order` places after `item`. */
function firstAfter(sorted: readonly Decorated[], item: Decorated, from: number, order: (a: Decorated, b: Decorated) => number): number {
  let low = from;
  let high = sorted.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (order(sorted[middle], item) <= 0) low = middle + 1;
    else high = middle;
  }
  return low;
}

/**
 * `sorted` with the sorted `added` merged in, as a stable sort of the two
 * appended would order them. Costs one comparison when `added` all comes
 * last (a name-ordered listing's next page) and about log2(n) per added
 * entry otherwise; the rest is copying references.
 */
function mergeSorted(sorted: Decorated[], added: Decorated[], order: (a: Decorated, b: Decorated) => number): Decorated[] {
  if (added.length === 0) return sorted;
  if (sorted.length === 0 || order(sorted[sorted.length - 1], added[0]) <= 0) return sorted.concat(added);
  const merged: Decorated[] = new Array(sorted.length + added.length);
  let from = 0;
  let out = 0;
  for (const item of added) {
    const at = firstAfter(sorted, item, from, order);
    while (from < at) merged[out++] = sorted[from++];
    merged[out++] = item;
  }
  while (from < sorted.length) merged[out++] = sorted[from++];
  return merged;
}

/**
 * The rows of a listing, with what is needed to add the next page's rows
 * without going over the loaded ones again: a page of a folder deep in a
 * listing of 300,000 keys costs what the second page did, apart from copying
 * references.
 */
export type EntryRows = {
  /** Folders, then objects, each sorted. */
  entries: BrowserItem[];
  /** The keys of `entries`, in the same order. */
  keys: string[];
  /** How many of `entries` are folders (they come first). */
  folderCount: number;
  readonly from: { pages: readonly ObjectListing[]; needle: string; sort: SortState };
  readonly folders: Decorated[];
  readonly objects: Decorated[];
  /**
   * Every key of the pages taken so far, shown or filtered out. Extended in
   * place by the next page, so only the newest rows built on it may extend
   * it again (`owner`); older ones, like a render React threw away, build
   * afresh.
   */
  readonly seen: { keys: Set<string>; owner: EntryRows | null };
};

function grewFrom(previous: EntryRows, pages: readonly ObjectListing[], needle: string, sort: SortState): boolean {
  const from = previous.from;
  if (previous.seen.owner !== previous || from.needle !== needle) return false;
  if (from.sort.key !== sort.key || from.sort.dir !== sort.dir || from.pages.length > pages.length) return false;
  return from.pages.every((page, index) => page === pages[index]);
}

/**
 * The rows of a listing: every page's folders, then its objects, each key once;
 * kept when the label contains the filter; sorted with all folders before all
 * objects, ties ordered by name ascending whatever the direction, and entries
 * that still tie in the order of the pages.
 *
 * When `previous` was built from the first of these same pages with the same
 * filter and order, only the pages after those are read, sorted and merged in.
 */
export function extendEntries(previous: EntryRows | null, pages: readonly ObjectListing[], filter: string, sort: SortState): EntryRows {
  const needle = filter.trim().toLowerCase();
  const incremental = previous !== null && grewFrom(previous, pages, needle, sort);
  const seen = incremental ? previous.seen : { keys: new Set<string>(), owner: null };
  const folders: Decorated[] = [];
  const objects: Decorated[] = [];
  const take = (item: BrowserItem, into: Decorated[]) => {
    if (seen.keys.has(item.key)) return;
    seen.keys.add(item.key);
    const label = keyLabel(item.key);
    if (needle && !label.toLowerCase().includes(needle)) return;
    into.push({ item, label });
  };
  for (const page of pages.slice(incremental ? previous.from.pages.length : 0)) {
    for (const folder of page.folders) take(folderItem(folder), folders);
    for (const entry of page.objects) take(objectItem(entry), objects);
  }
  const order = orderOf(sort);
  folders.sort(order);
  objects.sort(order);
  const allFolders = incremental ? mergeSorted(previous.folders, folders, order) : folders;
  const allObjects = incremental ? mergeSorted(previous.objects, objects, order) : objects;
  const count = allFolders.length + allObjects.length;
  const entries: BrowserItem[] = new Array(count);
  const keys: string[] = new Array(count);
  let out = 0;
  for (const group of [allFolders, allObjects]) {
    for (const { item } of group) {
      entries[out] = item;
      keys[out++] = item.key;
    }
  }
  const rows: EntryRows = {
    entries,
    keys,
    folderCount: allFolders.length,
    from: { pages, needle, sort },
    folders: allFolders,
    objects: allObjects,
    seen,
  };
  seen.owner = rows;
  return rows;
}

/** The rows of a listing (see extendEntries), built afresh. */
export function buildEntries(pages: readonly ObjectListing[], filter: string, sort: SortState): BrowserItem[] {
  return extendEntries(null, pages, filter, sort).entries;
}

export type ListErrorState = { icon: LucideIcon; title: string; description: string };

/** The error panel of a failed listing, by error code. */
export function listErrorState(error: unknown): ListErrorState {
  const failure = toAppError(error);
  switch (failure.code) {
    case "access_denied":
      return { icon: LockKeyholeIcon, title: "Access denied", description: `${failure.message} You may only be allowed to access specific prefixes.` };
    case "no_such_bucket":
      return { icon: SearchXIcon, title: "Bucket not found", description: failure.message };
    case "network":
    case "timeout":
      return { icon: CloudOffIcon, title: "Can't reach the storage service", description: failure.message };
    default:
      return { icon: CloudOffIcon, title: "Something went wrong", description: failure.message };
  }
}
