// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { QueryClientProvider } from "@tanstack/react-query";
import type { ObjectListing } from "@/lib/api";
import { createQueryClient } from "@/lib/queries";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { useSelectionStore } from "@/lib/stores/selection-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { fakeShell } from "@/test/fake-shell";
import { resetStores } from "@/test/app-harness";
import { useKeyboardShortcuts } from "@/app/app-events";
import { ObjectBrowser } from "@/features/browser/object-browser";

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

function Shortcuts() {
  useKeyboardShortcuts();
  return null;
}

function show(prefix = "", filter = "") {
  resetStores();
  useNavigationStore.setState({ location: { profileId: P, bucket: "b", prefix } });
  useUiStore.setState({ filter });
  return render(
    <QueryClientProvider client={createQueryClient()}>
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
