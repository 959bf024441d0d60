// Decodes one image into a bitmap of the size asked for, then hands the
// bitmap over. The page ends this worker once it has the bitmap (or gives
// up on it): a full-size decode's pixels die with the worker, at once,
// instead of waiting in the page for its next garbage collection.

type Request = { blob: Blob; options: ImageBitmapOptions };

self.onmessage = async (event: MessageEvent<Request>) => {
  const { blob, options } = event.data;
  try {
    const bitmap = await createImageBitmap(blob, options);
    self.postMessage({ bitmap }, { transfer: [bitmap] });
  } catch {
    self.postMessage({ bitmap: null });
  }
};
