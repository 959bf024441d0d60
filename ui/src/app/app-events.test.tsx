// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { Toaster } from "sonner";
import { createQueryClient } from "@/lib/queries";
import { EVENT_DRAG, EVENT_MENU, EVENT_QUIT_REQUESTED, EVENT_TRANSFERS } from "@/lib/events";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { EMPTY_SUMMARY, useTransferStore } from "@/lib/stores/transfer-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { fakeShell } from "@/test/fake-shell";
import { resetStores, toasts } from "@/test/app-harness";
import { FOCUS_FILTER_EVENT, shortcutFor, useAppEvents, useKeyboardShortcuts } from "@/app/app-events";

const P = "11111111-1111-4111-8111-111111111111";

function Hooks() {
  useAppEvents();
  useKeyboardShortcuts();
  return (
    <div data-drop-prefix="">
      <input aria-label="Filter" />
      <div data-drop-prefix="photos/2024/">
        <span>2024</span>
      </div>
    </div>
  );
}

async function mount() {
  resetStores();
  const view = render(
    <QueryClientProvider client={createQueryClient()}>
      <Hooks />
      <Toaster />
    </QueryClientProvider>,
  );
  // The subscriptions resolve after the first render.
  await act(async () => {});
  return view;
}

describe("keyboard shortcuts", () => {
  const key = (k: string, mods: { shift?: boolean; meta?: boolean; ctrl?: boolean } = {}) => ({
    key: k,
    ctrlKey: mods.ctrl ?? true,
    metaKey: mods.meta ?? false,
    shiftKey: mods.shift ?? false,
  });
  it.each([
    [key(","), false, "settings"],
    [key("n"), false, "new-connection"],
    [key("N", { shift: true }), false, "new-folder"],
    [key("u"), false, "upload-files"],
    [key("U", { shift: true }), false, "upload-folders"],
    [key("D", { shift: true }), false, "download"],
    [key("d"), false, null],
    [key("F", { shift: true }), true, "find"],
    [key("1"), false, "view-list"],
    [key("2"), false, "view-grid"],
    [key("T", { shift: true }), false, "toggle-transfers"],
    [key("t"), false, null],
    [key("i"), false, "toggle-properties"],
    [key("r"), false, "refresh"],
    [key("["), false, "go-back"],
    [key("]"), false, "go-forward"],
    [key("ArrowUp"), false, "go-up"],
    [key("B", { shift: true }), false, "go-buckets"],
    [key("b"), false, null],
    [key("q"), true, "quit"],
    [key("n"), true, null],
    [key("r"), true, null],
    [key("n", { meta: true }), false, null],
    [key("n", { ctrl: false }), false, null],
  ])("%j in a text field %s selects %s", (event, inText, id) => {
    expect(shortcutFor(event, inText)).toBe(id);
  });

  it("runs the command of a window key and leaves the filter's keys alone", async () => {
    await mount();
    const focused = vi.fn();
    window.addEventListener(FOCUS_FILTER_EVENT, focused);
    const input = screen.getByLabelText("Filter");
    fireEvent.keyDown(input, { key: "n", ctrlKey: true });
    expect(useUiStore.getState().dialog).toBeNull();
    expect(fireEvent.keyDown(input, { key: "f", ctrlKey: true })).toBe(false);
    expect(focused).toHaveBeenCalledTimes(1);
    fireEvent.keyDown(document.body, { key: "n", ctrlKey: true });
    expect(useUiStore.getState().dialog).toEqual({ type: "profile" });
    fireEvent.keyDown(document.body, { key: "2", ctrlKey: true });
    expect(useUiStore.getState().viewMode).toBe("grid");
    window.removeEventListener(FOCUS_FILTER_EVENT, focused);
  });
});

describe("shortcuts behind an open dialog", () => {
  // Each opens a dialog when none is open; behind one it must leave it, and what was typed, in place.
  it.each<[string, { key: string; shiftKey?: boolean }, object]>([
    ["Ctrl+, while typing", { key: "," }, { type: "settings" }],
    ["Ctrl+Shift+N on a button", { key: "N", shiftKey: true }, { type: "new-folder" }],
    ["Ctrl+N on a button", { key: "n" }, { type: "profile" }],
  ])("%s leaves the open dialog and the question alone", async (_, keys, opens) => {
    await mount();
    useNavigationStore.setState({ location: { profileId: P, bucket: "b", prefix: "" } });
    const field = screen.getByLabelText("Filter");
    const target = keys.key === "," ? field : document.body;
    fireEvent.keyDown(target, { ...keys, ctrlKey: true });
    expect(useUiStore.getState().dialog).toEqual(opens);

    const open = { type: "profile", profileId: P } as const;
    act(() => useUiStore.getState().openDialog(open));
    fireEvent.keyDown(target, { ...keys, ctrlKey: true });
    expect(useUiStore.getState().dialog).toEqual(open);

    // A question drawn over the page counts as well.
    act(() => useUiStore.getState().closeDialog());
    act(() => void useUiStore.getState().ask({ title: "Replace?", options: [] }));
    fireEvent.keyDown(target, { ...keys, ctrlKey: true });
    expect(useUiStore.getState().dialog).toBeNull();
  });

  it("the menu's dialog commands wait too; its other commands still run", async () => {
    await mount();
    const open = { type: "group" } as const;
    act(() => useUiStore.getState().openDialog(open));
    for (const id of ["settings", "check-updates", "new-connection", "import-profiles", "import-aws-cli", "export-profiles"]) {
      act(() => fakeShell.emit(EVENT_MENU, id));
    }
    expect(useUiStore.getState().dialog).toEqual(open);
    act(() => fakeShell.emit(EVENT_MENU, "view-grid"));
    expect(useUiStore.getState().viewMode).toBe("grid");
  });
});

describe("back-end events", () => {
  beforeEach(() => {
    fakeShell.on("transfer_summary", () => ({ ...EMPTY_SUMMARY, queued: 3 }));
  });
  afterEach(() => {
    delete (document as { elementFromPoint?: unknown }).elementFromPoint;
  });

  it("seeds the transfer counters, applies deltas and reports folder plannings that stopped", async () => {
    await mount();
    await waitFor(() => expect(useTransferStore.getState().summary.queued).toBe(3));
    act(() =>
      fakeShell.emit(EVENT_TRANSFERS, {
        changed: [],
        removed: [],
        summary: { ...EMPTY_SUMMARY, running: 1 },
        notices: [{ batchId: "b", profileId: P, error: { code: "access_denied", message: "Access denied.", retryable: false } }],
      }),
    );
    await waitFor(() => expect(useTransferStore.getState().summary.running).toBe(1));
    await waitFor(() => expect(toasts()).toContainEqual(expect.objectContaining({ title: "A folder transfer stopped", description: "Access denied." })));

    // A download that went on without the objects whose local names collide.
    const leftOut = '1 object was not downloaded because its local name collides with another object of the download: "f/a_b".';
    act(() =>
      fakeShell.emit(EVENT_TRANSFERS, {
        changed: [],
        removed: [],
        summary: { ...EMPTY_SUMMARY, running: 1 },
        notices: [{ batchId: "b", profileId: P, error: { code: "conflict", message: leftOut, detail: "pairs", retryable: false } }],
      }),
    );
    await waitFor(() => expect(toasts()).toContainEqual(expect.objectContaining({ title: "Some objects were left out", description: leftOut })));
  });

  it("runs menu ids, and asks before quitting with transfers running", async () => {
    fakeShell.on("request_quit", () => ({ needsConfirmation: true, activeTransfers: 2 }));
    await mount();
    act(() => fakeShell.emit(EVENT_MENU, "view-grid"));
    expect(useUiStore.getState().viewMode).toBe("grid");
    act(() => fakeShell.emit(EVENT_MENU, "quit"));
    await waitFor(() => expect(useUiStore.getState().dialog).toEqual({ type: "quit", active: 2 }));
    expect(fakeShell.callsOf("request_quit")).toEqual([{ force: false }]);
    act(() => fakeShell.emit(EVENT_QUIT_REQUESTED, 5));
    expect(useUiStore.getState().dialog).toEqual({ type: "quit", active: 5 });
  });

  it("targets the folder under a drag and offers the dropped paths for upload there", async () => {
    await mount();
    useNavigationStore.setState({ location: { profileId: P, bucket: "b", prefix: "photos/" } });
    document.elementFromPoint = () => screen.getByText("2024");
    act(() => fakeShell.emit(EVENT_DRAG, { type: "over", paths: [], x: 10, y: 10 }));
    expect(useUiStore.getState().dropTarget).toEqual({ active: true, prefix: "photos/2024/" });
    act(() => fakeShell.emit(EVENT_DRAG, { type: "drop", paths: ["/home/u/a.jpg"], x: 10, y: 10 }));
    expect(useUiStore.getState().dropTarget).toBeNull();
    expect(useUiStore.getState().dialog).toEqual({ type: "upload-confirm", paths: ["/home/u/a.jpg"], bucket: "b", prefix: "photos/2024/" });
  });

  it("a drop without an open bucket only says where to drop", async () => {
    await mount();
    useNavigationStore.setState({ location: { profileId: P, bucket: null, prefix: "" } });
    act(() => fakeShell.emit(EVENT_DRAG, { type: "drop", paths: ["/home/u/a.jpg"], x: 1, y: 1 }));
    expect(useUiStore.getState().dialog).toBeNull();
    await waitFor(() => expect(toasts()).toContainEqual(expect.objectContaining({ title: "Open a bucket first", description: "Drop files onto a bucket or folder to upload them." })));
  });
});
