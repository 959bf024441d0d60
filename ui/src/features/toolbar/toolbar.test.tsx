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
  if (profileId) await screen.findByText("Conn");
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

  it("reaches every menu command from the application menu", async () => {
    await show(null, "", null);
    const menu = await openMenu("Application menu");
    await userEvent.click(menu.getByRole("menuitem", { name: /Export profiles…/ }));
    expect(useUiStore.getState().dialog).toEqual({ type: "export" });
  });
});
