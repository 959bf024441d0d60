import { memo, type MouseEvent } from "react";
import type { VirtualItem } from "@tanstack/react-virtual";
import { ArrowDownIcon, ArrowUpIcon } from "lucide-react";
import { DASH, formatBytes, formatDateTime } from "@/lib/format";
import { kindLabel } from "@/lib/file-kinds";
import { keyLabel } from "@/lib/keys";
import { visibleName } from "@/lib/display-name";
import { DisplayName } from "@/components/display-name";
import { useSelectionStore } from "@/lib/stores/selection-store";
import type { DropTarget } from "@/lib/stores/ui-store";
import type { BrowserItem } from "@/lib/stores/visible-items-store";
import { cn } from "@/lib/utils";
import { Checkbox } from "@/components/ui/controls";
import { FileIcon } from "@/components/file-icon";
import type { SortKey, SortState } from "@/features/browser/entries";
import { useAnyMenuOpen } from "@/components/ui/open-menus";

export const ROW_HEIGHT = 26;
export const OVERSCAN = 12;
// 1.75rem at the page's 13 px root.
export const HEADER_HEIGHT = 22.75;

/**
 * Names keep at least 10rem; in a narrow list the other columns give way
 * first, by the width of the list itself (a container query on the scroll
 * area, so an open side panel counts as much as a small window): storage
 * class first, then kind, then last modified; the size stays. Each threshold
 * is the name's minimum plus the columns still shown, their gaps, the row's
 * padding and the checkbox column.
 */
const GIVES_WAY: Partial<Record<SortKey, string>> = {
  class: "@max-[700px]:hidden",
  type: "@max-[590px]:hidden",
  modified: "@max-[460px]:hidden",
};
const NAME_CELL = "min-w-[10rem] flex-1";

const COLUMNS: Array<{ key: SortKey; label: string; className: string }> = [
  { key: "name", label: "Name", className: NAME_CELL },
  { key: "type", label: "Kind", className: cn("w-[120px] shrink-0", GIVES_WAY.type) },
  { key: "size", label: "Size", className: "w-[90px] shrink-0 justify-end pr-3 text-right" },
  { key: "modified", label: "Last modified", className: cn("w-[150px] shrink-0", GIVES_WAY.modified) },
  { key: "class", label: "Storage class", className: cn("w-[110px] shrink-0", GIVES_WAY.class) },
];

function storageClassText(item: BrowserItem): string {
  if (item.isFolder) return "";
  return (item.storageClass ?? "STANDARD").replaceAll("_", " ");
}

/** What a row or tile does with the pointer; the same object for every render. */
export type RowHandlers = {
  press: (event: MouseEvent, item: BrowserItem) => void;
  open: (item: BrowserItem) => void;
  toggle: (key: string) => void;
};

/**
 * What makes an element the row or tile of an entry, in either view: the
 * attributes the browser and drops find it by (its key, its index, the prefix
 * a drop onto a folder goes to), its tooltip, and the pointer's press and open.
 * `titled` is false while a menu is open: the system's tooltip would cover the
 * menu's first items until the pointer moves.
 */
export function entryAttributes(item: BrowserItem, index: number, handlers: RowHandlers, titled = true) {
  return {
    "data-entry-key": item.key,
    "data-entry-index": index,
    "data-drop-prefix": item.isFolder ? item.key : undefined,
    title: titled ? visibleName(item.key) : undefined,
    onMouseDown: (event: MouseEvent) => handlers.press(event, item),
    onDoubleClick: () => handlers.open(item),
  };
}

type ObjectRowProps = {
  item: BrowserItem;
  index: number;
  top: number;
  selected: boolean;
  focused: boolean;
  dropHere: boolean;
  cut: boolean;
  showCheckboxes: boolean;
  showStorageClass: boolean;
  handlers: RowHandlers;
};

/** One row of the list view; memoised, as scrolling re-renders the list many times a second. */
const ObjectRow = memo(function ObjectRow({ item, index, top, selected, focused, dropHere, cut, showCheckboxes, showStorageClass, handlers }: ObjectRowProps) {
  const menuOpen = useAnyMenuOpen();
  return (
    <div
      role="row"
      aria-rowindex={index + 2}
      aria-selected={selected}
      {...entryAttributes(item, index, handlers, !menuOpen)}
      className={cn(
        "absolute inset-x-0 top-0 flex items-center gap-2 px-3 text-[13px] contain-strict",
        selected ? "bg-selection text-selection-foreground" : index % 2 === 1 && "bg-muted/40",
        !selected && focused && "ring-1 ring-ring ring-inset",
        dropHere && "ring-2 ring-primary ring-inset",
        cut && "opacity-55",
      )}
      style={{ height: ROW_HEIGHT, transform: `translateY(${top}px)` }}
    >
      {showCheckboxes && (
        <span className="flex w-5 shrink-0 items-center" onMouseDown={(event) => event.stopPropagation()}>
          {/* Out of the Tab order: the list is one stop whose keys move and
              select, and a folder's thousands of boxes would stand between
              it and the rest of the window. */}
          <Checkbox tabIndex={-1} aria-label={`Select ${visibleName(keyLabel(item.key))}`} checked={selected} onCheckedChange={() => handlers.toggle(item.key)} />
        </span>
      )}
      <span role="gridcell" className={cn("flex items-center gap-2", NAME_CELL)}>
        <FileIcon name={item.key} className={cn(selected && "text-current")} />
        <DisplayName name={keyLabel(item.key)} className="truncate" />
      </span>
      <span role="gridcell" className={cn("w-[120px] shrink-0 truncate", GIVES_WAY.type, !selected && "text-muted-foreground")}>
        {kindLabel(item.key)}
      </span>
      <span role="gridcell" className={cn("w-[90px] shrink-0 pr-3 text-right tabular-nums", !selected && "text-muted-foreground")}>
        {item.isFolder ? DASH : formatBytes(item.size)}
      </span>
      <span role="gridcell" className={cn("w-[150px] shrink-0 truncate", GIVES_WAY.modified, !selected && "text-muted-foreground")}>
        {item.isFolder ? "" : formatDateTime(item.lastModified)}
      </span>
      {showStorageClass && (
        <span role="gridcell" className={cn("w-[110px] shrink-0 truncate text-[12px]", GIVES_WAY.class, !selected && "text-muted-foreground")}>
          {storageClassText(item)}
        </span>
      )}
    </div>
  );
});

type ListHeaderProps = {
  sort: SortState;
  onSort: (key: SortKey) => void;
  keys: string[];
  allSelected: boolean;
  showCheckboxes: boolean;
  showStorageClass: boolean;
};

/** The list view's sticky header row: the select-all box and the sortable columns. */
export function ListHeader({ sort, onSort, keys, allSelected, showCheckboxes, showStorageClass }: ListHeaderProps) {
  return (
    <div role="row" aria-rowindex={1} className="sticky top-0 z-10 flex items-center gap-2 border-b bg-chrome px-3 text-[12px] font-medium text-muted-foreground" style={{ height: HEADER_HEIGHT }}>
      {showCheckboxes && (
        <span className="flex w-5 shrink-0 items-center" onMouseDown={(event) => event.stopPropagation()}>
          <Checkbox
            aria-label="Select all"
            checked={allSelected}
            onCheckedChange={(checked) => {
              const selection = useSelectionStore.getState();
              if (checked === true) selection.selectAll(keys);
              else selection.clear();
            }}
          />
        </span>
      )}
      {COLUMNS.filter((column) => column.key !== "class" || showStorageClass).map((column) => {
        const active = sort.key === column.key;
        return (
          <button
            key={column.key}
            type="button"
            role="columnheader"
            aria-sort={active ? (sort.dir === 1 ? "ascending" : "descending") : "none"}
            tabIndex={-1}
            onMouseDown={(event) => event.stopPropagation()}
            onClick={() => onSort(column.key)}
            className={cn("flex h-full items-center gap-1 text-left hover:text-foreground", column.className, active && "text-foreground")}
          >
            {column.label}
            {active && (sort.dir === 1 ? <ArrowUpIcon className="size-3" /> : <ArrowDownIcon className="size-3" />)}
          </button>
        );
      })}
    </div>
  );
}

type ObjectListProps = {
  entries: BrowserItem[];
  virtualRows: VirtualItem[];
  totalSize: number;
  scrollMargin: number;
  selected: ReadonlySet<string>;
  focused: string | null;
  dropTarget: DropTarget | null;
  cutKeys: ReadonlySet<string>;
  showCheckboxes: boolean;
  showStorageClass: boolean;
  handlers: RowHandlers;
};

/** The rows of the list view that the virtualiser has in its window. */
export function ObjectList({ entries, virtualRows, totalSize, scrollMargin, selected, focused, dropTarget, cutKeys, showCheckboxes, showStorageClass, handlers }: ObjectListProps) {
  return (
    <div role="rowgroup" data-empty-area="" className="relative w-full" style={{ height: totalSize }}>
      {virtualRows.map((row) => {
        const item = entries[row.index];
        return (
          <ObjectRow
            key={item.key}
            item={item}
            index={row.index}
            top={row.start - scrollMargin}
            selected={selected.has(item.key)}
            focused={focused === item.key}
            dropHere={!!dropTarget?.active && item.isFolder && dropTarget.prefix === item.key}
            cut={cutKeys.has(item.key)}
            showCheckboxes={showCheckboxes}
            showStorageClass={showStorageClass}
            handlers={handlers}
          />
        );
      })}
    </div>
  );
}
