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

function sortGroup(group: Decorated[], sort: SortState): BrowserItem[] {
  group.sort((a, b) => columnCompare(sort.key, a, b) * sort.dir || nameCollator.compare(a.label, b.label));
  return group.map((entry) => entry.item);
}

/**
 * The rows of a listing: every page's folders, then its objects, each key once;
 * kept when the label contains the filter; sorted with all folders before all
 * objects, ties ordered by name ascending whatever the direction.
 */
export function buildEntries(pages: readonly ObjectListing[], filter: string, sort: SortState): BrowserItem[] {
  const needle = filter.trim().toLowerCase();
  const seen = new Set<string>();
  const folders: Decorated[] = [];
  const objects: Decorated[] = [];
  const take = (item: BrowserItem, into: Decorated[]) => {
    if (seen.has(item.key)) return;
    seen.add(item.key);
    const label = keyLabel(item.key);
    if (needle && !label.toLowerCase().includes(needle)) return;
    into.push({ item, label });
  };
  for (const page of pages) {
    for (const folder of page.folders) take(folderItem(folder), folders);
    for (const entry of page.objects) take(objectItem(entry), objects);
  }
  return [...sortGroup(folders, sort), ...sortGroup(objects, sort)];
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
