import { useEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { FolderOpenIcon, Loader2Icon, SearchXIcon, SquareIcon } from "lucide-react";
import { api, type ObjectEntry } from "@/lib/api";
import type { AppError } from "@/lib/errors";
import { formatBytes, formatCount, formatDateTime } from "@/lib/format";
import { keyLabel, parentPrefix } from "@/lib/keys";
import { showError } from "@/lib/toasts";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { useSelectionStore } from "@/lib/stores/selection-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { objectItem, useVisibleItemsStore, type BrowserItem } from "@/lib/stores/visible-items-store";
import { cn } from "@/lib/utils";
import { Button } from "@/components/ui/button";
import { EmptyState } from "@/components/ui/empty-state";
import { ContextMenu, ContextMenuFromEntries, ContextMenuTrigger, type MenuEntry } from "@/components/ui/menus";
import { FileIcon } from "@/components/file-icon";
import { objectMenuEntries, useObjectActions } from "@/features/browser/object-actions";
import { DisplayName } from "@/components/display-name";
import { visibleName } from "@/lib/display-name";
import { ErrorText } from "@/components/error-detail";
import { useAnyMenuOpen } from "@/components/ui/open-menus";

export const SEARCH_DEBOUNCE_MS = 250;
const ROW_HEIGHT = 40;

type SearchState = {
  matches: ObjectEntry[];
  scanned: number;
  running: boolean;
  limitReached: boolean;
  error: AppError | null;
};

const FRESH: SearchState = { matches: [], scanned: 0, running: true, limitReached: false, error: null };

/** Keys under the open folder whose names contain the filter, streamed from the back end. */
export function SearchResults() {
  const { profileId, bucket, prefix } = useNavigationStore((s) => s.location);
  const query = useUiStore((s) => s.filter).trim();
  const clipboard = useUiStore((s) => s.clipboard);
  const selected = useSelectionStore((s) => s.selected);
  const actions = useObjectActions();
  const menuOpen = useAnyMenuOpen();
  const [state, setState] = useState<SearchState>(FRESH);
  const [menu, setMenu] = useState<MenuEntry[]>([]);
  const current = useRef<string | null>(null);
  const scrollRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!profileId || !bucket || !query) return;
    const id = crypto.randomUUID();
    current.current = id;
    setState(FRESH);
    const timer = setTimeout(() => {
      api
        .searchObjects(profileId, bucket, prefix, query, id, (batch) => {
          if (batch.searchId !== current.current) return;
          setState((s) => ({
            matches: batch.matches.length ? [...s.matches, ...batch.matches] : s.matches,
            scanned: batch.scanned,
            limitReached: batch.limitReached,
            error: batch.error ?? s.error,
            running: batch.done ? false : s.running,
          }));
        })
        .catch((failure) => {
          if (current.current !== id) return;
          setState((s) => ({ ...s, running: false }));
          showError(failure, "Search failed");
        });
    }, SEARCH_DEBOUNCE_MS);
    return () => {
      clearTimeout(timer);
      if (current.current === id) current.current = null;
      void api.cancelSearch(id).catch(() => {});
    };
  }, [profileId, bucket, prefix, query]);

  const items = useMemo(() => state.matches.map(objectItem), [state.matches]);
  const keys = useMemo(() => items.map((item) => item.key), [items]);
  useEffect(() => {
    useVisibleItemsStore.getState().setVisible(items);
    useSelectionStore.getState().retain(keys);
  }, [items, keys]);

  const virtualizer = useVirtualizer({
    count: items.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 10,
  });

  if (!profileId || !bucket) return null;

  const stop = () => {
    const id = current.current;
    if (id) void api.cancelSearch(id).catch(() => {});
    setState((s) => ({ ...s, running: false }));
  };

  const press = (event: MouseEvent, item: BrowserItem) => {
    const selection = useSelectionStore.getState();
    if (event.button === 0) {
      if (event.shiftKey) selection.select(item.key, "range", keys);
      else if (event.ctrlKey || event.metaKey) selection.select(item.key, "toggle", keys);
      else selection.select(item.key, "single", keys);
    } else if (event.button === 2 && !selection.selected.has(item.key)) {
      // The menu then acts on the row that was clicked, as in the folder listing.
      selection.select(item.key, "single", keys);
    }
  };

  const openMenu = (item: BrowserItem) => {
    const now = useSelectionStore.getState().selected;
    const chosen = now.has(item.key) ? items.filter((entry) => now.has(entry.key)) : [item];
    const showInFolder: MenuEntry = {
      label: "Show in folder",
      icon: FolderOpenIcon,
      onSelect: () => {
        const ui = useUiStore.getState();
        ui.setSearchMode(false);
        ui.setFilter("");
        useNavigationStore.getState().navigate({ profileId, bucket, prefix: parentPrefix(item.key) });
      },
    };
    setMenu([showInFolder, { kind: "separator" }, ...objectMenuEntries(actions, chosen, bucket, !!clipboard && clipboard.items.length > 0)]);
  };

  return (
    <div data-view="search" className="flex h-full flex-col">
      <div className="flex min-h-9 shrink-0 flex-wrap items-center gap-2 border-b bg-chrome px-3 py-1 text-[12px]">
        {state.running && <Loader2Icon aria-label="Searching" className="size-3.5 animate-spin text-muted-foreground" />}
        <span role="status" className="min-w-0 truncate">
          {state.running ? "Scanning" : "Scanned"} {formatCount(state.scanned, "key")} under{" "}
          <strong>
            {bucket}/<DisplayName name={prefix} />
          </strong>{" "}
          for names containing “<strong>{query}</strong>” — {state.matches.length.toLocaleString()} found
          {state.limitReached && " (result limit reached)"}
        </span>
        <span className="ml-auto hidden text-muted-foreground lg:inline">S3 has no server-side search; Orvane lists keys and filters them locally.</span>
        {state.running && (
          <Button size="xs" variant="outline" onClick={stop}>
            <SquareIcon /> Stop
          </Button>
        )}
      </div>
      {state.error && (
        <div role="alert" className="shrink-0 px-3 py-1.5 text-[12px] text-destructive">
          <ErrorText error={state.error} />
        </div>
      )}
      {!state.running && items.length === 0 && !state.error ? (
        <EmptyState icon={SearchXIcon} title="No objects found" description={`No keys under this folder contain “${query}”.`} className="flex-1" />
      ) : (
        <ContextMenu>
          <ContextMenuTrigger
            asChild
            onContextMenu={(event) => {
              if (!(event.target as Element).closest("[role=row]")) setMenu([]);
            }}
          >
            <div ref={scrollRef} role="grid" aria-label="Search results" aria-multiselectable aria-rowcount={items.length} className="min-h-0 flex-1 overflow-auto">
              <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
                {virtualizer.getVirtualItems().map((row) => {
                  const item = items[row.index];
                  const isSelected = selected.has(item.key);
                  return (
                    <div
                      key={item.key}
                      role="row"
                      aria-rowindex={row.index + 1}
                      aria-selected={isSelected}
                      title={menuOpen ? undefined : visibleName(item.key)}
                      onMouseDown={(event) => press(event, item)}
                      onContextMenu={() => openMenu(item)}
                      onDoubleClick={() => actions.openEntry(item)}
                      className={cn(
                        "absolute inset-x-0 top-0 flex items-center gap-2 px-3",
                        isSelected ? "bg-selection text-selection-foreground" : row.index % 2 === 1 && "bg-muted/40",
                      )}
                      style={{ height: ROW_HEIGHT, transform: `translateY(${row.start}px)` }}
                    >
                      <FileIcon name={item.key} className={cn(isSelected && "text-current")} />
                      <span role="gridcell" className="flex min-w-0 flex-1 flex-col">
                        <DisplayName name={keyLabel(item.key)} className="truncate text-[13px]" />
                        <span className={cn("truncate text-[11px]", !isSelected && "text-muted-foreground")}>{parentPrefix(item.key) ? <DisplayName name={parentPrefix(item.key)} /> : "/"}</span>
                      </span>
                      <span role="gridcell" className={cn("w-[90px] shrink-0 text-right text-[12px] tabular-nums", !isSelected && "text-muted-foreground")}>
                        {formatBytes(item.size)}
                      </span>
                      <span role="gridcell" className={cn("w-[150px] shrink-0 truncate text-[12px]", !isSelected && "text-muted-foreground")}>
                        {formatDateTime(item.lastModified)}
                      </span>
                    </div>
                  );
                })}
              </div>
            </div>
          </ContextMenuTrigger>
          {menu.length > 0 && <ContextMenuFromEntries entries={menu} />}
        </ContextMenu>
      )}
    </div>
  );
}
