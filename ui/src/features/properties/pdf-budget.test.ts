import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import {
  PDF_IMAGE_MAX_PIXELS,
  PDF_PAGE_MAX_FORMS,
  PDF_PAGE_MAX_OPERATORS,
  PDF_PAGE_MAX_PIXELS,
  PDF_PATH_MAX_NUMBERS,
  PDF_STREAM_MAX_BYTES,
  PDF_TOTAL_MAX_PIXELS,
  WORKER_BOUNDS,
  boundPdfWorker,
  planPage,
  type PageSize,
} from "@/features/properties/pdf-budget";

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

describe("boundPdfWorker", () => {
  const source = readFileSync(new URL("../../../node_modules/pdfjs-dist/build/pdf.worker.mjs", import.meta.url), "utf8");

  it("puts every bound into the pinned parser, each once, where it allocates", () => {
    const bounded = boundPdfWorker(source);
    const checks = bounded.split("\n").filter((line) => line.includes("passes the preview's limit."));
    expect(checks.map((line) => line.trim())).toEqual([
      `if (requested > ${PDF_STREAM_MAX_BYTES}) throw new Error("A decoded stream passes the preview's limit.");`,
      `if (width * height > ${PDF_IMAGE_MAX_PIXELS}) throw new Error("A JBIG2 region passes the preview's limit.");`,
      `if (info.width * info.height > ${PDF_IMAGE_MAX_PIXELS}) throw new Error("A JBIG2 page passes the preview's limit.");`,
      `if (width * height > ${PDF_IMAGE_MAX_PIXELS}) throw new Error("A JBIG2 MMR region passes the preview's limit.");`,
      `if (frame.samplesPerLine * frame.scanLines > ${PDF_IMAGE_MAX_PIXELS}) throw new Error("A JPEG frame passes the preview's limit.");`,
      `if (image.width * image.height > ${PDF_IMAGE_MAX_PIXELS}) throw new Error("A JPEG 2000 image passes the preview's limit.");`,
      `{ const { width, height } = JpxImage.parseImageProperties(new Stream(bytes)); if (width * height > ${PDF_IMAGE_MAX_PIXELS}) throw new Error("A JPEG 2000 image passes the preview's limit."); }`,
      `if (this.totalLength >= ${PDF_PAGE_MAX_OPERATORS}) throw new Error("A page's operator list passes the preview's limit.");`,
      `if (pathBuffer.length >= ${PDF_PATH_MAX_NUMBERS}) throw new Error("A path passes the preview's limit.");`,
      `if ((this.formsDrawn = (this.formsDrawn ?? 0) + 1) > ${PDF_PAGE_MAX_FORMS}) throw new Error("A page's count of forms passes the preview's limit.");`,
    ].sort((a, b) => bounded.indexOf(a) - bounded.indexOf(b)));
    // Each check is the first statement of what it guards.
    expect(bounded).toContain(`  ensureBuffer(requested) {\n    const buffer = this.buffer;\n    if (requested > ${PDF_STREAM_MAX_BYTES})`);
    expect(bounded).toContain(`          frame.samplesPerLine = readUint16(data, offset);\n          if (frame.samplesPerLine * frame.scanLines`);
    // A JPEG 2000 image is refused on its codestream's size before the parser picks a resolution by trying canvases that large.
    const jpx = bounded.indexOf(`} = JpxImage.parseImageProperties(image.stream));\n        if (image.width * image.height > ${PDF_IMAGE_MAX_PIXELS})`);
    expect(jpx).toBeGreaterThan(0);
    expect(jpx).toBeLessThan(bounded.indexOf("ImageResizer.getReducePowerForJPX(image.width, image.height, image.numComps)"));
  });

  // A bound's place missing, or found twice (a parser that gained a second
  // method of the same shape would get the check in one of them only).
  it.each(WORKER_BOUNDS.flatMap(({ what, anchor }): Array<[string, string, string]> => [
    [what, "missing", source.replace(anchor, anchor.replace("(", " ("))],
    [what, "found twice", source.replace(anchor, `${anchor}  }\n${anchor}`)],
  ]))("fails the build when the parser's place for %s is %s", (what, _how, changed) => {
    expect(() => boundPdfWorker(changed)).toThrow(`The PDF parser has no single place to check: ${what}.`);
  });
});
