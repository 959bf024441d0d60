import { useEffect, useState, type RefObject } from "react";
import { formatBytes } from "@/lib/format";
import { keyLabel } from "@/lib/keys";
import { DisplayName } from "@/components/display-name";
import type { DropTarget } from "@/lib/stores/ui-store";
import type { BrowserItem } from "@/lib/stores/visible-items-store";
import { cn } from "@/lib/utils";
import { FileIcon } from "@/components/file-icon";
import { entryAttributes, type RowHandlers } from "@/features/browser/object-list";
import { lastTileAbove } from "@/features/browser/paging";
import { useAnyMenuOpen } from "@/components/ui/open-menus";

/** The grid is not virtualised, so it draws at most this many tiles. */
export const GRID_LIMIT = 3000;

/**
 * The index of the last tile in view of the grid drawn inside `scrollRef`,
 * measured on the tiles themselves (a tile covers far more pixels than a list
 * row), -1 while `count` is 0. Measured again on scrolling, on resizing and
 * whenever the number of tiles changes.
 */
export function useGridWindow(scrollRef: RefObject<HTMLElement | null>, count: number): number {
  const [last, setLast] = useState(-1);
  useEffect(() => {
    const area = scrollRef.current;
    if (!area || count === 0) {
      setLast(-1);
      return;
    }
    const measure = () => {
      const tiles = area.querySelector("[data-tiles]")?.children;
      if (!tiles) return;
      // The scroll area is the tiles' offset parent, so their tops are in its content's coordinates.
      const topOf = (index: number) => (tiles[index] as HTMLElement).offsetTop;
      setLast(lastTileAbove(Math.min(count, tiles.length), topOf, area.scrollTop + area.clientHeight));
    };
    measure();
    area.addEventListener("scroll", measure, { passive: true });
    const resize = new ResizeObserver(measure);
    resize.observe(area);
    return () => {
      area.removeEventListener("scroll", measure);
      resize.disconnect();
    };
  }, [scrollRef, count]);
  return last;
}

type ObjectGridProps = {
  entries: BrowserItem[];
  selected: ReadonlySet<string>;
  dropTarget: DropTarget | null;
  cutKeys: ReadonlySet<string>;
  handlers: RowHandlers;
};

/** The grid view: a tile per entry, the first GRID_LIMIT of them. */
export function ObjectGrid({ entries, selected, dropTarget, cutKeys, handlers }: ObjectGridProps) {
  const menuOpen = useAnyMenuOpen();
  return (
    <div data-empty-area="" data-tiles="" className="grid gap-1 p-2" style={{ gridTemplateColumns: "repeat(auto-fill, minmax(112px, 1fr))" }}>
      {entries.slice(0, GRID_LIMIT).map((item, index) => {
        const isSelected = selected.has(item.key);
        const dropHere = !!dropTarget?.active && item.isFolder && dropTarget.prefix === item.key;
        return (
          <div
            key={item.key}
            role="row"
            aria-rowindex={index + 1}
            aria-selected={isSelected}
            {...entryAttributes(item, index, handlers, !menuOpen)}
            className={cn(
              "flex flex-col items-center gap-1 rounded-lg p-2 text-center text-[12px]",
              isSelected ? "bg-selection text-selection-foreground" : "hover:bg-muted",
              dropHere && "ring-2 ring-primary",
              cutKeys.has(item.key) && "opacity-55",
            )}
          >
            <FileIcon name={item.key} className={cn("size-[2.75rem]", isSelected && "text-current")} />
            <span role="gridcell" className="line-clamp-2 w-full break-all">
              <DisplayName name={keyLabel(item.key)} />
            </span>
            {!item.isFolder && <span className={cn("text-[11px]", !isSelected && "text-muted-foreground")}>{formatBytes(item.size)}</span>}
          </div>
        );
      })}
      {entries.length > GRID_LIMIT && (
        <div className="col-span-full p-3 text-center text-[12px] text-muted-foreground">
          Showing the first {GRID_LIMIT.toLocaleString()} items. Switch to list view to see all {entries.length.toLocaleString()}.
        </div>
      )}
    </div>
  );
}
