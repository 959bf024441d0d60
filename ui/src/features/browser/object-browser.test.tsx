// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ReactNode } from "react";
import { act, fireEvent, render, renderHook, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { QueryClientProvider } from "@tanstack/react-query";
import type { ObjectListing } from "@/lib/api";
import { createQueryClient, useObjects } from "@/lib/queries";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { useSelectionStore } from "@/lib/stores/selection-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { useVisibleItemsStore } from "@/lib/stores/visible-items-store";
import { defaultSettings, fakeShell } from "@/test/fake-shell";
import { resetStores } from "@/test/app-harness";
import { useKeyboardShortcuts } from "@/app/app-events";
import { ObjectBrowser } from "@/features/browser/object-browser";
import { requestNextPage } from "@/features/browser/paging";

// Icons play no part here, and thousands of SVG trees make grid tests slow under jsdom.
vi.mock("@/components/file-icon", () => ({ FileIcon: () => null }));

const P = "11111111-1111-4111-8111-111111111111";

/** A listing of `pages` pages made by `make`; records every page asked for. */
function serve(pages: number, make: (page: number) => Pick<ObjectListing, "folders" | "objects"> & { hasFolderMarker?: boolean }) {
  fakeShell.on("list_objects", (args) => {
    const page = args.token === null ? 0 : Number(args.token);
    const { folders, objects, hasFolderMarker = false } = make(page);
    return { prefix: args.prefix, folders, objects, hasFolderMarker, nextToken: page + 1 < pages ? String(page + 1) : null };
  });
}
const obj = (key: string, size = 1) => ({ key, size, lastModified: "2024-05-01T10:00:00Z", etag: null, storageClass: null });
const pagesAsked = () => fakeShell.callsOf("list_objects").length;
const asksFor = (token: string) => fakeShell.callsOf("list_objects").filter((args) => args.token === token).length;
const denied = { code: "access_denied", message: "Access denied.", retryable: false };
const unreachable = { code: "network", message: "The storage service could not be reached.", retryable: true };
// Read without role queries, which take seconds over thousands of tiles.
const status = () => document.querySelector("[role=status]")?.textContent;
const theGrid = () => document.querySelector<HTMLElement>("[role=grid]")!;
const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 300)));

function Shortcuts() {
  useKeyboardShortcuts();
  return null;
}

let client = createQueryClient();

function show(prefix = "", filter = "", viewMode: "list" | "grid" = "list") {
  resetStores();
  useNavigationStore.setState({ location: { profileId: P, bucket: "b", prefix } });
  useUiStore.setState({ filter, viewMode });
  client = createQueryClient();
  return render(
    <QueryClientProvider client={client}>
      <Shortcuts />
      <ObjectBrowser />
    </QueryClientProvider>,
  );
}

beforeEach(() => {
  // jsdom lays nothing out: give the list a window of 20 rows.
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(520);
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(800);
});
afterEach(() => vi.restoreAllMocks());

describe("paging", () => {
  it("loads pages while the end is near, stops at ten, then one page per click", async () => {
    serve(30, (page) => ({ folders: [], objects: [obj(`p${page}-a`), obj(`p${page}-b`), obj(`p${page}-c`)] }));
    show();
    await waitFor(() => expect(pagesAsked()).toBe(10));
    expect(screen.getByRole("status")).toHaveTextContent("0 folders, 30 objects loaded · more available");
    const more = await screen.findByRole("button", { name: "Load next 1,000" });
    await userEvent.click(more);
    await waitFor(() => expect(screen.getByRole("status")).toHaveTextContent("33 objects"));
    expect(pagesAsked()).toBe(11);
    await userEvent.click(await screen.findByRole("button", { name: "Load next 1,000" }));
    await waitFor(() => expect(pagesAsked()).toBe(12));
  });

  it("a filter that leaves few rows pages on to ten; one that leaves none fetches nothing more", async () => {
    const make = (page: number) => ({ folders: [], objects: Array.from({ length: 100 }, (_, i) => obj(i === 0 ? `match-${page}` : `other-${page}-${i}`)) });
    serve(30, make);
    const view = show("", "MATCH");
    await waitFor(() => expect(pagesAsked()).toBe(10));
    expect(screen.getAllByRole("row", { selected: false }).filter((r) => r.dataset.entryKey)).toHaveLength(10);
    view.unmount();

    fakeShell.calls = [];
    show("", "zzz");
    expect(await screen.findByText("No matching items")).toBeInTheDocument();
    expect(screen.getByText("Nothing in this folder matches “zzz”.")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Search the whole bucket" }));
    expect(useUiStore.getState().searchMode).toBe(true);
    expect(pagesAsked()).toBe(1);
  });

  it("without a filter, a first page longer than the window asks for nothing more", async () => {
    serve(30, (page) => ({ folders: [], objects: Array.from({ length: 100 }, (_, i) => obj(`k-${page}-${i}`)) }));
    show();
    await screen.findByText("0 folders, 100 objects loaded · more available");
    expect(pagesAsked()).toBe(1);
  });
});

describe("paging faults", () => {
  it("a failed next page is asked once, shows its error in the footer and resumes on Try again", async () => {
    let fail = true;
    fakeShell.on("list_objects", (args) => {
      const page = args.token === null ? 0 : Number(args.token);
      if (page === 1 && fail) return Promise.reject(denied);
      return { prefix: "", folders: [], objects: [obj(`p${page}-a`), obj(`p${page}-b`)], hasFolderMarker: false, nextToken: page < 2 ? String(page + 1) : null };
    });
    show();
    const footer = await screen.findByRole("alert");
    expect(footer).toHaveTextContent("Could not load the next page: Access denied.");
    await settle();
    expect(asksFor("1")).toBe(1);
    expect(status()).toBe("0 folders, 2 objects loaded");
    expect(screen.getByText("p0-a")).toBeInTheDocument();

    fail = false;
    await userEvent.click(within(screen.getByRole("contentinfo")).getByRole("button", { name: "Try again" }));
    await waitFor(() => expect(status()).toBe("0 folders, 6 objects"));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(asksFor("1")).toBe(2);
  });

  it("asks once for a page that is already loading, however often the view renders", async () => {
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    fakeShell.on("list_objects", async (args) => {
      const page = args.token === null ? 0 : Number(args.token);
      if (page === 1) await held;
      return { prefix: "", folders: [], objects: [obj(`p${page}`)], hasFolderMarker: false, nextToken: page < 1 ? "1" : null };
    });
    show();
    await screen.findByText("p0");
    await waitFor(() => expect(asksFor("1")).toBe(1));
    for (let n = 0; n < 5; n++) {
      await act(async () => useSelectionStore.getState().setFocused(n % 2 ? "p0" : null));
    }
    await settle();
    expect(asksFor("1")).toBe(1);
    release();
    await waitFor(() => expect(status()).toBe("0 folders, 2 objects"));
    expect(pagesAsked()).toBe(2);
  });

  it("two requests for the next page within one page load send one request", async () => {
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    fakeShell.on("list_objects", async (args) => {
      if (args.token === "1") await held;
      return { prefix: "", folders: [], objects: [obj(`p${args.token ?? 0}`)], hasFolderMarker: false, nextToken: args.token === null ? "1" : null };
    });
    client = createQueryClient();
    const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
    const { result } = renderHook(() => useObjects(P, "b", ""), { wrapper });
    await waitFor(() => expect(result.current.hasNextPage).toBe(true));
    // Both before the page answers, and before the query has told anyone it is fetching.
    act(() => {
      requestNextPage(result.current);
      requestNextPage(result.current);
    });
    await settle();
    expect(asksFor("1")).toBe(1);
    release();
    await waitFor(() => expect(result.current.data?.pages).toHaveLength(2));
    expect(asksFor("1")).toBe(1);
  });

  it("the grid stops paging once it has the tiles it draws", async () => {
    serve(5, (page) => ({ folders: [], objects: Array.from({ length: 1000 }, (_, i) => obj(`k${page}-${String(i).padStart(4, "0")}`)) }));
    show("", "", "grid");
    const grid = theGrid();
    // Every tile is laid out in view: the grid asks until it has its 3,000.
    vi.spyOn(HTMLElement.prototype, "offsetTop", "get").mockReturnValue(0);
    for (let n = 1; n <= 3; n++) {
      await waitFor(() => expect(pagesAsked()).toBe(n));
      await waitFor(() => expect(status()).toBe(`0 folders, ${(n * 1000).toLocaleString()} objects loaded · more available`));
      fireEvent.scroll(grid);
    }
    await settle();
    expect(pagesAsked()).toBe(3);
    expect(status()).toBe("0 folders, 3,000 objects loaded · more available");
  }, 90_000);

  it("a failed refresh replaces the stale rows by the error panel", async () => {
    let fail = false;
    fakeShell.on("list_objects", () =>
      fail ? Promise.reject(unreachable) : { prefix: "", folders: [], objects: [obj("x.txt")], hasFolderMarker: false, nextToken: null },
    );
    show();
    await screen.findByText("x.txt");
    fail = true;
    await act(() => client.invalidateQueries({ queryKey: ["objects"] }));
    expect(await screen.findByText("Can't reach the storage service")).toBeInTheDocument();
    expect(screen.getByText("The storage service could not be reached.")).toBeInTheDocument();
    expect(screen.queryByText("x.txt")).toBeNull();
    fail = false;
    await userEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(await screen.findByText("x.txt")).toBeInTheDocument();
  });

  it("the grid pages by its own tiles to the end of the folder", async () => {
    // A laid-out grid of 6 columns and 90 px rows below an 8 px padding.
    vi.spyOn(HTMLElement.prototype, "offsetTop", "get").mockImplementation(function (this: HTMLElement) {
      const index = Number(this.dataset.entryIndex ?? NaN);
      return Number.isNaN(index) ? 0 : 8 + Math.floor(index / 6) * 90;
    });
    serve(3, (page) => ({ folders: [], objects: Array.from({ length: page < 2 ? 300 : 100 }, (_, i) => obj(`k${page}-${String(i).padStart(4, "0")}`)) }));
    show("", "", "grid");
    await waitFor(() => expect(status()).toBe("0 folders, 300 objects loaded · more available"));
    await settle();
    expect(pagesAsked()).toBe(1);
    const grid = theGrid();
    const toBottom = () => {
      const tiles = grid.querySelectorAll("[data-entry-index]").length;
      grid.scrollTop = 8 + Math.ceil(tiles / 6) * 90 - 520;
      fireEvent.scroll(grid);
    };
    toBottom();
    await waitFor(() => expect(status()).toBe("0 folders, 600 objects loaded · more available"));
    toBottom();
    await waitFor(() => expect(status()).toBe("0 folders, 700 objects"));
    expect(pagesAsked()).toBe(3);
  });
});

describe("a listing that never answers", () => {
  // The root answers at once; every later request for the root or "beta/" hangs, as a server that accepts and stays silent.
  const silentAfterFirst = () => {
    let answered = false;
    fakeShell.on("list_objects", (args) => {
      if (answered || args.prefix !== "") return new Promise(() => {});
      answered = true;
      return { prefix: "", folders: ["beta/"], objects: [obj("root.txt")], hasFolderMarker: false, nextToken: null };
    });
  };
  const rowKeys = () => [...document.querySelectorAll<HTMLElement>("[data-entry-key]")].map((row) => row.dataset.entryKey);

  it.each<[string, () => void, string[], string, boolean]>([
    // A refresh keeps the folder's own rows on screen and says that it runs.
    ["a refresh of the open folder", () => void client.invalidateQueries({ queryKey: ["objects"] }), ["beta/", "root.txt"], "1 folder, 1 object", true],
    // Another folder shows its loading state, never the rows of the one left.
    ["opening another folder", () => useNavigationStore.getState().navigate({ profileId: P, bucket: "b", prefix: "beta/" }), [], "Loading…", false],
  ])("%s", async (_, step, rows, statusText, refreshing) => {
    silentAfterFirst();
    show();
    await screen.findByText("root.txt");
    await act(async () => step());
    await settle();
    expect(rowKeys()).toEqual(rows);
    expect(useVisibleItemsStore.getState().visible.map((item) => item.key)).toEqual(rows);
    expect(status()).toBe(statusText);
    expect(screen.queryByText("Refreshing…") !== null).toBe(refreshing);
  });
});

describe("empty folders", () => {
  it.each([
    ["a/", false, "This folder is empty", "Drop files here or use Upload to add objects. (This folder only exists as a prefix of objects.)"],
    ["a/", true, "This folder is empty", "Drop files here or use Upload to add objects."],
    ["", false, "This bucket is empty", "Drop files here or use Upload to add objects."],
  ])("prefix %j with folder marker %s", async (prefix, hasFolderMarker, title, text) => {
    serve(1, () => ({ folders: [], objects: [], hasFolderMarker }));
    show(prefix);
    expect(await screen.findByText(title)).toBeInTheDocument();
    expect(screen.getByText(text)).toBeInTheDocument();
  });
});

describe("grid keys", () => {
  it("End selects the last tile drawn, not an entry past the grid's limit", async () => {
    serve(1, () => ({ folders: [], objects: [obj("k0-0000")] }));
    show("", "", "grid");
    await waitFor(() => expect(status()).toBe("0 folders, 1 object"));
    // Four pages loaded, as "Load next 1,000" would leave them in list view.
    const listing = (page: number): ObjectListing => ({ prefix: "", folders: [], objects: Array.from({ length: 1000 }, (_, i) => obj(`k${page}-${String(i).padStart(4, "0")}`)), hasFolderMarker: false, nextToken: null });
    act(() => client.setQueryData(["objects", P, "b", ""], { pages: [0, 1, 2, 3].map(listing), pageParams: [null, "1", "2", "3"] }));
    await waitFor(() => expect(status()).toMatch(/4,000 objects/));
    const grid = theGrid();
    grid.focus();
    // With nothing focused the first move goes to the first entry.
    fireEvent.keyDown(grid, { key: "Home" });
    fireEvent.keyDown(grid, { key: "End" });
    expect([...useSelectionStore.getState().selected]).toEqual(["k2-0999"]);
    expect(grid).toHaveAttribute("aria-rowcount", "3000");
    // Three thousand tiles take a while to draw under jsdom on a loaded machine.
  }, 90_000);
});

describe("selection and keys", () => {
  beforeEach(() => serve(1, () => ({ folders: ["a/b/sub/"], objects: [obj("a/b/one.bin", 10), obj("a/b/two.bin", 20), obj("a/b/three.bin", 30)] })));
  const list = () => screen.getByRole("grid", { name: "Contents of b/a/b/" });
  const selected = () => [...useSelectionStore.getState().selected].sort();

  it("moves and extends with arrows, selects all, clears with Escape", async () => {
    show("a/b/");
    await screen.findByText("one.bin");
    list().focus();
    await userEvent.keyboard("{ArrowUp}");
    expect(selected()).toEqual(["a/b/sub/"]);
    await userEvent.keyboard("{Shift>}{ArrowDown}{ArrowDown}{/Shift}");
    expect(selected()).toEqual(["a/b/one.bin", "a/b/sub/", "a/b/three.bin"]);
    await userEvent.keyboard("{End}");
    expect(selected()).toEqual(["a/b/two.bin"]);
    await userEvent.keyboard("{Control>}a{/Control}");
    expect(selected()).toHaveLength(4);
    await userEvent.keyboard("{Escape}");
    expect(selected()).toEqual([]);
  });

  it("goes up once for Ctrl+ArrowUp, though the window also binds it", async () => {
    show("a/b/");
    await screen.findByText("one.bin");
    list().focus();
    await userEvent.keyboard("{Control>}{ArrowUp}{/Control}");
    expect(useNavigationStore.getState().location.prefix).toBe("a/");
    expect(useNavigationStore.getState().back.map((l) => l.prefix)).toEqual(["a/b/"]);
  });

  it("opens the focused folder with Enter and deletes the selection with Delete", async () => {
    show("a/b/");
    await screen.findByText("one.bin");
    fireEvent.mouseDown(screen.getByText("two.bin"));
    fireEvent.mouseDown(screen.getByText("one.bin"), { ctrlKey: true });
    list().focus();
    await userEvent.keyboard("{Delete}");
    expect(useUiStore.getState().dialog).toEqual({
      type: "delete",
      items: [
        { key: "a/b/one.bin", size: 10 },
        { key: "a/b/two.bin", size: 20 },
      ],
    });
    await userEvent.keyboard("{Home}{Enter}");
    expect(useNavigationStore.getState().location.prefix).toBe("a/b/sub/");
  });

  it("a right press on an unselected row selects it alone before its menu opens", async () => {
    show("a/b/");
    await screen.findByText("one.bin");
    fireEvent.mouseDown(screen.getByText("one.bin"));
    fireEvent.mouseDown(screen.getByText("sub"), { button: 2 });
    fireEvent.contextMenu(screen.getByText("sub"));
    expect(selected()).toEqual(["a/b/sub/"]);
    const menu = await screen.findByRole("menu");
    expect(within(menu).getByRole("menuitem", { name: /Delete \(including folder contents\)…/ })).toBeInTheDocument();
    await userEvent.click(within(menu).getByRole("menuitem", { name: /Cut/ }));
    expect(useUiStore.getState().clipboard?.items).toEqual([{ key: "a/b/sub/", size: 0 }]);
  });

  it("sorts by a header and reverses on a second click", async () => {
    show("a/b/");
    await screen.findByText("one.bin");
    const size = screen.getByRole("columnheader", { name: "Size" });
    await userEvent.click(size);
    expect(size).toHaveAttribute("aria-sort", "ascending");
    await userEvent.click(size);
    expect(size).toHaveAttribute("aria-sort", "descending");
    const names = screen.getAllByRole("row").flatMap((r) => (r.dataset.entryKey ? [r.dataset.entryKey] : []));
    expect(names).toEqual(["a/b/sub/", "a/b/three.bin", "a/b/two.bin", "a/b/one.bin"]);
  });

  it("focuses the list once the folder opens, so keys work at once", async () => {
    show("a/b/");
    await screen.findByText("one.bin");
    await waitFor(() => expect(list()).toHaveFocus());
    await userEvent.keyboard("{ArrowDown}");
    expect(selected()).toEqual(["a/b/sub/"]);
  });

  it("counts the header row in the list's row count, and only the tiles drawn in the grid's", async () => {
    show("a/b/");
    await screen.findByText("one.bin");
    expect(list()).toHaveAttribute("aria-rowcount", "5");
    const rows = screen.getAllByRole("row").map((row) => Number(row.getAttribute("aria-rowindex")));
    expect(Math.max(...rows)).toBe(5);
    act(() => useUiStore.setState({ viewMode: "grid" }));
    expect(list()).toHaveAttribute("aria-rowcount", "4");
  });

  it("shows the listing failure with a way to try again", async () => {
    let fail = true;
    fakeShell.on("list_objects", () =>
      fail ? Promise.reject({ code: "access_denied", message: "Access denied.", retryable: false }) : { prefix: "", folders: [], objects: [obj("x.txt")], hasFolderMarker: false, nextToken: null },
    );
    show();
    expect(await screen.findByText("Access denied. You may only be allowed to access specific prefixes.")).toBeInTheDocument();
    fail = false;
    await act(async () => screen.getByRole("button", { name: "Try again" }).click());
    expect(await screen.findByText("x.txt")).toBeInTheDocument();
  });
});

describe("a selection whose anchor scrolls out of view", () => {
  const keyOf = (n: number) => `k${String(n).padStart(3, "0")}`;
  const row = (n: number) => document.querySelector<HTMLElement>(`[data-entry-key="${keyOf(n)}"]`);
  const scrollTo = (n: number) => {
    const area = theGrid();
    area.scrollTop = n * 26;
    fireEvent.scroll(area);
  };

  it("extends from the anchor, which is drawn selected when scrolled back to", async () => {
    serve(1, () => ({ folders: [], objects: Array.from({ length: 200 }, (_, n) => obj(keyOf(n))) }));
    show();
    await waitFor(() => expect(row(0)).not.toBeNull());
    fireEvent.mouseDown(row(2)!);
    // Far enough down that the anchor's row is no longer among the rows drawn.
    scrollTo(150);
    await waitFor(() => expect(row(2)).toBeNull());
    await waitFor(() => expect(row(160)).not.toBeNull());
    fireEvent.mouseDown(row(160)!, { shiftKey: true });
    const selection = useSelectionStore.getState();
    expect(selection.anchor).toBe(keyOf(2));
    expect(selection.selected.size).toBe(159);
    expect(status()).toBe("0 folders, 200 objects · 159 selected");
    // A second range from the same anchor replaces the first.
    fireEvent.mouseDown(row(155)!, { shiftKey: true });
    expect(useSelectionStore.getState().selected.size).toBe(154);

    scrollTo(0);
    await waitFor(() => expect(row(2)).not.toBeNull());
    expect(row(2)).toHaveAttribute("aria-selected", "true");
    expect(row(1)).toHaveAttribute("aria-selected", "false");
    // The keys extend from the same anchor.
    theGrid().focus();
    fireEvent.keyDown(theGrid(), { key: "End", shiftKey: true });
    expect(useSelectionStore.getState().selected.size).toBe(198);
    expect(useSelectionStore.getState().anchor).toBe(keyOf(2));
  });
});

describe("selection checkboxes", () => {
  const RLO = "bidi-\u202Egnp.exe";

  it("are one Tab stop with the list, and name their rows without raw controls", async () => {
    fakeShell.on("get_settings", () => {
      const settings = defaultSettings();
      return { ...settings, ui: { ...settings.ui, showCheckboxes: true } };
    });
    serve(1, () => ({ folders: [], objects: [obj(RLO), obj("\tlead.txt"), ...Array.from({ length: 30 }, (_, n) => obj(`k${n}`))] }));
    render(<button type="button">before</button>);
    show();
    await screen.findByRole("checkbox", { name: "Select bidi-<U+202E>gnp.exe" });
    expect(screen.getByRole("checkbox", { name: "Select <U+0009>lead.txt" })).toBeInTheDocument();
    for (const box of screen.getAllByRole("checkbox")) expect(box.getAttribute("aria-label")).not.toMatch(/[\u0000-\u001f\u202a-\u202e\u2066-\u2069]/);

    // From the list, Tab leaves the rows: what it reaches before coming round is never a row's box.
    theGrid().focus();
    const reached: string[] = [];
    for (let n = 0; n < 6; n++) {
      await userEvent.tab();
      const focused = document.activeElement as HTMLElement;
      reached.push(focused.getAttribute("aria-label") ?? focused.textContent ?? "");
      if (focused === theGrid()) break;
    }
    expect(reached.filter((name) => name.startsWith("Select ") && name !== "Select all")).toEqual([]);
    // A row's box still toggles its row with the pointer.
    await userEvent.click(screen.getByRole("checkbox", { name: "Select k3" }));
    expect([...useSelectionStore.getState().selected]).toEqual(["k3"]);
  });
});
