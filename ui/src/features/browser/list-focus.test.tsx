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
import { DialogHost, PromptDialog } from "@/app/dialog-host";
import { ObjectBrowser } from "@/features/browser/object-browser";
import { Toolbar } from "@/features/toolbar/toolbar";
import "@/features/dialogs/register";
import "@/features/dialogs/dialog-test-kit";

// The keyboard goes back to the list once a dialog that acted on its items
// closes, however it was opened and however it closes, and after Escape in
// the filter box; without it, arrow keys and shortcuts do nothing until a click.

const P = "11111111-1111-4111-8111-111111111111";

async function page() {
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(520);
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(800);
  fakeShell.on("list_objects", (args) => ({
    prefix: args.prefix,
    folders: [],
    objects: [{ key: "report.pdf", size: 1, lastModified: null, etag: null, storageClass: null }],
    hasFolderMarker: false,
    nextToken: null,
  }));
  fakeShell.on("bucket_versioning", () => "disabled");
  fakeShell.on("create_folder", () => null);
  fakeShell.on("list_profiles", () => ({ ...emptyListing(), profiles: [{ id: P, name: "Conn", auth: { type: "static" }, isDefault: false }] }));
  resetStores();
  useNavigationStore.setState({ location: { profileId: P, bucket: "b", prefix: "" } });
  render(
    <QueryClientProvider client={createQueryClient()}>
      <TooltipProvider>
        <Toolbar />
        <main aria-label="Browser">
          <ObjectBrowser />
        </main>
        <DialogHost />
        <PromptDialog />
      </TooltipProvider>
    </QueryClientProvider>,
  );
  await screen.findByText("report.pdf");
  await screen.findByText("Conn");
  return screen.getByRole("grid", { name: /^Contents of/ });
}

async function fromMenu(target: HTMLElement, item: string) {
  fireEvent.contextMenu(target);
  await userEvent.click(await screen.findByRole("menuitem", { name: new RegExp(`^${item}`) }));
  await screen.findByRole("dialog");
}

describe("focus after a dialog on the list's items", () => {
  it.each([
    ["Rename…", "the row", async () => userEvent.click(screen.getByRole("button", { name: "Cancel" }))],
    ["Delete…", "the row", async () => userEvent.keyboard("{Escape}")],
    ["Copy to…", "the row", async () => userEvent.keyboard("{Escape}")],
    ["New folder…", "the background", async () => userEvent.click(screen.getByRole("button", { name: "Create" }))],
  ])("%s opened from %s's menu returns the keyboard to the list", async (item, on, close) => {
    const list = await page();
    await fromMenu(on === "the row" ? screen.getByText("report.pdf") : list, item);
    await close();
    await waitFor(() => expect(useUiStore.getState().dialog).toBeNull());
    await waitFor(() => expect(document.activeElement).toBe(list));
    vi.restoreAllMocks();
  });

  it("Escape in the filter box empties it and returns the keyboard to the list", async () => {
    const list = await page();
    const filter = screen.getByRole("textbox", { name: "Filter items in this folder" });
    await userEvent.click(filter);
    await userEvent.type(filter, "rep");
    await userEvent.keyboard("{Escape}");
    expect(filter).toHaveValue("");
    expect(document.activeElement).toBe(list);
    vi.restoreAllMocks();
  });
});
