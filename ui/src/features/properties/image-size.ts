// The pixel size of an image, read from its bytes before anything decodes it.
// A small file can hold a huge image (a 1.5 MB PNG of 20000 × 20000 pixels
// decodes to 1.6 GB), and the preview limit counts compressed bytes only.
//
// The contract: an image preview is decoded only when its size is read here
// the way the web view's decoder will read it, and is within the limit. The
// web view picks a raster decoder by the bytes' signature, whatever the name
// or content type says, so the readers do too; a format without a reader
// here (AVIF, ICO, TIFF, HEIC, anything unknown) and bytes a reader cannot
// parse are refused, never decoded on trust. SVG is drawn from its markup,
// so its cost is counted on the markup instead. The web view keeps an
// animation's frames each as a whole canvas, however small the frame, so an
// animation costs its canvas times its frames (and is shown still, its first
// frame, when that is within the limit).

import { svgExpansion, SVG_MAX_ELEMENTS } from "@/features/properties/svg-expansion";

export type ImageSize = {
  width: number;
  height: number;
  /** More than one when the image is an animation. */
  frames?: number;
  /** More than one when the image is a JPEG decoded in several scans, each a pass over its pixels. */
  scans?: number;
};

/** Previews decode at most this many pixels (50 megapixels, 200 MB as RGBA). */
export const PREVIEW_MAX_PIXELS = 50_000_000;
/**
 * Pixels a preview's decoder passes over at most, counted once for each scan
 * of a JPEG (forty scans at the pixel limit; encoders write about ten). The
 * web view decodes in native code that ending its worker does not stop, so a
 * decoding too long to finish is never started.
 */
export const PREVIEW_MAX_SCAN_PIXELS = 2_000_000_000;

const ascii = (bytes: Uint8Array, at: number, text: string) =>
  bytes.length >= at + text.length && [...text].every((c, i) => bytes[at + i] === c.charCodeAt(0));

const sized = (width: number, height: number, frames = 1): ImageSize | null =>
  width > 0 && height > 0 ? (frames > 1 ? { width, height, frames } : { width, height }) : null;

const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

function pngSize(b: Uint8Array, v: DataView): ImageSize | null {
  // Signature, then the IHDR chunk, always first: length 13, "IHDR", width, height (big-endian).
  // Animation frames must lie inside this canvas, so it bounds them too.
  if (b.length < 24 || v.getUint32(8) !== 13 || !ascii(b, 12, "IHDR")) return null;
  // An animation control chunk before the image data makes it an animation. Its
  // count of frames is not trusted: each frame control chunk anywhere in the
  // file is a frame the decoder works through.
  let animated = false;
  let declared = 0;
  let controls = 0;
  let data = false;
  for (let at = 33; at + 8 <= b.length; ) {
    const length = v.getUint32(at);
    if (ascii(b, at + 4, "IEND")) break;
    if (ascii(b, at + 4, "IDAT")) data = true;
    else if (ascii(b, at + 4, "acTL") && !data && at + 12 <= b.length) {
      animated = true;
      declared = v.getUint32(at + 8);
    } else if (ascii(b, at + 4, "fcTL")) controls++;
    at += 12 + length;
  }
  return sized(v.getUint32(16), v.getUint32(20), animated ? Math.max(2, declared, controls) : 1);
}

/** The colour table that follows a GIF screen or image descriptor with these flags, in bytes. */
const gifColorTable = (flags: number) => (flags & 0x80 ? 3 << ((flags & 7) + 1) : 0);

/**
 * A GIF's size and frames, its blocks followed as the web view's decoder
 * follows them. Where that decoder and the format part ways, the bytes are
 * not read at all: a graphic control extension whose block is shorter than
 * its 4 bytes is read by the decoder as 4 bytes all the same (so what follows
 * means one thing to it and another to a reader of the format), and so is a
 * sub-block of 1 or 2 bytes in an animation's loop extension (read as 3).
 */
function gifSize(b: Uint8Array, v: DataView): ImageSize | null {
  if (b.length < 13) return null;
  // The decoder grows its canvas to any frame that reaches past the logical
  // screen, so the size is the screen joined with every frame.
  let width = v.getUint16(6, true);
  let height = v.getUint16(8, true);
  let frames = 0;
  let at = 13 + gifColorTable(b[10]);
  /** Steps over a run of data sub-blocks, each at least `least` bytes; false when the bytes end inside it or a sub-block is shorter. */
  const skipSubBlocks = (least = 1) => {
    while (at < b.length) {
      const length = b[at];
      at += 1 + length;
      if (length === 0) return true;
      if (length < least) return null;
    }
    return false;
  };
  while (at < b.length) {
    const block = b[at];
    if (block === 0x3b) break; // trailer
    if (block === 0x21) {
      if (at + 3 > b.length) break;
      const label = b[at + 1];
      const first = b[at + 2];
      if (label === 0xf9 && first < 4) return null;
      let looping = false;
      if (label === 0xff && first === 11 && at + 14 <= b.length) {
        const name = String.fromCharCode(...b.subarray(at + 3, at + 14));
        looping = name === "NETSCAPE2.0" || name === "ANIMEXTS1.0";
      }
      at += 2; // introducer and label
      if (looping) {
        at += 1 + first; // the application's name
        const ended = skipSubBlocks(3);
        if (ended === null) return null;
        if (!ended) break;
      } else if (!skipSubBlocks()) break;
    } else if (block === 0x2c) {
      if (at + 10 > b.length) break; // a descriptor cut short is never drawn
      frames++;
      width = Math.max(width, v.getUint16(at + 1, true) + v.getUint16(at + 5, true));
      height = Math.max(height, v.getUint16(at + 3, true) + v.getUint16(at + 7, true));
      at += 10 + gifColorTable(b[at + 9]) + 1; // descriptor, local colour table, LZW code size
      if (!skipSubBlocks()) break;
    } else {
      return null; // not a GIF block: the reader has lost its place
    }
  }
  // Data that ends early is decoded as far as it goes: the frames seen are the ones drawn.
  return sized(width, height, frames);
}

function bmpSize(b: Uint8Array, v: DataView): ImageSize | null {
  if (b.length < 26) return null;
  const header = v.getUint32(14, true);
  if (header === 12) return sized(v.getUint16(18, true), v.getUint16(20, true));
  // Windows headers (40, 108, 124 bytes) and OS/2 2.x ones (16 to 64) hold 32-bit sizes.
  if (header !== 108 && header !== 124 && (header < 16 || header > 64)) return null;
  // A negative height marks a top-down bitmap.
  return sized(Math.abs(v.getInt32(18, true)), Math.abs(v.getInt32(22, true)));
}

function webpSize(b: Uint8Array, v: DataView): ImageSize | null {
  if (b.length < 30) return null;
  if (ascii(b, 12, "VP8 ")) {
    // Frame tag (3 bytes), the start code, then 14-bit sizes (the top bits scale, and are ignored).
    if (b[23] !== 0x9d || b[24] !== 0x01 || b[25] !== 0x2a) return null;
    return sized(v.getUint16(26, true) & 0x3fff, v.getUint16(28, true) & 0x3fff);
  }
  if (ascii(b, 12, "VP8L")) {
    if (b[20] !== 0x2f) return null;
    const bits = v.getUint32(21, true);
    return sized((bits & 0x3fff) + 1, ((bits >>> 14) & 0x3fff) + 1);
  }
  if (ascii(b, 12, "VP8X")) {
    // The canvas: the decoder refuses a still image of another size and frames that leave it.
    const u24 = (at: number) => b[at] | (b[at + 1] << 8) | (b[at + 2] << 16);
    const animated = (b[20] & 0x02) !== 0;
    // Each frame is an ANMF chunk; chunks are padded to an even length.
    let frames = 0;
    for (let at = 12; animated && at + 8 <= b.length; at += 8 + v.getUint32(at + 4, true) + (v.getUint32(at + 4, true) & 1)) {
      if (ascii(b, at, "ANMF")) frames++;
    }
    return sized(u24(24) + 1, u24(27) + 1, animated ? Math.max(2, frames) : 1);
  }
  return null;
}

/** Start-of-frame markers: C0 to CF but DHT (C4), JPG (C8) and DAC (CC). */
const isStartOfFrame = (marker: number) => marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;
/** Segments with a length that may come before the frame header: DHT, DAC, DQT, DNL, DRI, APPn, COM. */
const isSkippedSegment = (marker: number) =>
  marker === 0xc4 || marker === 0xcc || (marker >= 0xdb && marker <= 0xdd) || (marker >= 0xe0 && marker <= 0xef) || marker === 0xfe;

/**
 * The scans of a JPEG from its frame header on. The decoder reads every scan
 * over the whole image before it draws, so a progressive file of thousands of
 * small scans costs thousands of passes over its pixels. Entropy-coded data
 * ends at the first marker that is neither stuffing nor a restart.
 */
function scansOf(b: Uint8Array, v: DataView, frame: number): { scans?: number } {
  let scans = 0;
  let at = frame + (frame + 2 <= b.length ? v.getUint16(frame) : 0);
  while (at < b.length) {
    at = b.indexOf(0xff, at);
    if (at < 0 || at + 1 >= b.length) break;
    const marker = b[at + 1];
    at += 2;
    if (marker === 0x00 || marker === 0xff || (marker >= 0xd0 && marker <= 0xd7)) {
      if (marker === 0xff) at--; // a fill byte before the marker
      continue;
    }
    if (marker === 0xd9) break; // end of image
    if (marker === 0xda) scans++;
    if (at + 2 > b.length) break;
    at += v.getUint16(at); // the segment; a scan's data follows its header
  }
  return scans > 1 ? { scans } : {};
}

function jpegSize(b: Uint8Array, v: DataView): ImageSize | null {
  let at = 2; // after the start-of-image marker
  for (;;) {
    // As the decoder does: bytes that are not a marker are skipped (a corrupt
    // file's stray data), any number of 0xFF fill bytes may precede a marker,
    // and 0xFF 0x00 is stuffed data, not a marker.
    let marker = -1;
    while (at < b.length && marker < 0) {
      if (b[at++] !== 0xff) continue;
      while (at < b.length && b[at] === 0xff) at++;
      if (at < b.length && b[at] !== 0) marker = b[at];
      at++;
    }
    if (marker < 0) return null;
    if (isStartOfFrame(marker)) {
      // Length (2), precision (1), height (2), width (2).
      if (at + 7 > b.length) return null;
      const size = sized(v.getUint16(at + 5), v.getUint16(at + 3));
      return size && { ...size, ...scansOf(b, v, at) };
    }
    if (marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue; // TEM, RSTn: no length
    // Scan data, the end of the image, a second start, JPG or an unknown marker before any
    // frame header: the decoder gives up, so no size is known.
    if (!isSkippedSegment(marker) || at + 2 > b.length) return null;
    const length = v.getUint16(at);
    if (length < 2) return null;
    at += length;
  }
}

type Reader = { signature: (b: Uint8Array) => boolean; size: (b: Uint8Array, v: DataView) => ImageSize | null };

const READERS: Reader[] = [
  { signature: (b) => b.length >= 8 && PNG_SIGNATURE.every((byte, i) => b[i] === byte), size: pngSize },
  { signature: (b) => b.length >= 3 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff, size: jpegSize },
  { signature: (b) => ascii(b, 0, "GIF87a") || ascii(b, 0, "GIF89a"), size: gifSize },
  { signature: (b) => ascii(b, 0, "RIFF") && ascii(b, 8, "WEBP"), size: webpSize },
  { signature: (b) => ascii(b, 0, "BM"), size: bmpSize },
];

/** The raster image's width and height as its decoder reads them (PNG, JPEG, GIF, WebP, BMP); null when unknown. */
export function imageSize(bytes: Uint8Array): ImageSize | null {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const reader = READERS.find((r) => r.signature(bytes));
  return reader ? reader.size(bytes, view) : null;
}

/** Image formats the web view may decode but previews do not, by their bytes or else by the key's extension. */
const UNPREVIEWED: Array<{ format: string; signature: (b: Uint8Array) => boolean; extensions: string[] }> = [
  { format: "TIFF", signature: (b) => ascii(b, 0, "II*\0") || ascii(b, 0, "MM\0*"), extensions: ["tif", "tiff"] },
  { format: "ICO", signature: (b) => b.length >= 6 && b[0] === 0 && b[1] === 0 && (b[2] === 1 || b[2] === 2) && b[3] === 0, extensions: ["ico", "cur"] },
  { format: "AVIF", signature: (b) => ascii(b, 4, "ftypavi"), extensions: ["avif"] },
  { format: "HEIC", signature: (b) => ascii(b, 4, "ftyphei") || ascii(b, 4, "ftypmif1") || ascii(b, 4, "ftyphev"), extensions: ["heic", "heif"] },
];

/** The name of an image format that previews do not decode, or null. */
export function unpreviewedFormat(bytes: Uint8Array, key: string): string | null {
  const bySignature = UNPREVIEWED.find((f) => f.signature(bytes));
  if (bySignature) return bySignature.format;
  if (READERS.some((r) => r.signature(bytes))) return null;
  const extension = key.toLowerCase().split(".").pop() ?? "";
  return UNPREVIEWED.find((f) => f.extensions.includes(extension))?.format ?? null;
}

export type ImageVerdict =
  /** Decoded: a raster image of this size (drawn at most at the panel's size), or an SVG (size null). */
  | { show: true; size: ImageSize | null }
  /** More pixels than a preview decodes (an animation's canvas counted once for each frame). */
  | { show: false; reason: "pixels"; size: ImageSize }
  /** More passes over its pixels than a preview decodes (a JPEG's pixels counted once for each scan). */
  | { show: false; reason: "scans"; size: ImageSize }
  /** An SVG that draws more elements than a preview draws. */
  | { show: false; reason: "elements" }
  /** An SVG with more text than a preview draws. */
  | { show: false; reason: "text" }
  /** An SVG nested deeper than a preview follows. */
  | { show: false; reason: "deep" }
  /** An SVG whose references lead back to themselves. */
  | { show: false; reason: "cycle" }
  /** An SVG with images inside, whose size is not checked. */
  | { show: false; reason: "embedded" }
  /** An SVG with dashes too fine for its size. */
  | { show: false; reason: "dashes" }
  /** An SVG that uses something previews do not draw. */
  | { show: false; reason: "feature"; feature: string }
  /** An image format previews do not decode. */
  | { show: false; reason: "format"; format: string }
  /** A format or header the page cannot read. */
  | { show: false; reason: "unknown" };

/** Whether preview bytes of this MIME type (and key) may be handed to the web view to decode. */
export function imageVerdict(bytes: Uint8Array, mimeType: string, key = ""): ImageVerdict {
  if (mimeType === "image/svg+xml") {
    const expansion = svgExpansion(new TextDecoder("utf-8", { fatal: false }).decode(bytes), SVG_MAX_ELEMENTS);
    if (typeof expansion === "object") {
      return "feature" in expansion ? { show: false, reason: "feature", feature: expansion.feature } : { show: true, size: null };
    }
    if (expansion === "too-many") return { show: false, reason: "elements" };
    if (expansion === "unreadable") return { show: false, reason: "unknown" };
    return { show: false, reason: expansion };
  }
  const format = unpreviewedFormat(bytes, key);
  if (format) return { show: false, reason: "format", format };
  const size = imageSize(bytes);
  if (!size) return { show: false, reason: "unknown" };
  const pixels = size.width * size.height;
  if (pixels * (size.frames ?? 1) > PREVIEW_MAX_PIXELS) return { show: false, reason: "pixels", size };
  if (pixels * (size.scans ?? 1) > PREVIEW_MAX_SCAN_PIXELS) return { show: false, reason: "scans", size };
  return { show: true, size };
}
