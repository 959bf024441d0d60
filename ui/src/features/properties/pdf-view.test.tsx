// @vitest-environment jsdom
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { render, screen, waitFor } from "@testing-library/react";
import { PdfPages } from "@/features/properties/pdf-view";

// A stand-in renderer that records what the view asks of it; jsdom draws nothing.
const renderer = vi.hoisted(() => {
  const state = {
    pages: 2,
    destroyed: 0,
    cleaned: 0,
    resolveDocument: null as null | (() => void),
    hold: false,
    height: 800,
  };
  const page = {
    getViewport: ({ scale }: { scale: number }) => ({ width: 600 * scale, height: state.height * scale }),
    render: () => ({ promise: Promise.resolve() }),
    cleanup: () => void state.cleaned++,
  };
  const getDocument = () => {
    const document = { numPages: state.pages, getPage: async () => page };
    const promise = new Promise<typeof document>((resolve) => {
      if (state.hold) state.resolveDocument = () => resolve(document);
      else resolve(document);
    });
    return { promise, destroy: async () => void state.destroyed++ };
  };
  return { state, getDocument };
});
vi.mock("pdfjs-dist", () => ({ getDocument: renderer.getDocument }));
vi.mock("pdfjs-dist/build/pdf.worker.mjs", () => ({}));

const originalGetContext = HTMLCanvasElement.prototype.getContext;
beforeAll(() => {
  HTMLCanvasElement.prototype.getContext = (() => ({})) as unknown as typeof originalGetContext;
});
afterAll(() => {
  HTMLCanvasElement.prototype.getContext = originalGetContext;
});
beforeEach(() => {
  Object.assign(renderer.state, { pages: 2, destroyed: 0, cleaned: 0, resolveDocument: null, hold: false, height: 800 });
});

const bytes = new Uint8Array([37, 80, 68, 70]);

describe("PdfPages releases what it drew", () => {
  it("destroys the document and empties its canvases when closed", async () => {
    const view = render(<PdfPages bytes={bytes} title="Preview of a.pdf" />);
    await waitFor(() => expect(view.container.querySelectorAll("canvas")).toHaveLength(2));
    const canvases = [...view.container.querySelectorAll("canvas")];
    expect(canvases.every((canvas) => canvas.width > 0)).toBe(true);
    expect(renderer.state.cleaned).toBe(2);

    view.unmount();
    expect(renderer.state.destroyed).toBe(1);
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
    renderer.state.resolveDocument!();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(renderer.state.cleaned).toBe(0);
  });

  it("destroys the previous document when the bytes change", async () => {
    const view = render(<PdfPages bytes={bytes} title="Preview of c.pdf" />);
    await waitFor(() => expect(view.container.querySelectorAll("canvas")).toHaveLength(2));
    const first = [...view.container.querySelectorAll("canvas")];
    view.rerender(<PdfPages bytes={new Uint8Array([37, 80, 68, 70, 45])} title="Preview of c.pdf" />);
    expect(renderer.state.destroyed).toBe(1);
    expect(first.every((canvas) => canvas.width === 0 && !canvas.isConnected)).toBe(true);
    await waitFor(() => expect(view.container.querySelectorAll("canvas")).toHaveLength(2));
    view.unmount();
    expect(renderer.state.destroyed).toBe(2);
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
