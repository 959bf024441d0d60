import { useEffect, useRef, useState } from "react";
import { Loader2Icon } from "lucide-react";
import { cn } from "@/lib/utils";
import { DecodeTooSlow, decodeImage } from "@/features/properties/image-decode";
import type { ImageSize } from "@/features/properties/image-size";
import { usePreviewDrawn } from "@/features/properties/preview-drawing";

/** An image the checks let through that the web view then could not decode. */
export const UNDECODABLE = "No preview for this image: it could not be decoded.";
/** An image whose decoding passed its time. */
export const TOO_SLOW = "No preview for this image: it takes too long to decode.";

export const checkerboard: React.CSSProperties = {
  backgroundImage: "repeating-conic-gradient(var(--muted) 0 25%, transparent 0 50%)",
  backgroundSize: "16px 16px",
};

/** Images are drawn at most this high, in rem (the page's rem is 13 px). */
const IMAGE_MAX_HEIGHT = 18 * 13;

/** The size a raster image is decoded to: its own, or smaller to fit the box at the screen's density; never larger. */
export function decodeSize(size: ImageSize, boxWidth: number, ratio: number): { width: number; height: number } {
  const scale = Math.min(1, (Math.max(1, boxWidth) * ratio) / size.width, (IMAGE_MAX_HEIGHT * ratio) / size.height);
  return { width: Math.max(1, Math.round(size.width * scale)), height: Math.max(1, Math.round(size.height * scale)) };
}

type State = "loading" | "shown" | "failed" | "slow";

/**
 * A raster image, decoded once at the size it is shown at (an animation's
 * first frame) into a canvas. The web view keeps the full decoded pixels of an
 * image element in its cache for as long as it likes; here a worker decodes
 * the pixels at the box's size and is ended, its full-size pixels with it, and
 * the canvas is emptied when the preview goes away. Leaving the preview ends
 * a decoding still running; one that takes too long is ended and said so.
 * `refused` shows a message with the way to open the file elsewhere (and
 * ends the preview's drawing mark, as a drawn image does).
 */
export function RasterImage({
  bytes,
  name,
  type,
  size,
  refused,
}: {
  bytes: Uint8Array;
  name: string;
  type: string;
  size: ImageSize;
  refused: (message: string) => React.ReactNode;
}) {
  const box = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const [state, setState] = useState<State>("loading");
  const drawn = usePreviewDrawn();
  useEffect(() => {
    const target = canvas.current;
    if (!target) return;
    let stopped = false;
    setState("loading");
    const ratio = window.devicePixelRatio || 1;
    const shown = decodeSize(size, box.current?.clientWidth || 300, ratio);
    const resize = shown.width < size.width || shown.height < size.height ? shown : null;
    const decoding = decodeImage(new Blob([bytes as BlobPart], { type }), resize);
    decoding.promise
      .then((image) => {
        if (stopped) return;
        target.width = image.width;
        target.height = image.height;
        target.style.width = `${image.width / ratio}px`;
        // The pixels are copied into the canvas here and now; nothing else holds them.
        target.getContext("2d")?.putImageData(new ImageData(image.pixels, image.width, image.height), 0, 0);
        setState("shown");
        drawn();
      })
      .catch((error: unknown) => {
        if (!stopped) setState(error instanceof DecodeTooSlow ? "slow" : "failed");
      });
    return () => {
      stopped = true;
      decoding.cancel();
      // A canvas keeps its pixels until it is collected; a zero size frees them now.
      target.width = 0;
      target.height = 0;
    };
  }, [bytes, size, type, drawn]);
  const failed = state === "failed" || state === "slow";
  return (
    <div className="flex flex-col items-start gap-2">
      {failed && refused(state === "slow" ? TOO_SLOW : UNDECODABLE)}
      <div
        ref={box}
        hidden={failed}
        className={cn("relative flex w-full justify-center overflow-hidden rounded-md border", state === "loading" && "h-[10rem]")}
        style={checkerboard}
      >
        <canvas ref={canvas} role="img" aria-label={name} draggable={false} className="h-auto max-h-[18rem] max-w-full" width={0} height={0} />
        {state === "loading" && (
          <div className="absolute inset-0 flex items-center justify-center gap-2 bg-background text-[12px] text-muted-foreground">
            <Loader2Icon aria-hidden className="size-4 animate-spin" />
            Loading preview…
          </div>
        )}
      </div>
      {(size.frames ?? 1) > 1 && state === "shown" && <p className="text-[12px] text-muted-foreground">An animated image: its first frame is shown.</p>}
    </div>
  );
}
