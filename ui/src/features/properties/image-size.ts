// The pixel size of an image, read from its header before anything decodes it.
// A small file can hold a huge image (a 1.5 MB PNG of 20000 × 20000 pixels
// decodes to 1.6 GB), and the preview limit counts compressed bytes only.

export type ImageSize = { width: number; height: number };

/** Previews decode at most this many pixels (50 megapixels, 200 MB as RGBA). */
export const PREVIEW_MAX_PIXELS = 50_000_000;

const ascii = (bytes: Uint8Array, at: number, text: string) =>
  bytes.length >= at + text.length && [...text].every((c, i) => bytes[at + i] === c.charCodeAt(0));

function pngSize(b: Uint8Array, v: DataView): ImageSize | null {
  // Signature, then the IHDR chunk: length, "IHDR", width, height (big-endian).
  if (b.length < 24 || !ascii(b, 1, "PNG") || !ascii(b, 12, "IHDR")) return null;
  return { width: v.getUint32(16), height: v.getUint32(20) };
}

function gifSize(b: Uint8Array, v: DataView): ImageSize | null {
  if (b.length < 10 || !ascii(b, 0, "GIF8")) return null;
  return { width: v.getUint16(6, true), height: v.getUint16(8, true) };
}

function bmpSize(b: Uint8Array, v: DataView): ImageSize | null {
  if (b.length < 26 || !ascii(b, 0, "BM")) return null;
  const header = v.getUint32(14, true);
  if (header === 12) return { width: v.getUint16(18, true), height: v.getUint16(20, true) };
  // A negative height marks a top-down bitmap.
  return { width: Math.abs(v.getInt32(18, true)), height: Math.abs(v.getInt32(22, true)) };
}

function webpSize(b: Uint8Array, v: DataView): ImageSize | null {
  if (b.length < 30 || !ascii(b, 0, "RIFF") || !ascii(b, 8, "WEBP")) return null;
  if (ascii(b, 12, "VP8 ")) return { width: v.getUint16(26, true) & 0x3fff, height: v.getUint16(28, true) & 0x3fff };
  if (ascii(b, 12, "VP8L")) {
    const bits = v.getUint32(21, true);
    return { width: (bits & 0x3fff) + 1, height: ((bits >>> 14) & 0x3fff) + 1 };
  }
  if (ascii(b, 12, "VP8X")) {
    const u24 = (at: number) => b[at] | (b[at + 1] << 8) | (b[at + 2] << 16);
    return { width: u24(24) + 1, height: u24(27) + 1 };
  }
  return null;
}

function jpegSize(b: Uint8Array, v: DataView): ImageSize | null {
  if (b.length < 4 || b[0] !== 0xff || b[1] !== 0xd8) return null;
  let at = 2;
  while (at + 9 < b.length) {
    if (b[at] !== 0xff) return null;
    const marker = b[at + 1];
    if (marker === 0xff) {
      at += 1; // fill byte
      continue;
    }
    if (marker === 0xd8 || marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      at += 2; // markers without a length
      continue;
    }
    // Start of frame: every SOFn but DHT (C4), JPG (C8) and DAC (CC).
    if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
      return { width: v.getUint16(at + 7), height: v.getUint16(at + 5) };
    }
    if (marker === 0xda || marker === 0xd9) return null; // image data before any frame header
    at += 2 + v.getUint16(at + 2);
  }
  return null;
}

/** The image's width and height from its header (PNG, JPEG, GIF, WebP, BMP); null when unknown. */
export function imageSize(bytes: Uint8Array): ImageSize | null {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  for (const read of [pngSize, jpegSize, gifSize, webpSize, bmpSize]) {
    const size = read(bytes, view);
    if (size) return size;
  }
  return null;
}

/** Whether an image of this size may be decoded for a preview; an unknown size may (formats drawn at display size). */
export function decodable(size: ImageSize | null): boolean {
  return !size || size.width * size.height <= PREVIEW_MAX_PIXELS;
}
