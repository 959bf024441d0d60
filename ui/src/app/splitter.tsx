import { useRef, type PointerEvent } from "react";
import { cn } from "@/lib/utils";

/**
 * A 1 px separator with a wider invisible grab area. Each pointer movement while
 * captured reports the distance since the last report; there is no keyboard control.
 */
export function Splitter({
  axis,
  label,
  onResize,
  onResizeEnd,
  className,
}: {
  axis: "x" | "y";
  label: string;
  onResize: (delta: number) => void;
  onResizeEnd?: () => void;
  className?: string;
}) {
  const last = useRef<number | null>(null);
  const position = (event: PointerEvent) => (axis === "x" ? event.clientX : event.clientY);
  return (
    <div
      role="separator"
      aria-orientation={axis === "x" ? "vertical" : "horizontal"}
      aria-label={label}
      className={cn(
        "relative z-10 shrink-0 bg-border",
        axis === "x"
          ? "w-px cursor-col-resize after:absolute after:inset-y-0 after:-left-1 after:-right-1 after:content-['']"
          : "h-px cursor-row-resize after:absolute after:inset-x-0 after:-top-1 after:-bottom-1 after:content-['']",
        className,
      )}
      onPointerDown={(event) => {
        event.currentTarget.setPointerCapture?.(event.pointerId);
        last.current = position(event);
      }}
      onPointerMove={(event) => {
        if (last.current === null) return;
        const now = position(event);
        const delta = now - last.current;
        last.current = now;
        if (delta !== 0) onResize(delta);
      }}
      onPointerUp={(event) => {
        if (last.current === null) return;
        last.current = null;
        event.currentTarget.releasePointerCapture?.(event.pointerId);
        onResizeEnd?.();
      }}
    />
  );
}
