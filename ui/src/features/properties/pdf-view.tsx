import { useEffect, useRef, useState } from "react";
import { Loader2Icon } from "lucide-react";
import PdfParser from "pdfjs-dist/build/pdf.worker.mjs?worker";
import { PDF_IMAGE_MAX_PIXELS, PDF_PAGE_TIME_MS, planPage } from "@/features/properties/pdf-budget";
import { usePreviewDrawn } from "@/features/properties/preview-drawing";

// The web view's own PDF viewer draws nothing in a frame under the page's
// content security policy, so the page renders PDFs itself. The renderer is
// a chunk of the page's script, loaded on the first PDF; the parser runs in
// a worker of each preview's own (a script under /assets/, built with the
// page), so no document's parsing holds the page's thread, and a preview
// that takes too long or is left ends its worker, and all its work with it.

/** Pages drawn at most (fewer when their pixels pass the budget); a longer document says how many it has. */
export const PDF_PAGE_LIMIT = 20;

/** Why drawing stopped before the last page: the pixel budget, a failure, or a page past its time. */
type End = "all" | "budget" | "failed" | "slow";
type State = { status: "loading" } | { status: "done"; pages: number; shown: number; end: End };

class TooSlow extends Error {}

/** The promise's outcome, or TooSlow once PDF_PAGE_TIME_MS have passed (after `late` has run). */
function within<T>(promise: Promise<T>, late: () => void): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => {
      late();
      reject(new TooSlow());
    }, PDF_PAGE_TIME_MS);
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

/** What is said under the pages, if anything. */
function endNote(state: Extract<State, { status: "done" }>): string | null {
  const { shown, pages, end } = state;
  const first = shown === 1 ? `The first page of ${pages.toLocaleString()} is shown` : `The first ${shown.toLocaleString()} of ${pages.toLocaleString()} pages are shown`;
  if (end === "failed") return shown === 0 ? null : `${first}; the rest could not be shown.`;
  if (end === "slow") return shown === 0 ? null : `${first}; the next page takes too long to draw.`;
  if (shown >= pages) return null;
  return shown === 0 ? "The pages of this PDF are too large to preview." : `${first}.`;
}

/** Draws the pages of a PDF document into canvases scaled to the box's width. */
export function PdfPages({ bytes, title }: { bytes: Uint8Array; title: string }) {
  const box = useRef<HTMLDivElement>(null);
  const [state, setState] = useState<State>({ status: "loading" });
  // Every page it will show is drawn, or it has stopped.
  const drawn = usePreviewDrawn();
  const settled = state.status === "done";
  useEffect(() => {
    if (settled) drawn();
  }, [settled, drawn]);

  useEffect(() => {
    const target = box.current;
    if (!target) return;
    let stopped = false;
    let worker: Worker | null = null;
    let release = () => {};
    let rendering: { cancel: () => void } | null = null;
    const drawn: HTMLCanvasElement[] = [];
    /** Ends the parser and everything it was doing: its worker, its document, a page being drawn. */
    const end = () => {
      rendering?.cancel();
      rendering = null;
      release();
      release = () => {};
      worker?.terminate();
      worker = null;
    };
    setState({ status: "loading" });

    const run = async (): Promise<void> => {
      const pdfjs = await import("pdfjs-dist");
      if (stopped) return;
      worker = new PdfParser();
      const parser = pdfjs.PDFWorker.create({ port: worker });
      // The parser takes over the buffer it is given; the cached bytes stay intact.
      // An image inside a page is decoded at its own size, whatever the page's:
      // past the pixel limit it is left out (the parser also checks the sizes
      // the image's own data declares, see pdf-budget).
      const task = pdfjs.getDocument({
        data: bytes.slice(),
        worker: parser,
        isEvalSupported: false,
        enableXfa: false,
        stopAtErrors: false,
        maxImageSize: PDF_IMAGE_MAX_PIXELS,
        // Without it the parser finds the largest canvas it may make by
        // making ever larger ones, sized by the image at hand, which costs
        // hundreds of megabytes for an image that declares itself large.
        canvasMaxAreaInBytes: PDF_IMAGE_MAX_PIXELS * 4,
      });
      release = () => {
        void task.destroy();
        parser.destroy();
      };
      let pages = 0;
      let shown = 0;
      let finish: End = "all";
      try {
        const document = await within(task.promise, end);
        pages = document.numPages;
        const width = Math.max(1, target.clientWidth - 16);
        const ratio = window.devicePixelRatio || 1;
        const count = Math.min(pages, PDF_PAGE_LIMIT);
        if (count < pages) finish = "budget";
        let spent = 0;
        for (let number = 1; number <= count && !stopped; number++) {
          const drawPage = async () => {
            const page = await document.getPage(number);
            const plan = planPage(page.getViewport({ scale: 1 }), width, ratio, spent);
            if (!plan) {
              page.cleanup();
              return false;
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
            const task = page.render({ canvas, canvasContext: context, viewport });
            rendering = task;
            await task.promise;
            rendering = null;
            // The parsed page's resources are not needed once it is drawn.
            page.cleanup();
            return true;
          };
          if (!(await within(drawPage(), end))) {
            finish = "budget";
            break;
          }
          if (stopped) return;
          target.querySelector("[data-slot=pdf-pages]")?.appendChild(drawn[drawn.length - 1]);
          shown = number;
        }
      } catch (error) {
        if (stopped) return;
        finish = error instanceof TooSlow ? "slow" : "failed";
        // A page cut short is not shown.
        for (const canvas of drawn.splice(shown)) {
          canvas.width = 0;
          canvas.height = 0;
        }
      }
      if (!stopped) setState({ status: "done", pages, shown, end: finish });
      // Everything drawn is on the page; nothing more is asked of the parser.
      end();
    };
    void run().catch(() => {
      if (!stopped) setState({ status: "done", pages: 0, shown: 0, end: "failed" });
      end();
    });
    return () => {
      stopped = true;
      end();
      // A canvas keeps its pixels until it is collected; a zero size frees
      // them now, however long something still refers to the element.
      for (const canvas of drawn) {
        canvas.remove();
        canvas.width = 0;
        canvas.height = 0;
      }
      drawn.length = 0;
    };
  }, [bytes]);

  const note = state.status === "done" ? endNote(state) : null;
  const nothing = state.status === "done" && state.shown === 0 && (state.end === "failed" || state.end === "slow");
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
        {nothing && (
          <p className="p-2 text-[12px] text-red-600">
            {state.end === "slow" ? "This PDF could not be shown: it takes too long to draw." : "This PDF could not be shown."}
          </p>
        )}
      </div>
      {/* Below the box, not after the pages: a page can be taller than anyone scrolls. */}
      {note && <p className="text-[11px] text-muted-foreground">{note}</p>}
    </div>
  );
}
