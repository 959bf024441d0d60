// @vitest-environment jsdom
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { Toaster } from "sonner";
import type { TransferRecord, TransferSummary } from "@/lib/api";
import { EMPTY_SUMMARY, useTransferStore } from "@/lib/stores/transfer-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { fakeShell } from "@/test/fake-shell";
import { resetStores, toasts } from "@/test/app-harness";
import { TooltipProvider } from "@/components/ui/misc";
import { TransfersPanel } from "@/features/transfers/transfers-panel";
import { orderOfTab } from "@/features/transfers/transfer-rows";

// jsdom lays nothing out; the list's scroller gets the height of ten rows.
const clientHeight = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "clientHeight");
beforeAll(() => {
  Object.defineProperty(HTMLElement.prototype, "clientHeight", {
    configurable: true,
    get(this: HTMLElement) {
      return this.dataset.slot === "transfer-list" ? 440 : 0;
    },
  });
});
afterAll(() => {
  if (clientHeight) Object.defineProperty(HTMLElement.prototype, "clientHeight", clientHeight);
});

function record(id: string, extra: Partial<TransferRecord> = {}): TransferRecord {
  return {
    id,
    batchId: null,
    kind: "upload",
    status: "running",
    profileId: "p",
    bucket: "photos",
    name: `file-${id}.jpg`,
    key: "",
    destination: `2024/file-${id}.jpg`,
    source: null,
    bytesTotal: 2048,
    bytesDone: 1024,
    itemsTotal: 1,
    itemsDone: 0,
    speedBps: 0,
    etaSecs: null,
    attempt: 1,
    multipart: false,
    error: null,
    message: null,
    createdAt: "2026-01-01T00:00:00Z",
    startedAt: null,
    finishedAt: null,
    ...extra,
  };
}

function show(summary: Partial<TransferSummary>, records: TransferRecord[] = [], open = true) {
  resetStores();
  useUiStore.setState({ transferPanelOpen: open });
  useTransferStore.getState().apply({ changed: records, removed: [], summary: { ...EMPTY_SUMMARY, ...summary }, notices: [] });
  return render(
    <TooltipProvider>
      <TransfersPanel />
      <Toaster />
    </TooltipProvider>,
  );
}

const panel = () => screen.getByRole("region", { name: "Transfers" });
const rowOf = (name: string) => screen.getByText(name).closest("[role=listitem]") as HTMLElement;

describe("transfers panel header", () => {
  it("shows a planning alone as activity with its bar and Cancel all", async () => {
    show({ planning: 1 });
    expect(within(panel()).getByRole("progressbar", { name: "Overall progress" })).toBeInTheDocument();
    expect(within(panel()).getByText("0 running · listing folders…")).toBeInTheDocument();
    fakeShell.on("cancel_all_transfers", () => null);
    await userEvent.click(screen.getByRole("button", { name: "Cancel all" }));
    expect(fakeShell.callsOf("cancel_all_transfers")).toEqual([{}]);
  });

  it.each([
    [{}, "No transfers", []],
    [{ completed: 2 }, "All transfers finished", ["Clear finished"]],
    [{ cancelled: 1 }, "All transfers finished", ["Clear finished"]],
    [{ failed: 3 }, "All transfers finished", ["Retry failed"]],
    [{ running: 2, queued: 1200, speedBps: 2048 }, "2 running · 1,200 queued · 2 KB/s", ["Cancel all"]],
  ])("summary %j reads %s", (summary, text, buttons) => {
    show(summary, [], false);
    expect(within(panel()).getByText(text)).toBeInTheDocument();
    const shown = within(panel())
      .getAllByRole("button")
      .map((b) => b.textContent)
      .filter((t) => t !== "Transfers");
    expect(shown).toEqual(buttons);
  });

  it("keeps counters and actions when collapsed, and shows failures in red", async () => {
    show({ failed: 3, running: 1 });
    await userEvent.click(screen.getByRole("button", { name: "Transfers" }));
    expect(useUiStore.getState().transferPanelOpen).toBe(false);
    expect(screen.getByRole("button", { name: "Transfers" })).toHaveAttribute("aria-expanded", "false");
    expect(screen.queryByRole("tablist")).toBeNull();
    expect(screen.getByText("3 failed")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Retry failed" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Cancel all" })).toBeInTheDocument();
  });

  it("keeps its size to itself open and closed, so its updates lay out the panel alone", async () => {
    show({ running: 1 }, [record("1")]);
    const contained = () => (panel().getAttribute("class") ?? "").split(" ").includes("[contain:size_layout_style]");
    expect(contained()).toBe(true);
    expect(panel().style.height).toBe("220px");
    await userEvent.click(screen.getByRole("button", { name: "Transfers" }));
    expect(contained()).toBe(true);
    expect(panel().style.height).toMatch(/^calc\(.*2rem.*\)$/);
  });

  it("shows on opening the records and progress that arrived while it was closed", async () => {
    show({ running: 1 }, [record("1", { bytesDone: 0, bytesTotal: 2048 })], false);
    act(() =>
      useTransferStore.getState().apply({
        changed: [record("1", { bytesDone: 1024, bytesTotal: 2048 }), record("2", { startedAt: "2026-01-01T00:00:09Z" })],
        removed: [],
        summary: { ...EMPTY_SUMMARY, running: 2 },
        notices: [],
      }),
    );
    await userEvent.click(screen.getByRole("button", { name: "Transfers" }));
    expect(within(rowOf("file-1.jpg")).getByText("1 KB of 2 KB")).toBeInTheDocument();
    expect(screen.getAllByRole("listitem").map((row) => within(row).getByTitle(/^file-/).textContent)).toEqual(["file-2.jpg", "file-1.jpg"]);
  });

  it("clears only the finished records, never the failed ones", async () => {
    show({ cancelled: 2 });
    fakeShell.on("clear_transfers", () => null);
    await userEvent.click(screen.getByRole("button", { name: "Clear finished" }));
    expect(fakeShell.callsOf("clear_transfers")).toEqual([{ includeFailed: false }]);
  });

  it("reports a failed action without a title", async () => {
    show({ failed: 1 });
    fakeShell.on("retry_failed_transfers", () => {
      throw { code: "database", message: "Disk full.", retryable: false };
    });
    await userEvent.click(screen.getByRole("button", { name: "Retry failed" }));
    await waitFor(() => expect(toasts()[0]?.title).toBe("Disk full."));
  });

  it("grows when its top edge is dragged up", async () => {
    show({});
    const { fireEvent } = await import("@testing-library/react");
    const splitter = screen.getByRole("separator", { name: "Resize transfers panel" });
    fireEvent.pointerDown(splitter, { clientY: 500, pointerId: 1 });
    fireEvent.pointerMove(splitter, { clientY: 450, pointerId: 1 });
    fireEvent.pointerUp(splitter, { clientY: 450, pointerId: 1 });
    expect(useUiStore.getState().transferPanelHeight).toBe(270);
    expect(panel().style.height).toBe("270px");
  });
});

describe("transfers panel tabs", () => {
  it("counts per tab and says when a tab is empty", async () => {
    show({ running: 0, queued: 1, completed: 2, skipped: 1, failed: 1, cancelled: 4 });
    const tabs = screen.getAllByRole("tab").map((tab) => tab.textContent);
    expect(tabs).toEqual(["Active0", "Queued1", "Completed3", "Failed5"]);
    expect(screen.getByText("Nothing is transferring right now. Drop files on the window to upload.")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("tab", { name: /Completed/ }));
    expect(screen.getByRole("tab", { name: /Completed/ })).toHaveAttribute("aria-selected", "true");
    expect(screen.getByText("No completed transfers.")).toBeInTheDocument();
  });

  it("lists 500 queued jobs and counts the rest", async () => {
    fakeShell.on("list_transfers", (args) =>
      Array.from({ length: Number(args.limit) }, (_, i) => record(`q${i}`, { status: "queued", bytesDone: 0 })),
    );
    show({ queued: 600 });
    await userEvent.click(screen.getByRole("tab", { name: /Queued/ }));
    expect(await screen.findByText("and 100 more")).toBeInTheDocument();
    expect(fakeShell.callsOf("list_transfers")).toEqual([{ statuses: ["queued"], offset: 0, limit: 500 }]);
    expect(screen.getByText("file-q0.jpg")).toBeInTheDocument();
    // A change of the queued count asks again.
    act(() => useTransferStore.getState().apply({ changed: [], removed: [], summary: { ...EMPTY_SUMMARY, queued: 599 }, notices: [] }));
    await waitFor(() => expect(fakeShell.callsOf("list_transfers")).toHaveLength(2));
  });

  it("drops a queued answer that arrives after the tab changed", async () => {
    const answers: Array<(value: unknown) => void> = [];
    fakeShell.on("list_transfers", () => new Promise((resolve) => answers.push(resolve)));
    show({ queued: 1 });
    await userEvent.click(screen.getByRole("tab", { name: /Queued/ }));
    await userEvent.click(screen.getByRole("tab", { name: /Failed/ }));
    await userEvent.click(screen.getByRole("tab", { name: /Queued/ }));
    await waitFor(() => expect(answers).toHaveLength(2));
    await act(async () => answers[1]([record("new", { status: "queued" })]));
    await act(async () => answers[0]([record("old", { status: "queued" })]));
    expect(screen.getByText("file-new.jpg")).toBeInTheDocument();
    expect(screen.queryByText("file-old.jpg")).toBeNull();
  });

  it("draws only the rows near the view of a long list", () => {
    const many = Array.from({ length: 5000 }, (_, i) => record(String(i), { status: "completed", finishedAt: `2026-01-01T00:00:${String(i % 60).padStart(2, "0")}Z` }));
    show({ completed: 5000 }, many);
    act(() => void screen.getByRole("tab", { name: /Completed/ }).click());
    const drawn = screen.getAllByRole("listitem").length;
    expect(drawn).toBeGreaterThan(0);
    expect(drawn).toBeLessThan(60);
  });
});

describe("transfer rows", () => {
  it.each([
    ["an error wins over the message", { status: "failed", error: { code: "network", message: "Network down.", detail: "curl 7", retryable: true }, message: "note" }, "failed", "Network down.", "curl 7"],
    ["a completed record shows its message", { status: "completed", message: "Saved as a (1).txt" }, "completed", "Saved as a (1).txt", "Saved as a (1).txt"],
    ["an upload names its target", { status: "completed" }, "completed", "→ photos/2024/file-1.jpg", "→ photos/2024/file-1.jpg"],
    ["a download names source and target", { kind: "download", status: "completed", key: "a/b.txt", destination: "/home/u/b.txt" }, "completed", "photos/a/b.txt → /home/u/b.txt", null],
  ] as const)("%s", async (_name, extra, tab, text, tooltip) => {
    show({ completed: 1, failed: 1 }, [record("1", extra as Record<string, unknown>)]);
    await userEvent.click(screen.getByRole("tab", { name: new RegExp(tab, "i") }));
    const line = within(rowOf("file-1.jpg")).getByText(text);
    if (tooltip) expect(line).toHaveAttribute("title", tooltip);
  });

  it("a completed upload shows its size and no bar or buttons; a completed download offers the file manager", async () => {
    fakeShell.on("reveal_transfer", () => null);
    show({ completed: 2 }, [
      record("1", { status: "completed", finishedAt: "2026-01-01T00:00:02Z" }),
      record("2", { kind: "download", status: "completed", key: "x.bin", name: "x.bin", destination: "/tmp/x.bin", finishedAt: "2026-01-01T00:00:01Z" }),
    ]);
    await userEvent.click(screen.getByRole("tab", { name: /Completed/ }));
    const upload = rowOf("file-1.jpg");
    expect(within(upload).queryByRole("progressbar")).toBeNull();
    expect(within(upload).queryAllByRole("button")).toEqual([]);
    expect(within(upload).getByText("2 KB")).toBeInTheDocument();
    await userEvent.click(within(rowOf("x.bin")).getByRole("button", { name: "Show x.bin" }));
    expect(fakeShell.callsOf("reveal_transfer")).toEqual([{ id: "2" }]);
  });

  it("a running delete shows its object count and no speed", () => {
    show({ running: 1 }, [record("1", { kind: "delete", name: "old/", itemsDone: 1500, itemsTotal: 3000, speedBps: 9999, etaSecs: 5 })]);
    const row = rowOf("old/");
    expect(within(row).getByText("1,500 objects")).toBeInTheDocument();
    expect(within(row).getByText("1,500 deleted from photos")).toBeInTheDocument();
    expect(within(row).getByRole("progressbar", { name: "Delete progress" })).toHaveAttribute("aria-valuenow", "50");
    expect(within(row).queryByText(/\/s/)).toBeNull();
  });

  it.each([
    [1, "1 object"],
    [0, "0 objects"],
  ])("a delete of %i counts %j", (done, text) => {
    show({ running: 1 }, [record("1", { kind: "delete", name: "old/", itemsDone: done, itemsTotal: 3000 })]);
    expect(within(rowOf("old/")).getByText(text)).toBeInTheDocument();
  });

  // A smooth, endless animation or a transition on every 250 ms update keeps
  // the web view drawing 60 frames a second while anything runs.
  it("running and retrying rows animate in steps only, and their bars jump without transitions", () => {
    show({ running: 2 }, [record("a", { startedAt: "2026-01-01T00:00:01Z" }), record("b", { status: "retrying", startedAt: "2026-01-01T00:00:02Z" })]);
    const animated = [...panel().querySelectorAll("[class*=animate-]")].map((element) => element.getAttribute("class") ?? "");
    expect(animated).toHaveLength(2);
    for (const classes of animated) expect(classes).toMatch(/animate-\[spin_\d+s_steps\(\d+\)_infinite\]/);
    const bars = panel().querySelectorAll("[data-slot=progress-indicator]");
    expect(bars).toHaveLength(3);
    for (const bar of bars) expect(bar.getAttribute("class")).not.toMatch(/transition/);
  });

  it("a running upload shows bytes, speed, time left and attempt, and cancels by id", async () => {
    fakeShell.on("cancel_transfer", () => null);
    show({ running: 1 }, [record("1", { speedBps: 1024, etaSecs: 75, attempt: 2, multipart: true })]);
    const row = rowOf("file-1.jpg");
    expect(within(row).getByText("1 KB of 2 KB")).toBeInTheDocument();
    expect(within(row).getByText("1 KB/s · 1m 15s")).toBeInTheDocument();
    expect(within(row).getByText("attempt 2")).toBeInTheDocument();
    expect(within(row).getByText("multipart")).toBeInTheDocument();
    expect(within(row).getByRole("img", { name: "Running" })).toBeInTheDocument();
    await userEvent.click(within(row).getByRole("button", { name: "Cancel file-1.jpg" }));
    expect(fakeShell.callsOf("cancel_transfer")).toEqual([{ id: "1" }]);
  });

  const jobsOf = (...records: TransferRecord[]) => new Map(records.map((r) => [r.id, r]));

  it("sorts by finish, else start, else creation time, newest first", () => {
    const order = orderOfTab(
      jobsOf(
        record("a", { status: "failed", createdAt: "2026-01-01T00:00:05Z" }),
        record("b", { status: "cancelled", createdAt: "2026-01-01T00:00:01Z", startedAt: "2026-01-01T00:00:02Z", finishedAt: "2026-01-01T00:00:09Z" }),
        record("c", { status: "failed", createdAt: "2026-01-01T00:00:01Z", startedAt: "2026-01-01T00:00:07Z" }),
        record("d", { status: "completed", finishedAt: "2026-01-01T00:00:10Z" }),
      ),
      "failed",
    );
    expect(order.ids).toEqual(["b", "c", "a"]);
  });

  describe("keeps the previous order only while the tab's records and their times stay", () => {
    const start = (id: string, second: number, extra: Partial<Record<string, unknown>> = {}) =>
      record(id, { startedAt: `2026-01-01T00:00:0${second}Z`, ...extra });
    const before = jobsOf(start("a", 1), start("b", 3), start("c", 2));
    const previous = orderOfTab(before, "active");
    it.each([
      ["progress only", jobsOf(start("a", 1, { bytesDone: 9 }), start("b", 3, { speedBps: 7 }), start("c", 2)), "active", null],
      ["a record finished", jobsOf(start("a", 1), start("b", 3, { status: "completed" }), start("c", 2)), "active", ["c", "a"]],
      ["a record started", jobsOf(start("a", 1), start("b", 3), start("c", 2), start("d", 4)), "active", ["d", "b", "c", "a"]],
      ["one left and one came in", jobsOf(start("a", 1), start("b", 3), start("d", 4, { status: "queued" }), start("e", 0, { status: "retrying" })), "active", ["b", "a", "e"]],
      ["a retry restarted a record", jobsOf(start("a", 5), start("b", 3), start("c", 2)), "active", ["a", "b", "c"]],
      ["another tab", before, "completed", []],
    ] as const)("%s", (_name, jobs, tab, expected) => {
      const next = orderOfTab(jobs, tab, previous);
      if (expected === null) expect(next).toBe(previous);
      else expect(next.ids).toEqual(expected);
    });
  });
});
