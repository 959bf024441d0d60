// Decodes one image into pixels of the size asked for, then hands them over.
// The page ends this worker once it has the pixels (or gives up on them): a
// full-size decode's memory dies with the worker, at once, instead of waiting
// in the page for its next garbage collection.

/** The image, and the size to decode it to when that is smaller than its own (null: its own). */
export type DecodeRequest = { blob: Blob; resize: { width: number; height: number } | null };
/** The pixels (RGBA rows, not premultiplied), or that the image could not be decoded. */
export type DecodeAnswer = { width: number; height: number; pixels: ArrayBuffer } | { failed: true };

/**
 * Whether any pixel was drawn. A decoder that fails past the header (data
 * broken or cut short) still gives a bitmap of the header's size, with every
 * pixel transparent; an image that is wholly transparent shows as nothing
 * either, so both are said to be undecodable.
 */
function drawnAnything(rgba: Uint8ClampedArray): boolean {
  for (let at = 3; at < rgba.length; at += 4) if (rgba[at] !== 0) return true;
  return false;
}

self.onmessage = async (event: MessageEvent<DecodeRequest>) => {
  const { blob, resize } = event.data;
  let bitmap: ImageBitmap | null = null;
  let answer: DecodeAnswer = { failed: true };
  const transfer: Transferable[] = [];
  try {
    const options: ImageBitmapOptions = resize ? { resizeWidth: resize.width, resizeHeight: resize.height, resizeQuality: "high" } : {};
    bitmap = await createImageBitmap(blob, options);
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const context = canvas.getContext("2d");
    if (context) {
      context.drawImage(bitmap, 0, 0);
      // Reading the pixels back makes the drawing happen now, while the bitmap is alive.
      const image = context.getImageData(0, 0, bitmap.width, bitmap.height);
      if (drawnAnything(image.data)) {
        answer = { width: image.width, height: image.height, pixels: image.data.buffer };
        transfer.push(image.data.buffer);
      }
    }
  } catch {
    // Not decodable: the answer says so.
  } finally {
    bitmap?.close();
  }
  self.postMessage(answer, { transfer });
};
