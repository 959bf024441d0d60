// @vitest-environment jsdom
import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { CopyIcon } from "lucide-react";
import { useUiStore } from "@/lib/stores/ui-store";
import { FormDialog } from "@/components/ui/form-dialog";
import { ContextMenu, ContextMenuFromEntries, ContextMenuTrigger, DropdownMenu, DropdownMenuFromEntries, DropdownMenuTrigger, type MenuEntry } from "@/components/ui/menus";
import { Progress, Tooltip, TooltipContent, TooltipProvider, TooltipTrigger } from "@/components/ui/misc";
import { Input } from "@/components/ui/input";

function openForm(props: Partial<Parameters<typeof FormDialog>[0]> = {}) {
  const onSubmit = vi.fn();
  useUiStore.setState({ dialog: { type: "new-folder" } });
  render(
    <FormDialog title="New folder" submitLabel="Create" onSubmit={onSubmit} {...props}>
      <Input aria-label="Name" defaultValue="x" />
    </FormDialog>,
  );
  return onSubmit;
}

describe("FormDialog", () => {
  it("submits on Enter without reloading the page", async () => {
    const onSubmit = openForm();
    const submit = new Event("submit", { bubbles: true, cancelable: true });
    screen.getByLabelText("Name").closest("form")!.dispatchEvent(submit);
    expect(submit.defaultPrevented).toBe(true);
    expect(onSubmit).toHaveBeenCalledTimes(1);
    await userEvent.type(screen.getByLabelText("Name"), "{Enter}");
    expect(onSubmit).toHaveBeenCalledTimes(2);
  });

  it("ignores Enter while its submit is disabled", async () => {
    const onSubmit = openForm({ disabled: true });
    await userEvent.type(screen.getByLabelText("Name"), "{Enter}");
    expect(onSubmit).not.toHaveBeenCalled();
    expect(screen.getByRole("button", { name: "Create" })).toBeDisabled();
  });

  it("while busy, stays open on Escape, overlay and close button, and Cancel is disabled", async () => {
    const onSubmit = openForm({ busy: true });
    await userEvent.keyboard("{Escape}");
    fireEvent.pointerDown(document.querySelector("[data-slot=dialog-overlay]")!);
    await userEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(useUiStore.getState().dialog).toEqual({ type: "new-folder" });
    expect(screen.getByRole("button", { name: "Cancel" })).toBeDisabled();
    await userEvent.type(screen.getByLabelText("Name"), "{Enter}");
    expect(onSubmit).not.toHaveBeenCalled();
  });

  it("closes on Escape and Cancel when idle", async () => {
    openForm();
    await userEvent.keyboard("{Escape}");
    expect(useUiStore.getState().dialog).toBeNull();
    useUiStore.setState({ dialog: { type: "new-folder" } });
    await userEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(useUiStore.getState().dialog).toBeNull();
  });

  it("renders a rich description in the description slot without an extra paragraph", () => {
    openForm({ description: <><strong>Two</strong> parts <em>here</em></> });
    const slot = document.querySelector("[data-slot=dialog-description]")!;
    expect(slot.tagName).not.toBe("P");
    expect(slot.querySelector("p")).toBeNull();
    expect(slot.querySelector("strong")?.textContent).toBe("Two");
  });
});

describe("menus from entries", () => {
  it("aligns labels without icons, and a submenu carries no shortcut or destructive look", async () => {
    const entries: MenuEntry[] = [
      { label: "Copy", icon: CopyIcon, shortcut: "Mod+C", onSelect: () => {} },
      { label: "Plain", onSelect: () => {} },
      { kind: "separator" },
      { kind: "submenu", label: "More", items: [{ label: "Inner", onSelect: () => {} }], ...({ shortcut: "Mod+M", destructive: true } as object) },
      { label: "Delete", destructive: true, onSelect: () => {} },
    ];
    render(
      <DropdownMenu>
        <DropdownMenuTrigger>Open</DropdownMenuTrigger>
        <DropdownMenuFromEntries entries={entries} />
      </DropdownMenu>,
    );
    await userEvent.click(screen.getByText("Open"));
    const plain = screen.getByRole("menuitem", { name: "Plain" });
    expect(plain.querySelector("[data-slot=menu-icon-placeholder]")).not.toBeNull();
    expect(screen.getByRole("menuitem", { name: /Copy/ }).querySelector("kbd")?.textContent).toBe("Ctrl+C");
    const more = screen.getByRole("menuitem", { name: "More" });
    expect(more.querySelector("kbd")).toBeNull();
    expect(more.getAttribute("data-variant")).toBeNull();
    expect(screen.getByRole("menuitem", { name: "Delete" }).getAttribute("data-variant")).toBe("destructive");
    expect(document.querySelectorAll("[data-slot=dropdown-menu-separator]")).toHaveLength(1);
  });
});

describe("Progress", () => {
  it.each([
    [undefined, "translateX(-100%)"],
    [40, "translateX(-60%)"],
  ])("value %s draws %s", (value, transform) => {
    render(<Progress value={value} />);
    expect((document.querySelector("[data-slot=progress-indicator]") as HTMLElement).style.transform).toBe(transform);
  });
});

describe("tooltips and menus", () => {
  it("a tooltip closes when a context menu opens under it, so it never covers the menu's first items", async () => {
    const errors = vi.spyOn(console, "error");
    const warnings = vi.spyOn(console, "warn");
    render(
      <TooltipProvider>
        <ContextMenu>
          <ContextMenuTrigger asChild>
            <div>
              <Tooltip>
                <TooltipTrigger asChild>
                  <button type="button">Cancel</button>
                </TooltipTrigger>
                <TooltipContent>Cancel this transfer</TooltipContent>
              </Tooltip>
            </div>
          </ContextMenuTrigger>
          <ContextMenuFromEntries entries={[{ label: "First", onSelect: () => {} }]} />
        </ContextMenu>
      </TooltipProvider>,
    );
    const button = screen.getByRole("button", { name: "Cancel" });
    await userEvent.hover(button);
    expect(await screen.findByRole("tooltip")).toHaveTextContent("Cancel this transfer");
    fireEvent.contextMenu(button, { clientX: 5, clientY: 5 });
    expect(await screen.findByRole("menuitem", { name: "First" })).toBeInTheDocument();
    // The open menu hides the rest of the page from the accessibility tree, so
    // a role query would miss a tooltip still drawn over it: look for the element.
    const drawnTooltip = () => document.querySelector("[data-slot=tooltip-content]");
    await waitFor(() => expect(drawnTooltip()).toBeNull());
    // The pointer crosses the trigger again on its way to the menu's items: in
    // the window that reopened the tooltip over them.
    fireEvent.pointerLeave(button, { pointerType: "mouse" });
    fireEvent.pointerMove(button, { pointerType: "mouse" });
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(drawnTooltip()).toBeNull();
    expect(screen.getByRole("menuitem", { name: "First" })).toBeInTheDocument();
    // Once the menu has closed, the pointer coming back shows the tooltip again.
    await userEvent.keyboard("{Escape}");
    await waitFor(() => expect(screen.queryByRole("menuitem")).toBeNull());
    fireEvent.pointerLeave(button, { pointerType: "mouse" });
    fireEvent.pointerMove(button, { pointerType: "mouse" });
    expect(await screen.findByRole("tooltip")).toHaveTextContent("Cancel this transfer");
    // React warns when a component switches between keeping its own state and being given one.
    const said = [...errors.mock.calls, ...warnings.mock.calls].map((call) => String(call[0]));
    expect(said.filter((text) => /controlled/.test(text))).toEqual([]);
    errors.mockRestore();
    warnings.mockRestore();
  });
});
