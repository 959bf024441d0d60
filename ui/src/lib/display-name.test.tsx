// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { createQueryClient } from "@/lib/queries";
import { isolatedName, visibleName, visibleText } from "@/lib/display-name";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { useSelectionStore } from "@/lib/stores/selection-store";
import { fakeShell } from "@/test/fake-shell";
import { resetStores } from "@/test/app-harness";
import { ObjectBrowser } from "@/features/browser/object-browser";
import { showDialog } from "@/features/dialogs/dialog-test-kit";
import { useUiStore } from "@/lib/stores/ui-store";
import { useVisibleItemsStore, folderItem, objectItem } from "@/lib/stores/visible-items-store";
import { TooltipProvider } from "@/components/ui/misc";
import { PropertiesPanel } from "@/features/properties/properties-panel";
import { Sidebar } from "@/features/sidebar/sidebar";
import { SearchResults } from "@/features/search/search-results";
import { emptyListing } from "@/test/fake-shell";
import { Toolbar } from "@/features/toolbar/toolbar";
import { useAppEvents } from "@/app/app-events";
import { EVENT_TRANSFERS } from "@/lib/events";
import { EMPTY_SUMMARY, useTransferStore } from "@/lib/stores/transfer-store";
import { TransfersPanel } from "@/features/transfers/transfers-panel";
import type { TransferRecord } from "@/lib/api";
import { Toaster } from "sonner";
import { defaultSettings } from "@/test/fake-shell";

const RLO_KEY = "bidi-\u202Egnp.exe";

describe("visibleName and isolatedName", () => {
  it.each([
    ["plain.txt", "plain.txt"],
    [RLO_KEY, "bidi-<U+202E>gnp.exe"],
    ["a\u200Fb\u061Cc\u2066d\u2069", "a<U+200F>b<U+061C>c<U+2066>d<U+2069>"],
    ["\u202A\u202B\u202C\u202D", "<U+202A><U+202B><U+202C><U+202D>"],
    ["שלום.txt", "שלום.txt"],
    // Controls draw nothing or break the line; blanks at either end draw nothing.
    ["a\tb", "a<U+0009>b"],
    ["a\nb\r", "a<U+000A>b<U+000D>"],
    ["\u0000\u001f\u007f\u0085\u009f", "<U+0000><U+001F><U+007F><U+0085><U+009F>"],
    [" a.txt", "<U+0020>a.txt"],
    ["  a.txt ", "<U+0020><U+0020>a.txt<U+0020>"],
    ["\t a", "<U+0009><U+0020>a"],
    ["\u00a0a\u3000", "<U+00A0>a<U+3000>"],
    ["   ", "<U+0020><U+0020><U+0020>"],
    // Blanks between words are seen, and stay.
    ["my file.txt", "my file.txt"],
  ])("%j shows as %j", (name, shown) => {
    expect(visibleName(name)).toBe(shown);
  });

  it.each([
    ['2 objects were not downloaded: "a\tb" and " c".', '2 objects were not downloaded: "a<U+0009>b" and " c".'],
    ["Key \"\u202Eexe.txt\" left out.", 'Key "<U+202E>exe.txt" left out.'],
  ])("visibleText of %j marks controls and keeps the sentence's blanks", (text, shown) => {
    expect(visibleText(text)).toBe(shown);
  });

  // Keys that all read "report.txt" when what draws nothing is left out.
  it.each([
    ["report\u200b.txt", "report<U+200B>.txt"],
    ["re\u200cport.txt", "re<U+200C>port.txt"],
    ["report.t\u200dxt", "report.t<U+200D>xt"],
    ["\u2060report.txt", "<U+2060>report.txt"],
    ["rep\u00adort.txt", "rep<U+00AD>ort.txt"],
    ["\ufeffreport.txt", "<U+FEFF>report.txt"],
    ["report\u034f.txt", "report<U+034F>.txt"],
    ["report.txt\u{e0041}", "report.txt<U+E0041>"],
    ["report\ufe0f.txt\u180e\u3164", "report<U+FE0F>.txt<U+180E><U+3164>"],
    ["report\u{1d173}.txt\u{1bca0}", "report<U+1D173>.txt<U+1BCA0>"],
  ])("%j shows as %j", (name, shown) => {
    expect(visibleName(name)).toBe(shown);
  });

  it("marks exactly the controls and Unicode's default-ignorable code points", () => {
    const invisible = /[\p{Cc}\p{Default_Ignorable_Code_Point}]/u;
    const wrong: string[] = [];
    for (let cp = 0; cp <= 0x10ffff; cp++) {
      if (cp >= 0xd800 && cp <= 0xdfff) continue;
      const ch = String.fromCodePoint(cp);
      if ((visibleText(ch) !== ch) !== invisible.test(ch)) wrong.push(cp.toString(16));
    }
    expect(wrong).toEqual([]);
  });

  it("wraps the visible form in one first-strong isolate", () => {
    expect(isolatedName(RLO_KEY)).toBe("\u2068bidi-<U+202E>gnp.exe\u2069");
  });
});

describe("names on screen", () => {
  beforeEach(() => {
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(520);
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(800);
    return () => vi.restoreAllMocks();
  });

  it("a listed key with a right-to-left override is isolated and shows the control", async () => {
    fakeShell.on("list_objects", (args) => ({
      prefix: args.prefix,
      folders: [],
      objects: [{ key: RLO_KEY, size: 1, lastModified: null, etag: null, storageClass: null }],
      hasFolderMarker: false,
      nextToken: null,
    }));
    resetStores();
    useNavigationStore.setState({ location: { profileId: "p", bucket: "b", prefix: "" } });
    render(
      <QueryClientProvider client={createQueryClient()}>
        <ObjectBrowser />
      </QueryClientProvider>,
    );
    const name = await screen.findByText("bidi-<U+202E>gnp.exe");
    expect(name).toHaveStyle({ unicodeBidi: "isolate" });
    expect(document.body.textContent).not.toContain("\u202E");
    expect(name.closest("[role=row]")).toHaveAttribute("title", "bidi-<U+202E>gnp.exe");
  });

  it("a dialog title names the key isolated, with the control shown", () => {
    fakeShell.on("bucket_versioning", () => "disabled");
    showDialog({ type: "delete", items: [{ key: RLO_KEY, size: 3 }] }, () => {
      useNavigationStore.setState({ location: { profileId: "p", bucket: "b", prefix: "" } });
      useSelectionStore.setState({ selected: new Set([RLO_KEY]) });
    });
    const title = screen.getByRole("heading");
    expect(title).toHaveTextContent("Delete “bidi-<U+202E>gnp.exe”?");
    expect(within(title).getByText("bidi-<U+202E>gnp.exe")).toHaveStyle({ unicodeBidi: "isolate" });
  });
});

const SHOWN = "bidi-<U+202E>gnp.exe";
const RLO_FOLDER = "bidi-\u202Efdp.exe/";

function panel(items: ReturnType<typeof objectItem>[], selected: string[], prefix = "") {
  resetStores();
  useNavigationStore.setState({ location: { profileId: "p", bucket: "b", prefix } });
  useUiStore.setState({ propertiesOpen: true });
  useVisibleItemsStore.getState().setVisible(items);
  useSelectionStore.setState({ selected: new Set(selected) });
  render(
    <QueryClientProvider client={createQueryClient()}>
      <TooltipProvider>
        <PropertiesPanel />
      </TooltipProvider>
    </QueryClientProvider>,
  );
}

/**
 * What the page shows and tells assistive technology: the text, and every
 * tooltip and accessible name (the attributes `title`, `aria-label` and
 * `placeholder`), each on a line of its own.
 */
function shownText(): string {
  const named = [...document.body.querySelectorAll("[title], [aria-label], [placeholder]")].flatMap((element) =>
    ["title", "aria-label", "placeholder"].flatMap((name) => element.getAttribute(name) ?? []),
  );
  return [document.body.textContent ?? "", ...named].join("\n");
}

/**
 * Bidi controls, and controls other than the line breaks that `shownText` puts
 * between its parts. The first-strong isolate and its closing mark are left
 * out: `isolatedName` sets them around a name in a sentence.
 */
// eslint-disable-next-line no-control-regex
const RAW_CONTROLS = /[\u0000-\u0009\u000b-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066\u2067]/;

/** jsdom lays nothing out: give a listing a window of 20 rows. */
function layOutRows() {
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(520);
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(800);
  return () => vi.restoreAllMocks();
}

function listing(keys: string[], prefix = "") {
  fakeShell.on("list_objects", (args) => ({
    prefix: args.prefix,
    folders: [],
    objects: keys.map((key) => ({ key, size: 1, lastModified: null, etag: null, storageClass: null })),
    hasFolderMarker: false,
    nextToken: null,
  }));
  fakeShell.on("get_settings", () => {
    const settings = defaultSettings();
    return { ...settings, ui: { ...settings.ui, showCheckboxes: true } };
  });
  resetStores();
  useNavigationStore.setState({ location: { profileId: "p", bucket: "b", prefix } });
  render(
    <QueryClientProvider client={createQueryClient()}>
      <ObjectBrowser />
    </QueryClientProvider>,
  );
}

function toolbarAt(prefix: string) {
  fakeShell.on("list_profiles", () => ({
    ...emptyListing(),
    profiles: [{ id: "p", name: "Alpha", region: "eu-west-1", endpoint: null, auth: { type: "static" }, pathStyle: false, options: {},
      defaultBucket: null, defaultPrefix: null, groupId: null, color: null, isDefault: false }],
  }));
  resetStores();
  useNavigationStore.setState({ location: { profileId: "p", bucket: "b", prefix } });
  render(
    <QueryClientProvider client={createQueryClient()}>
      <TooltipProvider>
        <Toolbar />
      </TooltipProvider>
    </QueryClientProvider>,
  );
}

/** A folder download's notice naming the keys it left out, as the back end words it. */
async function leftOutNotice(keys: string[]) {
  function Events() {
    useAppEvents();
    return null;
  }
  resetStores();
  render(
    <QueryClientProvider client={createQueryClient()}>
      <Events />
      <Toaster />
    </QueryClientProvider>,
  );
  await act(async () => {});
  const message = `${keys.length} objects were not downloaded because their local names collide with other objects of the download: ${keys.map((key) => `"${key}"`).join(" and ")}.`;
  act(() =>
    fakeShell.emit(EVENT_TRANSFERS, {
      changed: [],
      removed: [],
      summary: EMPTY_SUMMARY,
      notices: [{ batchId: "x", profileId: "p", error: { code: "conflict", message, detail: `"${keys[0]}" and "${keys[1]}" would both use the local name "x"`, retryable: false } }],
    }),
  );
}

/** The transfers panel with one running upload of `name`. */
function transferRow(name: string) {
  resetStores();
  useUiStore.setState({ transferPanelOpen: true });
  const record = {
    id: "t1", batchId: null, kind: "upload", status: "running", profileId: "p", bucket: "b", name, key: name, destination: name,
    source: `/home/u/${name}`, bytesTotal: 10, bytesDone: 5, itemsTotal: 1, itemsDone: 0, speedBps: 0, etaSecs: null, attempt: 1,
    multipart: false, error: null, message: null, createdAt: "2026-01-01T00:00:00Z", startedAt: null, finishedAt: null,
  } as TransferRecord;
  useTransferStore.getState().apply({ changed: [record], removed: [], summary: { ...EMPTY_SUMMARY, running: 1 }, notices: [] });
  render(
    <TooltipProvider>
      <TransfersPanel />
    </TooltipProvider>,
  );
}

/** Every place a user-supplied name is drawn: each must show the control as a mark and never the control itself. */
const PLACES: Array<[string, () => void | Promise<void>, string]> = [
  ["a listed row", () => listing([RLO_KEY]), SHOWN],
  ["a listed row's tooltip and selection box", () => listing([RLO_KEY]), `Select ${SHOWN}`],
  ["the breadcrumb", () => toolbarAt(RLO_FOLDER), "bidi-<U+202E>fdp.exe"],
  ["a folder download's notice", () => leftOutNotice([RLO_KEY, "plain"]), `"${SHOWN}" and "plain"`],
  ["a transfer row and its buttons", () => transferRow(RLO_KEY), `Cancel ${SHOWN}`],
  [
    "the properties panel's Key row",
    () => {
      fakeShell.on("head_object", (args) => ({
        bucket: "b", key: args.key, region: "eu-west-1", size: 1, lastModified: null, etag: "e", etagIsMultipart: false,
        storageClass: "STANDARD", metadata: {}, checksums: {},
      }));
      fakeShell.on("preview_object", () => new Uint8Array(0));
      panel([objectItem({ key: RLO_KEY, size: 1, lastModified: null, storageClass: null, etag: "e" })], [RLO_KEY]);
    },
    `Key${SHOWN}`,
  ],
  ["the properties panel's Prefix row", () => panel([folderItem(RLO_FOLDER)], [RLO_FOLDER]), "Prefixbidi-<U+202E>fdp.exe/"],
  ["the properties panel's Folder row", () => panel([], [], RLO_FOLDER), "Folderbidi-<U+202E>fdp.exe/"],
  [
    "the title of an upload dropped from the desktop",
    () => showDialog({ type: "upload-confirm", paths: [`/home/u/${RLO_KEY}`], profileId: "p", bucket: "b", prefix: "" }),
    `Upload “${SHOWN}”?`,
  ],
  [
    "the new folder dialog's destination",
    () => showDialog({ type: "new-folder" }, () => useNavigationStore.setState({ location: { profileId: "p", bucket: "b", prefix: RLO_FOLDER } })),
    "marker in b/bidi-<U+202E>fdp.exe/",
  ],
  [
    "the rename field's note",
    () => showDialog({ type: "rename", key: RLO_KEY, size: 1 }, () => useNavigationStore.setState({ location: { profileId: "p", bucket: "b", prefix: "" } })),
    `Spelled out: ${SHOWN}`,
  ],
  [
    "the search's status line",
    () => {
      fakeShell.on("search_objects", () => new Promise(() => {}));
      fakeShell.on("cancel_search", () => null);
      resetStores();
      useNavigationStore.setState({ location: { profileId: "p", bucket: "b", prefix: RLO_FOLDER } });
      useUiStore.setState({ filter: "x", searchMode: true });
      render(
        <QueryClientProvider client={createQueryClient()}>
          <SearchResults />
        </QueryClientProvider>,
      );
    },
    "under b/bidi-<U+202E>fdp.exe/",
  ],
  [
    "the sidebar's default prefix",
    () => {
      fakeShell.on("list_profiles", () => ({
        ...emptyListing(),
        profiles: [{ id: "p", name: "Alpha", region: "eu-west-1", endpoint: null, auth: { type: "static" }, pathStyle: false, options: {},
          defaultBucket: "logs", defaultPrefix: RLO_FOLDER, groupId: null, color: null, isDefault: false }],
      }));
      resetStores();
      useNavigationStore.setState({ location: { profileId: "p", bucket: null, prefix: "" } });
      render(
        <QueryClientProvider client={createQueryClient()}>
          <TooltipProvider>
            <Sidebar />
          </TooltipProvider>
        </QueryClientProvider>,
      );
    },
    "bidi-<U+202E>fdp.exe/",
  ],
];

describe("a name with a right-to-left override, wherever it is shown", () => {
  beforeEach(layOutRows);
  it.each(PLACES)("%s shows the control as a mark", async (_place, show, shown) => {
    await show();
    await waitFor(() => expect(shownText()).toContain(shown), { timeout: 2000 });
    expect(shownText()).not.toMatch(RAW_CONTROLS);
  });

  it("the rename field keeps the true name, so an unchanged name renames nothing", async () => {
    fakeShell.on("enqueue_rename", () => null);
    showDialog({ type: "rename", key: RLO_KEY, size: 1 }, () => useNavigationStore.setState({ location: { profileId: "p", bucket: "b", prefix: "" } }));
    const field = screen.getByRole("textbox", { name: "New name" });
    expect(field).toHaveValue(RLO_KEY);
    screen.getByRole("button", { name: "Rename" }).click();
    await waitFor(() => expect(useUiStore.getState().dialog).toBeNull());
    expect(fakeShell.callsOf("enqueue_rename")).toHaveLength(0);
  });

  it("the rename note goes away once the controls are removed", async () => {
    showDialog({ type: "rename", key: RLO_KEY, size: 1 }, () => useNavigationStore.setState({ location: { profileId: "p", bucket: "b", prefix: "" } }));
    expect(document.querySelector("[data-slot=bidi-note]")).not.toBeNull();
    fireEvent.change(screen.getByRole("textbox", { name: "New name" }), { target: { value: "bidi-gnp.exe" } });
    expect(document.querySelector("[data-slot=bidi-note]")).toBeNull();
  });
});

/** Keys that differ only in blanks at their start or in a tab: every place must tell them apart. */
const LOOKALIKES: Array<[string, () => void | Promise<void>, string[]]> = [
  ["listed rows", () => listing(["dup.txt", " dup.txt", "\tdup.txt", "dup.txt "]), ["<U+0020>dup.txt", "<U+0009>dup.txt", "dup.txt<U+0020>"]],
  ["the breadcrumb", () => toolbarAt(" dup/\tdup/"), ["<U+0020>dup", "<U+0009>dup"]],
  ["a folder download's notice", () => leftOutNotice(["a\tb", "a b"]), ['"a<U+0009>b" and "a b"']],
];

describe("names that look alike but for blanks and tabs", () => {
  beforeEach(layOutRows);
  it.each(LOOKALIKES)("%s show the difference", async (_place, show, marks) => {
    await show();
    for (const mark of marks) await waitFor(() => expect(shownText()).toContain(mark), { timeout: 2000 });
    expect(shownText()).not.toMatch(RAW_CONTROLS);
  });
});
