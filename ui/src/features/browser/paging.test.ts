import { describe, expect, it } from "vitest";
import { AUTO_PAGE_LIMIT, wantsNextPage, type PagingState } from "@/features/browser/paging";

// 1,000 entries from one page, the window at the end, nothing under way.
const base: PagingState = { lastVisible: 999, entryCount: 1000, pageCount: 1, hasMore: true, loading: false };

describe("wantsNextPage", () => {
  it.each<[string, Partial<PagingState>, boolean]>([
    ["the last entry in view", {}, true],
    ["exactly 40 entries from the end", { lastVisible: 960 }, true],
    ["41 entries from the end", { lastVisible: 959 }, false],
    ["nothing laid out yet", { lastVisible: -1 }, false],
    ["a short listing entirely in view", { lastVisible: 9, entryCount: 10 }, true],
    ["a filter that leaves nothing", { lastVisible: -1, entryCount: 0 }, false],
    ["the end of the listing reached", { hasMore: false }, false],
    ["a page already loading", { loading: true }, false],
    ["one page short of the limit", { pageCount: AUTO_PAGE_LIMIT - 1 }, true],
    ["the automatic limit reached", { pageCount: AUTO_PAGE_LIMIT }, false],
  ])("%s", (_, change, expected) => {
    expect(wantsNextPage({ ...base, ...change })).toBe(expected);
  });
});
