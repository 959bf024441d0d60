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

// What the PDF parser may spend. It runs in a worker of its own, which the
// preview ends when a page takes longer than PDF_PAGE_TIME_MS or the
// selection moves; within that time, these bounds keep any one document from
// growing the web process by more than a few hundred megabytes, whatever its
// dictionaries say: they are checked where the parser allocates, on the sizes
// the data itself declares.

/** Time one page (or the document's opening) may take to parse and draw. */
export const PDF_PAGE_TIME_MS = 8_000;
/** Pixels of one image inside a page, by its dictionary or by its own header (64 MB as RGBA). */
export const PDF_IMAGE_MAX_PIXELS = 16_000_000;
/** Bytes one decoded stream (a page's content, an image's samples, a font) may grow to. */
export const PDF_STREAM_MAX_BYTES = 64 * 1024 * 1024;
/** Drawing operators one page's list may hold. */
export const PDF_PAGE_MAX_OPERATORS = 1_000_000;
/** Coordinates one path may gather before it is drawn (32 MB as the parser holds them). */
export const PDF_PATH_MAX_NUMBERS = 4_000_000;
/** Form XObjects one page may draw, counting each drawing of a form inside another. */
export const PDF_PAGE_MAX_FORMS = 4_000;

export type WorkerBound = { what: string; anchor: string; check: string };

const refuse = (what: string) => `throw new Error(${JSON.stringify(`${what} passes the preview's limit.`)});`;

/** Checks put into the parser where it allocates; each anchor is a line of the pinned parser version. */
export const WORKER_BOUNDS: WorkerBound[] = [
  {
    what: "A decoded stream",
    anchor: "  ensureBuffer(requested) {\n    const buffer = this.buffer;\n",
    check: `    if (requested > ${PDF_STREAM_MAX_BYTES}) ${refuse("A decoded stream")}\n`,
  },
  {
    what: "A JBIG2 page",
    anchor: "  onPageInformation(info) {\n",
    check: `    if (info.width * info.height > ${PDF_IMAGE_MAX_PIXELS}) ${refuse("A JBIG2 page")}\n`,
  },
  {
    what: "A JBIG2 region",
    anchor: "function decodeBitmap(mmr, width, height, templateIndex, prediction, skip, at, decodingContext) {\n",
    check: `  if (width * height > ${PDF_IMAGE_MAX_PIXELS}) ${refuse("A JBIG2 region")}\n`,
  },
  {
    what: "A JBIG2 MMR region",
    anchor: "function decodeMMRBitmap(input, width, height, endOfBlock) {\n",
    check: `  if (width * height > ${PDF_IMAGE_MAX_PIXELS}) ${refuse("A JBIG2 MMR region")}\n`,
  },
  {
    what: "A JPEG frame",
    anchor: "          frame.samplesPerLine = readUint16(data, offset);\n",
    check: `          if (frame.samplesPerLine * frame.scanLines > ${PDF_IMAGE_MAX_PIXELS}) ${refuse("A JPEG frame")}\n`,
  },
  {
    // The size its codestream declares, checked as soon as it is read: the
    // parser goes on to pick a decoding resolution by trying canvases of that
    // size (a 30000 x 30000 image makes it allocate hundreds of megabytes
    // before anything is decoded).
    what: "A JPEG 2000 image's size",
    anchor: "        } = JpxImage.parseImageProperties(image.stream));\n",
    check: `        if (image.width * image.height > ${PDF_IMAGE_MAX_PIXELS}) ${refuse("A JPEG 2000 image")}\n`,
  },
  {
    // The same size where the image is decoded (OpenJPEG decodes to it, whatever the dictionary says).
    what: "A JPEG 2000 image",
    anchor: "  async decodeImage(bytes, decoderOptions) {\n    if (this.eof) {\n      return this.buffer;\n    }\n    bytes ||= this.bytes;\n",
    check: `    { const { width, height } = JpxImage.parseImageProperties(new Stream(bytes)); if (width * height > ${PDF_IMAGE_MAX_PIXELS}) ${refuse("A JPEG 2000 image")} }\n`,
  },
  {
    // A path's segments are gathered apart from the operator list until it is
    // drawn, so a page of millions of segments never drawn passes the
    // operator bound.
    what: "A path",
    anchor: "  buildPath(fn, args, state) {\n    const {\n      pathMinMax: minMax,\n      pathBuffer\n    } = state;\n",
    check: `    if (pathBuffer.length >= ${PDF_PATH_MAX_NUMBERS}) ${refuse("A path")}\n`,
  },
  {
    // Each drawing of a form parses its content again with parser state of its
    // own, and forms that each draw the next ten times reach billions of
    // drawings from a few kilobytes: the page's memory and time went into those
    // parses long before the operator bound saw the operators. The count lives
    // on the evaluator, which the parser makes anew for each drawing of a page
    // and which also draws the page's patterns and annotations.
    what: "A page's count of forms",
    anchor: "  async buildFormXObject(resources, xobj, smask, operatorList, task, initialState, localColorSpaceCache, seenRefs) {\n",
    check: `    if ((this.formsDrawn = (this.formsDrawn ?? 0) + 1) > ${PDF_PAGE_MAX_FORMS}) ${refuse("A page's count of forms")}\n`,
  },
  {
    what: "A page's operator list",
    anchor: "  addOp(fn, args) {\n",
    check: `    if (this.totalLength >= ${PDF_PAGE_MAX_OPERATORS}) ${refuse("A page's operator list")}\n`,
  },
];

/**
 * The parser's worker source with the bounds above put in. The build applies
 * it to the pinned parser; an anchor that is missing or not unique fails the
 * build, so a new parser version cannot drop a bound unnoticed.
 */
export function boundPdfWorker(source: string): string {
  let out = source;
  for (const { what, anchor, check } of WORKER_BOUNDS) {
    const at = out.indexOf(anchor);
    if (at < 0 || out.indexOf(anchor, at + 1) >= 0) throw new Error(`The PDF parser has no single place to check: ${what}.`);
    out = out.slice(0, at + anchor.length) + check + out.slice(at + anchor.length);
  }
  return out;
}
