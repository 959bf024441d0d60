/**
 * Collects items and hands them over together, at most once per animation
 * frame: the store update and the render they cause happen once per frame
 * however many events arrived in it. Frames stop in a hidden window, so a
 * batch is also handed over `maxDelayMs` after its first item.
 */
export type FrameBatch<T> = {
  push: (item: T) => void;
  /** Hands over what is pending now. */
  flush: () => void;
};

export function frameBatch<T>(handOver: (items: T[]) => void, maxDelayMs = 100): FrameBatch<T> {
  let pending: T[] = [];
  let frame: number | undefined;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const flush = () => {
    if (frame !== undefined) cancelAnimationFrame(frame);
    if (timer !== undefined) clearTimeout(timer);
    frame = timer = undefined;
    const items = pending;
    pending = [];
    if (items.length > 0) handOver(items);
  };
  return {
    push(item) {
      pending.push(item);
      if (pending.length > 1) return;
      if (typeof requestAnimationFrame === "function") frame = requestAnimationFrame(flush);
      timer = setTimeout(flush, maxDelayMs);
    },
    flush,
  };
}
