// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import type { SearchBatch } from "@/lib/api";
import { createQueryClient } from "@/lib/queries";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { useSelectionStore } from "@/lib/stores/selection-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { fakeShell } from "@/test/fake-shell";
import { advance, resetStores } from "@/test/app-harness";
import { SearchResults } from "@/features/search/search-results";

const P = "11111111-1111-4111-8111-111111111111";
const entry = (key: string) => ({ key, size: 4, lastModified: null, etag: null, storageClass: null });

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(400);
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(800);
  fakeShell.on("search_objects", () => new Promise(() => {}));
  fakeShell.on("cancel_search", () => null);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function show(query: string) {
  resetStores();
  useNavigationStore.setState({ location: { profileId: P, bucket: "b", prefix: "docs/" } });
  useUiStore.setState({ filter: query, searchMode: true });
  return render(
    <QueryClientProvider client={createQueryClient()}>
      <SearchResults />
    </QueryClientProvider>,
  );
}

/** The running search's id and a way to send it batches. */
function started() {
  const calls = fakeShell.callsOf("search_objects");
  const call = calls[calls.length - 1];
  const channel = (call.onBatch as { __orvaneChannel: number }).__orvaneChannel;
  const send = (batch: Partial<SearchBatch>) =>
    act(() => fakeShell.send(channel, { searchId: call.searchId, matches: [], scanned: 0, done: false, limitReached: false, error: null, ...batch }));
  return { call, send };
}

describe("search results", () => {
  it("starts one search once typing pauses and cancels the ids of earlier keystrokes", async () => {
    show("r");
    for (const text of ["re", "rep", "repo", "repor"]) {
      act(() => useUiStore.getState().setFilter(text));
      await advance(100);
    }
    expect(fakeShell.callsOf("search_objects")).toHaveLength(0);
    await advance(250);
    const searches = fakeShell.callsOf("search_objects");
    expect(searches).toHaveLength(1);
    expect(searches[0]).toMatchObject({ profileId: P, bucket: "b", prefix: "docs/", query: "repor" });
    const cancelled = fakeShell.callsOf("cancel_search").map((c) => c.searchId);
    expect(cancelled).toHaveLength(4);
    expect(cancelled).not.toContain(searches[0].searchId);
  });

  it("appends batches of the current search, ignores stale ones and reports the limit", async () => {
    show("report");
    await advance(250);
    const { call, send } = started();
    send({ matches: [entry("docs/a/report.pdf")], scanned: 1000 });
    act(() => fakeShell.send((call.onBatch as { __orvaneChannel: number }).__orvaneChannel, { searchId: "old", matches: [entry("docs/x")], scanned: 9, done: true, limitReached: false, error: null }));
    send({ matches: [entry("docs/report2.txt")], scanned: 2000, done: true, limitReached: true });
    const status = screen.getByRole("status");
    expect(status).toHaveTextContent("Scanned 2,000 keys under b/docs/ for names containing “report” — 2 found (result limit reached)");
    expect(screen.getByText("report.pdf")).toBeInTheDocument();
    expect(screen.queryByText("x")).toBeNull();
  });

  it.each([
    [1, "Scanned 1 key under"],
    [0, "Scanned 0 keys under"],
  ])("words %i scanned keys in the count's number", async (scanned, text) => {
    show("report");
    await advance(250);
    started().send({ scanned, done: true });
    expect(screen.getByRole("status")).toHaveTextContent(text);
  });

  it("keeps what was found when the search fails midway", async () => {
    show("report");
    await advance(250);
    const { send } = started();
    send({ matches: [entry("docs/report.pdf")], scanned: 10 });
    send({ done: true, error: { code: "network", message: "The connection was lost.", retryable: true } });
    expect(screen.getByRole("alert")).toHaveTextContent("The connection was lost.");
    expect(screen.getByText("report.pdf")).toBeInTheDocument();
  });

  it("a right press selects the clicked match, so Cut acts on it", async () => {
    show("txt");
    await advance(250);
    const { send } = started();
    send({ matches: [entry("docs/a.txt"), entry("docs/b.txt")], scanned: 2 });
    fireEvent.mouseDown(screen.getByText("a.txt"));
    fireEvent.mouseDown(screen.getByText("b.txt"), { button: 2 });
    fireEvent.contextMenu(screen.getByText("b.txt"));
    expect([...useSelectionStore.getState().selected]).toEqual(["docs/b.txt"]);
    await advance(0);
    const menu = screen.getByRole("menu");
    act(() => within(menu).getByRole("menuitem", { name: /^Cut/ }).click());
    expect(useUiStore.getState().clipboard?.items).toEqual([{ key: "docs/b.txt", size: 4 }]);
  });

  it("“Show in folder” leaves the search for the match's folder", async () => {
    show("c.txt");
    await advance(250);
    started().send({ matches: [entry("a/b/c.txt")], scanned: 1 });
    fireEvent.contextMenu(screen.getByText("c.txt", { selector: "[role=row] span" }));
    await advance(0);
    act(() => within(screen.getByRole("menu")).getByRole("menuitem", { name: /Show in folder/ }).click());
    expect(useUiStore.getState()).toMatchObject({ searchMode: false, filter: "" });
    expect(useNavigationStore.getState().location).toEqual({ profileId: P, bucket: "b", prefix: "a/b/" });
  });

  it("reports a search that cannot start and shows the empty panel", async () => {
    fakeShell.on("search_objects", () => Promise.reject({ code: "invalid_input", message: "Enter something to search for.", retryable: false }));
    show("x");
    await advance(250);
    expect(screen.getByText("No objects found")).toBeInTheDocument();
    expect(screen.getByText("No keys under this folder contain “x”.")).toBeInTheDocument();
  });
});
