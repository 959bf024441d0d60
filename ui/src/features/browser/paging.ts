/**
 * When the object browser asks for the next page of a folder's listing. Pure:
 * the view measures, this decides, so every case can be stated as a row of a
 * table.
 */

/** A further page is requested once the last entry in view is this close to the end. */
export const PAGE_AHEAD_ROWS = 40;
/** Automatic paging stops after this many pages; the footer offers one page per click after. */
export const AUTO_PAGE_LIMIT = 10;

export type PagingState = {
  /** Index of the last entry in view; -1 while nothing is laid out. */
  lastVisible: number;
  /** Entries shown (after the filter). */
  entryCount: number;
  /**
   * The most entries the view draws (the grid's cap), null when it draws them
   * all: once it has that many, further pages would add nothing on screen.
   */
  drawLimit: number | null;
  /** Pages loaded. */
  pageCount: number;
  /** The last loaded page names a next one. */
  hasMore: boolean;
  /** Some fetch of this listing is under way (first page, refresh or next page). */
  loading: boolean;
  /**
   * The last request for the next page failed. Paging waits until the user
   * asks again: every request is billed, and a page that failed once (keys
   * revoked, access denied) mostly fails again.
   */
  failed: boolean;
};

/** Whether the view should fetch the next page now. */
export function wantsNextPage(state: PagingState): boolean {
  if (state.lastVisible < 0 || state.lastVisible < state.entryCount - PAGE_AHEAD_ROWS) return false;
  if (!state.hasMore || state.loading || state.failed) return false;
  if (state.drawLimit !== null && state.entryCount >= state.drawLimit) return false;
  return state.pageCount < AUTO_PAGE_LIMIT;
}

/** The part of an infinite query that paging drives. */
export type NextPageSource = { fetchNextPage: (options?: { cancelRefetch?: boolean }) => Promise<unknown> };

/**
 * Asks for the next page of a listing. A request while that page is already
 * being fetched joins the one under way: by default the query would cancel it
 * and send it again, so every render or click in between would cost a billed
 * request.
 */
export function requestNextPage(query: NextPageSource): void {
  void query.fetchNextPage({ cancelRefetch: false });
}

/**
 * The last entry in view of a laid-out grid: the index of the last of `count`
 * tiles whose top lies above `bottom` (the lower edge of the view, in the
 * scroll content's coordinates), -1 when none does. Tiles are laid out in
 * reading order, so their tops never decrease with the index; rows may differ
 * in height.
 */
export function lastTileAbove(count: number, topOf: (index: number) => number, bottom: number): number {
  let low = 0;
  let high = count - 1;
  let found = -1;
  while (low <= high) {
    const middle = (low + high) >> 1;
    if (topOf(middle) < bottom) {
      found = middle;
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  return found;
}
