import { describe, expect, it } from "vitest";
import { PDF_PAGE_MAX_PIXELS, PDF_TOTAL_MAX_PIXELS, planPage, type PageSize } from "@/features/properties/pdf-budget";

const A4: PageSize = { width: 595, height: 842 };
/** A page 212 points wide and 572,400 tall, as in a hostile document of a few hundred bytes. */
const NEEDLE: PageSize = { width: 212, height: 572_400 };

describe("planPage", () => {
  it.each<[string, PageSize, number, number, number, [number, number] | null]>([
    ["an A4 page at the box's width", A4, 300, 1, 0, [300, 424]],
    ["an A4 page on a dense screen", A4, 300, 2, 0, [600, 849]],
    ["a thin page kilometres tall, scaled into its budget", NEEDLE, 212, 1, 0, [38, 103_923]],
    ["a page that needs more than the preview has left", A4, 300, 2, PDF_TOTAL_MAX_PIXELS - 500_000, null],
    ["a page that fits what is left exactly", { width: 100, height: 100 }, 100, 1, PDF_TOTAL_MAX_PIXELS - 10_000, [100, 100]],
    ["a page without area", { width: 0, height: 842 }, 300, 1, 0, null],
    ["a page thinner than a pixel once scaled into its budget", { width: 1, height: 1e9 }, 1, 1, 0, [1, 4_000_000]],
  ])("%s", (_name, page, cssWidth, ratio, spent, canvas) => {
    const plan = planPage(page, cssWidth, ratio, spent);
    expect(plan && [plan.width, plan.height]).toEqual(canvas);
    if (plan) expect(plan.pixels).toBeLessThanOrEqual(PDF_PAGE_MAX_PIXELS);
  });

  it("draws a document of tall pages until the preview's budget is spent", () => {
    let spent = 0;
    let drawn = 0;
    for (let page = 0; page < 10; page++) {
      const plan = planPage(NEEDLE, 300, 2, spent);
      if (!plan) break;
      spent += plan.pixels;
      drawn++;
    }
    expect(drawn).toBe(4);
    expect(spent).toBeLessThanOrEqual(PDF_TOTAL_MAX_PIXELS);
  });

  it("draws twenty ordinary pages whole on a dense screen", () => {
    let spent = 0;
    for (let page = 0; page < 20; page++) {
      const plan = planPage(A4, 304, 2, spent);
      expect(plan?.scale).toBeCloseTo((304 / 595) * 2);
      spent += plan!.pixels;
    }
  });
});
