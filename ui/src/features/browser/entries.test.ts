import { describe, expect, it, vi } from "vitest";
import type { ObjectListing } from "@/lib/api";
import { keyLabel } from "@/lib/keys";
import { buildEntries, extendEntries, listErrorState, type EntryRows, type SortState } from "@/features/browser/entries";

vi.mock("@/lib/keys", async (importOriginal) => {
  const actual = await importOriginal<typeof import("@/lib/keys")>();
  return { ...actual, keyLabel: vi.fn(actual.keyLabel) };
});

const obj = (key: string, size = 0, lastModified: string | null = null, storageClass: string | null = null) => ({ key, size, lastModified, storageClass, etag: null });
const page = (folders: string[], objects: ReturnType<typeof obj>[]): ObjectListing => ({ prefix: "", folders, objects, hasFolderMarker: false, nextToken: null });

const pages = [
  page(["b/", "A/"], [obj("file10.txt", 5), obj("file2.txt", 5), obj("big.bin", 900, "2024-01-02T00:00:00Z", "GLACIER")]),
  page(["b/", "c10/", "c9/"], [obj("file2.txt", 5), obj("Zeta.md", 1, "2023-01-01T00:00:00Z")]),
];
const keysOf = (sort: SortState, filter = "") => buildEntries(pages, filter, sort).map((e) => e.key);

describe("listing entries", () => {
  it.each([
    [{ key: "name", dir: 1 }, ["A/", "b/", "c9/", "c10/", "big.bin", "file2.txt", "file10.txt", "Zeta.md"]],
    [{ key: "name", dir: -1 }, ["c10/", "c9/", "b/", "A/", "Zeta.md", "file10.txt", "file2.txt", "big.bin"]],
    // Folders first in every order, ordered among themselves by name; equal sizes by name ascending.
    [{ key: "size", dir: -1 }, ["A/", "b/", "c9/", "c10/", "big.bin", "file2.txt", "file10.txt", "Zeta.md"]],
    [{ key: "size", dir: 1 }, ["A/", "b/", "c9/", "c10/", "Zeta.md", "file2.txt", "file10.txt", "big.bin"]],
    [{ key: "modified", dir: -1 }, ["A/", "b/", "c9/", "c10/", "big.bin", "Zeta.md", "file2.txt", "file10.txt"]],
    [{ key: "class", dir: -1 }, ["A/", "b/", "c9/", "c10/", "big.bin", "file2.txt", "file10.txt", "Zeta.md"]],
    [{ key: "type", dir: 1 }, ["A/", "b/", "c9/", "c10/", "big.bin", "Zeta.md", "file2.txt", "file10.txt"]],
  ] as const)("sorted by %j, each key once", (sort, expected) => {
    expect(keysOf(sort as SortState)).toEqual(expected);
  });

  it("filters on the shown name, case ignored", () => {
    expect(keysOf({ key: "name", dir: 1 }, "  FILE1 ")).toEqual(["file10.txt"]);
    expect(buildEntries([page(["dir/sub/"], [])], "dir", { key: "name", dir: 1 })).toEqual([]);
  });
});

/** Pages of `size` objects each, named so that a name order differs from the pages' order. */
function numberedPages(count: number, size: number, name = (n: number) => `object-${n}.bin`): ObjectListing[] {
  return Array.from({ length: count }, (_, p) =>
    page([], Array.from({ length: size }, (_, i) => obj(name(p * size + i), (p * size + i) % 7))),
  );
}

/** Labels made and collator comparisons while `work` runs. */
function workOf(work: () => void): { labels: number; comparisons: number } {
  const label = vi.mocked(keyLabel);
  label.mockClear();
  const compare = vi.spyOn(Intl.Collator.prototype, "compare", "get");
  try {
    work();
    return { labels: label.mock.calls.length, comparisons: compare.mock.calls.length };
  } finally {
    compare.mockRestore();
  }
}

describe("listing entries page by page", () => {
  it.each([
    ["by name, pages in name order", { key: "name", dir: 1 }, (n: number) => `object-${String(n).padStart(6, "0")}.bin`],
    ["by name, numbers that a name order interleaves", { key: "name", dir: 1 }, (n: number) => `object-${n}.bin`],
    ["by size, descending", { key: "size", dir: -1 }, (n: number) => `object-${n}.bin`],
  ] as const)("a further page costs the same at any depth: %s", (_, sort, name) => {
    const size = 200;
    const costAt = (depth: number) => {
      const pages = numberedPages(depth + 1, size, name);
      const before = extendEntries(null, pages.slice(0, depth), "", sort);
      let after: EntryRows | null = null;
      const cost = workOf(() => (after = extendEntries(before, pages, "", sort)));
      expect(after!.entries).toEqual(buildEntries(pages, "", sort));
      return cost;
    };
    const shallow = costAt(2);
    const deep = costAt(100);
    // Only the new page's rows are labelled; sorting them in costs about the
    // same whether 400 or 20,000 rows came before.
    expect(deep.labels).toBe(size);
    expect(deep.comparisons).toBeLessThan(shallow.comparisons * 1.6);
  });

  const sequences: [string, ObjectListing[], string, SortState][] = [
    ["folders and objects interleaved across pages", [page(["m/", "b/"], [obj("x.txt"), obj("c.txt")]), page(["a/", "z/"], [obj("a.txt"), obj("y.txt")])], "", { key: "name", dir: 1 }],
    ["a key on more than one page", [page(["b/"], [obj("f.txt", 1)]), page(["b/", "a/"], [obj("f.txt", 9), obj("e.txt")])], "", { key: "size", dir: 1 }],
    ["names equal but for case keep the pages' order", [page(["a/"], [obj("Readme"), obj("b")]), page(["A/"], [obj("README"), obj("a")])], "", { key: "name", dir: -1 }],
    ["a filter", [page([], [obj("keep-2"), obj("drop")]), page([], [obj("keep-1"), obj("keep-10")])], "KEEP", { key: "name", dir: 1 }],
  ];
  it.each(sequences)("page by page equals all at once: %s", (_, pages, filter, sort) => {
    let rows: EntryRows | null = null;
    for (let n = 1; n <= pages.length; n++) {
      rows = extendEntries(rows, pages.slice(0, n), filter, sort);
      expect(rows.entries).toEqual(buildEntries(pages.slice(0, n), filter, sort));
      expect(rows.keys).toEqual(rows.entries.map((e) => e.key));
      expect(rows.folderCount).toBe(rows.entries.filter((e) => e.isFolder).length);
    }
  });

  it("builds afresh when the pages, filter or order are not the ones it grew from", () => {
    const pages = numberedPages(3, 5);
    const first = extendEntries(null, pages.slice(0, 2), "", { key: "name", dir: 1 });
    // A render that was thrown away extended `first`; extending `first` again must not lose that page's rows.
    extendEntries(first, pages, "", { key: "name", dir: 1 });
    expect(extendEntries(first, pages, "", { key: "name", dir: 1 }).entries).toEqual(buildEntries(pages, "", { key: "name", dir: 1 }));
    const refreshed = [page([], [obj("new.txt")]), ...pages.slice(1)];
    expect(extendEntries(first, refreshed, "", { key: "name", dir: 1 }).keys).toEqual(buildEntries(refreshed, "", { key: "name", dir: 1 }).map((e) => e.key));
    expect(extendEntries(first, pages, "object-1", { key: "name", dir: 1 }).keys).toEqual(["object-1.bin", "object-10.bin", "object-11.bin", "object-12.bin", "object-13.bin", "object-14.bin"]);
    expect(extendEntries(first, pages, "", { key: "size", dir: 1 }).entries).toEqual(buildEntries(pages, "", { key: "size", dir: 1 }));
  });
});

describe("listing error panel", () => {
  it.each([
    ["access_denied", "Access denied", "Denied. You may only be allowed to access specific prefixes."],
    ["no_such_bucket", "Bucket not found", "Denied."],
    ["timeout", "Can't reach the storage service", "Denied."],
    ["service", "Something went wrong", "Denied."],
  ])("%s", (code, title, description) => {
    expect(listErrorState({ code, message: "Denied.", retryable: false })).toMatchObject({ title, description });
  });
});
