import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { frameBatch } from "@/lib/frame-batch";

describe("frameBatch", () => {
  let frames: Array<() => void>;
  beforeEach(() => {
    vi.useFakeTimers();
    frames = [];
    vi.stubGlobal("requestAnimationFrame", (run: () => void) => frames.push(run));
    vi.stubGlobal("cancelAnimationFrame", (id: number) => {
      frames[id - 1] = () => {};
    });
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("hands over everything pushed before a frame once, in order, then starts afresh", () => {
    const handed: number[][] = [];
    const batch = frameBatch<number>((items) => handed.push(items));
    batch.push(1);
    batch.push(2);
    batch.push(3);
    expect(handed).toEqual([]);
    frames.splice(0).forEach((run) => run());
    expect(handed).toEqual([[1, 2, 3]]);
    vi.runAllTimers();
    expect(handed).toHaveLength(1);
    batch.push(4);
    frames.splice(0).forEach((run) => run());
    expect(handed).toEqual([[1, 2, 3], [4]]);
  });

  it("hands over after the delay when no frame comes, as in a hidden window", () => {
    const handed: string[][] = [];
    const batch = frameBatch<string>((items) => handed.push(items), 100);
    batch.push("a");
    vi.advanceTimersByTime(99);
    expect(handed).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(handed).toEqual([["a"]]);
    frames.splice(0).forEach((run) => run());
    expect(handed).toEqual([["a"]]);
  });

  it("flushes at once on demand, and not again for an empty batch", () => {
    const handOver = vi.fn();
    const batch = frameBatch<number>(handOver);
    batch.flush();
    batch.push(7);
    batch.flush();
    vi.runAllTimers();
    frames.splice(0).forEach((run) => run());
    expect(handOver.mock.calls).toEqual([[[7]]]);
  });
});
