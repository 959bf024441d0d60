// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, within } from "@testing-library/react";
import type { ObjectDetails, ProfileListing } from "@/lib/api";
import { keepPlace, MAX_KEPT_SELECTION, parseRecovery, recallPage, setRecovery, type Recovery } from "@/lib/page-recovery";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { useSelectionStore } from "@/lib/stores/selection-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { emptyListing, fakeShell, listedProfile } from "@/test/fake-shell";
import { advance, renderApp, toasts } from "@/test/app-harness";

const P1 = "11111111-1111-4111-8111-111111111111";
const NOTES = { profileId: P1, bucket: "b", key: "docs/notes.txt" };

function listing(): ProfileListing {
  return { ...emptyListing(), profiles: [listedProfile(P1, { name: "Moto" })] };
}

function details(key: string): ObjectDetails {
  return {
    bucket: "b", key, region: "us-east-1", size: 5, lastModified: "2026-01-01T10:00:00Z", etag: `"${key}"`,
    etagIsMultipart: false, versionId: null, contentType: "text/plain", cacheControl: null, contentDisposition: null,
    contentEncoding: null, contentLanguage: null, expires: null, storageClass: "STANDARD", serverSideEncryption: null,
    sseKmsKeyId: null, bucketKeyEnabled: null, sseCustomerAlgorithm: null, restore: null, archiveStatus: null,
    objectLockMode: null, objectLockRetainUntil: null, objectLockLegalHold: null, websiteRedirectLocation: null,
    deleteMarker: null, metadata: {},
    checksums: { crc32: null, crc32c: null, crc64nvme: null, sha1: null, sha256: null, checksumType: null },
  };
}

/** The shell's side: one bucket with docs/notes.txt and docs/other.txt, each "hello". */
function serveBucket(): void {
  fakeShell.on("list_profiles", () => listing());
  fakeShell.on("list_objects", () => ({
    prefix: "docs/",
    folders: [],
    objects: ["docs/notes.txt", "docs/other.txt"].map((key) => ({ key, size: 5, lastModified: null, etag: null, storageClass: null })),
    hasFolderMarker: false,
    nextToken: null,
  }));
  fakeShell.on("head_object", (args) => details(args.key as string));
  fakeShell.on("preview_object", () => new TextEncoder().encode("hello"));
  fakeShell.on("open_object", () => null);
}

const ended = (reason: string, object: unknown) => ({
  ended: { reason, object },
  place: {
    location: { profileId: P1, bucket: "b", prefix: "docs/" },
    viewMode: "grid",
    propertiesOpen: true,
    transferPanelOpen: false,
    selected: ["docs/notes.txt"],
    focused: "docs/notes.txt",
  },
  stopped: object ? [object] : [],
});

/** A page loaded after its process ended: it recalls what the shell kept first, as main.tsx does. */
async function reloadedPage(kept: unknown): Promise<void> {
  fakeShell.recalled = kept;
  await recallPage();
  await renderApp();
  await advance(100);
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  setRecovery(parseRecovery(null));
});

describe("a page loaded again after its process ended", () => {
  it("comes back at the kept place, view and selection, and does not preview the stopped object", async () => {
    serveBucket();
    await reloadedPage(ended("memory", NOTES));

    expect(useNavigationStore.getState().location).toEqual({ profileId: P1, bucket: "b", prefix: "docs/" });
    expect(useUiStore.getState()).toMatchObject({ viewMode: "grid", propertiesOpen: true, transferPanelOpen: false });
    expect([...useSelectionStore.getState().selected]).toEqual(["docs/notes.txt"]);
    const panel = screen.getByRole("complementary", { name: "Properties" });
    expect(within(panel).getByText(/showing this file stopped the window earlier/)).toBeInTheDocument();
    expect(fakeShell.callsOf("preview_object")).toEqual([]);
    // The kept place is the restored one, selection included.
    expect(fakeShell.kept.place).toMatchObject({ location: { bucket: "b", prefix: "docs/" }, selected: ["docs/notes.txt"], viewMode: "grid" });
    expect(fakeShell.kept.preview ?? null).toBeNull();

    expect(toasts()).toEqual([
      {
        title: "The preview of \u2068notes.txt\u2069 was stopped",
        description: "It took more memory than Orvane allows. The window was reloaded and transfers go on. It is not previewed again until Orvane restarts.",
        type: null,
      },
    ]);
    const notice = document.querySelector("[data-sonner-toast]") as HTMLElement;
    fireEvent.click(within(notice).getByRole("button", { name: "Open with default app" }));
    await advance(10);
    expect(fakeShell.callsOf("open_object")).toEqual([{ profileId: P1, bucket: "b", key: "docs/notes.txt" }]);

    // Another object still previews, and the shell is told it was being drawn until it was.
    act(() => useSelectionStore.getState().select("docs/other.txt", "single"));
    await advance(100);
    expect(fakeShell.callsOf("preview_object")).toEqual([{ profileId: P1, bucket: "b", key: "docs/other.txt", maxBytes: expect.any(Number) }]);
    expect(fakeShell.keptLog.filter((entry) => entry.slot === "preview").map((entry) => entry.value)).toEqual([
      { profileId: P1, bucket: "b", key: "docs/other.txt" },
      null,
    ]);
  });

  it.each([
    ["unresponsive", NOTES, "The preview of \u2068notes.txt\u2069 was stopped", "It kept the window from answering."],
    ["crashed", NOTES, "The preview of \u2068notes.txt\u2069 was stopped", "The window's page ended while showing it."],
    ["memory", null, "The window was reloaded", "The window took more memory than Orvane allows. Transfers go on."],
    ["crashed", null, "The window was reloaded", "The window's page ended unexpectedly. Transfers go on."],
  ])("tells why (%s, object %o)", async (reason, object, title, description) => {
    serveBucket();
    await reloadedPage(ended(reason, object));
    const [toast] = toasts();
    expect(toast.title).toBe(title);
    expect(toast.description).toContain(description);
    expect(screen.queryAllByRole("button", { name: "Open with default app" }).some((b) => b.closest("[data-sonner-toast]"))).toBe(!!object);
  });

  it("opens as usual, with no notice, when nothing ended", async () => {
    serveBucket();
    await reloadedPage({ ended: null, place: null, stopped: [] });
    expect(useNavigationStore.getState().location.profileId).toBeNull();
    expect(toasts()).toEqual([]);
  });

  it("falls back to the start-up place when the kept connection is gone", async () => {
    serveBucket();
    const kept = ended("crashed", null);
    kept.place.location.profileId = "gone";
    await reloadedPage(kept);
    expect(useNavigationStore.getState().location.profileId).toBeNull();
  });
});

describe("what the page keeps", () => {
  it.each([
    ["a selection of ordinary keys", 3, 20, 3],
    ["more keys than are kept", MAX_KEPT_SELECTION + 1, 10, 0],
    ["long keys past the shell's limit", 300, 1000, 0],
  ])("%s", (_name, count, length, kept) => {
    const selected = Array.from({ length: count }, (_, i) => `${i}`.padEnd(length, "é"));
    keepPlace({ location: { profileId: P1, bucket: "b", prefix: "" }, viewMode: "list", propertiesOpen: true, transferPanelOpen: true, selected, focused: selected[0] });
    const place = fakeShell.kept.place as { selected: string[]; focused: string | null };
    expect(place.selected).toHaveLength(kept);
    expect(place.focused).toBe(kept ? selected[0] : null);
  });
});

describe("what the shell hands back", () => {
  it.each([
    ["nothing", null, { ended: null, place: null, stopped: [] }],
    ["a text", "x", { ended: null, place: null, stopped: [] }],
    [
      "an unknown reason and a malformed object",
      { ended: { reason: "boom", object: { key: 1 } }, place: { location: { profileId: P1, bucket: 7, prefix: "" } }, stopped: [NOTES, "x", { profileId: P1 }] },
      { ended: { reason: "ended", object: null }, place: null, stopped: [NOTES] },
    ],
    [
      "a bucket list with a stray prefix",
      { ended: null, place: { location: { profileId: P1, bucket: null, prefix: "a/" }, selected: ["k", 3], viewMode: "tiles" }, stopped: [] },
      {
        ended: null,
        place: { location: { profileId: P1, bucket: null, prefix: "" }, viewMode: "list", propertiesOpen: true, transferPanelOpen: false, selected: ["k"], focused: null },
        stopped: [],
      },
    ],
  ])("%s", (_name, value, expected) => {
    expect(parseRecovery(value)).toEqual(expected as Recovery);
  });
});
