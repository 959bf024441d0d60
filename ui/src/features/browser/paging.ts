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
  /** Pages loaded. */
  pageCount: number;
  /** The last loaded page names a next one. */
  hasMore: boolean;
  /** Some fetch of this listing is under way (first page, refresh or next page). */
  loading: boolean;
};

/** Whether the view should fetch the next page now. */
export function wantsNextPage(state: PagingState): boolean {
  if (state.lastVisible < 0 || state.lastVisible < state.entryCount - PAGE_AHEAD_ROWS) return false;
  if (!state.hasMore || state.loading) return false;
  return state.pageCount < AUTO_PAGE_LIMIT;
}
