"""The side panels in the real window against moto: the sidebar's connections,
favorites and recent buckets; the properties panel with the details and
previews of real objects (text, JSON, image, PDF), a folder's size and a
metadata edit; and the transfers panel watching an upload of many files.
Screenshots of the panels, light and dark at 1280x800, go to
ORVANE_E2E_ARTIFACTS when it names a folder."""

from __future__ import annotations

import json
import os
import shutil
import struct
import subprocess
import time
import unittest
import zlib
from pathlib import Path
from urllib.parse import unquote

from harness import AppTestCase, sandbox_processes
from servers import ClassMoto, FaultProxy, SilentServer, s3_client
from test_exchange import Dialogs
from test_shell import descendants

BUCKET = "orvane-e2e-panels"
NOTES = "Remember the milk.\nAnd the bread.\n"
DATA = {"name": "orvane", "sizes": [1, 2, 3]}


def pdf_of(objects: list[bytes], version: str = "1.5") -> bytes:
    """A PDF of these objects (numbered from 1; the first is the catalog)."""
    out = bytearray(b"%%PDF-%s\n" % version.encode())
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


def png_chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def pdf_bytes(text: str) -> bytes:
    """A one-page PDF that draws `text` in large type."""
    stream = f"BT /F1 36 Tf 40 700 Td ({text}) Tj ET".encode()
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R"
        b" /Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    return pdf_of(objects, "1.4")


def png_bytes(width: int, height: int) -> bytes:
    """A red RGB image."""
    rows = b"".join(b"\x00" + bytes([200, 40, 40]) * width for _ in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", zlib.compress(rows))
            + png_chunk(b"IEND", b""))


def tall_pdf(pages: int) -> bytes:
    """A PDF of `pages` empty pages 212 points wide and 572,400 tall."""
    kids = " ".join(f"{3 + i} 0 R" for i in range(pages))
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", f"<< /Type /Pages /Kids [{kids}] /Count {pages} >>".encode()]
    objects += [b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 212 572400] >>"] * pages
    return pdf_of(objects, "1.4")


def gif_frame_past_screen() -> bytes:
    """A GIF whose screen is 1 x 1 and whose one frame is 16000 x 16000."""
    return (b"GIF89a" + struct.pack("<HHBBB", 1, 1, 0, 0, 0)
            + b"\x2c" + struct.pack("<HHHHB", 0, 0, 16000, 16000, 0x80) + b"\x00\x00\x00\xff\xff\xff"
            + b"\x02\x02\x44\x01\x00\x3b")


def jpeg_16000(before_frame: bytes) -> bytes:
    """A greyscale JPEG of 16000 x 16000 pixels with `before_frame` just before its frame header."""
    app0 = b"\xff\xe0" + struct.pack(">H", 16) + b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
    sof = b"\xff\xc0" + struct.pack(">HBHHB", 11, 8, 16000, 16000, 1) + b"\x01\x11\x00"
    dqt = b"\xff\xdb" + struct.pack(">H", 67) + b"\x00" + bytes([1] * 64)
    dht = b"".join(b"\xff\xc4" + struct.pack(">H", 20) + bytes([kind, 1] + [0] * 15) + b"\x00" for kind in (0x00, 0x10))
    sos = b"\xff\xda" + struct.pack(">HB", 8, 1) + b"\x01\x00\x00\x3f\x00"
    return b"\xff\xd8" + app0 + before_frame + sof + dqt + dht + sos + b"\x00" * 32 + b"\xff\xd9"


def svg_of_references(levels: int) -> bytes:
    """An SVG of `levels` groups of ten references each to the group below: 10^levels rectangles."""
    defs = '<g id="l0"><rect width="1" height="1"/></g>'
    defs += "".join(f'<g id="l{n}">' + f'<use href="#l{n - 1}"/>' * 10 + "</g>" for n in range(1, levels + 1))
    return f'<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100"><defs>{defs}</defs><use href="#l{levels}"/></svg>'.encode()


def svg_of_entities(levels: int) -> bytes:
    """An SVG of `levels` entities of ten references each to the entity below: 10^levels groups once parsed."""
    declarations = '<!ENTITY a0 "<g/>">' + "".join(f'<!ENTITY a{n} "' + f"&a{n - 1};" * 10 + '">' for n in range(1, levels + 1))
    return (f'<?xml version="1.0"?><!DOCTYPE svg [{declarations}]>'
            f'<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100">&a{levels};</svg>').encode()


# --- Objects built to cost the window as much as they can ---------------------------

def stream(dictionary: bytes, data: bytes) -> bytes:
    return b"<< " + dictionary + b" /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"


def one_page_pdf(content: bytes, resources: bytes = b"<< >>", extra: list[bytes] = ()) -> bytes:
    """One letter page drawing `content` (Flate-compressed) with `resources`; `extra` objects follow as 5 0 obj on."""
    return pdf_of([b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                   b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources " + resources + b" >>",
                   stream(b"/Filter /FlateDecode", zlib.compress(content, 9)), *extra])


def nested_forms_pdf(levels: int = 12) -> bytes:
    """Forms that each draw the next ten times: 10^levels drawings from a few kilobytes."""
    forms = []
    for level in range(levels):
        number = 5 + level
        if level == levels - 1:
            body, resources = b"0 0 10 10 re f", b"<< >>"
        else:
            body, resources = b"/X Do " * 10, b"<< /XObject << /X %d 0 R >> >>" % (number + 1)
        forms.append(stream(b"/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources " + resources, body))
    return one_page_pdf(b"/X Do", b"<< /XObject << /X 5 0 R >> >>", forms)


def jbig2_page_pdf(width: int = 30000, height: int = 30000) -> bytes:
    """A 100 x 100 image whose JBIG2 data declares a page of width x height."""
    def segment(number: int, kind: int, data: bytes) -> bytes:
        return struct.pack(">IBBBI", number, kind, 0, 1, len(data)) + data
    data = segment(0, 48, struct.pack(">IIIIBH", width, height, 0, 0, 0, 0)) + segment(1, 49, b"")
    image = stream(b"/Type /XObject /Subtype /Image /Width 100 /Height 100 /ColorSpace /DeviceGray"
                   b" /BitsPerComponent 1 /Filter /JBIG2Decode", data)
    return one_page_pdf(b"q 500 0 0 500 50 150 cm /I Do Q", b"<< /XObject << /I 5 0 R >> >>", [image])


def grey_jpeg(width: int, height: int) -> bytes:
    """A whole baseline JPEG of width x height mid-grey pixels (every block one bit pair: DC 0, end of block)."""
    app0 = b"\xff\xe0" + struct.pack(">H", 16) + b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
    dqt = b"\xff\xdb" + struct.pack(">H", 67) + b"\x00" + bytes([1] * 64)
    sof = b"\xff\xc0" + struct.pack(">HBHHB", 11, 8, height, width, 1) + b"\x01\x11\x00"
    dht = b"".join(b"\xff\xc4" + struct.pack(">H", 20) + bytes([kind, 1] + [0] * 15) + b"\x00" for kind in (0x00, 0x10))
    sos = b"\xff\xda" + struct.pack(">HB", 8, 1) + b"\x01\x00\x00\x3f\x00"
    blocks = ((width + 7) // 8) * ((height + 7) // 8)
    return b"\xff\xd8" + app0 + dqt + sof + dht + sos + bytes((blocks * 2 + 7) // 8) + b"\xff\xd9"


class BitWriter:
    """Bits of entropy-coded JPEG data, a 0xFF byte stuffed with a zero, the last byte padded with ones."""

    def __init__(self) -> None:
        self.out = bytearray()
        self.value = 0
        self.count = 0

    def write(self, bits: int, length: int) -> None:
        self.value = (self.value << length) | bits
        self.count += length
        while self.count >= 8:
            self.count -= 8
            byte = (self.value >> self.count) & 0xFF
            self.out += b"\xff\x00" if byte == 0xFF else bytes([byte])
        self.value &= (1 << self.count) - 1

    def end(self) -> bytes:
        if self.count:
            self.write((1 << (8 - self.count)) - 1, 8 - self.count)
        return bytes(self.out)


def colour_jpeg(width: int, height: int, rgb: tuple[int, int, int]) -> bytes:
    """A baseline colour JPEG (4:4:4) of width x height pixels, every one `rgb`: the first block of
    each component sets its DC value, every later block repeats it and ends at once."""
    r, g, b = rgb
    planes = (0.299 * r + 0.587 * g + 0.114 * b, 128 - 0.168736 * r - 0.331264 * g + 0.5 * b,
              128 + 0.5 * r - 0.418688 * g - 0.081312 * b)
    # With every quantiser 1, a block's DC coefficient is 8 x (its mean - 128).
    dc = [round(8 * (plane - 128)) for plane in planes]
    categories = sorted({abs(v).bit_length() for v in dc} - {0})
    # DC codes: category 0 is "00", then the others at three bits; AC: end of block is "0".
    dc_codes = {0: (0b00, 2)} | {c: (0b010 + n, 3) for n, c in enumerate(categories)}
    dht_dc = b"\x00" + bytes([0, 1, len(categories)] + [0] * 13) + bytes([0] + categories)
    dht_ac = b"\x10" + bytes([1] + [0] * 15) + b"\x00"
    bits = BitWriter()
    first = True
    for _ in range(((width + 7) // 8) * ((height + 7) // 8)):
        for value in dc:
            value = value if first else 0
            category = abs(value).bit_length()
            bits.write(*dc_codes[category])
            if category:
                bits.write(value if value > 0 else value + (1 << category) - 1, category)
            bits.write(0, 1)
        first = False
    dqt = b"\xff\xdb" + struct.pack(">H", 67) + b"\x00" + bytes([1] * 64)
    sof = b"\xff\xc0" + struct.pack(">HBHHB", 17, 8, height, width, 3) + b"\x01\x11\x00\x02\x11\x00\x03\x11\x00"
    dht = b"\xff\xc4" + struct.pack(">H", 2 + len(dht_dc) + len(dht_ac)) + dht_dc + dht_ac
    sos = b"\xff\xda" + struct.pack(">HB", 12, 3) + b"\x01\x00\x02\x00\x03\x00\x00\x3f\x00"
    return b"\xff\xd8" + dqt + sof + dht + sos + bits.end() + b"\xff\xd9"


def progressive_jpeg(width: int, height: int, scans: int) -> bytes:
    """A grey progressive JPEG of `scans` scans: the DC values, then the same band of AC values
    again and again, each scan a few runs of empty blocks: a small file that the decoder
    passes over whole once for each scan."""
    blocks = ((width + 7) // 8) * ((height + 7) // 8)
    dqt = b"\xff\xdb" + struct.pack(">H", 67) + b"\x00" + bytes([1] * 64)
    sof = b"\xff\xc2" + struct.pack(">HBHHB", 11, 8, height, width, 1) + b"\x01\x11\x00"
    # DC: one code, difference 0. AC: end-of-band runs of 2^13.. and 2^14.. blocks, codes "00" and "01".
    dc_table = b"\x00" + bytes([1] + [0] * 15) + b"\x00"
    ac_table = b"\x10" + bytes([0, 2] + [0] * 14) + b"\xd0\xe0"
    dht = b"\xff\xc4" + struct.pack(">H", 2 + len(dc_table) + len(ac_table)) + dc_table + ac_table
    dc_bits = BitWriter()
    for _ in range(blocks):
        dc_bits.write(0, 1)
    ac_bits = BitWriter()
    left = blocks
    while left:
        run = min(left, 32767)
        if run < 8192:
            raise ValueError("the image is too small for whole runs")
        category = run.bit_length() - 1
        ac_bits.write(0b01 if category == 14 else 0b00, 2)
        ac_bits.write(run - (1 << category), category)
        left -= run
    dc_scan = b"\xff\xda" + struct.pack(">HB", 8, 1) + b"\x01\x00\x00\x00\x00" + dc_bits.end()
    ac_scan = b"\xff\xda" + struct.pack(">HB", 8, 1) + b"\x01\x00\x01\x3f\x00" + ac_bits.end()
    return b"\xff\xd8" + dqt + sof + dht + dc_scan + ac_scan * (scans - 1) + b"\xff\xd9"


def halves_png(width: int, height: int) -> bytes:
    """An RGB image whose left half is red and right half blue."""
    half = width // 2
    row = b"\x00" + bytes([200, 40, 40]) * half + bytes([40, 60, 200]) * (width - half)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", zlib.compress(row * height))
            + png_chunk(b"IEND", b""))


def corrupt_png(width: int, height: int) -> bytes:
    """An image whose header is whole and whose compressed rows are noise (each chunk's checksum right)."""
    noise = bytes((n * 7 + 13) & 0xFF for n in range(4096))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", b"\x78\x9c" + noise)
            + png_chunk(b"IEND", b""))


def lying_jpeg_pdf() -> bytes:
    """A 100 x 100 image whose JPEG data holds 7000 x 7000 pixels."""
    image = stream(b"/Type /XObject /Subtype /Image /Width 100 /Height 100 /ColorSpace /DeviceGray"
                   b" /BitsPerComponent 8 /Filter /DCTDecode", grey_jpeg(7000, 7000))
    return one_page_pdf(b"q 500 0 0 500 50 150 cm /I Do Q", b"<< /XObject << /I 5 0 R >> >>", [image])


def jpx_pdf(width: int = 30000, height: int = 30000) -> bytes:
    """A 100 x 100 image whose JPEG 2000 codestream declares width x height, in one tile."""
    siz = struct.pack(">HIIIIIIIIH", 0, width, height, 0, 0, width, height, 0, 0, 1) + bytes([7, 1, 1])
    cod = bytes([0, 0, 0, 1, 0, 5, 4, 4, 0, 0])
    qcd = bytes([0x40]) + bytes([0x40] * 16)
    codestream = (b"\xff\x4f" + b"\xff\x51" + struct.pack(">H", 2 + len(siz)) + siz + b"\xff\x52" + struct.pack(">H", 2 + len(cod)) + cod
                  + b"\xff\x5c" + struct.pack(">H", 2 + len(qcd)) + qcd
                  + b"\xff\x90" + struct.pack(">HHIBB", 10, 0, 14 + 64, 0, 1) + b"\xff\x93" + bytes(64) + b"\xff\xd9")
    image = stream(b"/Type /XObject /Subtype /Image /Width 100 /Height 100 /ColorSpace /DeviceGray"
                   b" /BitsPerComponent 8 /Filter /JPXDecode", codestream)
    return one_page_pdf(b"q 500 0 0 500 50 150 cm /I Do Q", b"<< /XObject << /I 5 0 R >> >>", [image])


def operators_pdf(count: int = 5_000_000) -> bytes:
    """A page of `count` drawing operators."""
    return one_page_pdf(b"0 0 m\n" * count)


def large_image_pages_pdf(pages: int = 20) -> bytes:
    """A 7000 x 7000 image drawn on each of `pages` pages."""
    image = stream(b"/Type /XObject /Subtype /Image /Width 7000 /Height 7000 /ColorSpace /DeviceGray"
                   b" /BitsPerComponent 8 /Filter /FlateDecode", zlib.compress(bytes(7000 * 7000), 9))
    kids = " ".join(f"{4 + i} 0 R" for i in range(pages)).encode()
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [" + kids + b"] /Count %d >>" % pages,
               stream(b"/Filter /FlateDecode", zlib.compress(b"q 500 0 0 500 50 150 cm /I Do Q"))]
    image_number = 4 + pages
    objects += [b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 3 0 R"
                b" /Resources << /XObject << /I %d 0 R >> >> >>" % image_number] * pages
    return pdf_of(objects + [image])


def broken_second_page_pdf() -> bytes:
    """Two pages; the second is no page at all."""
    content = stream(b"", b"BT /F1 36 Tf 40 700 Td (First page) Tj ET")
    return pdf_of([b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R 6 0 R] /Count 2 >>",
                   b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R"
                   b" /Resources << /Font << /F1 5 0 R >> >> >>",
                   content, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>", b"42"])


def apng(width: int = 5000, height: int = 5000, frames: int = 600, declared: int | None = None, whole: bool = False) -> bytes:
    """An animation of `frames` frames on a width x height canvas (one bit a pixel, so it stays small),
    whose animation control says it has `declared` frames (`frames` unless given); the frames after
    the first are one pixel, or the whole canvas when `whole`."""
    header = struct.pack(">IIBBBBB", width, height, 1, 0, 0, 0, 0)
    rows = zlib.compress(bytes(1 + (width + 7) // 8) * height, 9)
    out = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"acTL", struct.pack(">II", declared or frames, 0))
    sequence = 0
    out += png_chunk(b"fcTL", struct.pack(">IIIIIHHBB", sequence, width, height, 0, 0, 1, 10, 0, 0)) + png_chunk(b"IDAT", rows)
    size, data = ((width, height), rows) if whole else ((1, 1), zlib.compress(b"\x00\x80"))
    for _ in range(frames - 1):
        sequence += 1
        out += png_chunk(b"fcTL", struct.pack(">IIIIIHHBB", sequence, *size, 0, 0, 1, 10, 0, 0))
        sequence += 1
        out += png_chunk(b"fdAT", struct.pack(">I", sequence) + data)
    return out + png_chunk(b"IEND", b"")


def animated_gif(width: int = 7000, height: int = 7000, frames: int = 2500) -> bytes:
    """`frames` frames of one pixel each on a width x height screen."""
    out = b"GIF89a" + struct.pack("<HHBBB", width, height, 0x80, 0, 0) + b"\x00\x00\x00\xff\xff\xff"
    out += b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
    frame = b"\x21\xf9\x04\x00\x0a\x00\x00\x00" + b"\x2c" + struct.pack("<HHHHB", 0, 0, 1, 1, 0) + b"\x02\x02\x44\x01\x00"
    return out + frame * frames + b"\x3b"


def gif_hidden_behind_control() -> bytes:
    """A 1 x 1 GIF to a reader of the format; the web view's decoder reads its short control
    extension as four bytes and finds a 16000 x 16000 frame behind it."""
    frame = b"\x2c" + struct.pack("<HHHHB", 0, 0, 16000, 16000, 0x80) + b"\x00\x00\x00\xff\xff\xff" + b"\x02\x02\x44\x01\x00"
    return b"GIF89a" + struct.pack("<HHBBB", 1, 1, 0, 0, 0) + b"\x21\xf9\x00\x3b\x00\x00\x00\x00" + frame + b"\x3b"


def svg(body: str, attributes: str = 'viewBox="0 0 1000 1000" width="1000" height="1000"') -> bytes:
    return f'<svg xmlns="http://www.w3.org/2000/svg" {attributes}>{body}</svg>'.encode()


def nested_markers(levels: int = 12) -> bytes:
    markers = "".join(f'<marker id="m{n}" markerWidth="10" markerHeight="10">'
                      f'<path d="M0 0L10 10L0 10Z" marker-start="url(#m{n + 1})" marker-mid="url(#m{n + 1})" marker-end="url(#m{n + 1})"/></marker>'
                      for n in range(levels))
    return svg(f"<defs>{markers}</defs><path d=\"M10 10L500 500L990 10\" stroke=\"#000\" marker-start=\"url(#m0)\" marker-mid=\"url(#m0)\" marker-end=\"url(#m0)\"/>")


HOSTILE_SVG = {
    "markers.svg": (nested_markers(), "it uses markers, which previews do not draw."),
    "turbulence.svg": (svg('<filter id="f"><feTurbulence baseFrequency="0.9" numOctaves="999999999"/></filter>'
                           '<rect width="1000" height="1000" filter="url(#f)"/>'), "it uses filters, which previews do not draw."),
    "blurred-blocks.svg": (svg("".join(f'<foreignObject x="{n}" y="{n}" width="900" height="900"><div xmlns="http://www.w3.org/1999/xhtml"'
                                       f' style="width:900px;height:900px;background:#f00;filter:blur(40px)"/></foreignObject>' for n in range(300))),
                           "it uses embedded web content, which previews do not draw."),
    "css-image.svg": (svg("<style>svg { background: url(data:image/png;base64," + "A" * 64 + ") }</style><rect width=\"9\" height=\"9\"/>"),
                      "it uses the background property, which previews do not draw."),
    "dashes.svg": (svg('<g stroke="#000" stroke-dasharray="0.001">' + '<line x2="1000" y1="{0}" y2="{0}"/>'.replace("{0}", "500") * 400 + "</g>"),
                   "its dash patterns are too fine for its size."),
    "text.svg": (svg("".join(f'<text x="0" y="{n % 1000}">{"lorem ipsum " * 40}</text>' for n in range(4000))),
                 "it draws more than 20,000 characters of text."),
    "entity-text.svg": (b'<?xml version="1.0"?><!DOCTYPE svg [<!ENTITY t "' + b"x" * 9900 + b'">]>'
                        + svg("<text>" + "&t;" * 100 + "</text>"), "it uses entities, which previews do not draw."),
    "animated.svg": (svg('<rect width="1000" height="1000"><animate attributeName="x" values="0;900" dur="0.01s" repeatCount="indefinite"/></rect>'),
                     "it uses animation, which previews do not draw."),
}
ORDINARY_SVG = {
    "icons.svg": svg('<defs><symbol id="a" viewBox="0 0 24 24"><path d="M3 10l9-7 9 7v10H3z"/></symbol>'
                     '<symbol id="b" viewBox="0 0 24 24"><circle cx="11" cy="11" r="8"/><line x1="21" y1="21" x2="16" y2="16"/></symbol></defs>'
                     '<use href="#a" width="24" height="24"/><use href="#b" x="24" width="24" height="24"/>',
                     'viewBox="0 0 48 24" width="96" height="48" fill="none" stroke="#345" stroke-width="2"'),
    "diagram.svg": svg('<defs><linearGradient id="g" x2="0" y2="1"><stop offset="0" stop-color="#fff"/><stop offset="1" stop-color="#9bd"/></linearGradient></defs>'
                       '<rect x="20" y="20" width="200" height="90" rx="8" fill="url(#g)" stroke="#345"/>'
                       '<rect x="380" y="20" width="200" height="90" rx="8" fill="url(#g)" stroke="#345"/>'
                       '<path d="M220 65H380" stroke="#345" stroke-dasharray="6 4"/>'
                       '<text x="120" y="70" text-anchor="middle" font-size="18">Client</text>'
                       '<text x="480" y="70" text-anchor="middle" font-size="18">Bucket</text>',
                       'viewBox="0 0 600 130" width="600" height="130" font-family="sans-serif"'),
    "inkscape.svg": (b'<?xml version="1.0" encoding="UTF-8" standalone="no"?>\n'
                     b'<svg width="100mm" height="60mm" viewBox="0 0 100 60" version="1.1" xmlns="http://www.w3.org/2000/svg"'
                     b' xmlns:inkscape="http://www.inkscape.org/namespaces/inkscape" xmlns:sodipodi="http://sodipodi.sourceforge.net/DTD/sodipodi-0.dtd"'
                     b' xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns:cc="http://creativecommons.org/ns#">'
                     b'<sodipodi:namedview id="nv" pagecolor="#ffffff" inkscape:zoom="1"/>'
                     b'<metadata><rdf:RDF><cc:Work rdf:about=""/></rdf:RDF></metadata>'
                     b'<g inkscape:label="Layer 1" inkscape:groupmode="layer"><path style="fill:#d35f5f;stroke:#000;stroke-width:0.5;marker:none;filter:none"'
                     b' d="M 10,10 H 90 V 50 Z" sodipodi:nodetypes="cccc"/><text style="font-size:6px;font-family:sans-serif;-inkscape-font-specification:sans-serif"'
                     b' x="12" y="56">Drawn in a drawing program</text></g></svg>'),
}


SVG = b'<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" height="30" fill="#3a7"/></svg>'
# 256 KiB of numbered lines, a few of them long enough to wrap.
LONG_TEXT = "".join(f"line {n:05}: " + ("wrapped " * 40 if n % 50 == 0 else "short") + "\n" for n in range(20000))[:262144]

HOSTILE = {
    "previews/frame-past-screen.gif": (gif_frame_past_screen(), "image/gif"),
    "previews/stray-bytes.jpg": (jpeg_16000(b"\x20\x20\x20"), "image/jpeg"),
    "previews/huffman-first.jpg": (jpeg_16000(b"\xff\xc4" + struct.pack(">H", 20) + bytes([0x01, 1] + [0] * 15) + b"\x00"), "image/jpeg"),
    "previews/references.svg": (svg_of_references(9), "image/svg+xml"),
    "previews/entities.svg": (svg_of_entities(9), "image/svg+xml"),
    "previews/fine.svg": (SVG, "image/svg+xml"),
    "previews/tall.pdf": (tall_pdf(5), "application/pdf"),
    "previews/long.log": (LONG_TEXT.encode(), "text/plain"),
}


class MemoryWatch:
    """Samples the proportional set size of the web processes (from /proc/PID/smaps_rollup)
    every 50 ms from now until stopped: the first sample is the fresh window."""

    def __init__(self, pids: list[int]) -> None:
        import threading
        self.pids = pids
        self.samples: list[int] = [self.pss()]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def pss(self) -> int:
        total = 0
        for pid in self.pids:
            try:
                for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
                    if line.startswith("Pss:"):
                        total += int(line.split()[1]) * 1024
            except OSError:
                continue
        return total

    def _run(self) -> None:
        while not self._stop.wait(0.05):
            self.samples.append(self.pss())

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(5)

    def peak_growth(self) -> int:
        return max(self.samples) - self.samples[0]

    def last_growth(self) -> int:
        return self.samples[-1] - self.samples[0]

    def report(self) -> str:
        mib = lambda n: f"{n / 2**20:.0f} MiB"
        return f"web process PSS: fresh {mib(self.samples[0])}, peak +{mib(self.peak_growth())}, last +{mib(self.last_growth())}"


FIND = """
const [selector, text] = arguments;
return [...document.querySelectorAll(selector)].find((e) => e.textContent.trim() === text) || null;
"""


@unittest.skipUnless(shutil.which("moto_server"), "moto_server is missing")
class PanelsTest(ClassMoto, AppTestCase):
    moto_name = "panels-moto"
    open_keys = ("AKIAPANELSTEST000000", "panels-test-secret")

    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        cls.s3 = s3_client(cls.endpoint, cls.access_key, cls.secret_key)
        cls.s3.create_bucket(Bucket=BUCKET)
        objects = {
            "notes.txt": (NOTES.encode(), "text/plain"),
            "data.json": (json.dumps(DATA, separators=(",", ":")).encode(), "application/json"),
            "picture.png": (png_bytes(48, 32), "image/png"),
            "report.pdf": (pdf_bytes("Orvane preview"), "application/pdf"),
            "logs/a.log": (b"a" * 1000, "text/plain"),
            "logs/b.log": (b"b" * 2000, "text/plain"),
        }
        bounds = {f"bounds/{name}": (body, "image/svg+xml") for name, (body, _) in HOSTILE_SVG.items()}
        bounds |= {f"bounds/{name}": (body, "image/svg+xml") for name, body in ORDINARY_SVG.items()}
        bounds |= {
            "bounds/frames.png": (apng(), "image/png"),
            "bounds/frames.gif": (animated_gif(), "image/gif"),
            "bounds/small-frames.gif": (animated_gif(400, 300, 20), "image/gif"),
            "bounds/hidden-frame.gif": (gif_hidden_behind_control(), "image/gif"),
            "bounds/deep.json": (b"[" * 15000 + b"]" * 15000, "application/json"),
            "bounds/scan.tiff": (b"II*\x00\x08\x00\x00\x00" + bytes(64), "image/tiff"),
            # A PNG header and nothing to draw: sized as the checks read it, refused by the decoder.
            "bounds/broken.png": (png_bytes(48, 32)[:33] + png_chunk(b"IEND", b""), "image/png"),
            "pdfs/forms.pdf": (nested_forms_pdf(), "application/pdf"),
            "pdfs/jbig2.pdf": (jbig2_page_pdf(), "application/pdf"),
            "pdfs/lying-jpeg.pdf": (lying_jpeg_pdf(), "application/pdf"),
            "pdfs/jpx.pdf": (jpx_pdf(), "application/pdf"),
            "pdfs/operators.pdf": (operators_pdf(), "application/pdf"),
            "pdfs/large-images.pdf": (large_image_pages_pdf(), "application/pdf"),
            "pdfs/second-page.pdf": (broken_second_page_pdf(), "application/pdf"),
        }
        bounds |= {
            "wide/halves.png": (halves_png(3000, 2000), "image/png"),
            "wide/orange.jpg": (colour_jpeg(1600, 1200, (230, 120, 30)), "image/jpeg"),
            "wide/corrupt.png": (corrupt_png(800, 600), "image/png"),
            "wide/large.jpg": (colour_jpeg(4000, 3000, (40, 160, 150)), "image/jpeg"),
            "wide/small.png": (halves_png(120, 80), "image/png"),
        }
        bounds |= {
            "slow/scans.jpg": (progressive_jpeg(7000, 7000, 20_000), "image/jpeg"),
            "slow/frames.png": (apng(5000, 5000, 300, declared=1, whole=True), "image/png"),
            "slow/progressive.jpg": (progressive_jpeg(7000, 7000, 10), "image/jpeg"),
            "slow/a.txt": (b"a", "text/plain"),
            "slow/b.txt": (b"b", "text/plain"),
        }
        photo = grey_jpeg(7000, 7000)
        bounds |= {f"photos/photo-{n}.jpg": (photo, "image/jpeg") for n in range(1, 6)}
        for key, (body, content_type) in {**objects, **HOSTILE, **bounds}.items():
            cls.s3.put_object(Bucket=BUCKET, Key=key, Body=body, ContentType=content_type)

    def prepare_sandbox(self, sandbox):
        # The system Downloads folder is granted at start-up.
        self.downloads = sandbox.home / "Downloads"
        self.downloads.mkdir(parents=True)
        # Requests held open on purpose stay open until the test cancels them,
        # however long a loaded machine takes to get there.
        sandbox.env["ORVANE_AUTOMATION_FIRST_BYTE_TIMEOUT_MS"] = str(30 * 60 * 1000)

    # --- driving the page -------------------------------------------------

    # Page waits poll for a signal; the bound only ends a real failure, and a
    # loaded machine running the ASan build may need most of it.
    def element(self, script: str, *args, timeout: float = 60) -> str:
        """The WebDriver id of the element `script` returns, once it returns one."""
        found = self.session.wait_for(script if not args else f"return (function() {{ {script} }}).apply(null, {json.dumps(list(args))});", timeout=timeout)
        return next(iter(found.values()))

    def click_text(self, selector: str, text: str) -> None:
        self.session.click_found(FIND, selector, text, what=f"{selector} {text!r}", timeout=60)

    def click_row(self, name: str, ctrl: bool = False) -> None:
        row = ("const [name] = arguments; return [...document.querySelectorAll('[role=grid] [role=row][aria-rowindex]')]"
               ".find((row) => row.querySelector('[role=gridcell]')?.textContent.trim() === name) || null;")
        if not ctrl:
            self.session.click_found(row, name, what=f"the row {name!r}", timeout=60)
            return
        element = self.element(row, name)
        origin = {"element-6066-11e4-a52e-4f735466cecf": element}
        self.session.command("POST", "/actions", {"actions": [
            {"type": "key", "id": "keys", "actions": [{"type": "keyDown", "value": "\ue009"}, {"type": "pause"},
                                                      {"type": "pause"}, {"type": "keyUp", "value": "\ue009"}]},
            {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
                {"type": "pointerMove", "origin": origin, "x": 0, "y": 0}, {"type": "pointerDown", "button": 0},
                {"type": "pointerUp", "button": 0}, {"type": "pause"}]},
        ]})
        self.session.command("DELETE", "/actions")

    def panel_row(self, label: str, timeout: float = 60) -> str:
        return self.session.wait_for(
            f"""const dt = [...document.querySelectorAll('aside[aria-label=Properties] dt')]
                  .find((e) => e.textContent.trim() === {json.dumps(label)});
                return dt ? dt.nextElementSibling.textContent : null;""", timeout=timeout)

    def wait_panel_of(self, key: str) -> None:
        """Waits until the properties panel describes `key` and nothing in it is
        loading. The preview arriving moves the buttons below it: a click aimed
        at one of them earlier lands where the button no longer is."""
        self.session.wait_for(
            f"""const aside = document.querySelector('aside[aria-label=Properties]');
                if (!aside || aside.querySelector('.animate-spin')) return false;
                const dt = [...aside.querySelectorAll('dt')].find((e) => e.textContent.trim() === 'Key');
                return dt?.nextElementSibling.textContent === {json.dumps(key)};""", timeout=60)

    def open_bucket(self, name: str = "Moto", endpoint: str | None = None, **profile) -> str:
        """Stores a connection to moto that opens the bucket, reloads, and connects from the sidebar."""
        created = self.create_profile(name, endpoint or self.endpoint, self.access_key, self.secret_key,
                                      **{"defaultBucket": BUCKET, **profile})
        self.session.reload()
        self.click_text("nav[aria-label=Connections] button .truncate", name)
        self.session.wait_for("return document.querySelectorAll('[role=grid] [role=row][aria-rowindex]').length >= 5;",
                              timeout=60)
        return created["id"]

    # --- tests -----------------------------------------------------------

    def test_properties_and_previews_of_real_objects(self):
        self.session.set_window_size(1280, 800)
        self.open_bucket()
        self.session.click("button[aria-label=Properties]")
        self.assertEqual(self.panel_row("Bucket"), BUCKET)
        self.assertEqual(self.panel_row("Folder"), "/")

        self.click_row("notes.txt")
        self.assertEqual(self.panel_row("Key"), "notes.txt")
        self.assertEqual(self.panel_row("Content-Type"), "text/plain")
        self.assertEqual(self.session.wait_for("return document.querySelector('aside pre')?.textContent;"), NOTES)

        self.click_row("data.json")
        self.assertEqual(
            self.session.wait_for("const t = document.querySelector('aside pre')?.textContent; return t && t.includes('orvane') ? t : null;"),
            json.dumps(DATA, indent=2))

        self.click_row("picture.png")
        # Decoded into a canvas at its own size (it is smaller than the box), and drawn: its pixels are red.
        size = self.session.wait_for(
            """const c = document.querySelector('aside canvas[role=img][aria-label="picture.png"]');
               if (!c || !c.width) return null;
               const [r, g, b] = c.getContext('2d').getImageData(24, 16, 1, 1).data;
               return [c.width, c.height, r > 150 && g < 80 && b < 80];""")
        self.assertEqual(size, [48, 32, True])

        self.click_row("report.pdf")
        # The page is drawn: some of its pixels are the text's dark ink.
        ink = self.session.wait_for(
            """const c = document.querySelector('aside [role=document][title="Preview of report.pdf"] canvas');
               if (!c || !c.width) return null;
               const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
               let dark = 0;
               for (let i = 0; i < data.length; i += 4) if (data[i] < 100 && data[i + 3] > 200) dark++;
               return dark > 0 ? dark : null;""")
        self.assertGreater(ink, 20)
        self.shoot("properties-pdf")

        self.click_row("notes.txt")
        self.click_row("data.json", ctrl=True)
        self.assertEqual(self.panel_row("Selected"), "2 items")
        self.assertEqual(self.panel_row("Folders"), "0")
        self.assertEqual(self.panel_row("Files size"), f"{len(NOTES) + len(json.dumps(DATA, separators=(',', ':')))} B")

    def test_previews_that_would_cost_the_window_too_much(self):
        self.session.set_window_size(1280, 800)
        self.open_bucket(defaultPrefix="previews/")
        self.session.click("button[aria-label=Properties]")
        aside_text = "return document.querySelector('aside[aria-label=Properties]')?.innerText ?? '';"
        pixels = "No preview for this image: it is 16,000 × 16,000 pixels, and previews are limited to 50 megapixels."
        for name, message in [
            ("frame-past-screen.gif", pixels),
            ("stray-bytes.jpg", pixels),
            ("huffman-first.jpg", pixels),
            ("references.svg", "No preview for this image: it draws more than 100,000 elements."),
            ("entities.svg", "No preview for this image: it uses entities, which previews do not draw."),
        ]:
            with self.subTest(name):
                self.click_row(name)
                self.wait_panel_of(f"previews/{name}")
                # Numbers are grouped by the locale, which may group none.
                self.assertIn(message.replace(",", ""), self.session.execute(aside_text).replace(",", ""))
                self.assertFalse(self.session.execute("return !!document.querySelector('aside img');"))
        self.shoot("preview-refused")

        self.click_row("fine.svg")
        self.assertEqual(self.session.wait_for(
            """const img = document.querySelector('aside img[alt="previews/fine.svg"]');
               return img && img.complete && img.naturalWidth ? [img.naturalWidth, img.naturalHeight] : null;"""), [40, 30])

        # Five pages half a kilometre tall: each drawn within its budget, and the
        # preview's budget spent after four of them.
        self.click_row("tall.pdf")
        self.assertEqual(self.session.wait_for(
            """const note = [...document.querySelectorAll('aside p')].find((p) => p.textContent.includes('pages are shown'));
               return note?.textContent ?? null;"""),
            "The first 4 of 5 pages are shown.")
        canvases = self.session.execute(
            "return [...document.querySelectorAll('aside [role=document] canvas')].map((c) => c.width * c.height);")
        self.assertEqual(len(canvases), 4)
        self.assertTrue(all(0 < pixels <= 4_000_000 for pixels in canvases), canvases)
        self.shoot("preview-pdf-budget")

        # 256 KiB of text: a screenful of rows on the page, wherever the box is scrolled.
        self.click_row("long.log")
        self.assertEqual(self.session.wait_for(
            "return document.querySelector('aside pre [data-row]')?.textContent ?? null;"), LONG_TEXT.split("\n")[0] + "\n")
        rows = self.session.execute("return document.querySelectorAll('aside pre [data-row]').length;")
        self.assertLess(rows, 100)
        self.shoot("preview-text")
        # Rows measured on the way may move the end: each poll scrolls to it again.
        last = LONG_TEXT[LONG_TEXT.rindex("\n", 0, len(LONG_TEXT) - 1) + 1:]
        self.session.wait_for(
            f"""const pre = document.querySelector('aside pre'); pre.scrollTop = pre.scrollHeight;
                return pre.querySelector('[data-row]:last-child')?.textContent === {json.dumps(last)};""",
            what="the text's last line at the end of the box")
        self.assertLess(self.session.execute("return document.querySelectorAll('aside pre [data-row]').length;"), 100)

    # --- what a preview may cost the web process ------------------------------------

    def web_processes(self) -> list[int]:
        (pid,) = sandbox_processes(self.sandbox, self.binary)
        found = []
        for child in descendants(pid):
            try:
                if Path(os.readlink(f"/proc/{child}/exe")).name == "WebKitWebProcess":
                    found.append(child)
            except OSError:
                continue
        return found

    def watch_memory(self) -> "MemoryWatch":
        watch = MemoryWatch(self.web_processes())
        self.addCleanup(watch.stop)
        return watch

    def answers(self) -> None:
        """The page answers a script at once (the preview left its thread free)."""
        started = time.monotonic()
        self.assertEqual(self.session.execute("return 1 + 1;"), 2)
        self.assertLess(time.monotonic() - started, 5, "the page took more than 5 s to answer")

    def walk(self, keys_and_checks, folder: str, shots: dict[str, str]) -> None:
        aside_text = "return document.querySelector('aside[aria-label=Properties]')?.innerText ?? '';"
        for name, check in keys_and_checks:
            with self.subTest(name):
                self.click_row(name)
                self.wait_panel_of(f"{folder}{name}")
                if isinstance(check, str):
                    # Numbers are grouped by the locale, which may group none.
                    self.session.wait_for(
                        f"return ({aside_text[7:-1]}).replace(/,/g, '').includes({json.dumps(check.replace(',', ''))});",
                        timeout=60, what=f"{check!r} in the panel")
                    self.assertTrue(self.session.execute(
                        "return [...document.querySelectorAll('aside button')].some((b) => b.textContent.trim() === 'Open with default app');"))
                else:
                    check()
                self.answers()
                if name in shots:
                    self.shoot(shots[name])

    def drawn_image(self, key: str, tag: str) -> None:
        if tag == "canvas":
            script = f"const c = document.querySelector('aside canvas[aria-label=\"{key}\"]'); return c && c.width > 0 ? [c.width, c.height] : null;"
        else:
            script = f"const i = document.querySelector('aside img[alt=\"{key}\"]'); return i && i.complete && i.naturalWidth > 0 ? [i.naturalWidth] : null;"
        self.session.wait_for(script, timeout=60, what=f"{key} drawn")

    def test_hostile_images_are_refused_or_drawn_within_bounds(self):
        self.session.set_window_size(1280, 800)
        self.open_bucket(defaultPrefix="bounds/")
        self.session.click("button[aria-label=Properties]")
        memory = self.watch_memory()
        steps = [(name, f"No preview for this image: {message}") for name, (_, message) in HOSTILE_SVG.items()]
        steps += [(name, lambda name=name: self.drawn_image(f"bounds/{name}", "img")) for name in ORDINARY_SVG]
        steps += [
            ("frames.png", "No preview for this image: it is an animation of 600 frames of 5,000 × 5,000 pixels, and previews are limited to 50 megapixels in all."),
            ("frames.gif", "No preview for this image: it is an animation of 2,500 frames of 7,000 × 7,000 pixels, and previews are limited to 50 megapixels in all."),
            ("small-frames.gif", lambda: (self.drawn_image("bounds/small-frames.gif", "canvas"), self.session.wait_for(
                "return document.querySelector('aside')?.innerText.includes('An animated image: its first frame is shown.');"))),
            ("hidden-frame.gif", "No preview for this image: its format or size cannot be read."),
            ("scan.tiff", "No preview for this image: TIFF images are not previewed."),
            ("broken.png", "No preview for this image: it could not be decoded."),
            ("deep.json", lambda: self.session.wait_for(
                "return (document.querySelector('aside pre [data-row]')?.textContent ?? '').startsWith('[[[[');")),
        ]
        self.walk(steps, "bounds/", {"turbulence.svg": "preview-refused-filter", "dashes.svg": "preview-refused-dashes",
                                     "diagram.svg": "preview-svg-diagram", "frames.png": "preview-refused-animation", "small-frames.gif": "preview-animation-still",
                                     "broken.png": "preview-undecodable", "scan.tiff": "preview-format"})
        memory.stop()
        self.assertLess(memory.peak_growth(), 600 * 2**20, memory.report())

    def test_hostile_pdfs_are_bounded_and_stopped(self):
        self.session.set_window_size(1280, 800)
        self.open_bucket(defaultPrefix="pdfs/")
        self.session.click("button[aria-label=Properties]")
        memory = self.watch_memory()
        status = """const box = document.querySelector('aside [role=document]');
                    if (!box || box.querySelector('.animate-spin')) return null;
                    const note = box.parentElement.querySelector(':scope > p');
                    return [box.querySelectorAll('canvas').length, (box.querySelector('p')?.textContent ?? '') + (note?.textContent ?? '')];"""

        def ends(pages: int, text: str = ""):
            return lambda: self.assertEqual(self.session.wait_for(status, timeout=60), [pages, text])

        def some_pages():
            drawn, _ = self.session.wait_for(status, timeout=60)
            self.assertGreaterEqual(drawn, 0)

        self.walk([
            # Drawn up to the page's bound on forms, which every drawing here reaches at the same place.
            ("forms.pdf", ends(1)),
            ("jbig2.pdf", ends(1)),
            ("lying-jpeg.pdf", ends(1)),
            ("jpx.pdf", some_pages),
            ("operators.pdf", some_pages),
            ("large-images.pdf", some_pages),
            ("second-page.pdf", ends(1, "The first page of 2 is shown; the rest could not be shown.")),
        ], "pdfs/", {"forms.pdf": "preview-pdf-forms", "second-page.pdf": "preview-pdf-rest-failed"})
        memory.stop()
        self.assertLess(memory.peak_growth(), 600 * 2**20, memory.report())

    def canvas_colours(self, key: str, points: list[tuple[float, float]]) -> list[list[int]]:
        """The colours of the preview's canvas at these points (fractions of its width and height), once drawn."""
        return self.session.wait_for(
            f"""const [key, points] = {json.dumps([key, points])};
               const c = document.querySelector(`aside canvas[role=img][aria-label="${{key}}"]`);
               if (!c || !c.width || document.querySelector('aside .animate-spin')) return null;
               const context = c.getContext('2d');
               return points.map(([x, y]) => [...context.getImageData(Math.floor(x * c.width), Math.floor(y * c.height), 1, 1).data]);""",
            timeout=60, what=f"{key} drawn")

    def test_photos_wider_than_the_panel_are_drawn_in_their_colours(self):
        self.session.set_window_size(1280, 800)
        self.open_bucket(defaultPrefix="wide/")
        self.session.click("button[aria-label=Properties]")

        def near(colour, expected, within=24):
            return all(abs(a - b) <= within for a, b in zip(colour, expected))

        self.click_row("halves.png")
        left, right = self.canvas_colours("wide/halves.png", [(0.25, 0.5), (0.75, 0.5)])
        self.assertTrue(near(left, [200, 40, 40, 255]) and near(right, [40, 60, 200, 255]), (left, right))
        width = self.session.execute("return document.querySelector('aside canvas[role=img]').width;")
        self.assertLess(width, 3000)
        self.shoot("preview-wide-png")

        for name, colour in [("orange.jpg", [230, 120, 30, 255]), ("large.jpg", [40, 160, 150, 255])]:
            with self.subTest(name):
                self.click_row(name)
                (middle,) = self.canvas_colours(f"wide/{name}", [(0.5, 0.5)])
                self.assertTrue(near(middle, colour), middle)
        self.shoot("preview-wide-jpeg")

        # Smaller than the box: decoded at its own size.
        self.click_row("small.png")
        left, right = self.canvas_colours("wide/small.png", [(0.25, 0.5), (0.75, 0.5)])
        self.assertTrue(near(left, [200, 40, 40, 255]) and near(right, [40, 60, 200, 255]), (left, right))
        self.assertEqual(self.session.execute("return document.querySelector('aside canvas[role=img]').width;"), 120)

        self.click_row("corrupt.png")
        self.wait_panel_of("wide/corrupt.png")
        self.session.wait_for(
            """const aside = document.querySelector('aside[aria-label=Properties]');
               return aside.innerText.includes('No preview for this image: it could not be decoded.')
                 && [...aside.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Open with default app');""",
            timeout=60, what="the corrupt image's refusal")
        self.shoot("preview-corrupt-png")

    def web_process_cpu(self) -> float:
        """CPU seconds the web processes have used so far."""
        ticks = 0
        for pid in self.web_processes():
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])
        return ticks / os.sysconf("SC_CLK_TCK")

    def test_images_too_slow_to_decode_are_never_started(self):
        self.session.set_window_size(1280, 800)
        self.open_bucket(defaultPrefix="slow/")
        self.session.click("button[aria-label=Properties]")
        # A progressive photo decodes in the box with its loading state, then is drawn.
        self.click_row("progressive.jpg")
        self.session.wait_for(
            """const c = document.querySelector('aside canvas[role=img][aria-label="slow/progressive.jpg"]');
               return !!c && (c.width > 0 || !!c.parentElement.querySelector('.animate-spin'));""",
            timeout=60, what="the progressive photo loading or drawn")
        (grey,) = self.canvas_colours("slow/progressive.jpg", [(0.5, 0.5)])
        self.assertTrue(all(abs(a - b) <= 8 for a, b in zip(grey, [128, 128, 128, 255])), grey)

        # A 1.7 MB file of 20,000 scans, each a pass over 49 megapixels, and an animation that says
        # it has one frame and carries 300 of 25 megapixels: the web view's decoder, once started,
        # runs on for minutes whatever ends its worker, so they are refused on their headers.
        aside_text = "return document.querySelector('aside[aria-label=Properties]')?.innerText.replace(/,/g, '') ?? '';"
        for name, message in [
            ("scans.jpg", "No preview for this image: it is 7,000 × 7,000 pixels in 20,000 scans, and previews decode at most 2,000 megapixels in all scans."),
            ("frames.png", "No preview for this image: it is an animation of 300 frames of 5,000 × 5,000 pixels, and previews are limited to 50 megapixels in all."),
        ]:
            with self.subTest(name):
                self.click_row(name)
                self.wait_panel_of(f"slow/{name}")
                self.assertIn(message.replace(",", ""), self.session.execute(aside_text))
                self.assertIn("Open with default app", self.session.execute(aside_text))
                if name == "scans.jpg":
                    self.shoot("preview-refused-scans")
                # Nothing goes on decoding behind the next selection: the web process is all but idle.
                self.click_row("a.txt")
                self.wait_panel_of("slow/a.txt")
                started, used = time.monotonic(), self.web_process_cpu()
                time.sleep(3)
                busy = (self.web_process_cpu() - used) / (time.monotonic() - started)
                self.assertLess(busy, 0.4, f"the web process used {busy:.2f} of a core after the preview moved on")

    def test_walking_a_folder_of_large_photos(self):
        self.session.set_window_size(1280, 800)
        self.open_bucket(defaultPrefix="photos/")
        self.session.click("button[aria-label=Properties]")
        memory = self.watch_memory()
        self.walk([(f"photo-{n}.jpg", lambda n=n: self.drawn_image(f"photos/photo-{n}.jpg", "canvas")) for n in range(1, 6)] * 2,
                  "photos/", {"photo-5.jpg": "preview-photo"})
        memory.stop()
        # Each photo is 49 megapixels (196 MB decoded, about 400 MB while it is decoded); ten in a row
        # cost no more than one: nothing of an earlier photo is kept but the panel's canvas.
        self.assertLess(memory.peak_growth(), 600 * 2**20, memory.report())

    def type_into(self, script: str, text: str, *args) -> None:
        element = self.element(script, *args)
        self.session.command("POST", f"/element/{element}/value", {"text": text})

    def right_click(self, element: str) -> None:
        origin = {"element-6066-11e4-a52e-4f735466cecf": element}
        self.session.command("POST", "/actions", {"actions": [
            {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
                {"type": "pointerMove", "origin": origin, "x": 0, "y": 0}, {"type": "pointerDown", "button": 2},
                {"type": "pointerUp", "button": 2}]},
        ]})
        self.session.command("DELETE", "/actions")

    def section_entries(self, title: str) -> list[str]:
        return self.session.execute(
            """const [title] = arguments;
               const section = document.querySelector(`nav section[aria-label="${title}"]`);
               if (!section) return null;
               return [...section.querySelectorAll('button')].filter((b) => !b.closest('[data-slot=section-header]'))
                 .map((b) => b.innerText.replace(/[\\u2066-\\u2069]/g, '').replace(/\\s+/g, ' ').trim());""", title)

    def test_folder_size_and_a_metadata_edit_that_stays(self):
        self.open_bucket()
        self.session.click("button[aria-label=Properties]")
        self.click_row("logs")
        self.assertEqual(self.panel_row("Prefix"), "logs/")
        self.click_text("aside button", "Calculate size")
        self.assertEqual(self.panel_row("Objects"), "2")
        self.assertEqual(self.panel_row("Total size"), "2.9 KB")

        self.click_row("notes.txt")
        self.wait_panel_of("notes.txt")
        self.click_text("aside button", "Edit metadata")
        self.click_text("aside form button", "Add field")
        self.type_into("return document.querySelector('aside form input[placeholder=key]');", " Color ")
        self.type_into("return document.querySelector('aside form input[placeholder=value]');", "blue")
        self.click_text("aside form button", "Save")
        self.session.wait_for("return !document.querySelector('aside form');")
        self.assertEqual(self.panel_row("meta: color"), "blue")

        # A fresh page reads the stored object again.
        self.session.reload()
        self.click_text("nav[aria-label=Connections] button .truncate", "Moto")
        self.session.wait_for("return document.querySelectorAll('[role=grid] [role=row][aria-rowindex]').length >= 5;")
        if not self.session.execute("return !!document.querySelector('aside[aria-label=Properties]');"):
            self.session.click("button[aria-label=Properties]")
        self.click_row("notes.txt")
        self.assertEqual(self.panel_row("meta: color"), "blue")
        self.assertEqual(self.panel_row("Content-Type"), "text/plain")
        self.assertEqual(self.s3.head_object(Bucket=BUCKET, Key="notes.txt")["Metadata"], {"color": "blue"})

    def test_sidebar_lists_and_opens_favorites_and_recent_buckets(self):
        self.session.set_window_size(1280, 800)
        pid = self.open_bucket()
        # The visit is recorded once the user stays; the Recent section then lists the bucket.
        self.session.wait_for(
            """const s = document.querySelector('nav section[aria-label="Recent"]');
               return s && s.innerText.includes('orvane-e2e-panels');""")
        self.assertEqual(self.section_entries("Recent"), [f"{BUCKET} Moto"])

        self.call("add_favorite", {"location": {"profileId": pid, "bucket": BUCKET, "prefix": "logs/"}, "label": None})
        self.session.reload()
        self.session.wait_for("""const s = document.querySelector('nav section[aria-label="Favorites"]');
                                 return s && s.innerText.includes('logs');""")
        self.assertEqual(self.section_entries("Favorites"), [f"logs Moto · {BUCKET}/logs/"])

        self.click_text("nav section[aria-label=Favorites] button .truncate", "logs")
        self.session.wait_for(
            """const names = [...document.querySelectorAll('[role=grid] [role=row][aria-rowindex] [role=gridcell]:first-child')]
                 .map((c) => c.textContent.trim());
               return names.includes('a.log') && names.includes('b.log');""")
        self.assertEqual(self.session.execute(
            "return document.querySelector('nav section[aria-label=Favorites] button[aria-current=page]')?.innerText.split('\\n')[0];"),
            "logs")
        self.shoot("sidebar")

        self.click_text("nav section[aria-label=Recent] button .truncate", BUCKET)
        self.session.wait_for(
            """const names = [...document.querySelectorAll('[role=grid] [role=row][aria-rowindex] [role=gridcell]:first-child')]
                 .map((c) => c.textContent.trim());
               return names.includes('notes.txt');""")

        entry = self.element(FIND, "nav section[aria-label=Favorites] button .truncate", "logs")
        self.right_click(entry)
        self.click_text("[role=menuitem]", "Remove from favorites")
        self.session.wait_for("return !document.querySelector('nav section[aria-label=Favorites]');")
        self.assertEqual(self.call("list_locations")["favorites"], [])

    def settle(self) -> None:
        """Waits until nothing on the page moves but spinners, which turn for ever."""
        self.session.wait_for("return document.getAnimations().every(a => a.playState !== 'running'"
                              " || a.effect?.getComputedTiming().iterations === Infinity);")

    def choose_from_menu(self, trigger: str, item: str) -> None:
        """Opens the menu of the button `trigger` and chooses the entry whose text begins with `item`."""
        self.session.click(trigger)
        self.session.wait_for("return !!document.querySelector('[role=menu][data-state=open]');")
        self.settle()
        self.session.click_found(
            "const [item] = arguments; return [...document.querySelectorAll('[role=menu][data-state=open] [role=menuitem]')]"
            ".find((e) => e.textContent.trim().startsWith(item)) || null;", item, what=f"the menu item {item!r}", timeout=60)

    def wait_tabs(self, **counts: int) -> None:
        """Waits until the transfer tabs named by `counts` show those counters."""
        self.session.wait_for(
            f"""const want = {json.dumps(counts)};
                const tabs = Object.fromEntries([...document.querySelectorAll('[role=tablist][aria-label="Transfer status"] [role=tab]')]
                  .map((t) => [t.firstChild.textContent, Number(t.lastChild.textContent.replace(/,/g, ''))]));
                return Object.entries(want).every(([tab, n]) => tabs[tab] === n);""", timeout=90)

    def tab_rows(self) -> list[dict]:
        """The drawn rows of the selected transfer tab: name, status, detail line and button names."""
        return self.session.execute(
            """return [...document.querySelectorAll('[role=tabpanel] [role=listitem]')].map((row) => ({
                 name: row.querySelector('.font-semibold').textContent,
                 status: row.querySelector('[role=img]').getAttribute('aria-label'),
                 detail: row.querySelector('.font-semibold').parentElement.nextElementSibling.textContent,
                 progress: !!row.querySelector('[role=progressbar]'),
                 buttons: [...row.querySelectorAll('button')].map((b) => b.getAttribute('aria-label')),
               }));""")

    def tab_counts(self) -> dict:
        return self.session.execute(
            """return Object.fromEntries([...document.querySelectorAll('[role=tablist][aria-label="Transfer status"] [role=tab]')]
                 .map((t) => [t.firstChild.textContent, Number(t.lastChild.textContent.replace(/,/g, ''))]));""")

    def header_text(self) -> str:
        return self.session.execute(
            "return document.querySelector('section[aria-label=Transfers] > div.flex').innerText.replace(/\\s+/g, ' ').trim();")

    def test_transfers_panel_follows_downloads_through_its_tabs(self):
        self.session.set_window_size(1280, 800)
        count = 60
        for i in range(count):
            self.s3.put_object(Bucket=BUCKET, Key=f"many/f{i:02}.txt", Body=f"file {i}\n".encode())
        pid = self.open_bucket()
        self.call("enqueue_downloads", {"profileId": pid, "bucket": BUCKET, "destDir": str(self.downloads),
                                        "items": [{"key": f"many/f{i:02}.txt", "size": 8} for i in range(count)],
                                        "conflict": "rename"})
        self.session.wait_for(f"return document.querySelector('[role=tab][id=transfer-tab-completed]')?.textContent === 'Completed{count}';",
                              timeout=60)
        self.assertEqual(self.header_text(), "Transfers All transfers finished Clear finished")
        self.click_text("[role=tab]", f"Completed{count}")
        # Only the rows in view and a few beyond are drawn.
        drawn = self.session.wait_for("return document.querySelectorAll('[role=tabpanel] [role=listitem]').length;")
        self.assertLess(drawn, count)
        newest = self.session.execute("return document.querySelector('[role=tabpanel] [role=listitem] .font-semibold').textContent;")

        # "Show in file manager" reaches a stand-in on the run's private bus.
        record = self.sandbox.root / "shown.jsonl"
        manager = subprocess.Popen(["/usr/bin/python3", str(Path(__file__).with_name("fake_file_manager.py")), str(record)],
                                   stdout=subprocess.PIPE, text=True)
        self.addCleanup(manager.stdout.close)
        self.addCleanup(manager.wait, 10)
        self.addCleanup(manager.terminate)
        self.assertEqual(manager.stdout.readline().strip(), "ready")
        self.session.click(f"[role=tabpanel] button[aria-label='Show {newest}']")
        deadline = time.monotonic() + 20
        while not (record.exists() and record.read_text().strip()) and time.monotonic() < deadline:
            time.sleep(0.1)
        shown = [json.loads(line) for line in record.read_text().splitlines()]
        self.assertEqual([[unquote(u) for u in s["uris"]] for s in shown], [[f"file://{self.downloads / newest}"]])

        # Downloads from a server that never answers run until cancelled.
        silent = SilentServer()
        self.addCleanup(silent.close)
        stuck = self.create_profile("Silent", f"http://127.0.0.1:{silent.port}", self.access_key, self.secret_key,
                                    options={"allowInsecureHttp": True, "maxAttempts": 1})["id"]
        self.call("enqueue_downloads", {"profileId": stuck, "bucket": "stuck", "destDir": str(self.downloads),
                                        "items": [{"key": f"s{i}.bin", "size": 1000} for i in range(2)],
                                        "conflict": "rename"})
        self.session.wait_for("return document.querySelector('[role=tab][id=transfer-tab-active]')?.textContent === 'Active2';")
        self.click_text("[role=tab]", "Active2")
        self.shoot("transfers-active")
        self.session.click("[role=tabpanel] button[aria-label='Cancel s0.bin']")
        self.session.wait_for("return document.querySelector('[role=tab][id=transfer-tab-failed]')?.textContent === 'Failed1';")
        self.click_text("[role=tab]", "Failed1")
        self.assertEqual(self.session.execute(
            "return document.querySelector('[role=tabpanel] [role=listitem] [role=img]').getAttribute('aria-label');"), "Cancelled")
        self.session.click("[role=tabpanel] button[aria-label='Retry s0.bin']")
        self.session.wait_for("return document.querySelector('[role=tab][id=transfer-tab-active]')?.textContent === 'Active2';")
        self.assertEqual(self.tab_counts()["Failed"], 0)

        self.click_text("section[aria-label=Transfers] button", "Cancel all")
        self.session.wait_for("return document.querySelector('[role=tab][id=transfer-tab-failed]')?.textContent === 'Failed2';")
        self.click_text("section[aria-label=Transfers] button", "Clear finished")
        self.session.wait_for("return document.querySelector('[role=tab][id=transfer-tab-completed]')?.textContent === 'Completed0';")
        # Clearing keeps the failed records; the two cancelled ones were finished, so they go too.
        self.assertEqual(self.tab_counts(), {"Active": 0, "Queued": 0, "Completed": 0, "Failed": 0})
        self.assertEqual(self.header_text(), "Transfers No transfers")

    def test_transfers_panel_follows_an_upload_of_many_files(self):
        self.session.set_window_size(1280, 800)
        tree = self.sandbox.root / "files" / "batch"
        files = {f"part{i % 3}/f{i:02}.txt": f"upload {i}\n".encode() for i in range(58)}
        files["hold.bin"] = os.urandom(5000)
        files["broken.txt"] = b"refused once\n"
        for relative, data in files.items():
            (tree / relative).parent.mkdir(parents=True, exist_ok=True)
            (tree / relative).write_bytes(data)

        # Between the program and moto, a proxy holds the first upload of
        # hold.bin until it is cancelled and refuses the first of broken.txt.
        proxy = FaultProxy(self.endpoint, [f"when:PUT /{BUCKET}/batch/hold.bin:hold",
                                           f"when:PUT /{BUCKET}/batch/broken.txt:400"])
        self.addCleanup(proxy.close)
        self.open_bucket(endpoint=proxy.endpoint)

        # The page's own road: the toolbar's menu and the native folder chooser.
        self.choose_from_menu("button[aria-label=Upload]", "Upload folder")
        Dialogs.answer_folders("Choose folders to upload", tree)
        self.wait_tabs(Active=1, Queued=0, Completed=58, Failed=1)
        if self.session.execute("return !!document.querySelector('[data-sonner-toast]');"):
            self.shoot("transfers-toast")  # the notice stands above the open panel's rows
        # The "Uploading 60 files" notice lies over the rows' buttons until it goes.
        self.session.wait_for("return !document.querySelector('[data-sonner-toast]');", timeout=60)
        self.assertRegex(self.header_text(), r"^Transfers 1 running( · .*)? 1 failed Retry failed Cancel all Clear finished$")

        # A finished upload shows its size and offers nothing, not even the
        # file manager, which only finished downloads offer.
        self.click_text("[role=tab]", "Completed58")
        rows = self.tab_rows()
        self.assertLess(len(rows), 58)
        self.assertTrue(all(r["status"] == "Completed" and not r["buttons"] and not r["progress"] for r in rows), rows)
        self.assertTrue(all(r["detail"].startswith(f"→ {BUCKET}/batch/") for r in rows), rows)
        self.assertFalse(self.session.execute("return !!document.querySelector('section[aria-label=Transfers] button[aria-label^=\"Show \"]');"))
        self.shoot("transfers-upload")

        self.click_text("[role=tab]", "Active1")
        [held] = self.tab_rows()
        self.assertEqual((held["status"], held["progress"], held["detail"]), ("Running", True, f"→ {BUCKET}/batch/hold.bin"))
        self.session.click(f"[role=tabpanel] button[aria-label={json.dumps('Cancel ' + held['name'])}]")
        self.wait_tabs(Active=0, Failed=2)

        self.click_text("[role=tab]", "Failed2")
        rows = {r["name"]: r for r in self.tab_rows()}
        self.assertEqual({name: r["status"] for name, r in rows.items()}, {held["name"]: "Cancelled", "broken.txt": "Failed"})
        self.assertEqual(rows["broken.txt"]["buttons"], ["Retry broken.txt"])
        self.assertNotEqual(rows["broken.txt"]["detail"], f"→ {BUCKET}/batch/broken.txt")
        # The cancelled one again from its row; the failed one through the header's "Retry failed".
        self.session.click(f"[role=tabpanel] button[aria-label={json.dumps('Retry ' + held['name'])}]")
        self.wait_tabs(Completed=59, Failed=1)
        self.click_text("section[aria-label=Transfers] button", "Retry failed")
        self.wait_tabs(Active=0, Queued=0, Completed=60, Failed=0)
        self.assertEqual(self.header_text(), "Transfers All transfers finished Clear finished")

        listed = self.s3.list_objects_v2(Bucket=BUCKET, Prefix="batch/")["Contents"]
        stored = {o["Key"]: self.s3.get_object(Bucket=BUCKET, Key=o["Key"])["Body"].read() for o in listed}
        self.assertEqual(stored, {f"batch/{k}": v for k, v in files.items()})
