import { useEffect, useRef, useState } from "react";
import { Loader2Icon } from "lucide-react";
import type { PDFDocumentProxy } from "pdfjs-dist";
import { planPage } from "@/features/properties/pdf-budget";
import { PREVIEW_MAX_PIXELS } from "@/features/properties/image-size";

// The web view's own PDF viewer draws nothing in a frame under the page's
// content security policy, so the page renders PDFs itself. The renderer and
// its parser are part of the one page bundle, evaluated on the first PDF: the
// parser's worker module registers itself for the page's thread, so no worker
// script is loaded from anywhere.
async function loadRenderer() {
  const pdfjs = await import("pdfjs-dist");
  await import("pdfjs-dist/build/pdf.worker.mjs");
  return pdfjs;
}

/** Pages drawn at most (fewer when their pixels pass the budget); a longer document says how many it has. */
export const PDF_PAGE_LIMIT = 20;

type State = { status: "loading" } | { status: "failed" } | { status: "ready"; pages: number; shown: number };

/** Draws the pages of a PDF document into canvases scaled to the box's width. */
export function PdfPages({ bytes, title }: { bytes: Uint8Array; title: string }) {
  const box = useRef<HTMLDivElement>(null);
  const [state, setState] = useState<State>({ status: "loading" });

  useEffect(() => {
    const target = box.current;
    if (!target) return;
    let stopped = false;
    let destroy = () => {};
    const drawn: HTMLCanvasElement[] = [];
    setState({ status: "loading" });
    const draw = async (document: PDFDocumentProxy) => {
      const width = Math.max(1, target.clientWidth - 16);
      const ratio = window.devicePixelRatio || 1;
      const count = Math.min(document.numPages, PDF_PAGE_LIMIT);
      let spent = 0;
      let shown = 0;
      for (let number = 1; number <= count && !stopped; number++) {
        const page = await document.getPage(number);
        const natural = page.getViewport({ scale: 1 });
        const plan = planPage(natural, width, ratio, spent);
        if (!plan) {
          page.cleanup();
          break;
        }
        spent += plan.pixels;
        const viewport = page.getViewport({ scale: plan.scale });
        const canvas = window.document.createElement("canvas");
        canvas.width = plan.width;
        canvas.height = plan.height;
        // Shown at the box's width whatever its resolution: a page past its
        // budget is as large on screen, only less sharp.
        canvas.style.width = `${Math.floor(width)}px`;
        canvas.className = "mx-auto mb-2 block h-auto max-w-full bg-white shadow-sm ring-1 ring-black/10";
        canvas.setAttribute("aria-label", `Page ${number}`);
        const context = canvas.getContext("2d");
        if (!context) throw new Error("no canvas");
        drawn.push(canvas);
        await page.render({ canvas, canvasContext: context, viewport }).promise;
        // The parsed page's resources are not needed once it is drawn.
        page.cleanup();
        if (stopped) return;
        target.querySelector("[data-slot=pdf-pages]")?.appendChild(canvas);
        shown = number;
      }
      if (!stopped) setState({ status: "ready", pages: document.numPages, shown });
    };
    loadRenderer()
      .then((pdfjs) => {
        if (stopped) return;
        // The parser takes over the buffer it is given; the cached bytes stay intact.
        // An image inside a page is decoded at its own size, whatever the page's:
        // past the previews' pixel limit it is left out, as an image file would be.
        const task = pdfjs.getDocument({
          data: bytes.slice(),
          isEvalSupported: false,
          enableXfa: false,
          stopAtErrors: false,
          maxImageSize: PREVIEW_MAX_PIXELS,
        });
        destroy = () => void task.destroy();
        return task.promise.then(draw);
      })
      .catch(() => {
        if (!stopped) setState({ status: "failed" });
      });
    return () => {
      stopped = true;
      // A canvas keeps its pixels until it is collected; a zero size frees
      // them now, however long something still refers to the element.
      for (const canvas of drawn) {
        canvas.remove();
        canvas.width = 0;
        canvas.height = 0;
      }
      drawn.length = 0;
      // Destroying the loading task destroys its document and the parser's
      // worker with it, in flight or not.
      destroy();
    };
  }, [bytes]);

  return (
    <div className="flex w-full flex-col gap-1">
      <div
        ref={box}
        role="document"
        aria-label={title}
        title={title}
        className="relative h-[24rem] w-full overflow-auto rounded-md border bg-white p-2"
      >
        <div data-slot="pdf-pages" />
        {state.status === "loading" && (
          <div className="absolute inset-0 flex items-center justify-center">
            <Loader2Icon aria-label="Loading preview" className="size-4 animate-spin text-neutral-500" />
          </div>
        )}
        {state.status === "failed" && <p className="p-2 text-[12px] text-red-600">This PDF could not be shown.</p>}
      </div>
      {/* Below the box, not after the pages: a page can be taller than anyone scrolls. */}
      {state.status === "ready" && state.shown < state.pages && (
        <p className="text-[11px] text-muted-foreground">
          {state.shown === 0
            ? "The pages of this PDF are too large to preview."
            : `The first ${state.shown.toLocaleString()} of ${state.pages.toLocaleString()} pages are shown.`}
        </p>
      )}
    </div>
  );
}
