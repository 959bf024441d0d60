import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { ArrowDownIcon, ArrowUpIcon, FolderOpenIcon, FolderPlusIcon, Loader2Icon, RefreshCwIcon, SearchXIcon, UploadIcon } from "lucide-react";
import { DASH, formatBytes, formatCount, formatDateTime } from "@/lib/format";
import { kindLabel } from "@/lib/file-kinds";
import { keyLabel } from "@/lib/keys";
import { markKeyHandled } from "@/lib/handled-keys";
import { useObjects, useSettings } from "@/lib/queries";
import { isMacPlatform } from "@/lib/shortcuts";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { useSelectionStore } from "@/lib/stores/selection-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { useVisibleItemsStore, type BrowserItem } from "@/lib/stores/visible-items-store";
import { cn } from "@/lib/utils";
import { Button } from "@/components/ui/button";
import { Checkbox } from "@/components/ui/controls";
import { EmptyState } from "@/components/ui/empty-state";
import { ContextMenu, ContextMenuFromEntries, ContextMenuTrigger, type MenuEntry } from "@/components/ui/menus";
import { Skeleton } from "@/components/ui/misc";
import { FileIcon } from "@/components/file-icon";
import { DEFAULT_SORT, buildEntries, listErrorState, type SortKey, type SortState } from "@/features/browser/entries";
import { backgroundMenuEntries, objectMenuEntries, useObjectActions, type ObjectActions } from "@/features/browser/object-actions";

export { listErrorState } from "@/features/browser/entries";

export const ROW_HEIGHT = 26;
const OVERSCAN = 12;
const PAGE_AHEAD_ROWS = 40;
export const AUTO_PAGE_LIMIT = 10;
export const GRID_LIMIT = 3000;
const PAGE_STEP = 20;
// 1.75rem at the page's 13 px root.
const HEADER_HEIGHT = 22.75;

const mac = isMacPlatform();

const COLUMNS: Array<{ key: SortKey; label: string; className: string }> = [
  { key: "name", label: "Name", className: "min-w-0 flex-1" },
  { key: "type", label: "Kind", className: "w-[120px] shrink-0" },
  { key: "size", label: "Size", className: "w-[90px] shrink-0 justify-end pr-3 text-right" },
  { key: "modified", label: "Last modified", className: "w-[150px] shrink-0" },
  { key: "class", label: "Storage class", className: "w-[110px] shrink-0" },
];

function storageClassText(item: BrowserItem): string {
  if (item.isFolder) return "";
  return (item.storageClass ?? "STANDARD").replaceAll("_", " ");
}

function isPlainLeftPress(event: MouseEvent) {
  return event.button === 0;
}

type RowHandlers = {
  press: (event: MouseEvent, item: BrowserItem) => void;
  open: (item: BrowserItem) => void;
  toggle: (key: string) => void;
};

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
  return (
    <div
      role="row"
      aria-rowindex={index + 2}
      aria-selected={selected}
      data-entry-key={item.key}
      data-entry-index={index}
      data-drop-prefix={item.isFolder ? item.key : undefined}
      title={item.key}
      onMouseDown={(event) => handlers.press(event, item)}
      onDoubleClick={() => handlers.open(item)}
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
          <Checkbox aria-label={`Select ${keyLabel(item.key)}`} checked={selected} onCheckedChange={() => handlers.toggle(item.key)} />
        </span>
      )}
      <span role="gridcell" className="flex min-w-0 flex-1 items-center gap-2">
        <FileIcon name={item.key} className={cn(selected && "text-current")} />
        <span className="truncate">{keyLabel(item.key)}</span>
      </span>
      <span role="gridcell" className={cn("w-[120px] shrink-0 truncate", !selected && "text-muted-foreground")}>
        {kindLabel(item.key)}
      </span>
      <span role="gridcell" className={cn("w-[90px] shrink-0 pr-3 text-right tabular-nums", !selected && "text-muted-foreground")}>
        {item.isFolder ? DASH : formatBytes(item.size)}
      </span>
      <span role="gridcell" className={cn("w-[150px] shrink-0 truncate", !selected && "text-muted-foreground")}>
        {item.isFolder ? "" : formatDateTime(item.lastModified)}
      </span>
      {showStorageClass && (
        <span role="gridcell" className={cn("w-[110px] shrink-0 truncate text-[12px]", !selected && "text-muted-foreground")}>
          {storageClassText(item)}
        </span>
      )}
    </div>
  );
});

/** The listing of the open folder: a virtualised list or a grid of tiles. */
export function ObjectBrowser() {
  const { profileId, bucket, prefix } = useNavigationStore((s) => s.location);
  const query = useObjects(profileId, bucket, prefix);
  const filter = useUiStore((s) => s.filter);
  const viewMode = useUiStore((s) => s.viewMode);
  const clipboard = useUiStore((s) => s.clipboard);
  const dropTarget = useUiStore((s) => s.dropTarget);
  const settings = useSettings().data;
  const showStorageClass = settings?.ui.showStorageClass ?? true;
  const showCheckboxes = settings?.ui.showCheckboxes ?? false;
  const selected = useSelectionStore((s) => s.selected);
  const focused = useSelectionStore((s) => s.focused);
  const actions = useObjectActions();
  const [sort, setSort] = useState<SortState>(DEFAULT_SORT);
  const [menu, setMenu] = useState<MenuEntry[]>([]);
  const scrollRef = useRef<HTMLDivElement>(null);
  const latestRef = useRef<{ press: (event: MouseEvent, item: BrowserItem) => void; open: (item: BrowserItem) => void; keys: string[] }>(null!);
  const rowHandlers = useMemo<RowHandlers>(
    () => ({
      press: (event, item) => latestRef.current.press(event, item),
      open: (item) => latestRef.current.open(item),
      toggle: (key) => useSelectionStore.getState().select(key, "toggle", latestRef.current.keys),
    }),
    [],
  );

  const pages = useMemo(() => query.data?.pages ?? [], [query.data]);
  const entries = useMemo(() => buildEntries(pages, filter, sort), [pages, filter, sort]);
  const keys = useMemo(() => entries.map((item) => item.key), [entries]);
  const folderCount = useMemo(() => entries.reduce((n, item) => n + (item.isFolder ? 1 : 0), 0), [entries]);

  useEffect(() => {
    useVisibleItemsStore.getState().setVisible(entries);
    useSelectionStore.getState().retain(keys);
  }, [entries, keys]);

  useEffect(() => {
    const selection = useSelectionStore.getState();
    selection.clear();
    selection.setFocused(null);
    if (scrollRef.current) scrollRef.current.scrollTop = 0;
  }, [profileId, bucket, prefix]);

  const virtualizer = useVirtualizer({
    count: entries.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: OVERSCAN,
    scrollMargin: viewMode === "list" ? HEADER_HEIGHT : 0,
    scrollPaddingStart: viewMode === "list" ? HEADER_HEIGHT : 0,
  });
  const virtualRows = virtualizer.getVirtualItems();
  const lastVisible = virtualRows.length > 0 ? virtualRows[virtualRows.length - 1].index : -1;

  const pageCount = pages.length;
  const hasMore = !!query.hasNextPage;
  const fetchingMore = query.isFetchingNextPage;
  // After every render: page on while the end of the loaded rows is near.
  useEffect(() => {
    if (lastVisible < 0 || lastVisible < entries.length - PAGE_AHEAD_ROWS) return;
    if (!hasMore || fetchingMore || query.isFetching || pageCount >= AUTO_PAGE_LIMIT) return;
    void query.fetchNextPage();
  });

  const itemsForMenu = (item: BrowserItem) =>
    selected.has(item.key) ? entries.filter((entry) => selected.has(entry.key)) : [item];

  const pressEntry = (event: MouseEvent, item: BrowserItem) => {
    const selection = useSelectionStore.getState();
    if (isPlainLeftPress(event)) {
      if (event.shiftKey) selection.select(item.key, "range", keys);
      else if (mac ? event.metaKey : event.ctrlKey) selection.select(item.key, "toggle", keys);
      else selection.select(item.key, "single", keys);
    } else if (event.button === 2 && !selection.selected.has(item.key)) {
      selection.select(item.key, "single", keys);
    }
  };

  const openMenu = (event: MouseEvent) => {
    if (!bucket) return;
    const row = (event.target as Element).closest<HTMLElement>("[data-entry-key]");
    const item = row ? entries.find((entry) => entry.key === row.dataset.entryKey) : undefined;
    const hasClipboard = !!clipboard && clipboard.items.length > 0;
    setMenu(item ? objectMenuEntries(actions, itemsForMenu(item), bucket, hasClipboard) : backgroundMenuEntries(actions, hasClipboard));
  };

  const pressBackground = (event: MouseEvent) => {
    const target = event.target as HTMLElement;
    if (target === event.currentTarget || target.dataset.emptyArea !== undefined) useSelectionStore.getState().clear();
  };

  const scrollToEntry = (index: number) => {
    if (viewMode === "list") virtualizer.scrollToIndex(index);
    else scrollRef.current?.querySelector(`[data-entry-index="${index}"]`)?.scrollIntoView?.({ block: "nearest" });
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const handled = handleListKey(event, entries, keys, actions);
    if (handled === null) return;
    event.preventDefault();
    markKeyHandled(event.nativeEvent);
    if (handled >= 0) scrollToEntry(handled);
  };

  // The rows get handlers that never change, so a row renders again only when
  // what it shows changes, not on every scroll step; they call the closures of
  // the newest committed render.
  useLayoutEffect(() => {
    latestRef.current = { press: pressEntry, open: actions.openEntry, keys };
  });

  if (!profileId || !bucket) return null;

  if (query.isError && !query.data) {
    const state = listErrorState(query.error);
    return (
      <EmptyState tone="error" icon={state.icon} title={state.title} description={state.description} className="h-full">
        <Button variant="outline" size="sm" onClick={() => void query.refetch()}>
          <RefreshCwIcon /> Try again
        </Button>
      </EmptyState>
    );
  }

  const firstLoad = !query.data;
  const cutKeys = new Set(
    clipboard?.mode === "cut" && clipboard.profileId === profileId && clipboard.bucket === bucket ? clipboard.items.map((i) => i.key) : [],
  );
  const dropOnHere = !!dropTarget?.active && dropTarget.prefix === prefix;
  const allSelected = entries.length > 0 && entries.every((item) => selected.has(item.key));
  const label = `Contents of ${bucket}/${prefix}`;

  let body: React.ReactNode;
  if (firstLoad) {
    body = (
      <div aria-label="Loading" className="flex flex-col gap-2 p-3">
        {Array.from({ length: 12 }, (_, n) => (
          <Skeleton key={n} className="h-[1.25rem]" style={{ width: `${60 + ((n * 37) % 35)}%` }} />
        ))}
      </div>
    );
  } else if (entries.length === 0) {
    body = filter.trim() ? (
      <EmptyState icon={SearchXIcon} title="No matching items" description={`Nothing in this folder matches “${filter.trim()}”.`} className="h-full">
        <Button variant="outline" size="sm" onClick={() => useUiStore.getState().setSearchMode(true)}>
          Search the whole bucket
        </Button>
      </EmptyState>
    ) : (
      <EmptyState
        icon={FolderOpenIcon}
        title={prefix ? "This folder is empty" : "This bucket is empty"}
        description={`Drop files here or use Upload to add objects.${prefix && !pages[0]?.hasFolderMarker ? " (This folder only exists as a prefix of objects.)" : ""}`}
        className="h-full"
      >
        <Button size="sm" onClick={() => void actions.uploadFiles()}>
          <UploadIcon /> Upload files
        </Button>
        <Button variant="outline" size="sm" onClick={() => actions.newFolder()}>
          <FolderPlusIcon /> New folder
        </Button>
      </EmptyState>
    );
  }

  const rowProps = (item: BrowserItem, index: number) => ({
    "data-entry-key": item.key,
    "data-entry-index": index,
    "data-drop-prefix": item.isFolder ? item.key : undefined,
    title: item.key,
    onMouseDown: (event: MouseEvent) => pressEntry(event, item),
    onDoubleClick: () => actions.openEntry(item),
  });

  const list = (
    <div role="rowgroup" data-empty-area="" className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
      {virtualRows.map((row) => {
        const item = entries[row.index];
        return (
          <ObjectRow
            key={item.key}
            item={item}
            index={row.index}
            top={row.start - virtualizer.options.scrollMargin}
            selected={selected.has(item.key)}
            focused={focused === item.key}
            dropHere={!!dropTarget?.active && item.isFolder && dropTarget.prefix === item.key}
            cut={cutKeys.has(item.key)}
            showCheckboxes={showCheckboxes}
            showStorageClass={showStorageClass}
            handlers={rowHandlers}
          />
        );
      })}
    </div>
  );

  const header = (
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
            onClick={() => setSort((s) => (s.key === column.key ? { key: s.key, dir: s.dir === 1 ? -1 : 1 } : { key: column.key, dir: 1 }))}
            className={cn("flex h-full items-center gap-1 text-left hover:text-foreground", column.className, active && "text-foreground")}
          >
            {column.label}
            {active && (sort.dir === 1 ? <ArrowUpIcon className="size-3" /> : <ArrowDownIcon className="size-3" />)}
          </button>
        );
      })}
    </div>
  );

  const grid = (
    <div data-empty-area="" className="grid gap-1 p-2" style={{ gridTemplateColumns: "repeat(auto-fill, minmax(112px, 1fr))" }}>
      {entries.slice(0, GRID_LIMIT).map((item, index) => {
        const isSelected = selected.has(item.key);
        const dropHere = !!dropTarget?.active && item.isFolder && dropTarget.prefix === item.key;
        return (
          <div
            key={item.key}
            role="row"
            aria-rowindex={index + 1}
            aria-selected={isSelected}
            {...rowProps(item, index)}
            className={cn(
              "flex flex-col items-center gap-1 rounded-lg p-2 text-center text-[12px]",
              isSelected ? "bg-selection text-selection-foreground" : "hover:bg-muted",
              dropHere && "ring-2 ring-primary",
              cutKeys.has(item.key) && "opacity-55",
            )}
          >
            <FileIcon name={item.key} className={cn("size-[2.75rem]", isSelected && "text-current")} />
            <span role="gridcell" className="line-clamp-2 w-full break-all">
              {keyLabel(item.key)}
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

  let status = "Loading…";
  if (!firstLoad) {
    status = `${formatCount(folderCount, "folder")}, ${formatCount(entries.length - folderCount, "object")}`;
    if (hasMore) status += " loaded · more available";
    if (filter.trim()) status += " matching filter";
    if (selected.size > 0) status += ` · ${selected.size.toLocaleString()} selected`;
  }

  return (
    <div data-view="objects" data-drop-prefix={prefix} className="flex h-full flex-col">
      <ContextMenu>
        <ContextMenuTrigger asChild onContextMenu={openMenu}>
          <div
            ref={scrollRef}
            role="grid"
            aria-label={label}
            aria-multiselectable
            aria-rowcount={entries.length}
            tabIndex={0}
            onKeyDown={onKeyDown}
            onMouseDown={pressBackground}
            className={cn("relative min-h-0 flex-1 overflow-auto outline-none contain-strict", dropOnHere && "ring-2 ring-primary ring-inset")}
          >
            {body ?? (viewMode === "list" ? (
              <>
                {header}
                {list}
              </>
            ) : (
              grid
            ))}
          </div>
        </ContextMenuTrigger>
        {menu.length > 0 && <ContextMenuFromEntries entries={menu} />}
      </ContextMenu>
      <footer className="flex h-[1.5rem] shrink-0 items-center gap-3 border-t bg-chrome px-3 text-[11px] text-muted-foreground">
        <span role="status">{status}</span>
        {fetchingMore && <Loader2Icon aria-label="Loading more" className="size-3 animate-spin" />}
        {hasMore && pageCount >= AUTO_PAGE_LIMIT && !fetchingMore && (
          <button type="button" className="text-primary hover:underline" onClick={() => void query.fetchNextPage()}>
            Load next 1,000
          </button>
        )}
        {hasMore && sort.key !== "name" && <span className="ml-auto">Sorting applies to loaded items only</span>}
      </footer>
    </div>
  );
}

/**
 * Acts on a key pressed in the listing. Answers null when the key is not the
 * list's, else the index of the entry to scroll to (-1 for none).
 */
function handleListKey(event: KeyboardEvent, entries: BrowserItem[], keys: string[], actions: ObjectActions): number | null {
  const selection = useSelectionStore.getState();
  const ctrl = mac ? event.metaKey : event.ctrlKey;
  const focusedIndex = selection.focused === null ? -1 : keys.indexOf(selection.focused);
  const focusedItem = focusedIndex >= 0 ? entries[focusedIndex] : undefined;
  const moveTo = (index: number) => {
    if (entries.length === 0) return -1;
    const target = focusedIndex < 0 ? 0 : Math.max(0, Math.min(entries.length - 1, index));
    selection.select(keys[target], event.shiftKey ? "range" : "single", keys);
    return target;
  };
  const key = event.key;
  const lower = key.length === 1 ? key.toLowerCase() : key;

  if (key === "ArrowDown" && !ctrl) return moveTo(focusedIndex + 1);
  if (key === "ArrowUp" && !ctrl && !event.altKey) return moveTo(focusedIndex - 1);
  if (key === "Home") return moveTo(0);
  if (key === "End") return moveTo(entries.length - 1);
  if (key === "PageDown") return moveTo(focusedIndex + PAGE_STEP);
  if (key === "PageUp") return moveTo(focusedIndex - PAGE_STEP);
  if ((key === "ArrowDown" && ctrl) || (lower === "o" && ctrl) || (key === "Enter" && !mac)) {
    if (focusedItem) actions.openEntry(focusedItem);
    return -1;
  }
  if (key === "F2" || (key === "Enter" && mac)) {
    if (focusedItem) actions.rename(focusedItem);
    return -1;
  }
  if ((key === "Delete" && !mac) || (key === "Backspace" && ctrl)) {
    actions.remove();
    return -1;
  }
  if (ctrl && lower === "a") {
    selection.selectAll(keys);
    return -1;
  }
  if (key === " " && !ctrl) {
    useUiStore.getState().toggleProperties();
    return -1;
  }
  if (key === "Escape") {
    selection.clear();
    return -1;
  }
  if ((key === "ArrowUp" && (ctrl || event.altKey)) || (mac && key === "Backspace" && !event.metaKey)) {
    useNavigationStore.getState().goUp();
    return -1;
  }
  if (ctrl && (lower === "c" || lower === "x")) {
    actions.clipboardCopy(lower === "x" ? "cut" : "copy");
    return -1;
  }
  if (ctrl && lower === "v") {
    void actions.paste();
    return -1;
  }
  return null;
}
