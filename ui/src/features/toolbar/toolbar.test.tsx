// @vitest-environment jsdom
import type { ReactNode } from "react";
import { describe, expect, it, vi } from "vitest";
import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { QueryClientProvider } from "@tanstack/react-query";
import { createQueryClient, useBuckets, useObjects } from "@/lib/queries";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { useSelectionStore } from "@/lib/stores/selection-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { folderItem, objectItem, useVisibleItemsStore } from "@/lib/stores/visible-items-store";
import { emptyListing, fakeShell } from "@/test/fake-shell";
import { resetStores } from "@/test/app-harness";
import { TooltipProvider } from "@/components/ui/misc";
import { FOCUS_FILTER_EVENT } from "@/app/app-events";
import { Toolbar } from "@/features/toolbar/toolbar";

const P = "11111111-1111-4111-8111-111111111111";

async function show(bucket: string | null, prefix = "", profileId: string | null = P, beside: ReactNode = null) {
  resetStores();
  fakeShell.on("list_profiles", () => ({ ...emptyListing(), profiles: [{ id: P, name: "Conn", auth: { type: "static" }, isDefault: false }] }));
  useNavigationStore.setState({ location: { profileId, bucket, prefix } });
  const view = render(
    <QueryClientProvider client={createQueryClient()}>
      <TooltipProvider>
        <Toolbar />
        {beside}
      </TooltipProvider>
    </QueryClientProvider>,
  );
  if (profileId) await screen.findByRole("navigation", { name: "Breadcrumb" });
  return view;
}

const crumbs = () =>
  within(screen.getByRole("navigation", { name: "Breadcrumb" }))
    .getAllByRole("button")
    .map((b) => b.getAttribute("aria-label") ?? b.textContent);

async function openMenu(name: string) {
  await userEvent.click(screen.getByRole("button", { name }));
  return within(await screen.findByRole("menu"));
}

describe("toolbar", () => {
  it.each([
    ["a/b/c/d/e/f/", ["Conn", "b", "Show hidden path segments", "d", "e", "f", "Add to favorites"]],
    ["a/b/c/d/", ["Conn", "b", "a", "b", "c", "d", "Add to favorites"]],
    ["a//c/", ["Conn", "b", "a", "(empty)", "c", "Add to favorites"]],
  ])("breadcrumb of %j", async (prefix, expected) => {
    await show("b", prefix);
    expect(crumbs()).toEqual(expected);
  });

  // A breadcrumb row as wide as `room`, each of its buttons 50 px: what does not fit folds into "…".
  it.each<[string, number, string[], string[]]>([
    ["room for all", 400, ["Conn", "b", "a", "b", "c", "Add to favorites"], []],
    ["room for five", 250, ["Show hidden path segments", "a", "b", "c", "Add to favorites"], ["Conn", "b"]],
    ["room for four", 200, ["Show hidden path segments", "b", "c", "Add to favorites"], ["Conn", "b", "a"]],
    ["room for the open place only", 60, ["Show hidden path segments", "c", "Add to favorites"], ["Conn", "b", "a", "b"]],
  ])("a narrow breadcrumb folds into its menu, never drops a place: %s", async (_, room, shown, inMenu) => {
    const isCrumbs = (element: HTMLElement) => element.getAttribute("aria-label") === "Breadcrumb";
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockImplementation(function (this: HTMLElement) {
      return isCrumbs(this) ? room : 0;
    });
    vi.spyOn(HTMLElement.prototype, "scrollWidth", "get").mockImplementation(function (this: HTMLElement) {
      return isCrumbs(this) ? this.querySelectorAll("button").length * 50 : 0;
    });
    try {
      await show("b", "a/b/c/");
      expect(crumbs()).toEqual(shown);
      if (inMenu.length === 0) return;
      const menu = await openMenu("Show hidden path segments");
      expect(menu.getAllByRole("menuitem").map((item) => item.textContent)).toEqual(inMenu);
      await userEvent.click(menu.getByRole("menuitem", { name: "Conn" }));
      expect(useNavigationStore.getState().location).toEqual({ profileId: P, bucket: null, prefix: "" });
    } finally {
      vi.restoreAllMocks();
    }
  });

  // The listing the view shows answers once; the refresh it then asks for never answers.
  it.each<[string, string | null]>([
    ["a folder", "b"],
    ["the bucket list", null],
  ])("Refresh shows that the refresh of %s is under way", async (_, bucket) => {
    const once = (value: unknown) => {
      let answered = false;
      return () => (answered ? new Promise(() => {}) : ((answered = true), value));
    };
    fakeShell.on("list_objects", once({ prefix: "", folders: [], objects: [], hasFolderMarker: false, nextToken: null }));
    fakeShell.on("list_buckets", once({ buckets: [], listDenied: false, message: null }));
    function View() {
      useObjects(P, bucket, "");
      useBuckets(bucket ? null : P);
      return null;
    }
    await show(bucket, "", P, <View />);
    const refresh = screen.getByRole("button", { name: "Refresh" });
    await act(() => new Promise((resolve) => setTimeout(resolve, 50)));
    expect(refresh).not.toHaveAttribute("aria-busy");
    await userEvent.click(refresh);
    await vi.waitFor(() => expect(refresh).toHaveAttribute("aria-busy", "true"));
  });

  it("Refresh while only a next page loads is not shown busy", async () => {
    fakeShell.on("list_objects", (args) =>
      args.token === null ? { prefix: "", folders: [], objects: [], hasFolderMarker: false, nextToken: "2" } : new Promise(() => {}),
    );
    let next: (() => unknown) | null = null;
    function View() {
      const query = useObjects(P, "b", "");
      next = query.hasNextPage ? () => query.fetchNextPage() : null;
      return null;
    }
    await show("b", "", P, <View />);
    await vi.waitFor(() => expect(next).not.toBeNull());
    act(() => void next!());
    await vi.waitFor(() => expect(fakeShell.callsOf("list_objects")).toHaveLength(2));
    await act(() => new Promise((resolve) => setTimeout(resolve, 50)));
    expect(screen.getByRole("button", { name: "Refresh" })).not.toHaveAttribute("aria-busy");
  });

  // The first answer of the folder or the bucket list never comes; Refresh must ask again, and its answer shows.
  it.each<[string, string | null, string]>([
    ["a folder", "b", "list_objects"],
    ["the bucket list", null, "list_buckets"],
  ])("Refresh while the first load of %s hangs sends a new request", async (_, bucket, command) => {
    let calls = 0;
    fakeShell.on(command, () =>
      ++calls === 1
        ? new Promise(() => {})
        : bucket
          ? { prefix: "", folders: [], objects: [{ key: "fresh.txt", size: 1, lastModified: null, etag: null, storageClass: null }], hasFolderMarker: false, nextToken: null }
          : { buckets: [{ name: "fresh", creationDate: null }], listDenied: false, message: null },
    );
    let shown: unknown = undefined;
    function View() {
      const objects = useObjects(P, bucket, "");
      const buckets = useBuckets(bucket ? null : P);
      shown = bucket ? objects.data : buckets.data;
      return null;
    }
    await show(bucket, "", P, <View />);
    await vi.waitFor(() => expect(calls).toBe(1));
    await userEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await vi.waitFor(() => expect(calls).toBe(2));
    await vi.waitFor(() => expect(shown).toBeDefined());
  });

  it("hides the first segments in a menu that navigates", async () => {
    await show("b", "a/b/c/d/e/f/");
    const menu = await openMenu("Show hidden path segments");
    expect(menu.getAllByRole("menuitem").map((i) => i.textContent)).toEqual(["a", "b", "c"]);
    await userEvent.click(menu.getByRole("menuitem", { name: "b" }));
    expect(useNavigationStore.getState().location.prefix).toBe("a/b/");
  });

  it("follows the selection: one folder can be renamed but not shared, and its S3 URI is copied", async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await show("b", "docs/");
    act(() => {
      useVisibleItemsStore.getState().setVisible([folderItem("docs/sub/"), objectItem({ key: "docs/a.txt", size: 1, lastModified: null, etag: null, storageClass: null })]);
      useSelectionStore.getState().select("docs/sub/", "single");
    });
    expect(screen.getByRole("button", { name: "Share link" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Download" })).toBeEnabled();
    const menu = await openMenu("More actions");
    expect(menu.getByRole("menuitem", { name: /Rename…/ })).not.toHaveAttribute("data-disabled");
    await userEvent.click(menu.getByRole("menuitem", { name: /Copy S3 URI/ }));
    expect(writeText).toHaveBeenLastCalledWith("s3://b/docs/sub/");
  });

  it("copies the folder's own S3 URI with nothing selected", async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await show("b", "");
    expect(screen.getByRole("button", { name: "Delete" })).toBeDisabled();
    await userEvent.click((await openMenu("More actions")).getByRole("menuitem", { name: /Copy S3 URI/ }));
    expect(writeText).toHaveBeenLastCalledWith("s3://b/");
  });

  it("the filter: Enter searches only with text, Escape clears and leaves the search, the find event focuses it", async () => {
    await show("b", "");
    const filter = screen.getByRole("textbox", { name: "Filter items in this folder" });
    await userEvent.type(filter, "   {Enter}");
    expect(useUiStore.getState().searchMode).toBe(false);
    expect(screen.getByRole("button", { name: "Search entire bucket from this folder" })).toBeDisabled();
    await userEvent.type(filter, "x{Enter}");
    expect(useUiStore.getState()).toMatchObject({ searchMode: true, filter: "   x" });
    expect(screen.getByRole("button", { name: "Back to folder" })).toHaveAttribute("aria-pressed", "true");
    await userEvent.type(filter, "{Escape}");
    expect(useUiStore.getState()).toMatchObject({ searchMode: false, filter: "" });
    expect(filter).not.toHaveFocus();
    act(() => void window.dispatchEvent(new Event(FOCUS_FILTER_EVENT)));
    expect(filter).toHaveFocus();
  });

  it("toggles the favorite of the place", async () => {
    fakeShell.on("add_favorite", () => ({ id: "f1" }));
    await show("b", "x/");
    await userEvent.click(screen.getByRole("button", { name: "Add to favorites" }));
    expect(fakeShell.callsOf("add_favorite")).toEqual([{ location: { profileId: P, bucket: "b", prefix: "x/" }, label: null }]);
    expect(fakeShell.callsOf("list_locations").length).toBeGreaterThanOrEqual(2);
  });

  it("without a connection shows the product name, the filter and the view switches only", async () => {
    await show(null, "", null);
    expect(screen.getByText("Orvane")).toBeInTheDocument();
    expect(screen.getByRole("textbox", { name: "Filter buckets" })).toHaveAttribute("placeholder", "Filter buckets");
    expect(screen.queryByRole("button", { name: "Refresh" })).toBeNull();
    expect(screen.queryByRole("button", { name: "New folder" })).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Grid view" }));
    expect(useUiStore.getState().viewMode).toBe("grid");
    expect(screen.getByRole("button", { name: "Grid view" })).toHaveAttribute("aria-pressed", "true");
  });

  it("the application menu names what its transfers entry does now", async () => {
    await show(null, "", null);
    act(() => useUiStore.setState({ transferPanelOpen: false }));
    for (const [shown, label] of [[false, "Show transfers"], [true, "Hide transfers"], [false, "Show transfers"]] as const) {
      const menu = await openMenu("Application menu");
      await userEvent.click(menu.getByRole("menuitem", { name: new RegExp(label) }));
      expect(useUiStore.getState().transferPanelOpen).toBe(!shown);
    }
  });

  it("reaches every menu command from the application menu", async () => {
    await show(null, "", null);
    const menu = await openMenu("Application menu");
    await userEvent.click(menu.getByRole("menuitem", { name: /Export profiles…/ }));
    expect(useUiStore.getState().dialog).toEqual({ type: "export" });
  });
});
