import { useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { FolderOpenIcon, FolderPlusIcon, Loader2Icon, RefreshCwIcon, SearchXIcon, UploadIcon } from "lucide-react";
import { errorDetail, toAppError } from "@/lib/errors";
import { formatCount } from "@/lib/format";
import { markKeyHandled } from "@/lib/handled-keys";
import { useObjects, useSettings } from "@/lib/queries";
import { isMacPlatform } from "@/lib/shortcuts";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { useSelectionStore } from "@/lib/stores/selection-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { useVisibleItemsStore, type BrowserItem } from "@/lib/stores/visible-items-store";
import { cn } from "@/lib/utils";
import { Button } from "@/components/ui/button";
import { EmptyState } from "@/components/ui/empty-state";
import { ContextMenu, ContextMenuFromEntries, ContextMenuTrigger, type MenuEntry } from "@/components/ui/menus";
import { Skeleton } from "@/components/ui/misc";
import { DEFAULT_SORT, extendEntries, listErrorState, type EntryRows, type SortKey, type SortState } from "@/features/browser/entries";
import { handleListKey } from "@/features/browser/list-keys";
import { backgroundMenuEntries, objectMenuEntries, useObjectActions } from "@/features/browser/object-actions";
import { GRID_LIMIT, ObjectGrid, useGridWindow } from "@/features/browser/object-grid";
import { HEADER_HEIGHT, ListHeader, OVERSCAN, ObjectList, ROW_HEIGHT, type RowHandlers } from "@/features/browser/object-list";
import { AUTO_PAGE_LIMIT, requestNextPage, wantsNextPage } from "@/features/browser/paging";
import { ErrorDetail } from "@/components/error-detail";

export { listErrorState } from "@/features/browser/entries";
export { ROW_HEIGHT } from "@/features/browser/object-list";
export { GRID_LIMIT } from "@/features/browser/object-grid";
export { AUTO_PAGE_LIMIT } from "@/features/browser/paging";

const mac = isMacPlatform();

function isPlainLeftPress(event: MouseEvent) {
  return event.button === 0;
}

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
  // Each further page adds its own rows to the ones built before: the work of a
  // page stays the same however many pages came before it.
  const rowsRef = useRef<EntryRows | null>(null);
  const rows = useMemo(() => (rowsRef.current = extendEntries(rowsRef.current, pages, filter, sort)), [pages, filter, sort]);
  const { entries, keys, folderCount } = rows;
  // The entries the keys and the mouse move through: the grid draws only its first GRID_LIMIT.
  const reachable = useMemo(() => (viewMode === "grid" ? entries.slice(0, GRID_LIMIT) : entries), [entries, viewMode]);
  const reachableKeys = useMemo(() => (viewMode === "grid" ? keys.slice(0, GRID_LIMIT) : keys), [keys, viewMode]);

  useEffect(() => {
    useVisibleItemsStore.getState().setVisible(entries);
    useSelectionStore.getState().retain(keys);
  }, [entries, keys]);

  useEffect(() => {
    const selection = useSelectionStore.getState();
    selection.clear();
    selection.setFocused(null);
    const area = scrollRef.current;
    if (!area) return;
    area.scrollTop = 0;
    // The folder that opens takes the keyboard, so arrow keys work without a
    // click first; text being typed and open dialogs keep it.
    const active = document.activeElement;
    const typing = active instanceof HTMLElement && (active.isContentEditable || active.matches("input, textarea, select"));
    if (!typing && !active?.closest("[role=dialog], [role=alertdialog]")) area.focus({ preventScroll: true });
  }, [profileId, bucket, prefix]);

  const virtualizer = useVirtualizer({
    count: entries.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: OVERSCAN,
    scrollMargin: viewMode === "list" ? HEADER_HEIGHT : 0,
    scrollPaddingStart: viewMode === "list" ? HEADER_HEIGHT : 0,
    enabled: viewMode === "list",
  });
  const virtualRows = virtualizer.getVirtualItems();

  // A failed next page leaves the loaded pages on screen with the error in the
  // footer; any other failure (first page, refresh) replaces the view.
  const pageFailed = query.isFetchNextPageError;
  const listFailed = query.isError && !pageFailed;
  // Each view measures its own window: list rows are 26 px, a grid tile covers far more.
  const gridLast = useGridWindow(scrollRef, viewMode === "grid" && query.data && !listFailed ? reachable.length : 0);
  const lastVisible = viewMode === "grid" ? gridLast : virtualRows.length > 0 ? virtualRows[virtualRows.length - 1].index : -1;

  const pageCount = pages.length;
  const hasMore = !!query.hasNextPage;
  const fetchingMore = query.isFetchingNextPage;
  const fetchNextPage = () => requestNextPage(query);
  // The grid draws its first GRID_LIMIT entries only: once it has them, paging stops.
  const drawLimit = viewMode === "grid" ? GRID_LIMIT : null;
  const drawsAll = drawLimit !== null && entries.length >= drawLimit;
  // After every render: page on while the end of the loaded rows is near.
  useEffect(() => {
    const loading = fetchingMore || query.isFetching;
    if (!wantsNextPage({ lastVisible, entryCount: reachable.length, drawLimit, pageCount, hasMore, loading, failed: pageFailed })) return;
    fetchNextPage();
  });

  const itemsForMenu = (item: BrowserItem) =>
    selected.has(item.key) ? entries.filter((entry) => selected.has(entry.key)) : [item];

  const pressEntry = (event: MouseEvent, item: BrowserItem) => {
    const selection = useSelectionStore.getState();
    if (isPlainLeftPress(event)) {
      if (event.shiftKey) selection.select(item.key, "range", reachableKeys);
      else if (mac ? event.metaKey : event.ctrlKey) selection.select(item.key, "toggle", reachableKeys);
      else selection.select(item.key, "single", reachableKeys);
    } else if (event.button === 2 && !selection.selected.has(item.key)) {
      selection.select(item.key, "single", reachableKeys);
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
    const handled = handleListKey(event, reachable, reachableKeys, actions);
    if (handled === null) return;
    event.preventDefault();
    markKeyHandled(event.nativeEvent);
    if (handled >= 0) scrollToEntry(handled);
  };

  // The rows get handlers that never change, so a row renders again only when
  // what it shows changes, not on every scroll step; they call the closures of
  // the newest committed render.
  useLayoutEffect(() => {
    latestRef.current = { press: pressEntry, open: actions.openEntry, keys: reachableKeys };
  });

  if (!profileId || !bucket) return null;

  if (listFailed) {
    const state = listErrorState(query.error);
    return (
      <EmptyState
        tone="error"
        icon={state.icon}
        title={state.title}
        description={
          <>
            {state.description}
            <ErrorDetail error={query.error} />
          </>
        }
        className="h-full"
      >
        <Button variant="outline" size="sm" disabled={query.isFetching} onClick={() => void query.refetch()}>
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
  const allSelected = entries.length > 0 && selected.size >= entries.length && entries.every((item) => selected.has(item.key));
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

  const onSort = (key: SortKey) => setSort((s) => (s.key === key ? { key, dir: s.dir === 1 ? -1 : 1 } : { key, dir: 1 }));

  // The header is the list's first row; the grid's rows are the tiles it draws.
  const rowCount = body ? 0 : viewMode === "list" ? entries.length + 1 : reachable.length;
  const pageError = pageFailed && !fetchingMore ? toAppError(query.error).message : null;
  const pageErrorDetail = pageError !== null ? errorDetail(query.error) : null;

  let status = "Loading…";
  if (!firstLoad) {
    status = `${formatCount(folderCount, "folder")}, ${formatCount(entries.length - folderCount, "object")}`;
    if (hasMore) status += pageFailed ? " loaded" : " loaded · more available";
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
            aria-rowcount={rowCount}
            tabIndex={0}
            onKeyDown={onKeyDown}
            onMouseDown={pressBackground}
            className={cn("@container relative min-h-0 flex-1 overflow-auto outline-none contain-strict", dropOnHere && "ring-2 ring-primary ring-inset")}
          >
            {body ??
              (viewMode === "list" ? (
                <>
                  <ListHeader
                    sort={sort}
                    onSort={onSort}
                    keys={keys}
                    allSelected={allSelected}
                    showCheckboxes={showCheckboxes}
                    showStorageClass={showStorageClass}
                  />
                  <ObjectList
                    entries={entries}
                    virtualRows={virtualRows}
                    totalSize={virtualizer.getTotalSize()}
                    scrollMargin={virtualizer.options.scrollMargin}
                    selected={selected}
                    focused={focused}
                    dropTarget={dropTarget}
                    cutKeys={cutKeys}
                    showCheckboxes={showCheckboxes}
                    showStorageClass={showStorageClass}
                    handlers={rowHandlers}
                  />
                </>
              ) : (
                <ObjectGrid entries={entries} selected={selected} dropTarget={dropTarget} cutKeys={cutKeys} handlers={rowHandlers} />
              ))}
          </div>
        </ContextMenuTrigger>
        {menu.length > 0 && <ContextMenuFromEntries entries={menu} />}
      </ContextMenu>
      <footer className="flex h-[1.5rem] shrink-0 items-center gap-3 border-t bg-chrome px-3 text-[11px] text-muted-foreground">
        <span role="status" className="shrink-0">{status}</span>
        {fetchingMore && <Loader2Icon aria-label="Loading more" className="size-3 animate-spin" />}
        {query.isRefetching && (
          <span className="flex shrink-0 items-center gap-1">
            <Loader2Icon aria-hidden className="size-3 animate-spin" />
            Refreshing…
          </span>
        )}
        {pageError !== null && (
          <>
            <span role="alert" className="min-w-0 truncate text-destructive" title={pageErrorDetail ? `${pageError}\n${pageErrorDetail}` : pageError}>
              Could not load the next page: {pageError}
            </span>
            <button type="button" className="shrink-0 text-primary hover:underline" onClick={fetchNextPage}>
              Try again
            </button>
          </>
        )}
        {hasMore && pageCount >= AUTO_PAGE_LIMIT && !fetchingMore && !pageFailed && !drawsAll && (
          <button type="button" className="text-primary hover:underline" onClick={fetchNextPage}>
            Load next 1,000
          </button>
        )}
        {hasMore && sort.key !== "name" && <span className="ml-auto shrink-0">Sorting applies to loaded items only</span>}
      </footer>
    </div>
  );
}
