// @vitest-environment jsdom
import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { QueryClientProvider } from "@tanstack/react-query";
import { createQueryClient } from "@/lib/queries";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { emptyListing, fakeShell } from "@/test/fake-shell";
import { resetStores } from "@/test/app-harness";
import { TooltipProvider } from "@/components/ui/misc";
import { ObjectBrowser } from "@/features/browser/object-browser";
import { Sidebar } from "@/features/sidebar/sidebar";

// The system draws an element's `title` as a native tooltip, above the page:
// shown when a context menu opens, it covers the menu's first items until the
// pointer moves. Every element that carries one and opens a menu drops it
// while a menu is open.

function browser(viewMode: "list" | "grid") {
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(520);
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(800);
  fakeShell.on("list_objects", (args) => ({
    prefix: args.prefix,
    folders: [],
    objects: [{ key: "report.pdf", size: 1, lastModified: null, etag: null, storageClass: null }],
    hasFolderMarker: false,
    nextToken: null,
  }));
  resetStores();
  useNavigationStore.setState({ location: { profileId: "p", bucket: "b", prefix: "" } });
  useUiStore.setState({ viewMode });
  render(
    <QueryClientProvider client={createQueryClient()}>
      <ObjectBrowser />
    </QueryClientProvider>,
  );
  return async () => (await screen.findByText("report.pdf")).closest("[role=row]") as HTMLElement;
}

function sidebar() {
  fakeShell.on("list_profiles", () => ({
    ...emptyListing(),
    profiles: [{ id: "p", name: "Alpha", region: "eu-west-1", endpoint: null, auth: { type: "static" }, pathStyle: false, options: {}, defaultBucket: null, defaultPrefix: null, groupId: null, color: null, isDefault: false }],
  }));
  resetStores();
  render(
    <QueryClientProvider client={createQueryClient()}>
      <TooltipProvider>
        <Sidebar />
      </TooltipProvider>
    </QueryClientProvider>,
  );
  return async () => (await screen.findByText("Alpha")).closest("button") as HTMLElement;
}

describe("native tooltips and context menus", () => {
  it.each([
    ["a list row", () => browser("list"), "report.pdf"],
    ["a grid tile", () => browser("grid"), "report.pdf"],
    ["a sidebar connection", sidebar, /^Alpha — /],
  ] as const)("%s has no title while its menu is open", async (_place, show, title) => {
    const target = await show()();
    expect(target.getAttribute("title")).toMatch(title);
    fireEvent.contextMenu(target);
    await screen.findByRole("menu");
    await waitFor(() => expect(target).not.toHaveAttribute("title"));
    await userEvent.keyboard("{Escape}");
    await waitFor(() => expect(screen.queryByRole("menu")).toBeNull());
    expect(target.getAttribute("title")).toMatch(title);
    vi.restoreAllMocks();
  });
});
