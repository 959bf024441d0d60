import { beforeEach, describe, expect, it } from "vitest";
import type { TransferRecord } from "@/lib/api";
import type { TransferDelta } from "@/lib/events";
import { activeTransferCount, applyDelta, applyDeltas, EMPTY_SUMMARY, useTransferStore } from "@/lib/stores/transfer-store";
import { MAX_HISTORY, useNavigationStore, WELCOME_LOCATION } from "@/lib/stores/navigation-store";
import { useSelectionStore } from "@/lib/stores/selection-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { useVisibleItemsStore, folderItem } from "@/lib/stores/visible-items-store";

function record(id: string, status: TransferRecord["status"], kind: TransferRecord["kind"] = "upload", extra: Partial<TransferRecord> = {}): TransferRecord {
  return { id, kind, status, profileId: "p", bucket: "a", destination: "key", ...extra } as TransferRecord;
}
const delta = (changed: TransferRecord[], removed: string[] = []): TransferDelta => ({ changed, removed, summary: EMPTY_SUMMARY, notices: [] });
const initial = { jobs: new Map<string, TransferRecord>(), summary: EMPTY_SUMMARY, completions: [] };
const buckets = (state: { completions: Array<{ bucket: string }> }) => state.completions.map((c) => c.bucket);

describe("transfer store", () => {
  it.each([
    ["running → completed adds one", [record("1", "running")], record("1", "completed"), ["a"]],
    ["running → failed adds one", [record("1", "running")], record("1", "failed"), ["a"]],
    ["completed again adds none", [record("1", "completed")], record("1", "completed"), []],
    ["a first sight as completed adds one", [], record("1", "completed"), ["a"]],
    ["a completed download adds none", [record("1", "running", "download")], record("1", "completed", "download"), []],
    ["a move to another bucket adds both", [], record("1", "completed", "move", { destination: "b/x/y.txt" }), ["a", "b"]],
    ["a copy within the bucket adds one", [], record("1", "completed", "copy", { destination: "a/x.txt" }), ["a"]],
    ["a copy with an empty destination bucket adds one", [], record("1", "completed", "copy", { destination: "/x" }), ["a"]],
    ["running adds none", [], record("1", "running"), []],
  ])("%s", (_name, before, next, expected) => {
    const seeded = applyDelta(initial, delta(before), 1);
    const after = applyDelta(seeded, delta([next]), 2);
    expect(buckets(after).slice(buckets(seeded).length)).toEqual(expected);
    expect(after.jobs.get("1")).toEqual(next);
  });

  it("keeps the last 50 completions and leaves the list alone when nothing finished", () => {
    let state = applyDelta(initial, delta(Array.from({ length: 51 }, (_, i) => record(String(i), "completed", "upload", { bucket: `b${i}` }))));
    expect(state.completions).toHaveLength(50);
    expect(state.completions[0].bucket).toBe("b1");
    const before = state.completions;
    state = applyDelta(state, delta([record("x", "running")], ["0", "1"]));
    expect(state.completions).toBe(before);
    expect(state.jobs.has("0")).toBe(false);
    expect(state.jobs.has("x")).toBe(true);
  });

  it("applies a batch of events as if one by one, in order", () => {
    const seeded = applyDelta(initial, delta([record("1", "running"), record("2", "running")]), 1);
    const events: TransferDelta[] = [
      { ...delta([record("1", "completed")]), summary: { ...EMPTY_SUMMARY, completed: 1 } },
      delta([record("1", "completed"), record("3", "running")], ["2"]),
      delta([record("2", "failed", "copy", { destination: "b/x" })]),
      { ...delta([], ["3"]), summary: { ...EMPTY_SUMMARY, failed: 1 } },
    ];
    const oneByOne = events.reduce((state, event) => applyDelta(state, event, 2), seeded);
    const batched = applyDeltas(seeded, events, 2);
    expect(batched).toEqual(oneByOne);
    expect([...batched.jobs.keys()]).toEqual(["1", "2"]);
    expect(buckets(batched).slice(buckets(seeded).length)).toEqual(["a", "a", "b"]);
    expect(batched.summary.failed).toBe(1);
    expect(applyDeltas(seeded, [])).toBe(seeded);
  });

  it("replaces the summary and counts plannings as active", () => {
    useTransferStore.getState().apply({ ...delta([]), summary: { ...EMPTY_SUMMARY, queued: 2, running: 1, planning: 1, failed: 5 } });
    expect(activeTransferCount(useTransferStore.getState().summary)).toBe(4);
  });
});

describe("navigation store", () => {
  beforeEach(() => useNavigationStore.setState({ location: WELCOME_LOCATION, back: [], forward: [] }));
  const at = (prefix: string, bucket: string | null = "b") => ({ profileId: "p", bucket, prefix });

  it("does not push the welcome location, and ignores a move to where it is", () => {
    const nav = useNavigationStore.getState();
    nav.navigate(at(""));
    expect(useNavigationStore.getState().back).toEqual([]);
    nav.navigate(at("x/"));
    nav.goBack();
    const { back, forward } = useNavigationStore.getState();
    nav.navigate(at(""));
    expect(useNavigationStore.getState().back).toBe(back);
    expect(useNavigationStore.getState().forward).toBe(forward);
  });

  it("keeps at most 100 earlier locations, dropping the oldest", () => {
    const nav = useNavigationStore.getState();
    for (let i = 0; i <= MAX_HISTORY + 1; i++) nav.navigate(at(`${i}/`));
    const { back } = useNavigationStore.getState();
    expect(back).toHaveLength(MAX_HISTORY);
    expect(back[0].prefix).toBe("1/");
  });

  it("goes back and forward, and a new move empties forward", () => {
    const nav = useNavigationStore.getState();
    nav.navigate(at("a/"));
    nav.navigate(at("b/"));
    nav.goBack();
    expect(useNavigationStore.getState().location.prefix).toBe("a/");
    nav.goForward();
    expect(useNavigationStore.getState().location.prefix).toBe("b/");
    nav.goBack();
    nav.navigate(at("c/"));
    expect(useNavigationStore.getState().forward).toEqual([]);
  });

  it.each([
    [at("a/b/"), at("a/")],
    [at(""), at("", null)],
    [at("", null), at("", null)],
  ])("goUp from %j", (from, to) => {
    useNavigationStore.setState({ location: from });
    useNavigationStore.getState().goUp();
    expect(useNavigationStore.getState().location).toEqual(to);
  });

  it("forgets a deleted profile everywhere", () => {
    const nav = useNavigationStore.getState();
    nav.navigate(at("a/"));
    nav.navigate({ profileId: "q", bucket: null, prefix: "" });
    nav.navigate(at("b/"));
    nav.forgetProfile("p");
    const state = useNavigationStore.getState();
    expect(state.location).toEqual(WELCOME_LOCATION);
    expect(state.back.map((l) => l.profileId)).toEqual(["q"]);
  });
});

describe("selection store", () => {
  beforeEach(() => useSelectionStore.setState({ selected: new Set(), anchor: null, focused: null }));
  const keys = ["a", "b", "c", "d"];
  const state = () => {
    const { selected, anchor, focused } = useSelectionStore.getState();
    return { selected: [...selected].sort(), anchor, focused };
  };

  it("selects ranges from the anchor and keeps it", () => {
    const s = useSelectionStore.getState();
    s.select("b", "single", keys);
    s.select("d", "range", keys);
    expect(state()).toEqual({ selected: ["b", "c", "d"], anchor: "b", focused: "d" });
    s.select("a", "range", keys);
    expect(state()).toEqual({ selected: ["a", "b"], anchor: "b", focused: "a" });
  });

  it("selects only the key in range mode without an anchor", () => {
    useSelectionStore.getState().select("c", "range", keys);
    expect(state()).toEqual({ selected: ["c"], anchor: "c", focused: "c" });
  });

  it("toggles keys", () => {
    const s = useSelectionStore.getState();
    s.select("a", "toggle", keys);
    s.select("b", "toggle", keys);
    s.select("a", "toggle", keys);
    expect(state()).toEqual({ selected: ["b"], anchor: "a", focused: "a" });
  });

  it("retain changes anchor and focus only when something was removed", () => {
    useSelectionStore.setState({ selected: new Set(["a"]), anchor: "x", focused: "y" });
    useSelectionStore.getState().retain(["a"]);
    expect(state()).toEqual({ selected: ["a"], anchor: "x", focused: "y" });
    useSelectionStore.setState({ selected: new Set(["a", "b"]), anchor: "b", focused: "a" });
    useSelectionStore.getState().retain(["a", "c"]);
    expect(state()).toEqual({ selected: ["a"], anchor: null, focused: "a" });
  });

  it("selectAll anchors on the first key; clear keeps focus", () => {
    const s = useSelectionStore.getState();
    s.setFocused("c");
    s.selectAll(keys);
    expect(state()).toEqual({ selected: keys, anchor: "a", focused: "c" });
    s.clear();
    expect(state()).toEqual({ selected: [], anchor: null, focused: "c" });
  });
});

describe("ui store", () => {
  it("a newer question answers the pending one with null", async () => {
    const ui = useUiStore.getState();
    const first = ui.ask({ title: "First?", options: [{ value: "yes", label: "Yes" }] });
    const second = ui.ask({ title: "Second?", options: [{ value: 2, label: "Two" }] });
    await expect(first).resolves.toBeNull();
    expect(useUiStore.getState().prompt?.title).toBe("Second?");
    useUiStore.getState().answer(2);
    await expect(second).resolves.toBe(2);
    expect(useUiStore.getState().prompt).toBeNull();
  });

  it.each([
    ["setTransferPanelHeight", 50, "transferPanelHeight", 120],
    ["setTransferPanelHeight", 900, "transferPanelHeight", 600],
    ["setSidebarWidth", 1000, "sidebarWidth", 480],
    ["setSidebarWidth", 10, "sidebarWidth", 180],
    ["setSidebarWidth", 300, "sidebarWidth", 300],
  ] as const)("%s(%d) stores %s %d", (action, px, field, stored) => {
    useUiStore.getState()[action](px);
    expect(useUiStore.getState()[field]).toBe(stored);
  });

  it("toggles a panel, or sets it when told", () => {
    const ui = useUiStore.getState();
    useUiStore.setState({ propertiesOpen: false });
    ui.toggleProperties();
    expect(useUiStore.getState().propertiesOpen).toBe(true);
    ui.toggleProperties(true);
    expect(useUiStore.getState().propertiesOpen).toBe(true);
  });
});

describe("visible items store", () => {
  it("answers the visible items of the keys, in the keys' order", () => {
    useVisibleItemsStore.getState().setVisible([folderItem("a/"), folderItem("b/"), folderItem("c/")]);
    expect(useVisibleItemsStore.getState().itemsForKeys(["c/", "x/", "a/"]).map((i) => i.key)).toEqual(["c/", "a/"]);
  });

  // Each page of a large folder passes all its rows to both stores: with
  // nothing selected, neither may go over them, or a page costs more the
  // more pages came before it.
  it("goes over no row of the listing while nothing is selected", () => {
    let reads = 0;
    const watched = <T,>(array: T[]) =>
      new Proxy(array, {
        get(target, property, receiver) {
          reads++;
          return Reflect.get(target, property, receiver);
        },
      });
    const rows = Array.from({ length: 1000 }, (_, i) => folderItem(`f${i}/`));
    useVisibleItemsStore.getState().setVisible(watched(rows));
    useSelectionStore.setState({ selected: new Set(), anchor: null, focused: null });
    reads = 0;
    expect(useVisibleItemsStore.getState().itemsForKeys(useSelectionStore.getState().selected)).toEqual([]);
    useSelectionStore.getState().retain(watched(rows.map((row) => row.key)));
    expect(reads).toBe(0);
  });
});
