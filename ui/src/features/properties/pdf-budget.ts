// How large the PDF preview draws its pages. A page is drawn to fit the box's
// width at the screen's pixel density, but a page's shape is the document's
// to choose: a thin page a few kilometres tall fits the width at hundreds of
// millions of pixels. Each page's canvas therefore has a budget of pixels
// (past it the page is drawn at a lower resolution, at the same size on
// screen) and the preview as a whole has one (past it no further page is drawn).

/** Pixels one page's canvas holds at most (16 MB as RGBA). */
export const PDF_PAGE_MAX_PIXELS = 4_000_000;
/** Pixels all the preview's canvases hold at most (64 MB as RGBA). */
export const PDF_TOTAL_MAX_PIXELS = 16_000_000;

export type PageSize = { width: number; height: number };
export type PagePlan = { scale: number; width: number; height: number; pixels: number };

const canvasOf = (page: PageSize, scale: number): PagePlan => {
  const width = Math.max(1, Math.floor(page.width * scale));
  const height = Math.max(1, Math.floor(page.height * scale));
  return { scale, width, height, pixels: width * height };
};

/**
 * The scale and canvas of a page of this natural size, drawn `cssWidth`
 * pixels wide at `ratio` device pixels a pixel, when `spent` pixels are drawn
 * already; null when the page is not drawn (no room is left for it, or it has
 * no area).
 */
export function planPage(page: PageSize, cssWidth: number, ratio: number, spent: number): PagePlan | null {
  if (!(page.width > 0 && page.height > 0 && cssWidth > 0 && ratio > 0)) return null;
  let plan = canvasOf(page, (cssWidth / page.width) * ratio);
  if (plan.pixels > PDF_PAGE_MAX_PIXELS) {
    // Both sides shrink alike, and the floors keep the product under the budget.
    plan = canvasOf(page, plan.scale * Math.sqrt(PDF_PAGE_MAX_PIXELS / plan.pixels));
  }
  // A page thinner than a pixel at that scale is still a pixel wide: its height gives way.
  if (plan.pixels > PDF_PAGE_MAX_PIXELS) plan = canvasOf(page, Math.floor(PDF_PAGE_MAX_PIXELS / plan.width) / page.height);
  return spent + plan.pixels <= PDF_TOTAL_MAX_PIXELS ? plan : null;
}
