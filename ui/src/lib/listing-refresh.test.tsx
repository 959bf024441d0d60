// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, renderHook } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import type { ReactNode } from "react";
import type { TransferRecord } from "@/lib/api";
import { createQueryClient, useListingRefreshOnCompletion, useObjects } from "@/lib/queries";
import { EMPTY_SUMMARY, useTransferStore } from "@/lib/stores/transfer-store";
import { fakeShell } from "@/test/fake-shell";
import { advance, resetStores } from "@/test/app-harness";

const done = (id: string, bucket: string, kind: TransferRecord["kind"] = "upload", destination = "k"): TransferRecord =>
  ({ id, kind, status: "completed", profileId: "p", bucket, destination }) as TransferRecord;
const finish = (...records: TransferRecord[]) =>
  act(() => useTransferStore.getState().apply({ changed: records, removed: [], summary: EMPTY_SUMMARY, notices: [] }));

beforeEach(() => {
  vi.useFakeTimers();
  resetStores();
  fakeShell.on("list_objects", (args) => ({ prefix: args.prefix, folders: [], objects: [], hasFolderMarker: false, nextToken: null }));
});
afterEach(() => vi.useRealTimers());

function listings() {
  const client = createQueryClient();
  const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
  renderHook(
    () => {
      useListingRefreshOnCompletion();
      useObjects("p", "a", "");
      useObjects("p", "a", "x/");
      useObjects("p", "b", "");
    },
    { wrapper },
  );
}
const loads = (bucket: string) => fakeShell.callsOf("list_objects").filter((args) => args.bucket === bucket).length;

describe("listing refresh after transfers", () => {
  it("reloads every open folder of a bucket once, 400 ms after completions pause", async () => {
    listings();
    await advance(10);
    expect([loads("a"), loads("b")]).toEqual([2, 1]);
    finish(done("1", "a"));
    await advance(300);
    finish(done("2", "a"), done("3", "a"));
    await advance(399);
    expect(loads("a")).toBe(2);
    await advance(1);
    await advance(10);
    expect([loads("a"), loads("b")]).toEqual([4, 1]);
  });

  it("reloads the destination bucket of a move, and nothing for downloads", async () => {
    listings();
    await advance(10);
    finish(done("1", "a", "download", "/home/u/k"));
    await advance(500);
    expect([loads("a"), loads("b")]).toEqual([2, 1]);
    finish(done("2", "a", "move", "b/x/y.txt"));
    await advance(410);
    expect([loads("a"), loads("b")]).toEqual([4, 2]);
  });
});
