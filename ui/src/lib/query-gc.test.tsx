// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { renderHook } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import type { ReactNode } from "react";
import { LISTING_GC_MS, LISTING_MARKS_MAX, createQueryClient, queryKeys, useObjects } from "@/lib/queries";
import { fakeShell } from "@/test/fake-shell";
import { advance, resetStores } from "@/test/app-harness";

// A big folder: three pages of 1,000 objects each.
const PAGE = 1000;
beforeEach(() => {
  vi.useFakeTimers();
  resetStores();
  fakeShell.on("list_objects", (args) => {
    const page = args.token ? Number(args.token) : 0;
    return {
      prefix: args.prefix,
      folders: [],
      objects: Array.from({ length: PAGE }, (_, i) => ({
        key: `${args.prefix}object-${page * PAGE + i}`,
        size: 1,
        lastModified: null,
        storageClass: null,
        etag: null,
      })),
      hasFolderMarker: false,
      nextToken: page < 2 ? String(page + 1) : null,
    };
  });
});
afterEach(() => vi.useRealTimers());

describe("the listing cache of folders left behind", () => {
  it("drops a folder's pages once it has been out of sight for its gc time, and keeps the one shown", async () => {
    const client = createQueryClient();
    const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
    const view = renderHook(({ prefix }) => useObjects("p", "b", prefix), { wrapper, initialProps: { prefix: "big/" } });
    await advance(10);
    await view.result.current.fetchNextPage();
    await view.result.current.fetchNextPage();
    const cached = (prefix: string) => client.getQueryData<{ pages: unknown[] }>(queryKeys.objects("p", "b", prefix));
    expect(cached("big/")?.pages).toHaveLength(3);

    // Through many folders, each left after a few seconds.
    for (let i = 0; i < 30; i++) {
      view.rerender({ prefix: `folder-${i}/` });
      await advance(5_000);
    }
    const listings = () => client.getQueryCache().findAll({ queryKey: ["objects"] }).map((q) => q.queryKey[3]);
    expect(cached("big/")).toBeUndefined();
    // What is left: the folders of the last minute, the one shown among them.
    expect(listings().length).toBeLessThanOrEqual(LISTING_GC_MS / 5_000 + 1);
    expect(listings()).toContain("folder-29/");
    expect(listings()).not.toContain("folder-10/");

    await advance(LISTING_GC_MS * 2);
    expect(listings()).toEqual(["folder-29/"]);
    view.unmount();
    await advance(LISTING_GC_MS);
    expect(listings()).toEqual([]);
  });
});

describe("the marks of listing pages", () => {
  it("never number more than the limit, however many pages arrive", async () => {
    // The page's timeline as a list (fake timers stand in for `performance`).
    const timeline: { name: string; detail: unknown }[] = [];
    vi.spyOn(performance, "mark").mockImplementation(((name: string, options?: { detail?: unknown }) => {
      timeline.push({ name, detail: options?.detail });
    }) as unknown as typeof performance.mark);
    vi.spyOn(performance, "clearMarks").mockImplementation((name?: string) => {
      for (let i = timeline.length - 1; i >= 0; i--) if (!name || timeline[i].name === name) timeline.splice(i, 1);
    });
    const client = createQueryClient();
    const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
    const view = renderHook(({ prefix }) => useObjects("p", "b", prefix), { wrapper, initialProps: { prefix: "f-0/" } });
    for (let i = 1; i <= 400; i++) {
      await advance(1);
      await view.result.current.fetchNextPage();
      await view.result.current.fetchNextPage();
      view.rerender({ prefix: `f-${i}/` });
    }
    await advance(1);
    expect(timeline.length).toBeGreaterThan(0);
    expect(timeline.length).toBeLessThanOrEqual(LISTING_MARKS_MAX);
    expect(timeline.at(-1)).toEqual({ name: "orvane:listing", detail: { prefix: "f-400/", token: null } });
    vi.restoreAllMocks();
  });
});
