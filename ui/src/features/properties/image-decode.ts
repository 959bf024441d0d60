import DecoderWorker from "@/features/properties/image-decoder.worker.ts?worker";

export type Decoding = {
  /** The bitmap; rejects when the image cannot be decoded. */
  promise: Promise<ImageBitmap>;
  /** Ends the decoding and everything it holds. */
  cancel: () => void;
};

/**
 * Decodes an image in a worker of its own, at the size `options` asks for.
 * The web view decodes an image at its full size whatever size is asked for,
 * and what it held while doing so stays in the page until the page next
 * collects garbage; in a worker that is ended as soon as the small bitmap is
 * out, it is let go at once, and the decoding never holds the page's thread.
 */
export function decodeImage(blob: Blob, options: ImageBitmapOptions): Decoding {
  const worker = new DecoderWorker();
  const promise = new Promise<ImageBitmap>((resolve, reject) => {
    worker.onmessage = (event: MessageEvent<{ bitmap: ImageBitmap | null }>) => {
      worker.terminate();
      if (event.data.bitmap) resolve(event.data.bitmap);
      else reject(new Error("The image could not be decoded."));
    };
    worker.onerror = () => {
      worker.terminate();
      reject(new Error("The image could not be decoded."));
    };
  });
  worker.postMessage({ blob, options });
  return { promise, cancel: () => worker.terminate() };
}
