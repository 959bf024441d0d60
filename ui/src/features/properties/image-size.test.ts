import { describe, expect, it } from "vitest";
import { decodable, imageSize } from "@/features/properties/image-size";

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

describe("imageSize", () => {
  it.each<[string, Uint8Array, { width: number; height: number } | null]>([
    ["PNG", bytes([0x89, "PNG\r\n", 0x1a, 0x0a, 0, 0, 0, 13, "IHDR", ...be32(20000), ...be32(15000)]), { width: 20000, height: 15000 }],
    ["GIF", bytes(["GIF89a", ...le16(640), ...le16(480)]), { width: 640, height: 480 }],
    ["BMP, bottom-up", bytes(["BM", ...le32(0), ...le32(0), ...le32(0), ...le32(40), ...le32(9000), ...le32(8000)]), { width: 9000, height: 8000 }],
    ["BMP, top-down", bytes(["BM", ...le32(0), ...le32(0), ...le32(0), ...le32(40), ...le32(100), ...le32(-200)]), { width: 100, height: 200 }],
    [
      "JPEG after an APP0 segment",
      bytes([0xff, 0xd8, 0xff, 0xe0, ...be16(6), "JFIF", 0xff, 0xc0, ...be16(17), 8, ...be16(12000), ...be16(16000), 3]),
      { width: 16000, height: 12000 },
    ],
    ["progressive JPEG", bytes([0xff, 0xd8, 0xff, 0xc2, ...be16(17), 8, ...be16(10), ...be16(20), 3]), { width: 20, height: 10 }],
    ["JPEG without a frame header", bytes([0xff, 0xd8, 0xff, 0xda, ...be16(8)]), null],
    ["WebP lossy", bytes(["RIFF", ...le32(0), "WEBPVP8 ", ...le32(0), 0, 0, 0, 0x9d, 0x01, 0x2a, ...le16(16383), ...le16(300)]), { width: 16383, height: 300 }],
    ["WebP lossless", bytes(["RIFF", ...le32(0), "WEBPVP8L", ...le32(0), 0x2f, ...le32(((200 - 1) << 14) | (100 - 1))]), { width: 100, height: 200 }],
    ["WebP extended", bytes(["RIFF", ...le32(0), "WEBPVP8X", ...le32(10), ...le32(0), ...le24(29999), ...le24(29999)]), { width: 30000, height: 30000 }],
    ["SVG text", bytes(["<svg xmlns='http://www.w3.org/2000/svg'/>"]), null],
    ["a truncated PNG", bytes([0x89, "PNG"], 10), null],
  ])("%s", (_name, data, size) => {
    expect(imageSize(data)).toEqual(size);
  });

  it("lets an unknown size or up to 50 megapixels be decoded, nothing larger", () => {
    expect([null, { width: 10000, height: 5000 }, { width: 10000, height: 5001 }].map(decodable)).toEqual([true, true, false]);
  });
});
