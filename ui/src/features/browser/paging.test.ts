import { describe, expect, it } from "vitest";
import { AUTO_PAGE_LIMIT, lastTileAbove, wantsNextPage, type PagingState } from "@/features/browser/paging";

// 1,000 entries from one page, the window at the end, nothing under way.
const base: PagingState = { lastVisible: 999, entryCount: 1000, drawLimit: null, pageCount: 1, hasMore: true, loading: false, failed: false };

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
    ["the last request for the next page failed", { failed: true }, false],
    ["a failed page being asked again", { failed: true, loading: true }, false],
    // The grid draws 3,000 tiles at most: pages past them would add nothing on screen.
    ["a grid one page short of its tiles", { lastVisible: 1999, entryCount: 2000, drawLimit: 3000, pageCount: 2 }, true],
    ["a grid with all the tiles it draws", { lastVisible: 2999, entryCount: 3000, drawLimit: 3000, pageCount: 3 }, false],
  ])("%s", (_, change, expected) => {
    expect(wantsNextPage({ ...base, ...change })).toBe(expected);
  });
});

describe("lastTileAbove", () => {
  // Six columns of tiles in 90 px rows below an 8 px padding.
  const grid = (index: number) => 8 + Math.floor(index / 6) * 90;
  it.each<[string, number, (index: number) => number, number, number]>([
    ["the first screen of a long grid", 1000, grid, 520, 35],
    ["a row whose top is just in view counts", 1000, grid, 8 + 6 * 90 + 1, 41],
    ["a row whose top is the view's edge does not", 1000, grid, 8 + 6 * 90, 35],
    ["scrolled to the bottom", 1000, grid, 8 + 167 * 90, 999],
    ["a short grid entirely in view", 10, grid, 520, 9],
    ["no tiles", 0, grid, 520, -1],
    ["the view above every tile", 10, grid, 4, -1],
    ["rows of different heights", 9, (i) => [0, 0, 0, 50, 50, 50, 130, 130, 130][i], 100, 5],
  ])("%s", (_, count, topOf, bottom, expected) => {
    expect(lastTileAbove(count, topOf, bottom)).toBe(expected);
  });

  it("a 2,100-tile grid measured by its tiles reaches the end where 26 px rows would not", () => {
    const bottom = grid(2099) + 90;
    expect(lastTileAbove(2100, grid, bottom)).toBe(2099);
    expect(wantsNextPage({ ...base, lastVisible: lastTileAbove(2100, grid, bottom), entryCount: 2100, pageCount: 3 })).toBe(true);
    // The list's measure: the same scroll depth in 26 px rows.
    expect(wantsNextPage({ ...base, lastVisible: Math.floor(bottom / 26), entryCount: 2100, pageCount: 3 })).toBe(false);
  });
});
