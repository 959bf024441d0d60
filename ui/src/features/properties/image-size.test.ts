// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { imageSize, imageVerdict } from "@/features/properties/image-size";
import { svgExpansion } from "@/features/properties/svg-expansion";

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
    128,
  );
const sof = (width: number, height: number, marker = 0xc0) => [0xff, marker, ...be16(17), 8, ...be16(height), ...be16(width), 3];
const app0 = [0xff, 0xe0, ...be16(16), "JFIF", 0, 1, 1, 0, 0, 1, 0, 1, 0, 0];
const dht = [0xff, 0xc4, ...be16(0x1f), 0, ...Array(16).fill(0).map((_, i) => (i === 0 ? 0 : i < 12 ? 1 : 0)), ...Array(11).fill(0).map((_, i) => i), ...Array(1).fill(0)];
const jpeg = (...parts: Array<number | string>) => bytes([0xff, 0xd8, ...parts], 128);
const png = (width: number, height: number) => bytes([0x89, "PNG\r\n", 0x1a, 0x0a, 0, 0, 0, 13, "IHDR", ...be32(width), ...be32(height)]);

describe("imageSize", () => {
  it.each<[string, Uint8Array, { width: number; height: number } | null]>([
    ["PNG", png(20000, 15000), { width: 20000, height: 15000 }],
    ["GIF", gif([640, 480], [0, 0, 640, 480]), { width: 640, height: 480 }],
    ["GIF whose frames reach past its screen", gif([1, 1], [0, 0, 10, 10], [100, 50, 20, 20]), { width: 120, height: 70 }],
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
    ["AVIF", bytes([...be32(28), "ftypavif", ...be32(0), "mif1avif"]), "image/avif", "unknown"],
    ["ICO", bytes([0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 32, 0]), "image/x-icon", "unknown"],
    ["SVG markup named as a PNG", svg("<rect/>"), "image/png", "unknown"],
    ["an ordinary SVG", svg('<defs><path id="p" d="M0 0h4v4z"/></defs><use href="#p"/><use xlink:href="#p" x="5"/>'), "image/svg+xml", "show"],
    ["an SVG of references ten levels deep", laughs(), "image/svg+xml", "elements"],
    ["an SVG of entities ten levels deep", entityLaughs(), "image/svg+xml", "elements"],
    ["an SVG with parameter entities", doctype('<!ENTITY % p "<!ENTITY a \'x\'>"> %p;'), "image/svg+xml", "elements"],
    ["an SVG whose one entity is used too often", doctype(`<!ENTITY big "${"x".repeat(1000)}">`, "&big;".repeat(1001)), "image/svg+xml", "elements"],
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
