import { describe, expect, it } from "vitest";
import type { ObjectListing } from "@/lib/api";
import { buildEntries, listErrorState, type SortState } from "@/features/browser/entries";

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
