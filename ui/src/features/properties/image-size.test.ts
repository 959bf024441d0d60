// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { imageSize, imageVerdict, type ImageSize } from "@/features/properties/image-size";
import { SVG_MAX_DEPTH, SVG_MAX_TEXT_CHARS, svgExpansion } from "@/features/properties/svg-expansion";

/** Bytes from a list of numbers and ASCII texts, then zeros up to `length`. */
function bytes(parts: Array<number | string>, length = 64): Uint8Array {
  const out = new Uint8Array(length);
  let at = 0;
  for (const part of parts) {
    if (typeof part === "number") out[at++] = part;
    else for (const c of part) out[at++] = c.charCodeAt(0);
  }
  return out;
}
const be16 = (n: number) => [n >> 8, n & 0xff];
const be32 = (n: number) => [(n >>> 24) & 0xff, (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff];
const le16 = (n: number) => [n & 0xff, n >> 8];
const le32 = (n: number) => [n & 0xff, (n >> 8) & 0xff, (n >> 16) & 0xff, (n >>> 24) & 0xff];
const le24 = (n: number) => [n & 0xff, (n >> 8) & 0xff, (n >> 16) & 0xff];

const gif = (screen: [number, number], ...frames: Array<[number, number, number, number]>) =>
  bytes(
    [
      "GIF89a",
      ...le16(screen[0]),
      ...le16(screen[1]),
      0x80, // a global colour table of two colours
      0,
      0,
      ...[0, 0, 0, 255, 255, 255],
      ...[0x21, 0xf9, 4, 0, 0, 0, 0, 0], // graphic control extension
      ...frames.flatMap(([left, top, width, height]) => [0x2c, ...le16(left), ...le16(top), ...le16(width), ...le16(height), 0, 2, 2, 0x4c, 0x01, 0]),
      0x3b,
    ],
    Math.max(128, 32 + 16 * frames.length),
  );
/** A GIF of one 640 × 480 frame with `extension` before it. */
const gifWith = (extension: Array<number | string>) =>
  bytes(["GIF89a", ...le16(640), ...le16(480), 0, 0, 0, ...extension, 0x2c, 0, 0, 0, 0, ...le16(640), ...le16(480), 0, 2, 2, 0x4c, 0x01, 0, 0x3b], 128);
const sof = (width: number, height: number, marker = 0xc0) => [0xff, marker, ...be16(17), 8, ...be16(height), ...be16(width), 3];
const app0 = [0xff, 0xe0, ...be16(16), "JFIF", 0, 1, 1, 0, 0, 1, 0, 1, 0, 0];
const dht = [0xff, 0xc4, ...be16(0x1f), 0, ...Array(16).fill(0).map((_, i) => (i === 0 ? 0 : i < 12 ? 1 : 0)), ...Array(11).fill(0).map((_, i) => i), ...Array(1).fill(0)];
const jpeg = (...parts: Array<number | string>) => bytes([0xff, 0xd8, ...parts], 128);
/** A scan: its header (one component, the band given), then entropy-coded `data`. */
const scan = (data: number[] = [0x12, 0x34]) => [0xff, 0xda, ...be16(8), 1, 1, 0, 63, 0, ...data];
/** A JPEG of width × height whose frame header is followed by these parts, the end of image after them. */
const scanned = (width: number, height: number, ...parts: number[][]) => {
  const all = [0xff, 0xd8, ...sof(width, height, 0xc2), ...[1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0], ...parts.flat(), 0xff, 0xd9];
  return bytes(all, all.length);
};
const png = (width: number, height: number) => bytes([0x89, "PNG\r\n", 0x1a, 0x0a, 0, 0, 0, 13, "IHDR", ...be32(width), ...be32(height)]);

describe("imageSize", () => {
  it.each<[string, Uint8Array, ImageSize | null]>([
    ["PNG", png(20000, 15000), { width: 20000, height: 15000 }],
    ["GIF", gif([640, 480], [0, 0, 640, 480]), { width: 640, height: 480 }],
    ["GIF whose frames reach past its screen", gif([1, 1], [0, 0, 10, 10], [100, 50, 20, 20]), { width: 120, height: 70, frames: 2 }],
    ["GIF whose control extension is shorter than its 4 bytes", gifWith([0x21, 0xf9, 2, 0, 0, 0]), null],
    ["GIF whose control extension is empty", gifWith([0x21, 0xf9, 0, 0, 0, 0, 0]), null],
    ["GIF whose control extension is one byte short of its 4", gifWith([0x21, 0xf9, 3, 0, 0, 0, 0]), null],
    ["GIF whose control extension is its 4 bytes", gifWith([0x21, 0xf9, 4, 0, 0, 0, 0, 0]), { width: 640, height: 480 }],
    ["GIF whose control extension is longer than its 4 bytes", gifWith([0x21, 0xf9, 5, 0, 0, 0, 0, 0, 0]), { width: 640, height: 480 }],
    ["GIF whose loop extension has a sub-block of 2 bytes", gifWith([0x21, 0xff, 11, "NETSCAPE2.0", 2, 1, 0, 0]), null],
    ["GIF whose loop extension is as written", gifWith([0x21, 0xff, 11, "NETSCAPE2.0", 3, 1, 0, 0, 0]), { width: 640, height: 480 }],
    ["GIF with a comment", gifWith([0x21, 0xfe, 2, "hi", 0]), { width: 640, height: 480 }],
    ["BMP, bottom-up", bytes(["BM", ...le32(0), ...le32(0), ...le32(0), ...le32(40), ...le32(9000), ...le32(8000)]), { width: 9000, height: 8000 }],
    ["BMP, top-down", bytes(["BM", ...le32(0), ...le32(0), ...le32(0), ...le32(40), ...le32(100), ...le32(-200)]), { width: 100, height: 200 }],
    ["BMP, OS/2 1.x", bytes(["BM", ...le32(0), ...le32(0), ...le32(0), ...le32(12), ...le16(300), ...le16(200)]), { width: 300, height: 200 }],
    ["JPEG after an APP0 segment", jpeg(...app0, ...sof(16000, 12000)), { width: 16000, height: 12000 }],
    ["progressive JPEG", jpeg(...sof(20, 10, 0xc2)), { width: 20, height: 10 }],
    ["JPEG with a Huffman table before its frame header", jpeg(...dht, ...sof(16000, 16000)), { width: 16000, height: 16000 }],
    ["JPEG with stray bytes before its frame header", jpeg(...app0, 1, 2, 3, ...sof(16000, 16000)), { width: 16000, height: 16000 }],
    ["JPEG with fill bytes and stuffed data before its frame header", jpeg(0xff, 0x00, 0xff, 0xff, 0xff, ...sof(300, 200, 0xc1)), { width: 300, height: 200 }],
    ["arithmetic-coded JPEG after its conditioning table", jpeg(0xff, 0xcc, ...be16(4), 0, 0, ...sof(40, 30, 0xc9)), { width: 40, height: 30 }],
    ["JPEG without a frame header", jpeg(0xff, 0xda, ...be16(8)), null],
    ["JPEG whose frame has no height", jpeg(...dht, ...sof(65472, 0)), null],
    ["JPEG with an unknown marker before its frame", jpeg(0xff, 0x02, ...be16(4), 0, 0, ...sof(10, 10)), null],
    ["JPEG with a segment length below 2", jpeg(0xff, 0xe1, ...be16(1), ...sof(10, 10)), null],
    ["WebP lossy", bytes(["RIFF", ...le32(0), "WEBPVP8 ", ...le32(0), 0, 0, 0, 0x9d, 0x01, 0x2a, ...le16(16383), ...le16(300)]), { width: 16383, height: 300 }],
    ["WebP lossy without its start code", bytes(["RIFF", ...le32(0), "WEBPVP8 ", ...le32(0), 0, 0, 0, 0, 0, 0, ...le16(10), ...le16(10)]), null],
    ["WebP lossless", bytes(["RIFF", ...le32(0), "WEBPVP8L", ...le32(0), 0x2f, ...le32(((200 - 1) << 14) | (100 - 1))]), { width: 100, height: 200 }],
    ["WebP extended", bytes(["RIFF", ...le32(0), "WEBPVP8X", ...le32(10), ...le32(0), ...le24(29999), ...le24(29999)]), { width: 30000, height: 30000 }],
    ["SVG text", bytes(["<svg xmlns='http://www.w3.org/2000/svg'/>"]), null],
    ["a truncated PNG", bytes([0x89, "PNG"], 10), null],
    ["a PNG whose first chunk is not IHDR", bytes([0x89, "PNG\r\n", 0x1a, 0x0a, 0, 0, 0, 13, "tEXt", ...be32(1), ...be32(1), 0, 0, 0, 0, 0, 0, 0, 0, 0, 13, "IHDR", ...be32(20000), ...be32(20000)]), null],
    ["an animated PNG", bytes([...png(5000, 5000).subarray(0, 33), ...be32(8), "acTL", ...be32(600), ...be32(0)]), { width: 5000, height: 5000, frames: 600 }],
    ["an animated PNG whose animation control follows its density", bytes([...png(5000, 5000).subarray(0, 33), ...be32(9), "pHYs", ...be32(2835), ...be32(2835), 1, 0, 0, 0, 0, ...be32(8), "acTL", ...be32(600), ...be32(0)], 96), { width: 5000, height: 5000, frames: 600 }],
    ["a PNG whose animation control comes after its image data", bytes([...png(5000, 5000).subarray(0, 33), ...be32(0), "IDAT", 0, 0, 0, 0, ...be32(8), "acTL", ...be32(600), ...be32(0)], 96), { width: 5000, height: 5000 }],
    ["an animated WebP", bytes(["RIFF", ...le32(0), "WEBPVP8X", ...le32(10), 0x02, 0, 0, 0, ...le24(6999), ...le24(6999)]), { width: 7000, height: 7000, frames: 2 }],
    ["progressive JPEG of three scans", scanned(20, 10, scan(), scan(), scan()), { width: 20, height: 10, scans: 3 }],
    ["JPEG of one scan", scanned(20, 10, scan()), { width: 20, height: 10 }],
    // Stuffed bytes, restarts and fill bytes inside scan data are not markers; tables between scans are skipped whole.
    ["JPEG whose scan data holds stuffing and restarts", scanned(20, 10, scan([0xff, 0x00, 0xff, 0xd0, 0x01, 0xff, 0xff, 0x00]), [0xff, 0xc4, ...be16(6), 0xff, 0xda, 0, 0], scan()), { width: 20, height: 10, scans: 2 }],
    ["JPEG whose scans go on past its end of image", (() => { const b = scanned(20, 10, scan(), scan()); return bytes([...b, 0, 2, ...scan(), ...scan()], b.length + 26); })(), { width: 20, height: 10, scans: 2 }],
    ["an animated PNG whose animation control says 1 frame and carries 3", bytes([...png(5000, 5000).subarray(0, 33), ...be32(8), "acTL", ...be32(1), ...be32(0), 0, 0, 0, 0, ...[0, 1, 2].flatMap(() => [...be32(0), "fcTL", 0, 0, 0, 0])], 96), { width: 5000, height: 5000, frames: 3 }],
    ["a PNG with frame controls and no animation control", bytes([...png(5000, 5000).subarray(0, 33), ...[0, 1, 2].flatMap(() => [...be32(0), "fcTL", 0, 0, 0, 0])], 96), { width: 5000, height: 5000 }],
    ["JPEG with a restart interval before its frame header", jpeg(0xff, 0xdd, ...be16(4), 0, 8, ...sof(16000, 16000)), { width: 16000, height: 16000 }],
    ["JPEG with a line count before its frame header", jpeg(0xff, 0xdc, ...be16(4), 0, 8, ...sof(16000, 16000)), { width: 16000, height: 16000 }],
  ])("%s", (_name, data, size) => {
    expect(imageSize(data)).toEqual(size);
  });
});

const svg = (body: string) => new TextEncoder().encode(`<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink">${body}</svg>`);

/** Ten levels of ten references each: a 1.3 KB file that draws ten billion elements. */
function laughs(): Uint8Array {
  let defs = '<g id="l0"><rect width="1" height="1"/></g>';
  for (let level = 1; level <= 10; level++) defs += `<g id="l${level}">${`<use href="#l${level - 1}"/>`.repeat(10)}</g>`;
  return svg(`<defs>${defs}</defs><use href="#l10"/>`);
}

/** An SVG with an internal DTD subset of `declarations`. */
const doctype = (declarations: string, body = "<rect/>", namespace = "http://www.w3.org/2000/svg") =>
  new TextEncoder().encode(`<?xml version="1.0"?><!DOCTYPE svg [${declarations}]><svg xmlns="${namespace}">${body}</svg>`);

/** Nine levels of entities of ten references each: a few hundred bytes that parse into a billion elements. */
const entityLaughs = () => {
  let declarations = '<!ENTITY a0 "<g/>">';
  for (let level = 1; level <= 9; level++) declarations += `<!ENTITY a${level} "${`&a${level - 1};`.repeat(10)}">`;
  return doctype(declarations, "&a9;");
};

describe("imageVerdict decodes only what it has measured", () => {
  it.each<[string, Uint8Array, string, string]>([
    ["a small PNG", png(48, 32), "image/png", "show"],
    ["50 megapixels", png(10000, 5000), "image/png", "show"],
    ["one pixel more", png(10000, 5001), "image/png", "pixels"],
    ["a PNG named as a JPEG (the decoder reads the bytes)", png(20000, 20000), "image/jpeg", "pixels"],
    ["a GIF whose first frame is far larger than its screen", gif([1, 1], [0, 0, 16000, 16000]), "image/gif", "pixels"],
    ["a GIF whose later frame reaches far past its screen", gif([100, 100], [0, 0, 100, 100], [15900, 15900, 100, 100]), "image/gif", "pixels"],
    ["a GIF with a block no GIF has", bytes(["GIF89a", ...le16(10), ...le16(10), 0, 0, 0, 0x99]), "image/gif", "unknown"],
    ["a JPEG with stray bytes before its frame header", jpeg(...app0, 0x20, 0x20, 0x20, ...sof(16000, 16000)), "image/jpeg", "pixels"],
    ["a JPEG with a Huffman table before its frame header", jpeg(...dht, ...sof(16000, 16000)), "image/jpeg", "pixels"],
    ["a JPEG of zero height", jpeg(...sof(16000, 0)), "image/jpeg", "unknown"],
    ["AVIF", bytes([...be32(28), "ftypavif", ...be32(0), "mif1avif"]), "image/avif", "format"],
    ["ICO", bytes([0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 32, 0]), "image/x-icon", "format"],
    ["TIFF", bytes(["II*", 0, ...le32(8)]), "image/tiff", "format"],
    ["HEIC", bytes([...be32(24), "ftypheic", ...be32(0), "mif1heic"]), "image/heic", "format"],
    ["a GIF that hides a frame behind a short control extension", bytes(["GIF89a", ...le16(1), ...le16(1), 0, 0, 0, 0x21, 0xf9, 0, 0x3b, 0x2c, 0, 0x2c, 0, 0, 0, 0, 0x80, 0x3e, 0x80, 0x3e, 0, 2]), "image/gif", "unknown"],
    ["an animation of 600 frames at 5000 × 5000", bytes([...png(5000, 5000).subarray(0, 33), ...be32(8), "acTL", ...be32(600), ...be32(0)]), "image/png", "pixels"],
    ["a progressive JPEG of 20,000 scans of 7000 × 7000", scanned(7000, 7000, ...Array.from({ length: 20_000 }, () => scan())), "image/jpeg", "scans"],
    ["a progressive JPEG of 40 scans of 7000 × 7000", scanned(7000, 7000, ...Array.from({ length: 40 }, () => scan())), "image/jpeg", "show"],
    ["a progressive JPEG of 41 scans of 7000 × 7000", scanned(7000, 7000, ...Array.from({ length: 41 }, () => scan())), "image/jpeg", "scans"],
    ["an animation that says it has 1 frame and carries 300 at 5000 × 5000", bytes([...png(5000, 5000).subarray(0, 33), ...be32(8), "acTL", ...be32(1), ...be32(0), 0, 0, 0, 0, ...Array.from({ length: 300 }, () => [...be32(0), "fcTL", 0, 0, 0, 0]).flat()], 64 + 300 * 12), "image/png", "pixels"],
    ["an animation of 2 frames at 5000 × 5000", bytes([...png(5000, 5000).subarray(0, 33), ...be32(8), "acTL", ...be32(2), ...be32(0)]), "image/png", "show"],
    ["a GIF of 2,500 one-pixel frames on a 7000 × 7000 screen", gif([7000, 7000], ...Array.from({ length: 2500 }, (): [number, number, number, number] => [0, 0, 1, 1])), "image/gif", "pixels"],
    ["a GIF of 20 frames on a 1000 × 1000 screen", gif([1000, 1000], ...Array.from({ length: 20 }, (): [number, number, number, number] => [0, 0, 1, 1])), "image/gif", "show"],
    ["an animated WebP of 400 frames at 1000 × 1000", bytes(["RIFF", ...le32(0), "WEBPVP8X", ...le32(10), 0x02, 0, 0, 0, ...le24(999), ...le24(999), ...Array.from({ length: 400 }, () => ["ANMF", ...le32(0)]).flat()], 30 + 400 * 8), "image/webp", "pixels"],
    ["SVG markup named as a PNG", svg("<rect/>"), "image/png", "unknown"],
    ["an ordinary SVG", svg('<defs><path id="p" d="M0 0h4v4z"/></defs><use href="#p"/><use xlink:href="#p" x="5"/>'), "image/svg+xml", "show"],
    ["an SVG of references ten levels deep", laughs(), "image/svg+xml", "elements"],
    ["an SVG of entities ten levels deep", entityLaughs(), "image/svg+xml", "feature"],
    ["an SVG with parameter entities", doctype('<!ENTITY % p "<!ENTITY a \'x\'>"> %p;'), "image/svg+xml", "feature"],
    ["an SVG whose one entity is used too often", doctype(`<!ENTITY big "${"x".repeat(1000)}">`, "&big;".repeat(17)), "image/svg+xml", "feature"],
    ["an SVG that names its namespaces by entities", doctype('<!ENTITY ns_svg "http://www.w3.org/2000/svg">', "<rect/>", "&ns_svg;"), "image/svg+xml", "show"],
    ["an SVG whose reference leads back to itself", svg('<g id="a"><g><use href="#a"/></g></g>'), "image/svg+xml", "cycle"],
    ["an SVG whose references go round two groups", svg('<g id="a"><use href="#b"/></g><g id="b"><use xlink:href="#a"/></g>'), "image/svg+xml", "cycle"],
    ["an SVG with an image inside", svg('<image href="data:image/png;base64,AAAA" width="9" height="9"/>'), "image/svg+xml", "embedded"],
    ["an SVG that is not well-formed", new TextEncoder().encode("<svg xmlns='http://www.w3.org/2000/svg'><g></svg>"), "image/svg+xml", "unknown"],
    ["HTML named as an SVG", new TextEncoder().encode("<html><body>hi</body></html>"), "image/svg+xml", "unknown"],
  ])("%s", (_name, data, mimeType, verdict) => {
    const found = imageVerdict(data, mimeType);
    expect(found.show ? "show" : found.reason).toBe(verdict);
  });

  it("counts an SVG's references to the limit and no further", () => {
    const wide = (copies: number) => svg(`<rect id="r"/>${'<use href="#r"/>'.repeat(copies)}`);
    // The root, the rectangle, and each reference with the copy it draws.
    expect(svgExpansion(new TextDecoder().decode(wide(10)), 100)).toEqual({ elements: 22 });
    expect(svgExpansion(new TextDecoder().decode(wide(49)), 100)).toEqual({ elements: 100 });
    expect(svgExpansion(new TextDecoder().decode(wide(50)), 100)).toBe("too-many");
  });
});

/** An icon set: symbols drawn by `use`, sized by a view box, coloured through currentColor and a class. */
const ICONS = `<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" viewBox="0 0 72 24" width="72" height="24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" role="img" aria-label="icons" focusable="false">
  <title>Icons</title>
  <style>.accent { stroke: #e11d48; } .muted{opacity:.6}</style>
  <defs>
    <symbol id="i-home" viewBox="0 0 24 24"><path d="M3 10l9-7 9 7v10a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/><polyline points="9 22 9 12 15 12 15 22"/></symbol>
    <symbol id="i-search" viewBox="0 0 24 24"><circle cx="11" cy="11" r="8"/><line x1="21" y1="21" x2="16.65" y2="16.65"/></symbol>
    <symbol id="i-dash" viewBox="0 0 24 24"><rect x="3" y="3" width="18" height="18" rx="2" stroke-dasharray="2 2"/></symbol>
  </defs>
  <use href="#i-home" width="24" height="24"/>
  <use xlink:href="#i-search" x="24" width="24" height="24" class="accent"/>
  <use href="#i-dash" x="48" width="24" height="24" class="muted"/>
</svg>`;

/** A diagram: boxes with gradients, labels, dashed connectors and a clipped header. */
const DIAGRAM = `<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE svg PUBLIC "-//W3C//DTD SVG 1.1//EN" "http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd">
<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="640" height="360" viewBox="0 0 640 360" font-family="Helvetica, Arial, sans-serif">
  <defs>
    <linearGradient id="box" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#fff"/><stop offset="1" stop-color="rgb(220, 230, 245)"/></linearGradient>
    <linearGradient id="box-alt" href="#box" gradientTransform="rotate(90)"/>
    <radialGradient id="glow" cx="50%" cy="50%" r="50%"><stop offset="0%" style="stop-color:#ffd;stop-opacity:1"/><stop offset="100%" style="stop-color:#ffd;stop-opacity:0"/></radialGradient>
    <clipPath id="header"><rect x="20" y="20" width="600" height="40" rx="8"/></clipPath>
  </defs>
  <rect width="640" height="360" fill="white"/>
  <rect x="20" y="20" width="600" height="80" fill="url(#glow)" clip-path="url(#header)"/>
  <g stroke="#345" stroke-width="1.5">
    <rect x="40" y="120" width="160" height="80" rx="6" fill="url(#box)"/>
    <rect x="440" y="120" width="160" height="80" rx="6" style="fill:url('#box-alt') #ccc"/>
    <path d="M200 160 C 300 100, 340 220, 440 160" fill="none" stroke-dasharray="6 4"/>
  </g>
  <text x="120" y="165" text-anchor="middle" font-size="14">Client</text>
  <text x="520" y="165" text-anchor="middle" font-size="14">Storage <tspan font-weight="bold">bucket</tspan></text>
  <text x="320" y="45" text-anchor="middle" font-size="18" fill="#123">Upload path</text>
</svg>`;

/** What a drawing program saves: its own namespaces, metadata, a named view and its style properties. */
const INKSCAPE = `<?xml version="1.0" encoding="UTF-8" standalone="no"?>
<svg width="210mm" height="297mm" viewBox="0 0 210 297" version="1.1" id="svg8"
   inkscape:version="1.2.2 (b0a8486541, 2022-12-01)" sodipodi:docname="drawing.svg"
   xmlns:inkscape="http://www.inkscape.org/namespaces/inkscape" xmlns:sodipodi="http://sodipodi.sourceforge.net/DTD/sodipodi-0.dtd"
   xmlns="http://www.w3.org/2000/svg" xmlns:svg="http://www.w3.org/2000/svg" xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"
   xmlns:cc="http://creativecommons.org/ns#" xmlns:dc="http://purl.org/dc/elements/1.1/">
  <sodipodi:namedview id="base" pagecolor="#ffffff" bordercolor="#666666" inkscape:zoom="0.35" inkscape:current-layer="layer1"><inkscape:grid type="xygrid" id="grid1"/></sodipodi:namedview>
  <defs id="defs2"><linearGradient inkscape:collect="always" id="linearGradient1"><stop style="stop-color:#000080;stop-opacity:1;" offset="0" id="stop1"/><stop style="stop-color:#000080;stop-opacity:0;" offset="1" id="stop2"/></linearGradient>
    <linearGradient inkscape:collect="always" xlink:href="#linearGradient1" id="linearGradient2" x1="20" y1="20" x2="120" y2="120" gradientUnits="userSpaceOnUse" xmlns:xlink="http://www.w3.org/1999/xlink"/></defs>
  <metadata id="metadata5"><rdf:RDF><cc:Work rdf:about=""><dc:format>image/svg+xml</dc:format><dc:type rdf:resource="http://purl.org/dc/dcmitype/StillImage"/><dc:title>Drawing</dc:title></cc:Work></rdf:RDF></metadata>
  <g inkscape:label="Layer 1" inkscape:groupmode="layer" id="layer1">
    <path style="fill:url(#linearGradient2);fill-opacity:1;stroke:#000000;stroke-width:0.264583px;stroke-linecap:butt;stroke-linejoin:miter;stroke-opacity:1;marker:none;filter:none;stroke-dasharray:none;paint-order:normal;-inkscape-stroke:none;mix-blend-mode:normal;isolation:auto;solid-color:#000000;solid-opacity:1;enable-background:accumulate" d="M 20,20 H 120 V 120 Z" id="path1" sodipodi:nodetypes="cccc"/>
    <text xml:space="preserve" style="font-style:normal;font-weight:normal;font-size:10.5833px;line-height:1.25;font-family:sans-serif;-inkscape-font-specification:'sans-serif, Normal';letter-spacing:0px;word-spacing:0px;fill:#000000;fill-opacity:1;stroke:none" x="30" y="150" id="text1"><tspan sodipodi:role="line" id="tspan1" x="30" y="150">Hello</tspan></text>
  </g>
</svg>`;

/** An exported illustration: namespace names declared as entities, classes in a style sheet, clipping through a class. */
const ILLUSTRATOR = `<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE svg PUBLIC "-//W3C//DTD SVG 1.1//EN" "http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd" [
	<!ENTITY ns_extend "http://ns.adobe.com/Extensibility/1.0/">
	<!ENTITY ns_ai "http://ns.adobe.com/AdobeIllustrator/10.0/">
	<!ENTITY ns_svg "http://www.w3.org/2000/svg">
	<!ENTITY ns_xlink "http://www.w3.org/1999/xlink">
]>
<svg version="1.1" id="Layer_1" xmlns:x="&ns_extend;" xmlns:i="&ns_ai;" xmlns="&ns_svg;" xmlns:xlink="&ns_xlink;" x="0px" y="0px" viewBox="0 0 100 100" style="enable-background:new 0 0 100 100;" xml:space="preserve">
<style type="text/css"><![CDATA[
	.st0{fill:#FFFFFF;}
	.st1{clip-path:url(#SVGID_2_);fill:#1D71B8;}
]]></style>
<defs><rect id="SVGID_1_" width="100" height="100"/></defs>
<clipPath id="SVGID_2_"><use xlink:href="#SVGID_1_" style="overflow:visible;"/></clipPath>
<rect class="st0" width="100" height="100"/>
<circle class="st1" cx="50" cy="50" r="60"/>
<g data-name="Layer 2" i:extraneous="self"><polygon points="10,10 90,10 50,90" fill="#E30613"/></g>
</svg>`;

const plain = (body: string, attributes = 'viewBox="0 0 100 100"') =>
  `<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" ${attributes}>${body}</svg>`;

/** Groups nested `depth` deep around one rectangle. */
const nested = (depth: number) => plain(`${"<g>".repeat(depth)}<rect width="1" height="1"/>${"</g>".repeat(depth)}`);

describe("SVG previews draw only plain drawing", () => {
  it.each<[string, string, string]>([
    ["an icon set of symbols", ICONS, "show"],
    ["a diagram with gradients, text and dashed connectors", DIAGRAM, "show"],
    ["a drawing program's file with its metadata and namespaces", INKSCAPE, "show"],
    ["an exported illustration with entities and a style sheet", ILLUSTRATOR, "show"],
    ["a filter", plain('<filter id="f"><feTurbulence baseFrequency="0.01" numOctaves="1000000"/></filter><rect width="9" height="9" filter="url(#f)"/>'), "filters"],
    ["a filter set in a style attribute", plain('<rect width="9" height="9" style="filter: blur(400px)"/>'), "filters"],
    ["nested markers", plain('<marker id="m"><path d="M0 0h1" marker-start="url(#m)"/></marker><path d="M0 0h9" marker-end="url(#m)"/>'), "markers"],
    ["a marker named by a property alone", plain('<path d="M0 0h9" marker-mid="url(#m)"/>'), "markers"],
    ["a pattern", plain('<pattern id="p" width="1" height="1"><rect width="1" height="1"/></pattern><rect width="9" height="9" fill="url(#p)"/>'), "patterns"],
    ["a mask", plain('<mask id="m"><rect width="9" height="9" fill="white"/></mask><rect width="9" height="9" mask="url(#m)"/>'), "masks"],
    ["a mask in a style sheet", plain('<style>rect { mask: url(#m) }</style><rect width="9" height="9"/>'), "masks"],
    ["an animation element", plain('<rect width="9" height="9"><animate attributeName="x" values="0;9" dur="1s" repeatCount="indefinite"/></rect>'), "animation"],
    ["a CSS animation", plain('<style>@keyframes spin { to { transform: rotate(1turn) } } rect { animation: spin 1s infinite }</style><rect width="9" height="9"/>'), "the style sheet"],
    ["a CSS animation in a style attribute", plain('<rect width="9" height="9" style="animation: 1s infinite spin"/>'), "animation"],
    ["web content in a foreign object", plain('<foreignObject width="9" height="9"><div xmlns="http://www.w3.org/1999/xhtml" style="filter: blur(9px)">x</div></foreignObject>'), "embedded web content"],
    ["web content outside a foreign object", plain('<g><div xmlns="http://www.w3.org/1999/xhtml">x</div></g>'), "embedded web content"],
    ["an image in CSS", plain('<style>svg { background: url(data:image/png;base64,AAAA) }</style><rect width="9" height="9"/>'), "the background property"],
    ["an image in a style attribute", plain('<rect width="9" height="9" style="fill: red; background-image: url(data:image/png;base64,AAAA)"/>'), "the background-image property"],
    ["a paint that is an image", plain('<rect width="9" height="9" fill="url(data:image/png;base64,AAAA)"/>'), "the fill property"],
    ["an escape in a style sheet", plain('<style>rect { fil\\6c: url(#a) }</style><rect width="9" height="9"/>'), "the style sheet"],
    ["an imported style sheet", plain('<style>@import url(other.css);</style><rect width="9" height="9"/>'), "the style sheet"],
    ["text along a path", plain('<path id="p" d="M0 0h99"/><text><textPath href="#p">x</textPath></text>'), "the textPath element"],
    ["a clipping path that is clipped", plain('<clipPath id="a"><rect width="9" height="9"/></clipPath><clipPath id="b" clip-path="url(#a)"><rect width="9" height="9"/></clipPath><rect width="9" height="9" clip-path="url(#b)"/>'), "nested clipping paths"],
    ["a clipping path whose shape is clipped", plain('<clipPath id="a"><rect width="9" height="9"/></clipPath><clipPath id="b"><rect width="9" height="9" clip-path="url(#a)"/></clipPath><rect width="9" height="9" clip-path="url(#b)"/>'), "nested clipping paths"],
    ["a clipping path that uses a clipped shape", plain('<clipPath id="a"><rect width="9" height="9"/></clipPath><rect id="r" width="9" height="9" clip-path="url(#a)"/><clipPath id="b"><use href="#r"/></clipPath><rect width="9" height="9" clip-path="url(#b)"/>'), "nested clipping paths"],
    ["a style sheet hidden in metadata", plain('<metadata><style>svg { background: url(data:image/png;base64,AAAA) }</style></metadata><rect width="9" height="9"/>'), "the style sheet"],
    ["web content hidden in metadata", plain('<metadata><div xmlns="http://www.w3.org/1999/xhtml" style="filter: blur(9px)">x</div></metadata>'), "embedded web content"],
    ["a style sheet named by a processing instruction", `<?xml-stylesheet type="text/css" href="data:text/css,svg%7Bbackground:red%7D"?>${plain('<rect width="9" height="9"/>')}`, "the xml-stylesheet instruction"],
    ["a clip naming something else", plain('<g id="g"><rect width="9" height="9"/></g><rect width="9" height="9" clip-path="url(#g)"/>'), "the clip-path property"],
  ])("%s", (_name, text, outcome) => {
    const found = imageVerdict(new TextEncoder().encode(text), "image/svg+xml");
    expect(found.show ? "show" : found.reason === "feature" ? found.feature : found.reason).toBe(outcome);
  });

  it.each<[string, string, string]>([
    ["megabytes of text", plain(`<text>${"x".repeat(SVG_MAX_TEXT_CHARS + 1)}</text>`), "text"],
    ["text at the limit", plain(`<text>${"x".repeat(SVG_MAX_TEXT_CHARS / 2)}<tspan>${"y".repeat(SVG_MAX_TEXT_CHARS / 2)}</tspan></text>`), "show"],
    ["short text drawn many times by reference", plain(`<symbol id="s"><text>${"x".repeat(2001)}</text></symbol>${'<use href="#s"/>'.repeat(10)}`), "text"],
    ["an entity that expands to a long text", new TextDecoder().decode(doctype(`<!ENTITY t "${"x".repeat(9900)}">`, `<text>${"&t;".repeat(100)}</text>`)), "feature"],
    ["dashes a thousandth of the drawing", plain('<path d="M0 0h100" stroke="#000" stroke-dasharray="0.1"/>'), "show"],
    // 0.001 on a 100-unit line: a hundred thousand dashes along each of its two segments, within the bound.
    ["dashes of 0.001 on a 100-unit path", plain('<path d="M0 0h100" stroke="#000" stroke-dasharray="0.001"/>'), "show"],
    ["dashes of 0.001 on a 100-unit path in a drawing three times as wide", plain('<path d="M0 0h100" stroke="#000" stroke-dasharray="0.001"/>', 'width="300" height="150"'), "dashes"],
    ["dashes of 0.0001 on a 100-unit path", plain('<path d="M0 0h100" stroke="#000" stroke-dasharray="0.0001"/>'), "dashes"],
    ["fine dashes after coarse ones", plain('<path d="M0 0h100" stroke="#000" stroke-dasharray="10"/><path d="M0 9h100" stroke="#000" stroke-dasharray="0.0001"/>'), "dashes"],
    ["fine dashes before coarse ones", plain('<path d="M0 9h100" stroke="#000" stroke-dasharray="0.0001"/><path d="M0 0h100" stroke="#000" stroke-dasharray="10"/>'), "dashes"],
    ["text in links inside a text element", plain(`<text><a href="#x">${"x".repeat(SVG_MAX_TEXT_CHARS + 1)}</a></text>`), "text"],
    ["dashes fine for a long line far outside a small view box", plain('<path d="M0 0H1000000" stroke="#000" stroke-dasharray="0.01"/>', 'viewBox="0 0 1 1"'), "dashes"],
    ["dashes far finer than the drawing on many lines", plain(`<g stroke="#000" stroke-dasharray="0.001 0.001">${'<line x2="100"/>'.repeat(500)}</g>`), "dashes"],
    ["fine dashes set in a style sheet", plain(`<style>line { stroke-dasharray: 0.0001 }</style>${'<line x2="100" stroke="#000"/>'.repeat(200)}`), "dashes"],
    ["dashes rescaled by a path length", plain('<path d="M0 0h100" stroke="#000" stroke-dasharray="5" pathLength="1000000000"/>'), "dashes"],
    ["dashes in units the check cannot weigh", plain('<path d="M0 0h100" stroke="#000" stroke-dasharray="1%"/>'), "feature"],
    [`groups nested ${SVG_MAX_DEPTH - 1} deep`, nested(SVG_MAX_DEPTH - 2), "show"],
    [`groups nested past ${SVG_MAX_DEPTH}`, nested(SVG_MAX_DEPTH + 10), "deep"],
    ["references that nest past the depth", (() => {
      let defs = '<g id="g0"><rect width="1" height="1"/></g>';
      for (let i = 1; i <= SVG_MAX_DEPTH; i++) defs += `<g id="g${i}"><use href="#g${i - 1}"/></g>`;
      return plain(`<defs>${defs}</defs><use href="#g${SVG_MAX_DEPTH}"/>`);
    })(), "deep"],
  ])("%s", (_name, text, outcome) => {
    const found = imageVerdict(new TextEncoder().encode(text), "image/svg+xml");
    expect(found.show ? "show" : found.reason).toBe(outcome);
  });

  it("ends at a bound it can name when references lead back to themselves", () => {
    // A cycle through a long chain: were the cycle not seen, the walk would
    // stop at the depth bound and say so, not run on.
    let defs = "";
    for (let i = 0; i < 50; i++) defs += `<g id="c${i}"><use href="#c${(i + 1) % 50}"/></g>`;
    expect(svgExpansion(plain(`<defs>${defs}</defs><use href="#c0"/>`))).toBe("cycle");
  });
});
