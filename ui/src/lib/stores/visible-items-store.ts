import { create } from "zustand";

/** One row of a listing as the screens use it. */
export type BrowserItem = {
  key: string;
  isFolder: boolean;
  size: number;
  lastModified: string | null;
  storageClass: string | null;
  etag: string | null;
};

export function folderItem(prefix: string): BrowserItem {
  return { key: prefix, isFolder: true, size: 0, lastModified: null, storageClass: null, etag: null };
}

export function objectItem(entry: { key: string; size: number; lastModified: string | null; storageClass: string | null; etag: string | null }): BrowserItem {
  return {
    key: entry.key,
    isFolder: false,
    size: entry.size,
    lastModified: entry.lastModified,
    storageClass: entry.storageClass,
    etag: entry.etag,
  };
}

export type VisibleItemsState = {
  visible: BrowserItem[];
  setVisible: (items: BrowserItem[]) => void;
  itemsForKeys: (keys: Iterable<string>) => BrowserItem[];
};

export const useVisibleItemsStore = create<VisibleItemsState>()((set, get) => ({
  visible: [],
  setVisible: (visible) => set({ visible }),
  itemsForKeys: (keys) => {
    const wanted = [...keys];
    // Nothing asked, nothing to index: a page of a large folder arrives with
    // nothing selected, and indexing every shown row each time it does made
    // each further page cost more than the one before.
    if (wanted.length === 0) return [];
    const byKey = new Map(get().visible.map((item) => [item.key, item]));
    const items: BrowserItem[] = [];
    for (const key of wanted) {
      const item = byKey.get(key);
      if (item) items.push(item);
    }
    return items;
  },
}));
