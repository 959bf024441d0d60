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
    fireEvent.keyDown(document.body, { key: "2", ctrlKey: true });
    expect(useUiStore.getState().viewMode).toBe("grid");
    fireEvent.keyDown(document.body, { key: "n", ctrlKey: true });
    expect(useUiStore.getState().dialog).toEqual({ type: "profile" });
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

  // Every key and menu id that acts on the window: each would change the
  // place, the view or the panels behind the dialog, or replace it.
  const WINDOW_KEYS = ["1", "2", "i", "r", "[", "]", "ArrowUp", "f"].map((k) => ({ key: k }))
    .concat(["T", "B", "N", "D", "U"].map((k) => ({ key: k, shiftKey: true })));
  const WINDOW_IDS = ["view-list", "view-grid", "toggle-transfers", "toggle-properties", "refresh", "go-back", "go-forward", "go-up", "go-buckets", "find",
    "new-folder", "upload-files", "upload-folders", "download", "settings", "check-updates", "new-connection", "import-profiles", "import-aws-cli", "export-profiles"];

  it.each([
    ["a dialog", () => useUiStore.getState().openDialog({ type: "group" })],
    ["a question", () => void useUiStore.getState().ask({ title: "Replace?", options: [] })],
    ["the quit confirmation", () => useUiStore.getState().askQuit(1)],
  ])("no shortcut or menu command acts behind %s", async (_, open) => {
    await mount();
    const second = { profileId: P, bucket: "second", prefix: "" };
    const work = { profileId: P, bucket: "work", prefix: "a/" };
    act(() => {
      useNavigationStore.setState({ location: work, back: [second, { profileId: P, bucket: null, prefix: "" }], forward: [second] });
      open();
    });
    const before = () => {
      const { location, back, forward } = useNavigationStore.getState();
      const { viewMode, propertiesOpen, transferPanelOpen, dialog, prompt, quit } = useUiStore.getState();
      return JSON.stringify({ location, back, forward, viewMode, propertiesOpen, transferPanelOpen, dialog, prompt: prompt?.title, quit });
    };
    const state = before();
    const focused = vi.fn();
    window.addEventListener(FOCUS_FILTER_EVENT, focused);
    for (const keys of WINDOW_KEYS) fireEvent.keyDown(document.body, { ...keys, ctrlKey: true });
    for (const id of WINDOW_IDS) act(() => fakeShell.emit(EVENT_MENU, id));
    window.removeEventListener(FOCUS_FILTER_EVENT, focused);
    expect(before()).toBe(state);
    expect(focused).not.toHaveBeenCalled();
    expect(fakeShell.callsOf("pick_upload_files")).toEqual([]);
  });

  it("quitting asks above an open dialog and gives it back", async () => {
    fakeShell.on("request_quit", () => ({ needsConfirmation: true, activeTransfers: 2 }));
    await mount();
    const open = { type: "profile", profileId: P } as const;
    act(() => useUiStore.getState().openDialog(open));
    fireEvent.keyDown(document.body, { key: "q", ctrlKey: true });
    await waitFor(() => expect(useUiStore.getState().quit).toBe(2));
    expect(useUiStore.getState().dialog).toBe(open);
    act(() => useUiStore.getState().closeQuit());
    act(() => fakeShell.emit(EVENT_QUIT_REQUESTED, 3));
    expect(useUiStore.getState().quit).toBe(3);
    expect(useUiStore.getState().dialog).toBe(open);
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
    await waitFor(() => expect(useUiStore.getState().quit).toBe(2));
    expect(fakeShell.callsOf("request_quit")).toEqual([{ force: false }]);
    act(() => fakeShell.emit(EVENT_QUIT_REQUESTED, 5));
    expect(useUiStore.getState().quit).toBe(5);
  });

  it("targets the folder under a drag and offers the dropped paths for upload there", async () => {
    await mount();
    useNavigationStore.setState({ location: { profileId: P, bucket: "b", prefix: "photos/" } });
    document.elementFromPoint = () => screen.getByText("2024");
    act(() => fakeShell.emit(EVENT_DRAG, { type: "over", paths: [], x: 10, y: 10 }));
    expect(useUiStore.getState().dropTarget).toEqual({ active: true, prefix: "photos/2024/" });
    act(() => fakeShell.emit(EVENT_DRAG, { type: "drop", paths: ["/home/u/a.jpg"], x: 10, y: 10 }));
    expect(useUiStore.getState().dropTarget).toBeNull();
    expect(useUiStore.getState().dialog).toEqual({ type: "upload-confirm", paths: ["/home/u/a.jpg"], profileId: P, bucket: "b", prefix: "photos/2024/" });
  });

  it("a drop onto an open dialog waits for it, and for a question, to close", async () => {
    await mount();
    useNavigationStore.setState({ location: { profileId: P, bucket: "b", prefix: "in/" } });
    const open = { type: "profile" } as const;
    act(() => useUiStore.getState().openDialog(open));
    act(() => fakeShell.emit(EVENT_DRAG, { type: "drop", paths: ["/home/u/a.jpg"], x: 1, y: 1 }));
    act(() => fakeShell.emit(EVENT_DRAG, { type: "drop", paths: ["/home/u/b.jpg"], x: 1, y: 1 }));
    expect(useUiStore.getState().dialog).toBe(open);
    // The window moves on meanwhile; the uploads stay bound to where the files were dropped.
    act(() => {
      useNavigationStore.setState({ location: { profileId: P, bucket: "other", prefix: "" } });
      void useUiStore.getState().ask({ title: "Replace?", options: [] });
      useUiStore.getState().closeDialog();
    });
    expect(useUiStore.getState().dialog).toBeNull();
    act(() => useUiStore.getState().answer(null));
    expect(useUiStore.getState().dialog).toEqual({ type: "upload-confirm", paths: ["/home/u/a.jpg"], profileId: P, bucket: "b", prefix: "in/" });
    act(() => useUiStore.getState().closeDialog());
    expect(useUiStore.getState().dialog).toMatchObject({ type: "upload-confirm", paths: ["/home/u/b.jpg"] });
    act(() => useUiStore.getState().closeDialog());
    expect(useUiStore.getState().dialog).toBeNull();
  });

  it("a drop without an open bucket only says where to drop", async () => {
    await mount();
    useNavigationStore.setState({ location: { profileId: P, bucket: null, prefix: "" } });
    act(() => fakeShell.emit(EVENT_DRAG, { type: "drop", paths: ["/home/u/a.jpg"], x: 1, y: 1 }));
    expect(useUiStore.getState().dialog).toBeNull();
    await waitFor(() => expect(toasts()).toContainEqual(expect.objectContaining({ title: "Open a bucket first", description: "Drop files onto a bucket or folder to upload them." })));
  });
});
