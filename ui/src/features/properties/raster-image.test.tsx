// @vitest-environment jsdom
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen } from "@testing-library/react";
import { IMAGE_DECODE_TIME_MS } from "@/features/properties/image-decode";
import { RasterImage, TOO_SLOW, UNDECODABLE, decodeSize } from "@/features/properties/raster-image";

// A stand-in for the decoding worker: it answers only when the test says so.
const decoder = vi.hoisted(() => {
  type Answer = { width: number; height: number; pixels: ArrayBuffer } | { failed: true };
  class Worker {
    static made: Worker[] = [];
    onmessage: ((event: { data: Answer }) => void) | null = null;
    onerror: (() => void) | null = null;
    asked: unknown = null;
    terminated = false;
    constructor() {
      Worker.made.push(this);
    }
    postMessage(request: unknown) {
      this.asked = request;
    }
    terminate() {
      this.terminated = true;
    }
    /** Answers as the worker would, unless it was ended. */
    answer(data: Answer) {
      if (!this.terminated) this.onmessage?.({ data });
    }
  }
  return { Worker };
});
vi.mock("@/features/properties/image-decoder.worker.ts?worker", () => ({ default: decoder.Worker }));

const context = { putImageData: vi.fn() };
beforeAll(() => {
  vi.stubGlobal(
    "ImageData",
    class {
      constructor(
        readonly data: Uint8ClampedArray,
        readonly width: number,
        readonly height: number,
      ) {}
    },
  );
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(() => context as unknown as CanvasRenderingContext2D);
});
afterAll(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});
beforeEach(() => {
  decoder.Worker.made = [];
  context.putImageData.mockClear();
});

const PHOTO = { width: 4000, height: 3000 };
const pixels = (width: number, height: number) => ({ width, height, pixels: new ArrayBuffer(width * height * 4) });

function show(bytes = new Uint8Array([1, 2, 3])) {
  return render(
    <RasterImage bytes={bytes} name="photo.jpg" type="image/jpeg" size={PHOTO} refused={(message) => <p role="alert">{message}</p>} />,
  );
}

describe("decodeSize", () => {
  it.each<[string, { width: number; height: number }, number, number, { width: number; height: number }]>([
    ["a small image in a wide box on a dense screen keeps its own size", { width: 40, height: 30 }, 600, 2, { width: 40, height: 30 }],
    ["an image one pixel wide keeps its own size", { width: 1, height: 1 }, 300, 3, { width: 1, height: 1 }],
    ["a photo is fitted to the box's width at the screen's density", PHOTO, 300, 2, { width: 600, height: 450 }],
    ["a tall photo is fitted to the box's height", { width: 3000, height: 4000 }, 300, 1, { width: 176, height: 234 }],
  ])("%s", (_name, size, box, ratio, decoded) => {
    expect(decodeSize(size, box, ratio)).toEqual(decoded);
  });
});

describe("RasterImage", () => {
  it("says it is loading until the pixels come, then draws them once", async () => {
    show();
    expect(screen.getByText("Loading preview…")).toBeInTheDocument();
    const [worker] = decoder.Worker.made;
    expect(worker.asked).toMatchObject({ resize: { width: 300, height: 225 } });
    await act(async () => worker.answer(pixels(300, 225)));
    expect(screen.queryByText("Loading preview…")).toBeNull();
    expect(context.putImageData).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("img", { name: "photo.jpg" })).toHaveProperty("width", 300);
    expect(worker.terminated).toBe(true);
  });

  it("ends a decoding that passes its time and says so", async () => {
    vi.useFakeTimers();
    try {
      show();
      const [worker] = decoder.Worker.made;
      act(() => vi.advanceTimersByTime(IMAGE_DECODE_TIME_MS - 1));
      expect(worker.terminated).toBe(false);
      expect(screen.getByText("Loading preview…")).toBeInTheDocument();
      await act(async () => vi.advanceTimersByTime(1));
      expect(worker.terminated).toBe(true);
      expect(screen.getByRole("alert")).toHaveTextContent(TOO_SLOW);
      expect(screen.queryByText("Loading preview…")).toBeNull();
      expect(context.putImageData).not.toHaveBeenCalled();
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ["the preview goes away", (view: ReturnType<typeof show>) => view.unmount()],
    ["other bytes are shown", (view: ReturnType<typeof show>) => view.rerender(
      <RasterImage bytes={new Uint8Array([4])} name="other.jpg" type="image/jpeg" size={PHOTO} refused={(message) => <p role="alert">{message}</p>} />,
    )],
  ])("ends the decoding still running when %s", async (_name, leave) => {
    const view = show();
    const [first] = decoder.Worker.made;
    act(() => leave(view));
    expect(first.terminated).toBe(true);
    await act(async () => first.answer(pixels(300, 225)));
    expect(context.putImageData).not.toHaveBeenCalled();
  });

  it("says an image the worker could not decode is not shown", async () => {
    show();
    await act(async () => decoder.Worker.made[0].answer({ failed: true }));
    expect(screen.getByRole("alert")).toHaveTextContent(UNDECODABLE);
    expect(decoder.Worker.made[0].terminated).toBe(true);
  });
});
