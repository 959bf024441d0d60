// @vitest-environment jsdom
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { Toaster } from "sonner";
import { createQueryClient, queryKeys } from "@/lib/queries";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { useSelectionStore } from "@/lib/stores/selection-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { folderItem, objectItem, useVisibleItemsStore, type BrowserItem } from "@/lib/stores/visible-items-store";
import { fakeShell } from "@/test/fake-shell";
import { resetStores, toasts } from "@/test/app-harness";
import { TooltipProvider } from "@/components/ui/misc";
import { PropertiesPanel } from "@/features/properties/properties-panel";
import { installWindowListeners } from "@/app/window-listeners";
import { isArchived, metadataMap, type ObjectDetails } from "@/features/properties/preview-model";

const MB = 1024 * 1024;

// The PDF renderer draws into canvases, which jsdom lacks; the real program's tests look at its pixels.
vi.mock("@/features/properties/pdf-view", () => ({
  PdfPages: ({ bytes, title }: { bytes: Uint8Array; title: string }) => <div role="document" title={title} data-bytes={bytes.length} />,
}));

// jsdom has no object URLs; these record what the panel makes and revokes.
const urls = { made: [] as Blob[], revoked: [] as string[] };
const original = { create: URL.createObjectURL, revoke: URL.revokeObjectURL };
beforeAll(() => {
  URL.createObjectURL = (blob: Blob) => {
    urls.made.push(blob);
    return `blob:orvane://localhost/${urls.made.length}`;
  };
  URL.revokeObjectURL = (url: string) => void urls.revoked.push(url);
});
// jsdom runs no workers: this stands in for the decoding worker, recording
// what it was asked for and failing for bytes that end in "BROKEN".
const decoder = vi.hoisted(() => {
  const state = { asked: [] as Array<{ type: string; resize: { width: number; height: number } | null }>, terminated: 0 };
  class Worker {
    onmessage: ((event: { data: unknown }) => void) | null = null;
    onerror: (() => void) | null = null;
    ended = false;
    postMessage({ blob, resize }: { blob: Blob; resize: { width: number; height: number } | null }) {
      state.asked.push({ type: blob.type, resize });
      void blob
        .slice(-6)
        .arrayBuffer()
        .then((tail) => {
          if (this.ended) return;
          const { width, height } = resize ?? { width: 48, height: 32 };
          const broken = String.fromCharCode(...new Uint8Array(tail)) === "BROKEN";
          this.onmessage?.({ data: broken ? { failed: true } : { width, height, pixels: new ArrayBuffer(width * height * 4) } });
        });
    }
    terminate() {
      if (!this.ended) state.terminated++;
      this.ended = true;
    }
  }
  return { state, Worker };
});
vi.mock("@/features/properties/image-decoder.worker.ts?worker", () => ({ default: decoder.Worker }));
const canvasContext = { putImageData: vi.fn() };
beforeAll(() => {
  vi.stubGlobal(
    "ImageData",
    class {
      constructor(
        readonly data: Uint8ClampedArray,
        readonly width: number,
        readonly height: number,
      ) {}
    },
  );
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(() => canvasContext as unknown as CanvasRenderingContext2D);
});
// jsdom lays nothing out: the text preview's box is given its 20rem height and each row one line, so the rows in view are drawn.
beforeAll(() => {
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
    return this.tagName === "PRE" ? 320 : 0;
  });
  vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockImplementation(function (this: HTMLElement) {
    return this.hasAttribute("data-row") ? 16 : 0;
  });
});
afterAll(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  URL.createObjectURL = original.create;
  URL.revokeObjectURL = original.revoke;
});

function details(key: string, extra: Partial<ObjectDetails> = {}): ObjectDetails {
  return {
    bucket: "b",
    key,
    region: "eu-west-1",
    size: 100,
    lastModified: "2026-01-01T10:00:00Z",
    etag: "abc",
    etagIsMultipart: false,
    versionId: null,
    contentType: null,
    cacheControl: null,
    contentDisposition: null,
    contentEncoding: null,
    contentLanguage: null,
    expires: null,
    storageClass: "STANDARD",
    serverSideEncryption: null,
    sseKmsKeyId: null,
    bucketKeyEnabled: null,
    sseCustomerAlgorithm: null,
    restore: null,
    archiveStatus: null,
    objectLockMode: null,
    objectLockRetainUntil: null,
    objectLockLegalHold: null,
    websiteRedirectLocation: null,
    deleteMarker: null,
    metadata: {},
    checksums: { crc32: null, crc32c: null, crc64nvme: null, sha1: null, sha256: null, checksumType: null },
    ...extra,
  };
}

const file = (key: string, size = 100): BrowserItem =>
  objectItem({ key, size, lastModified: null, storageClass: "STANDARD", etag: "abc" });

let client: QueryClient;

function show(items: BrowserItem[], selected: string[], prefix = "") {
  resetStores();
  client = createQueryClient();
  useNavigationStore.setState({ location: { profileId: "p", bucket: "b", prefix } });
  useUiStore.setState({ propertiesOpen: true });
  useVisibleItemsStore.getState().setVisible(items);
  useSelectionStore.setState({ selected: new Set(selected) });
  return render(
    <QueryClientProvider client={client}>
      <TooltipProvider>
        <PropertiesPanel />
        <Toaster />
      </TooltipProvider>
    </QueryClientProvider>,
  );
}

const row = (label: string) => screen.getByText(label, { selector: "dt" }).nextElementSibling?.textContent;
const select = (keys: string[]) => act(() => useSelectionStore.setState({ selected: new Set(keys) }));

describe("properties of a location and a selection", () => {
  it("describes the open folder when nothing is selected", () => {
    show([], [], "2024/");
    expect(row("Bucket")).toBe("b");
    expect(row("Folder")).toBe("2024/");
    expect(screen.getByRole("button", { name: "Calculate size" })).toBeEnabled();
  });

  it("shows the root as / and offers no size count there", () => {
    show([], []);
    expect(row("Folder")).toBe("/");
    expect(screen.queryByRole("button", { name: "Calculate size" })).toBeNull();
  });

  it("totals a selection of two 1 KB files and a folder", () => {
    show([file("a.txt", 1024), file("b.txt", 1024), folderItem("c/")], ["a.txt", "b.txt", "c/"]);
    expect(row("Selected")).toBe("3 items");
    expect(row("Folders")).toBe("1");
    expect(row("Files size")).toBe("2 KB");
  });

  it("closes", async () => {
    show([], []);
    await userEvent.click(screen.getByRole("button", { name: "Close properties" }));
    expect(useUiStore.getState().propertiesOpen).toBe(false);
  });
});

describe("folder size", () => {
  it("counts a folder on demand and marks a count that stopped early", async () => {
    fakeShell.on("summarize_prefixes", (args) => [{ prefix: (args.prefixes as string[])[0], objects: 100000, bytes: 5 * MB, truncated: true }]);
    show([folderItem("logs/")], ["logs/"]);
    expect(screen.getByText("Folder (key prefix)")).toBeInTheDocument();
    expect(row("Prefix")).toBe("logs/");
    await userEvent.click(screen.getByRole("button", { name: "Calculate size" }));
    expect(await screen.findByText("100,000+")).toBeInTheDocument();
    expect(row("Total size")).toBe("5 MB+ (stopped counting at 100,000 objects)");
    const [call] = fakeShell.callsOf("summarize_prefixes");
    expect(call).toMatchObject({ profileId: "p", bucket: "b", prefixes: ["logs/"] });
    expect(call.scanId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  it("cancels a count left running when the selection moves, and never shows its answer", async () => {
    let answer: (value: unknown) => void = () => {};
    fakeShell.on("summarize_prefixes", () => new Promise((resolve) => (answer = resolve)));
    fakeShell.on("cancel_scan", () => null);
    show([folderItem("a/"), folderItem("b/")], ["a/"]);
    await userEvent.click(screen.getByRole("button", { name: "Calculate size" }));
    expect(screen.getByRole("button", { name: "Calculate size" })).toBeDisabled();
    const scanId = fakeShell.callsOf("summarize_prefixes")[0].scanId;
    select(["b/"]);
    expect(screen.getByRole("button", { name: "Calculate size" })).toBeEnabled();
    await waitFor(() => expect(fakeShell.callsOf("cancel_scan")).toEqual([{ scanId }]));
    await act(async () => answer([{ prefix: "a/", objects: 7, bytes: 7, truncated: false }]));
    expect(screen.queryByText("Objects", { selector: "dt" })).toBeNull();
  });

  it("reports a failed count and offers the button again", async () => {
    fakeShell.on("summarize_prefixes", () => {
      throw { code: "access_denied", message: "Access denied.", retryable: false };
    });
    show([folderItem("a/")], ["a/"]);
    await userEvent.click(screen.getByRole("button", { name: "Calculate size" }));
    await waitFor(() => expect(toasts()[0]).toMatchObject({ title: "Could not calculate the folder size", description: "Access denied." }));
    expect(screen.getByRole("button", { name: "Calculate size" })).toBeEnabled();
  });
});

describe("object properties", () => {
  it("lists the details and refuses editing an object under a customer key", async () => {
    fakeShell.on("head_object", (args) =>
      details(String(args.key), {
        size: 1536,
        etag: "abc-2",
        etagIsMultipart: true,
        sseCustomerAlgorithm: "AES256",
        objectLockMode: "GOVERNANCE",
        objectLockRetainUntil: "2030-01-01T00:00:00Z",
        metadata: { owner: "ops" },
        checksums: { crc32: "AAAA", crc32c: null, crc64nvme: null, sha1: null, sha256: null, checksumType: "FULL_OBJECT" },
        contentType: "application/octet-stream",
      }),
    );
    show([file("data.bin", 1536)], ["data.bin"]);
    expect(screen.getByText("BIN file · 1.5 KB")).toBeInTheDocument();
    expect(await screen.findByText("SSE-C (AES256)")).toBeInTheDocument();
    expect(row("Size")).toBe("1.5 KB (1,536 bytes)");
    expect(row("CRC32")).toBe("AAAA");
    expect(row("Object Lock")).toMatch(/^GOVERNANCE until /);
    expect(row("meta: owner")).toBe("ops");
    expect(screen.queryByText("SHA-256", { selector: "dt" })).toBeNull();
    expect(screen.getByRole("button", { name: /multipart ETag/ })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Edit metadata" })).toBeDisabled();
    expect(screen.getByText("No preview for this file type.")).toBeInTheDocument();
  });

  it("keeps the header when the details fail", async () => {
    fakeShell.on("head_object", () => {
      throw { code: "no_such_key", message: "The object does not exist.", retryable: false };
    });
    show([file("gone.txt")], ["gone.txt"]);
    expect(await screen.findByText("The object does not exist.")).toBeInTheDocument();
    expect(screen.getByText("gone.txt")).toHaveAttribute("title", "gone.txt");
    expect(fakeShell.callsOf("preview_object")).toEqual([]);
  });
});

/** The signature and header of a PNG of 40 × 30 pixels. */
const PNG_40x30 = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52, 0, 0, 0, 40, 0, 0, 0, 30, 8, 2, 0, 0, 0, 0, 0, 0, 0];

/** A PNG's signature and IHDR of `width` × `height` pixels, in 33 bytes: all that tells an image's size. */
function pngHeader(width: number, height: number): Uint8Array {
  const png = new Uint8Array(33);
  png.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52]);
  new DataView(png.buffer).setUint32(16, width);
  new DataView(png.buffer).setUint32(20, height);
  return png;
}

/** 240 KB of small arrays 60 deep: re-indented, each of them would take 22 MB. */
const WIDE_JSON = "[".repeat(60) + "[1],".repeat(59_999) + "[1]" + "]".repeat(60);

describe("preview", () => {
  const bytes = (text: string) => new TextEncoder().encode(text);

  it("keeps the system context menu on property values and the text preview, not on labels", async () => {
    installWindowListeners();
    fakeShell.on("head_object", () => details("notes.txt", { size: 5 }));
    fakeShell.on("preview_object", () => bytes("hello"));
    show([file("notes.txt", 5)], ["notes.txt"]);
    const suppressed = (element: Element) => !fireEvent.contextMenu(element);
    expect(suppressed(await screen.findByText("hello"))).toBe(false);
    expect(suppressed(screen.getByText("eu-west-1"))).toBe(false);
    expect(suppressed(screen.getByText("Region", { selector: "dt" }))).toBe(true);
  });

  it.each([
    ["an empty object", "empty.txt", { size: 0 }, "Empty object (0 bytes)."],
    ["an image over the limit", "big.png", { size: 30 * MB }, "Too large to preview (30 MB). Previews are limited to 25 MB."],
    ["a GLACIER object", "cold.txt", { storageClass: "GLACIER" }, "This object is in an archive storage class (GLACIER). Restore it before previewing."],
    ["a restore in progress", "cold.txt", { storageClass: "DEEP_ARCHIVE", restore: 'ongoing-request="true"' }, "This object is in an archive storage class (DEEP_ARCHIVE). Restore it before previewing."],
  ])("fetches nothing for %s", async (_name, key, extra, text) => {
    fakeShell.on("head_object", () => details(key, extra));
    fakeShell.on("preview_object", () => bytes("x"));
    show([file(key)], [key]);
    expect(await screen.findByText(text)).toBeInTheDocument();
    expect(fakeShell.callsOf("preview_object")).toEqual([]);
  });

  it.each([
    ["restored GLACIER", { storageClass: "GLACIER", restore: 'ongoing-request="false", expiry-date="Fri, 01 Jan 2027 00:00:00 GMT"' }],
    ["GLACIER_IR, read at once", { storageClass: "GLACIER_IR" }],
  ])("previews %s", async (_name, extra) => {
    fakeShell.on("head_object", () => details("cold.txt", { ...extra, size: 5 }));
    fakeShell.on("preview_object", () => bytes("hello"));
    show([file("cold.txt")], ["cold.txt"]);
    expect(await screen.findByText("hello")).toBeInTheDocument();
  });

  it("shows the first 256 KB of a large log with the amount in its caption", async () => {
    fakeShell.on("head_object", () => details("app.log", { size: 30 * MB }));
    fakeShell.on("preview_object", (args) => bytes("a".repeat(Number(args.maxBytes))));
    show([file("app.log", 30 * MB)], ["app.log"]);
    expect(await screen.findByText("First 256 KB of 30 MB")).toBeInTheDocument();
    expect(screen.getByText("LOG")).toBeInTheDocument();
    expect(fakeShell.callsOf("preview_object")).toEqual([{ profileId: "p", bucket: "b", key: "app.log", maxBytes: 262144 }]);
  });

  it.each([
    ["a whole JSON file is re-indented", 11, '{"a":[1,2]}', '{\n  "a": [\n    1,\n    2\n  ]\n}'],
    ["a cut JSON file is shown as received", 300000, '{"a":[1,2]}', '{"a":[1,2]}'],
    ["text that does not parse is shown as it came", 11, '{"a":[1,2]', '{"a":[1,2]'],
    ["JSON nested 15,000 deep is shown as it came", 30000, "[".repeat(15000) + "]".repeat(15000), "[".repeat(15000) + "]".repeat(15000)],
    ["JSON nested 65 deep is shown as it came", 130, "[".repeat(65) + "]".repeat(65), "[".repeat(65) + "]".repeat(65)],
    ["JSON nested 64 deep is re-indented", 128, "[".repeat(64) + "]".repeat(64), JSON.stringify(JSON.parse("[".repeat(64) + "]".repeat(64)), null, 2)],
    ["JSON whose indentation would pass a megabyte is shown as it came", WIDE_JSON.length, WIDE_JSON, WIDE_JSON],
  ])("%s", async (_name, size, text, shown) => {
    fakeShell.on("head_object", () => details("doc.json", { size }));
    fakeShell.on("preview_object", () => bytes(text));
    show([file("doc.json", size)], ["doc.json"]);
    // Only the rows in view are drawn: what is drawn is where the shown text begins.
    await waitFor(() => {
      const drawn = document.querySelector("pre")?.textContent ?? "";
      expect(drawn.length).toBeGreaterThanOrEqual(Math.min(shown.length, 100));
      expect(shown.startsWith(drawn)).toBe(true);
    });
  });

  it("refuses text with a zero byte and replaces invalid UTF-8", async () => {
    fakeShell.on("head_object", (args) => details(String(args.key), { size: 4 }));
    fakeShell.on("preview_object", (args) => (args.key === "a.txt" ? new Uint8Array([0x61, 0, 0x62, 0x63]) : new Uint8Array([0x61, 0xff, 0x62, 0x63])));
    show([file("a.txt", 4), file("b.txt", 4)], ["a.txt"]);
    expect(await screen.findByText("This file looks binary; no text preview.")).toBeInTheDocument();
    select(["b.txt"]);
    await waitFor(() => expect(document.querySelector("pre")?.textContent).toBe("a\uFFFDbc"));
  });

  it("shows an image through an object URL and revokes it when the selection moves", async () => {
    const svg = new TextEncoder().encode('<svg xmlns="http://www.w3.org/2000/svg" width="3" height="3"><rect width="3" height="3"/></svg>');
    fakeShell.on("head_object", (args) => details(String(args.key), { size: svg.length }));
    fakeShell.on("preview_object", () => svg);
    show([file("pic.svg", svg.length), file("c.txt", svg.length)], ["pic.svg"]);
    const image = await screen.findByRole("img", { name: "pic.svg" });
    expect(image.getAttribute("src")).toMatch(/^blob:/);
    expect(image).toHaveAttribute("draggable", "false");
    expect(urls.made.at(-1)?.type).toBe("image/svg+xml");
    expect(document.querySelector("iframe, object, embed")).toBeNull();
    const src = image.getAttribute("src");
    select(["c.txt"]);
    await waitFor(() => expect(urls.revoked).toContain(src));
    // The element lets go of its decoded pixels too, not only the URL.
    expect(image).not.toHaveAttribute("src");
  });

  it("refuses to decode an image whose header declares more than 50 megapixels", async () => {
    // A PNG header of 20000 × 20000 pixels: a few bytes that would decode to 1.6 GB.
    fakeShell.on("head_object", (args) => details(String(args.key), { size: 33 }));
    fakeShell.on("preview_object", (args) => (args.key === "bomb.png" ? pngHeader(20000, 20000) : pngHeader(7000, 7000)));
    fakeShell.on("open_object", () => null);
    const urlsBefore = urls.made.length;
    show([file("bomb.png", 33), file("fine.png", 33)], ["bomb.png"]);
    expect(await screen.findByText("No preview for this image: it is 20,000 × 20,000 pixels, and previews are limited to 50 megapixels.")).toBeInTheDocument();
    expect(screen.queryByRole("img")).toBeNull();
    expect(urls.made).toHaveLength(urlsBefore);
    await userEvent.click(screen.getByRole("button", { name: "Open with default app" }));
    expect(fakeShell.callsOf("open_object")).toEqual([{ profileId: "p", bucket: "b", key: "bomb.png" }]);
    select(["fine.png"]);
    expect(await screen.findByRole("img", { name: "fine.png" })).toBeInTheDocument();
  });

  it("decodes a large photo at the panel's size and lets go of it when the selection moves", async () => {
    fakeShell.on("head_object", (args) => details(String(args.key), { size: 33 }));
    fakeShell.on("preview_object", (args) => (args.key === "photo.png" ? pngHeader(7000, 7000) : pngHeader(40, 30)));
    show([file("photo.png", 33), file("icon.png", 33), file("c.txt", 33)], ["photo.png"]);
    const photo = await screen.findByRole("img", { name: "photo.png" });
    // No image element holds the photo's full pixels: a bitmap is made at the box's size (18rem high) and drawn once.
    await waitFor(() => expect(photo).toHaveProperty("width", 234));
    expect(photo.tagName).toBe("CANVAS");
    expect(decoder.state.asked.at(-1)).toEqual({ type: "image/png", resize: { width: 234, height: 234 } });
    expect(canvasContext.putImageData).toHaveBeenLastCalledWith(expect.objectContaining({ width: 234, height: 234 }), 0, 0);
    // The worker, and the full-size decoding with it, is ended as soon as the pixels are out.
    expect(decoder.state.terminated).toBe(decoder.state.asked.length);
    select(["icon.png"]);
    expect(photo).toHaveProperty("width", 0);
    expect(photo).toHaveProperty("height", 0);
    // A small image is decoded at its own size.
    await screen.findByRole("img", { name: "icon.png" });
    await waitFor(() => expect(decoder.state.asked.at(-1)).toEqual({ type: "image/png", resize: null }));
  });

  it.each([
    ["an image that passes the checks but does not decode", "broken.png", null, new Uint8Array([...PNG_40x30, ...new TextEncoder().encode("BROKEN")]), "No preview for this image: it could not be decoded."],
    ["a TIFF", "scan.tif", "image/tiff", new Uint8Array([0x49, 0x49, 0x2a, 0, 8, 0, 0, 0]), "No preview for this image: TIFF images are not previewed."],
    ["a HEIC photo", "photo.heic", "image/heic", new Uint8Array([0, 0, 0, 24, ...new TextEncoder().encode("ftypheic"), 0, 0, 0, 0]), "No preview for this image: HEIC images are not previewed."],
    ["an AVIF named by its extension alone", "photo.avif", null, new Uint8Array([1, 2, 3]), "No preview for this image: AVIF images are not previewed."],
    ["an SVG with a filter", "blur.svg", null, new TextEncoder().encode('<svg xmlns="http://www.w3.org/2000/svg"><rect width="9" height="9" filter="url(#f)"/></svg>'), "No preview for this image: it uses filters, which previews do not draw."],
  ])("says why %s is not shown and offers the default app", async (_name, key, contentType, data, message) => {
    fakeShell.on("head_object", () => details(key, { size: data.length, contentType }));
    fakeShell.on("preview_object", () => data);
    fakeShell.on("open_object", () => null);
    show([file(key, data.length)], [key]);
    expect(await screen.findByText(message)).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Open with default app" }));
    expect(fakeShell.callsOf("open_object")).toEqual([{ profileId: "p", bucket: "b", key }]);
  });

  it("says so when an SVG the checks let through does not decode", async () => {
    const svg = new TextEncoder().encode('<svg xmlns="http://www.w3.org/2000/svg" width="3" height="3"><rect width="3" height="3"/></svg>');
    fakeShell.on("head_object", () => details("pic.svg", { size: svg.length }));
    fakeShell.on("preview_object", () => svg);
    show([file("pic.svg", svg.length)], ["pic.svg"]);
    fireEvent.error(await screen.findByRole("img", { name: "pic.svg" }));
    expect(await screen.findByText("No preview for this image: it could not be decoded.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Open with default app" })).toBeInTheDocument();
  });

  it("draws only the rows in view of a large text, and copies a selection whole", async () => {
    const text = Array.from({ length: 16384 }, (_, i) => `line ${i}`).join("\n"); // 150 KB
    fakeShell.on("head_object", () => details("big.txt", { size: text.length }));
    fakeShell.on("preview_object", () => bytes(text));
    show([file("big.txt", text.length)], ["big.txt"]);
    await waitFor(() => expect(document.querySelector("pre")?.textContent).toMatch(/^line 0\nline 1\n/));
    const pre = document.querySelector("pre")!;
    const rows = pre.querySelectorAll("[data-row]");
    expect(rows.length).toBeLessThan(100);

    // Copying takes the text between the selection's ends from the text itself.
    // The web view's own copy (of the rows drawn only) must not run after it.
    const copied = () => {
      const clipboardData = { setData: vi.fn() };
      const notPrevented = fireEvent.copy(pre, { clipboardData });
      expect(notPrevented).toBe(false);
      return clipboardData.setData.mock.calls.at(-1)?.[1];
    };
    const last = rows[rows.length - 1];
    document.getSelection()!.setBaseAndExtent(rows[1].firstChild!, 2, last.firstChild!, 3);
    expect(copied()).toBe(text.slice(text.indexOf("line 1") + 2, text.indexOf(last.textContent!) + 3));
    // Ctrl+A in the box selects all of the text, rows not drawn included.
    fireEvent.keyDown(pre, { key: "a", ctrlKey: true });
    expect(copied()).toBe(text);
  });

  it("draws a PDF's bytes in the page and offers the default app", async () => {
    fakeShell.on("head_object", () => details("doc.pdf", { size: 3 }));
    fakeShell.on("preview_object", (args) => {
      expect(args.maxBytes).toBe(26214400);
      return new Uint8Array([0x25, 0x50, 0x44]);
    });
    fakeShell.on("open_object", () => null);
    show([file("doc.pdf", 3)], ["doc.pdf"]);
    const pages = await screen.findByRole("document", { name: "Preview of doc.pdf" });
    expect(pages).toHaveAttribute("data-bytes", "3");
    expect(document.querySelector("iframe, object, embed")).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Open with default app" }));
    expect(fakeShell.callsOf("open_object")).toEqual([{ profileId: "p", bucket: "b", key: "doc.pdf" }]);
  });

  it("shows a failed preview in its box and the rest of the panel", async () => {
    fakeShell.on("head_object", () => details("a.txt", { size: 5 }));
    fakeShell.on("preview_object", () => {
      throw { code: "network", message: "The download was interrupted.", retryable: true };
    });
    show([file("a.txt", 5)], ["a.txt"]);
    expect(await screen.findByText("The download was interrupted.")).toBeInTheDocument();
    expect(row("Key")).toBe("a.txt");
    expect(fakeShell.callsOf("preview_object")).toHaveLength(1);
  });

  it("stops fetching a preview the selection left, and keeps an image's bytes no longer than it is shown", async () => {
    fakeShell.on("head_object", (args) => details(String(args.key), { size: 33 }));
    fakeShell.on("preview_object", (args) => (args.key === "slow.png" ? new Promise(() => {}) : args.key === "a.png" ? pngHeader(40, 30) : bytes("note")));
    show([file("slow.png", 33), file("a.png", 33), file("a.txt", 33)], ["slow.png"]);
    await waitFor(() => expect(fakeShell.fetches.map((f) => f.args.key)).toEqual(["slow.png"]));
    const slow = fakeShell.fetches[0]!.signal;
    expect(slow?.aborted).toBe(false);
    select(["a.png"]);
    // Aborting the fetch is what ends the back end's read of the photo.
    await waitFor(() => expect(slow?.aborted).toBe(true));
    await screen.findByRole("img", { name: "a.png" });
    select(["a.txt"]);
    await screen.findByText("note");
    const cached = () => client.getQueryCache().findAll({ queryKey: ["preview"] }).map((q) => q.queryKey[3]);
    await waitFor(() => expect(cached()).toEqual(["a.txt"]));
    // A text preview stays for a return within the minute.
    select(["a.png"]);
    await screen.findByRole("img", { name: "a.png" });
    expect(cached()).toEqual(["a.txt", "a.png"]);
  });
});

describe("the object being drawn", () => {
  const text = (value: string) => new TextEncoder().encode(value);
  const svg = text('<svg xmlns="http://www.w3.org/2000/svg" width="3" height="3"><rect width="3" height="3"/></svg>');
  const marks = () => fakeShell.keptLog.filter((entry) => entry.slot === "preview").map((entry) => entry.value);
  const object = (key: string) => ({ profileId: "p", bucket: "b", key });

  // Each object is marked from the read of its bytes until its view has drawn
  // them, refused them or failed, and not while it stays on screen after.
  it.each<[string, string, () => Uint8Array, (() => void) | null]>([
    ["a text", "notes.txt", () => text("hello"), null],
    ["a binary file", "a.bin.txt", () => new Uint8Array([0x61, 0, 0x62]), null],
    ["an image refused by its header", "bomb.png", () => pngHeader(20000, 20000), null],
    ["a raster image decoded into its canvas", "icon.png", () => new Uint8Array(PNG_40x30), null],
    ["a raster image that does not decode", "broken.png", () => new Uint8Array([...PNG_40x30, ...text("BROKEN")]), null],
    ["an SVG once the view has loaded it", "pic.svg", () => svg, () => fireEvent.load(screen.getByRole("img", { name: "pic.svg" }))],
    ["a read that fails", "gone.txt", () => {
      throw { code: "not_found", message: "The object no longer exists.", retryable: false };
    }, null],
  ])("%s is marked while it is read and drawn, then no longer", async (_name, key, answer, loaded) => {
    let release = () => {};
    const read = new Promise<void>((resolve) => (release = resolve));
    fakeShell.on("head_object", () => details(key, { size: 40 }));
    fakeShell.on("preview_object", async () => {
      await read;
      return answer();
    });
    show([file(key, 40)], [key]);
    await waitFor(() => expect(fakeShell.callsOf("preview_object")).toHaveLength(1));
    expect(fakeShell.kept.preview).toEqual(object(key));
    release();
    if (loaded) {
      await screen.findByRole("img", { name: key });
      expect(fakeShell.kept.preview).toEqual(object(key));
      loaded();
    }
    await waitFor(() => expect(fakeShell.kept.preview).toBeNull());
    expect(marks()).toEqual([object(key), null]);
  });

  it("marks only the object read last, and none once the preview is left before it is drawn", async () => {
    fakeShell.on("head_object", (args) => details(String(args.key), { size: 5 }));
    fakeShell.on("preview_object", () => new Promise(() => {}));
    show([file("a.txt", 5), file("b.txt", 5)], ["a.txt"]);
    await waitFor(() => expect(fakeShell.kept.preview).toEqual(object("a.txt")));
    select(["b.txt"]);
    await waitFor(() => expect(fakeShell.kept.preview).toEqual(object("b.txt")));
    select([]);
    await waitFor(() => expect(fakeShell.kept.preview).toBeNull());
    expect(marks()).toEqual([object("a.txt"), null, object("b.txt"), null]);
  });

  it("marks an object shown again from what was read before until it is drawn again", async () => {
    fakeShell.on("head_object", (args) => details(String(args.key), { size: 5 }));
    fakeShell.on("preview_object", (args) => text(String(args.key)));
    show([file("a.txt", 5), file("b.txt", 5)], ["a.txt"]);
    await waitFor(() => expect(document.querySelector("pre")?.textContent).toBe("a.txt"));
    select(["b.txt"]);
    await waitFor(() => expect(document.querySelector("pre")?.textContent).toBe("b.txt"));
    select(["a.txt"]);
    await waitFor(() => expect(document.querySelector("pre")?.textContent).toBe("a.txt"));
    await waitFor(() => expect(fakeShell.kept.preview).toBeNull());
    expect(marks()).toEqual([object("a.txt"), null, object("b.txt"), null, object("a.txt"), null]);
  });
});

describe("metadata editor", () => {
  it("saves trimmed lower-case names, drops blank ones, and shows the stored details", async () => {
    fakeShell.on("head_object", () => details("a.txt", { contentType: "text/plain", metadata: { old: "1" } }));
    fakeShell.on("preview_object", () => new TextEncoder().encode("x"));
    fakeShell.on("update_object_metadata", (args) => details("a.txt", { contentType: null, metadata: args.update ? (args.update as { metadata: Record<string, string> }).metadata : {} }));
    show([file("a.txt")], ["a.txt"]);
    await userEvent.click(await screen.findByRole("button", { name: "Edit metadata" }));
    const form = screen.getByRole("form", { name: "Edit metadata" });
    await userEvent.clear(within(form).getByPlaceholderText("application/octet-stream"));
    await userEvent.click(within(form).getByRole("button", { name: "Add field" }));
    await userEvent.click(within(form).getByRole("button", { name: "Add field" }));
    const names = within(form).getAllByPlaceholderText("key");
    const values = within(form).getAllByPlaceholderText("value");
    await userEvent.type(names[1], " Color ");
    await userEvent.type(values[1], "Blue");
    await userEvent.type(values[2], "lost");
    await userEvent.click(within(form).getByRole("button", { name: "Save" }));
    await waitFor(() => expect(screen.queryByRole("form")).toBeNull());
    expect(fakeShell.callsOf("update_object_metadata")).toEqual([
      {
        profileId: "p",
        bucket: "b",
        key: "a.txt",
        update: { contentType: null, cacheControl: null, contentDisposition: null, contentEncoding: null, contentLanguage: null, metadata: { old: "1", color: "Blue" } },
      },
    ]);
    expect(row("meta: color")).toBe("Blue");
    expect(client.getQueryData(queryKeys.details("p", "b", "a.txt"))).toMatchObject({ metadata: { old: "1", color: "Blue" } });
    expect(toasts()[0]?.title).toBe("Metadata updated");
    expect(fakeShell.callsOf("head_object")).toHaveLength(1);
  });

  it("stays open with the input when saving fails", async () => {
    fakeShell.on("head_object", () => details("a.txt"));
    fakeShell.on("preview_object", () => new TextEncoder().encode("x"));
    fakeShell.on("update_object_metadata", () => {
      throw { code: "invalid_input", message: "User metadata is limited to 2 KB in total.", retryable: false };
    });
    show([file("a.txt")], ["a.txt"]);
    await userEvent.click(await screen.findByRole("button", { name: "Edit metadata" }));
    await userEvent.type(screen.getByPlaceholderText("gzip"), "br");
    await userEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(toasts()[0]).toMatchObject({ title: "Could not update metadata", description: "User metadata is limited to 2 KB in total." }));
    expect(screen.getByPlaceholderText("gzip")).toHaveValue("br");
    expect(screen.getByRole("button", { name: "Save" })).toBeEnabled();
  });
});

describe("metadata editor during a reload of the object", () => {
  it.each([
    ["answers with a newer version", () => details("a.txt", { etag: "def", size: 7 }), null],
    [
      "fails",
      () => {
        throw { code: "network", message: "The connection was reset.", retryable: true };
      },
      "The connection was reset.",
    ],
  ])("keeps the open editor and its typed fields when the reload %s", async (_name, second, failure) => {
    let calls = 0;
    fakeShell.on("head_object", () => (++calls === 1 ? details("a.txt") : second()));
    fakeShell.on("preview_object", () => new TextEncoder().encode("x"));
    show([file("a.txt")], ["a.txt"]);
    await userEvent.click(await screen.findByRole("button", { name: "Edit metadata" }));
    await userEvent.click(screen.getByRole("button", { name: "Add field" }));
    await userEvent.type(screen.getByPlaceholderText("key"), "color");
    await userEvent.type(screen.getByPlaceholderText("gzip"), "br");

    await act(() => client.invalidateQueries({ queryKey: queryKeys.details("p", "b", "a.txt") }));
    await waitFor(() => expect(client.getQueryState(queryKeys.details("p", "b", "a.txt"))?.fetchStatus).toBe("idle"));
    expect(fakeShell.callsOf("head_object").length).toBeGreaterThanOrEqual(2);

    const form = screen.getByRole("form", { name: "Edit metadata" });
    expect(within(form).getByPlaceholderText("key")).toHaveValue("color");
    expect(within(form).getByPlaceholderText("gzip")).toHaveValue("br");
    expect(row("Key")).toBe("a.txt");
    if (failure) expect(screen.getByText(failure)).toBeInTheDocument();
  });
});

describe("preview rules", () => {
  it.each([
    ["GLACIER", null, null, true],
    ["DEEP_ARCHIVE", "", null, true],
    ["GLACIER", 'ongoing-request="false"', null, false],
    ["GLACIER_IR", null, null, false],
    ["STANDARD", null, null, false],
    [null, null, null, false],
    ["INTELLIGENT_TIERING", null, null, false],
    ["INTELLIGENT_TIERING", null, "DEEP_ARCHIVE_ACCESS", true],
    ["INTELLIGENT_TIERING", 'ongoing-request="false"', "ARCHIVE_ACCESS", false],
  ])("storage class %s with restore %s in tier %s is archived: %s", (storageClass, restore, archiveStatus, archived) => {
    expect(isArchived({ storageClass, restore, archiveStatus })).toBe(archived);
  });

  it("keeps the last of two rows with one name", () => {
    expect(metadataMap([{ name: "a", value: "1" }, { name: " A", value: "2" }, { name: "__proto__", value: "3" }])).toEqual(
      Object.fromEntries([["a", "2"], ["__proto__", "3"]]),
    );
  });
});
