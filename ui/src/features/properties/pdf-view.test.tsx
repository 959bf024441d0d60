// @vitest-environment jsdom
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen, waitFor } from "@testing-library/react";
import { PDF_IMAGE_MAX_PIXELS, PDF_PAGE_TIME_MS } from "@/features/properties/pdf-budget";
import { DrawingScope } from "@/features/properties/preview-drawing";
import { PdfPages } from "@/features/properties/pdf-view";

// A stand-in renderer that records what the view asks of it; jsdom draws nothing.
const renderer = vi.hoisted(() => {
  const state = {
    pages: 2,
    destroyed: 0,
    cleaned: 0,
    terminated: 0,
    cancelled: 0,
    resolveDocument: null as null | (() => void),
    hold: false,
    height: 800,
    /** Page numbers whose drawing never ends, or fails. */
    hang: new Set<number>(),
    fail: new Set<number>(),
  };
  const page = (number: number) => ({
    getViewport: ({ scale }: { scale: number }) => ({ width: 600 * scale, height: state.height * scale }),
    render: () => ({
      promise: state.fail.has(number) ? Promise.reject(new Error("bad page")) : state.hang.has(number) ? new Promise(() => {}) : Promise.resolve(),
      cancel: () => void state.cancelled++,
    }),
    cleanup: () => void state.cleaned++,
  });
  const getDocument = (options: { worker?: { port: unknown }; canvasMaxAreaInBytes?: number }) => {
    if (!options.worker?.port) throw new Error("the parser must run in the preview's own worker");
    const area = options.canvasMaxAreaInBytes ?? -1;
    if (!(area > 0 && area <= PDF_IMAGE_MAX_PIXELS * 4)) throw new Error("the parser must not try canvases past the image budget");
    const document = { numPages: state.pages, getPage: async (number: number) => page(number) };
    const promise = new Promise<typeof document>((resolve) => {
      if (state.hold) state.resolveDocument = () => resolve(document);
      else resolve(document);
    });
    return { promise, destroy: async () => void state.destroyed++ };
  };
  class PDFWorker {
    static create(params: { port: unknown }) {
      return new PDFWorker(params);
    }
    port: unknown;
    constructor({ port }: { port: unknown }) {
      this.port = port;
    }
    destroy() {}
  }
  class Parser {
    terminate() {
      state.terminated++;
    }
  }
  return { state, getDocument, PDFWorker, Parser };
});
vi.mock("pdfjs-dist", () => ({ getDocument: renderer.getDocument, PDFWorker: renderer.PDFWorker }));
vi.mock("pdfjs-dist/build/pdf.worker.mjs?worker", () => ({ default: renderer.Parser }));

const originalGetContext = HTMLCanvasElement.prototype.getContext;
beforeAll(() => {
  HTMLCanvasElement.prototype.getContext = (() => ({})) as unknown as typeof originalGetContext;
});
afterAll(() => {
  HTMLCanvasElement.prototype.getContext = originalGetContext;
});
beforeEach(() => {
  Object.assign(renderer.state, { pages: 2, destroyed: 0, cleaned: 0, terminated: 0, cancelled: 0, resolveDocument: null, hold: false, height: 800, hang: new Set(), fail: new Set() });
});

const bytes = new Uint8Array([37, 80, 68, 70]);

describe("PdfPages releases what it drew", () => {
  it("destroys the document and empties its canvases when closed", async () => {
    const view = render(<PdfPages bytes={bytes} title="Preview of a.pdf" />);
    await waitFor(() => expect(view.container.querySelectorAll("canvas")).toHaveLength(2));
    const canvases = [...view.container.querySelectorAll("canvas")];
    expect(canvases.every((canvas) => canvas.width > 0)).toBe(true);
    expect(renderer.state.cleaned).toBe(2);

    // Once every page is drawn the parser's document and worker are let go.
    expect(renderer.state.destroyed).toBe(1);
    expect(renderer.state.terminated).toBe(1);
    view.unmount();
    expect(canvases.map((canvas) => [canvas.width, canvas.height, canvas.isConnected])).toEqual([
      [0, 0, false],
      [0, 0, false],
    ]);
  });

  it("destroys a document still loading when closed, and draws nothing after", async () => {
    renderer.state.hold = true;
    const view = render(<PdfPages bytes={bytes} title="Preview of b.pdf" />);
    await waitFor(() => expect(renderer.state.resolveDocument).not.toBeNull());
    view.unmount();
    expect(renderer.state.destroyed).toBe(1);
    expect(renderer.state.terminated).toBe(1);
    renderer.state.resolveDocument!();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(renderer.state.cleaned).toBe(0);
  });

  it("destroys the previous document when the bytes change", async () => {
    const view = render(<PdfPages bytes={bytes} title="Preview of c.pdf" />);
    await waitFor(() => expect(view.container.querySelectorAll("canvas")).toHaveLength(2));
    const first = [...view.container.querySelectorAll("canvas")];
    view.rerender(<PdfPages bytes={new Uint8Array([37, 80, 68, 70, 45])} title="Preview of c.pdf" />);
    expect(renderer.state.terminated).toBe(1);
    expect(first.every((canvas) => canvas.width === 0 && !canvas.isConnected)).toBe(true);
    await waitFor(() => expect(view.container.querySelectorAll("canvas")).toHaveLength(2));
    view.unmount();
    expect(renderer.state.terminated).toBe(2);
  });
});

describe("PdfPages says when it has drawn", () => {
  it.each([
    ["every page is drawn", new Set<number>()],
    ["a page fails", new Set([2])],
  ])("once %s, not while the document loads", async (_name, fail) => {
    renderer.state.hold = true;
    renderer.state.fail = fail;
    const drawn = vi.fn();
    const view = render(
      <DrawingScope value={drawn}>
        <PdfPages bytes={bytes} title="Preview of d.pdf" />
      </DrawingScope>,
    );
    await waitFor(() => expect(renderer.state.resolveDocument).not.toBeNull());
    expect(drawn).not.toHaveBeenCalled();
    renderer.state.resolveDocument!();
    await waitFor(() => expect(drawn).toHaveBeenCalled());
    view.unmount();
  });
});

describe("PdfPages keeps to its pixel budget", () => {
  it("draws tall pages at a lower resolution and says which pages it left out", async () => {
    // jsdom's box is 0 wide, so pages are drawn 1 pixel wide: each of these is 4.8 megapixels at that width.
    renderer.state.pages = 10;
    renderer.state.height = 600 * 4_800_000;
    const view = render(<PdfPages bytes={bytes} title="Preview of tall.pdf" />);
    expect(await screen.findByText("The first 4 of 10 pages are shown.")).toBeInTheDocument();
    const canvases = [...view.container.querySelectorAll("canvas")];
    expect(canvases.map((canvas) => canvas.width * canvas.height).every((pixels) => pixels <= 4_000_000)).toBe(true);
    view.unmount();
  });
});

describe("PdfPages ends a parser that takes too long or fails", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it.each([
    ["its first page never finishes", 1, "hang", "This PDF could not be shown: it takes too long to draw.", 0],
    ["its second page never finishes", 2, "hang", "The first page of 3 is shown; the next page takes too long to draw.", 1],
    ["its first page fails", 1, "fail", "This PDF could not be shown.", 0],
    ["its second page fails", 2, "fail", "The first page of 3 is shown; the rest could not be shown.", 1],
  ] as const)("when %s", async (_name, number, how, message, kept) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"], shouldAdvanceTime: true });
    renderer.state.pages = 3;
    renderer.state[how].add(number);
    const view = render(<PdfPages bytes={bytes} title="Preview of slow.pdf" />);
    if (how === "hang") {
      await waitFor(() => expect(renderer.state.cleaned).toBe(number - 1));
      await act(() => vi.advanceTimersByTimeAsync(PDF_PAGE_TIME_MS / 2));
      expect(renderer.state.terminated).toBe(0);
      await act(() => vi.advanceTimersByTimeAsync(PDF_PAGE_TIME_MS));
      expect(renderer.state.cancelled).toBe(1);
    }
    expect(await screen.findByText(message)).toBeInTheDocument();
    expect(renderer.state.terminated).toBe(1);
    // The pages drawn before stay; the one cut short is not shown.
    const canvases = [...view.container.querySelectorAll("canvas")];
    expect(canvases).toHaveLength(kept);
    expect(canvases.every((canvas) => canvas.width > 0)).toBe(true);
    view.unmount();
  });
});
