import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { defaultRangeExtractor, useVirtualizer, type Range } from "@tanstack/react-virtual";

// A text preview holds up to 256 KB, and laying all of it out wrapped held the
// page for more than a second each time any of it changed. Only the rows in
// view (and a few either side) are on the page, so drawing costs the same for
// a short note and a long log. A row is one line of the text with its line
// break; a line longer than a screenful is cut into rows of whole wrapped
// lines (the wrap is at any character in a monospace font), so no row is
// costly to lay out either.

export type TextRow = { start: number; end: number };

/** Wrapped lines a row of a long line holds. */
const WRAPPED_LINES_PER_ROW = 64;
/** Characters a row of a long line holds before the box's width is known. */
const UNMEASURED_ROW_CHARS = 4096;
/** 11.5 px type at the snug line height. */
const LINE_HEIGHT = 16;

const isLowSurrogate = (code: number) => code >= 0xdc00 && code <= 0xdfff;

/** The rows the text is drawn in: each line with its line break, a line longer than `chunk` characters cut every `chunk` characters (never inside a character). */
export function textRows(text: string, chunk: number): TextRow[] {
  const rows: TextRow[] = [];
  let at = 0;
  while (at < text.length) {
    const newline = text.indexOf("\n", at);
    const end = newline < 0 ? text.length : newline + 1;
    for (let start = at; start < end; ) {
      let cut = Math.min(end, start + chunk);
      if (cut < end && cut > start + 1 && isLowSurrogate(text.charCodeAt(cut))) cut--;
      rows.push({ start, end: cut });
      start = cut;
    }
    at = end;
  }
  return rows.length > 0 ? rows : [{ start: 0, end: 0 }];
}

/**
 * The text in a scrolling box, drawn a screenful at a time. Selections stay
 * whole: the row a selection starts in stays on the page while it lasts, and
 * copying takes the text between its ends from the text itself, rows not
 * drawn included; Ctrl+A in the box selects the whole text.
 */
export function TextLines({ text }: { text: string }) {
  const box = useRef<HTMLPreElement>(null);
  const inner = useRef<HTMLSpanElement>(null);
  const probe = useRef<HTMLSpanElement>(null);
  const [columns, setColumns] = useState(0);

  useLayoutEffect(() => {
    const element = inner.current;
    const sample = probe.current;
    if (!element || !sample) return;
    const measure = () => {
      const charWidth = sample.getBoundingClientRect().width / 10;
      const width = element.clientWidth - 16; // the rows' padding
      setColumns(charWidth > 0 && width > 0 ? Math.max(1, Math.floor(width / charWidth)) : 0);
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  const chunk = columns > 0 ? columns * WRAPPED_LINES_PER_ROW : UNMEASURED_ROW_CHARS;
  const rows = useMemo(() => textRows(text, chunk), [text, chunk]);

  // The row a selection starts in: kept on the page while the selection lasts,
  // or the selection would lose its start when that row scrolls away.
  const [anchor, setAnchor] = useState<number | null>(null);
  useEffect(() => {
    const follow = () => {
      const selection = document.getSelection();
      const node = selection && !selection.isCollapsed ? selection.anchorNode : null;
      const row = (node instanceof Element ? node : node?.parentElement)?.closest<HTMLElement>("[data-row]");
      setAnchor(row && inner.current?.contains(row) ? Number(row.dataset.index) : null);
    };
    document.addEventListener("selectionchange", follow);
    return () => document.removeEventListener("selectionchange", follow);
  }, []);

  const rangeExtractor = useCallback(
    (range: Range) => {
      const indexes = defaultRangeExtractor(range);
      if (anchor === null || anchor >= range.count || indexes.includes(anchor)) return indexes;
      return [...indexes, anchor].sort((a, b) => a - b);
    },
    [anchor],
  );

  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => box.current,
    estimateSize: (index) => LINE_HEIGHT * Math.max(1, Math.ceil((rows[index].end - rows[index].start) / (columns || 40))),
    getItemKey: (index) => `${chunk}:${rows[index].start}`,
    rangeExtractor,
    overscan: 6,
    paddingStart: 8,
    paddingEnd: 8,
    // Before the box is measured (and where nothing lays out) a screenful is drawn.
    initialRect: { width: 320, height: 320 },
  });

  /** The offset in the text of a selection's end inside the box; null when it is elsewhere. */
  const offsetOf = (node: Node, offset: number, end: boolean): number | null => {
    if (node === inner.current || node === box.current) return end ? text.length : 0; // the whole box selected
    const row = (node instanceof Element ? node : node.parentElement)?.closest<HTMLElement>("[data-row]");
    if (!row || !inner.current?.contains(row)) return null;
    const { start, end: rowEnd } = rows[Number(row.dataset.index)] ?? { start: 0, end: 0 };
    if (node.nodeType === Node.TEXT_NODE) return Math.min(rowEnd, start + offset);
    return offset === 0 ? start : rowEnd;
  };

  const copy = (event: React.ClipboardEvent) => {
    const selection = document.getSelection();
    if (!selection || selection.rangeCount === 0 || selection.isCollapsed) return;
    const range = selection.getRangeAt(0);
    const from = offsetOf(range.startContainer, range.startOffset, false);
    const to = offsetOf(range.endContainer, range.endOffset, true);
    if (from === null || to === null) return; // reaches outside the box: the web view's own copy
    event.preventDefault();
    event.clipboardData.setData("text/plain", text.slice(from, to));
  };

  const keyDown = (event: React.KeyboardEvent) => {
    if ((event.ctrlKey || event.metaKey) && !event.altKey && !event.shiftKey && event.key.toLowerCase() === "a" && inner.current) {
      event.preventDefault();
      event.stopPropagation();
      document.getSelection()?.selectAllChildren(inner.current);
    }
  };

  return (
    <div className="relative font-mono text-[11.5px] leading-snug">
      {/* Ten characters' width, for how many fit on a wrapped line. */}
      <span ref={probe} aria-hidden className="pointer-events-none invisible absolute top-0 left-0 whitespace-pre select-none">
        0000000000
      </span>
      <pre ref={box} tabIndex={0} onCopy={copy} onKeyDown={keyDown} className="max-h-[20rem] overflow-auto outline-none selectable">
      <span ref={inner} data-slot="text-rows" className="relative block w-full" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((item) => {
          const row = rows[item.index];
          return (
            <span
              key={item.key}
              ref={virtualizer.measureElement}
              data-index={item.index}
              data-row=""
              className="absolute top-0 left-0 block w-full px-2 break-all whitespace-pre-wrap"
              style={{ transform: `translateY(${item.start}px)` }}
            >
              {text.slice(row.start, row.end)}
            </span>
          );
        })}
      </span>
      </pre>
    </div>
  );
}
