import DecoderWorker from "@/features/properties/image-decoder.worker.ts?worker";
import type { DecodeAnswer, DecodeRequest } from "@/features/properties/image-decoder.worker.ts";

/**
 * Time one raster image may take to decode before the preview gives up on it.
 * The checks before decoding bound the work (pixels, frames, scans); the
 * largest image they let through decodes in a few seconds on a busy machine.
 */
export const IMAGE_DECODE_TIME_MS = 20_000;

/** The pixels of a decoded image, straight RGBA rows of `width` × `height`. */
export type DecodedImage = { width: number; height: number; pixels: Uint8ClampedArray<ArrayBuffer> };

/** The image could not be decoded: its data is broken past its header, or the format is not the one its header says. */
export class Undecodable extends Error {}
/** The decoding passed IMAGE_DECODE_TIME_MS and was ended. */
export class DecodeTooSlow extends Error {}

export type Decoding = {
  /** The pixels; rejects with Undecodable or DecodeTooSlow. */
  promise: Promise<DecodedImage>;
  /**
   * Ends the worker and everything it holds; the promise then never settles.
   * A decoding already inside the web view's native decoder runs to its end
   * first, which the checks before decoding keep short.
   */
  cancel: () => void;
};

/**
 * Decodes an image in a worker of its own, at its own size or at the smaller
 * size `resize` asks for, and hands back plain pixels.
 *
 * The web view decodes an image at its full size whatever size is asked for,
 * and what it held while doing so stays in the page until the page next
 * collects garbage; in a worker that is ended as soon as the pixels are out,
 * it is let go at once, and the decoding never holds the page's thread.
 *
 * Pixels, not a bitmap, cross to the page: the web view draws a bitmap into a
 * canvas some time after drawImage returns, and a bitmap from an ended worker
 * that is closed by then draws as black. The worker reads its pixels back
 * before it answers, so nothing of the decoding is left to happen later.
 *
 * The worker is ended when the pixels come, when the decoding fails, when it
 * passes IMAGE_DECODE_TIME_MS, and on `cancel`.
 */
export function decodeImage(source: Blob, resize: { width: number; height: number } | null): Decoding {
  const worker = new DecoderWorker();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const end = () => {
    clearTimeout(timer);
    worker.terminate();
  };
  const promise = new Promise<DecodedImage>((resolve, reject) => {
    timer = setTimeout(() => {
      end();
      reject(new DecodeTooSlow("The image takes too long to decode."));
    }, IMAGE_DECODE_TIME_MS);
    worker.onmessage = (event: MessageEvent<DecodeAnswer>) => {
      end();
      const answer = event.data;
      if ("pixels" in answer) resolve({ width: answer.width, height: answer.height, pixels: new Uint8ClampedArray(answer.pixels) });
      else reject(new Undecodable("The image could not be decoded."));
    };
    worker.onerror = () => {
      end();
      reject(new Undecodable("The image could not be decoded."));
    };
  });
  const request: DecodeRequest = { blob: source, resize };
  worker.postMessage(request);
  return { promise, cancel: end };
}
