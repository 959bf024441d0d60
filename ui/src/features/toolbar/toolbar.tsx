import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { flushSync } from "react-dom";
import { useQueryClient } from "@tanstack/react-query";
import {
  ChevronLeftIcon,
  ChevronRightIcon,
  ClipboardPasteIcon,
  CopyIcon,
  DownloadIcon,
  EllipsisIcon,
  FolderInputIcon,
  FolderPlusIcon,
  FolderUpIcon,
  InfoIcon,
  LayoutGridIcon,
  Link2Icon,
  ListIcon,
  MenuIcon,
  PanelRightIcon,
  PencilIcon,
  RefreshCwIcon,
  ScanSearchIcon,
  ScissorsIcon,
  SearchIcon,
  StarIcon,
  StarOffIcon,
  TrashIcon,
  UploadIcon,
  XIcon,
  type LucideIcon,
} from "lucide-react";
import { api, type Profile } from "@/lib/api";
import { breadcrumbs } from "@/lib/keys";
import { queryKeys, useListingRefreshing, useLocations, useProfile } from "@/lib/queries";
import { isMacPlatform } from "@/lib/shortcuts";
import { showError } from "@/lib/toasts";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { useSelectionStore } from "@/lib/stores/selection-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { useVisibleItemsStore } from "@/lib/stores/visible-items-store";
import { cn } from "@/lib/utils";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { DropdownMenu, DropdownMenuFromEntries, DropdownMenuTrigger, type MenuEntry } from "@/components/ui/menus";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/misc";
import { ShortcutKeys } from "@/components/ui/shortcut-keys";
import { ConnectionBadge } from "@/components/connection-badge";
import { FOCUS_FILTER_EVENT, runMenuCommand } from "@/app/app-events";
import { s3Uri, useObjectActions } from "@/features/browser/object-actions";
import { DisplayName } from "@/components/display-name";
import { visibleName } from "@/lib/display-name";
import { focusMainList } from "@/lib/focus";

const mac = isMacPlatform();

type ToolbarButtonProps = {
  label: string;
  /** Something the button started is under way: its icon turns and the button is marked busy. */
  busy?: boolean;
  shortcut?: string;
  onClick?: () => void;
  disabled?: boolean;
  active?: boolean;
  icon: LucideIcon;
};

/** A small icon button with its label (and shortcut) as tooltip. */
export function ToolbarButton({ label, shortcut, onClick, disabled, active, busy, icon: Icon, ...rest }: ToolbarButtonProps & Record<string, unknown>) {
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <Button
          variant="ghost"
          size="icon-sm"
          aria-label={label}
          aria-pressed={active === undefined ? undefined : active}
          aria-busy={busy || undefined}
          disabled={disabled}
          onClick={onClick}
          className={cn(active && "bg-muted")}
          {...rest}
        >
          <Icon className={cn(busy && "animate-spin")} />
        </Button>
      </TooltipTrigger>
      <TooltipContent className="flex items-center gap-2">
        {label}
        {shortcut && <ShortcutKeys keys={shortcut} className="text-background/70" />}
      </TooltipContent>
    </Tooltip>
  );
}

/** A toolbar button that opens a menu of entries. */
function MenuButton({ label, icon: Icon, entries }: { label: string; icon: LucideIcon; entries: MenuEntry[] }) {
  return (
    <DropdownMenu>
      <Tooltip>
        <TooltipTrigger asChild>
          <DropdownMenuTrigger asChild>
            <Button variant="ghost" size="icon-sm" aria-label={label}>
              <Icon />
            </Button>
          </DropdownMenuTrigger>
        </TooltipTrigger>
        <TooltipContent>{label}</TooltipContent>
      </Tooltip>
      <DropdownMenuFromEntries entries={entries} />
    </DropdownMenu>
  );
}

const Divider = () => <div aria-hidden className="mx-1 h-5 w-px shrink-0 bg-border" />;
const Chevron = ({ className }: { className?: string }) => (
  <ChevronRightIcon aria-hidden className={cn("size-3.5 shrink-0 text-muted-foreground", className)} />
);
function CrumbButton({ children, title, bold, className, onClick }: { children: ReactNode; title?: string; bold?: boolean; className?: string; onClick: () => void }) {
  return (
    <button
      type="button"
      title={title}
      onClick={onClick}
      className={cn("max-w-[12rem] min-w-[2.5rem] truncate rounded-md px-1.5 py-0.5 hover:bg-muted", bold && "font-semibold", className)}
    >
      {children}
    </button>
  );
}

/** One place of the breadcrumb: the connection, the bucket or a folder. */
type Crumb = { kind: "connection" | "bucket" | "folder"; label: string; title?: string; bold: boolean; go: () => void };

/**
 * Which crumbs show and which are folded into the "…" menu, always a run from
 * the start of the path, so the menu reads in the path's order. At `fold` 0
 * everything shows, except that of more than four folders the first ones fold
 * (the "…" then stands after the bucket). Each further level folds one more
 * place from the start; with more than four folders, the first level folds
 * everything before the last three at once, so one menu still holds them.
 */
export function foldCrumbs(crumbs: Crumb[], fold: number): { folded: Crumb[]; head: Crumb[]; tail: Crumb[] } {
  const head = crumbs.filter((crumb) => crumb.kind !== "folder");
  const folders = crumbs.filter((crumb) => crumb.kind === "folder");
  const many = folders.length > 4;
  if (fold === 0) return many ? { head, folded: folders.slice(0, -3), tail: folders.slice(-3) } : { head: [], folded: [], tail: crumbs };
  const tailLength = Math.max(1, many ? 3 - (fold - 1) : crumbs.length - fold);
  return { head: [], folded: crumbs.slice(0, crumbs.length - tailLength), tail: crumbs.slice(crumbs.length - tailLength) };
}

/** The deepest fold that still changes something: only the open place left. */
export function maxFold(crumbs: Crumb[]): number {
  if (crumbs.length <= 1) return 0;
  return crumbs.filter((crumb) => crumb.kind === "folder").length > 4 ? 3 : crumbs.length - 1;
}

/**
 * The place as crumbs, each a button that navigates there. In a narrow window
 * (or beside the side panels) the crumbs before the open place fold, from the
 * connection on, into the "…" menu, which names and reaches every one; the
 * open place stays, cut with an ellipsis only when it alone has no room.
 * Nothing is dropped. The fold is measured: the crumbs keep their own width,
 * and while the row overflows one more level folds; a wider row starts over.
 */
function Breadcrumb({ profile, crumbs, star }: { profile: Profile; crumbs: Crumb[]; star: ReactNode }) {
  const navRef = useRef<HTMLElement>(null);
  const [fold, setFold] = useState(0);
  const deepest = maxFold(crumbs);
  const place = JSON.stringify(crumbs.map((crumb) => [crumb.kind, crumb.label]));
  const [measured, setMeasured] = useState(place);
  if (measured !== place) {
    setMeasured(place);
    setFold(0);
  }
  useLayoutEffect(() => {
    const nav = navRef.current;
    if (nav && fold < deepest && nav.scrollWidth > nav.clientWidth) setFold(fold + 1);
  });
  useEffect(() => {
    const area = navRef.current?.parentElement;
    if (!area || typeof ResizeObserver === "undefined") return;
    let width = area.clientWidth;
    const observer = new ResizeObserver(() => {
      if (area.clientWidth === width) return;
      width = area.clientWidth;
      // Drawn again at once, measured before the frame shows.
      flushSync(() => setFold(0));
    });
    observer.observe(area);
    return () => observer.disconnect();
  }, []);

  const { head, folded, tail } = foldCrumbs(crumbs, fold);
  const last = crumbs[crumbs.length - 1];
  const item = (crumb: Crumb, first: boolean) => {
    const isLast = crumb === last;
    // Only the open place may give up width, and only once nothing else is left to fold.
    const cut = isLast && fold >= deepest ? "min-w-[2.5rem] shrink" : "shrink-0";
    return (
      <span key={`${crumb.kind}:${crumb.title ?? crumb.label}`} className={cn("flex min-w-0 items-center gap-0.5", cut)}>
        {!first && <Chevron />}
        {crumb.kind === "connection" ? (
          <button
            type="button"
            onClick={crumb.go}
            className="flex max-w-[10rem] min-w-[2.25rem] items-center gap-1.5 overflow-hidden rounded-md px-1.5 py-0.5 hover:bg-muted"
          >
            <ConnectionBadge profile={profile} className="size-[1rem] shrink-0" />
            <DisplayName name={crumb.label} className="min-w-0 truncate" />
          </button>
        ) : (
          <CrumbButton title={crumb.title} bold={crumb.bold} onClick={crumb.go}>
            <DisplayName name={crumb.label} />
          </CrumbButton>
        )}
      </span>
    );
  };
  return (
    <nav ref={navRef} aria-label="Breadcrumb" className="flex min-w-0 items-center gap-0.5">
      {head.map((crumb, index) => item(crumb, index === 0))}
      {folded.length > 0 && (
        <span className="flex shrink-0 items-center gap-0.5">
          {head.length > 0 && <Chevron />}
          <DropdownMenu>
            <DropdownMenuTrigger asChild>
              <button type="button" aria-label="Show hidden path segments" className="shrink-0 rounded-md px-1.5 py-0.5 hover:bg-muted">
                …
              </button>
            </DropdownMenuTrigger>
            <DropdownMenuFromEntries align="start" entries={folded.map((crumb) => ({ label: visibleName(crumb.label), onSelect: crumb.go }))} />
          </DropdownMenu>
        </span>
      )}
      {tail.map((crumb, index) => item(crumb, index === 0 && head.length === 0 && folded.length === 0))}
      {star}
    </nav>
  );
}

/**
 * The application's menu commands, which have no native menu bar here; the
 * transfers entry names what choosing it does now.
 */
function appMenuEntries(run: (id: string) => void, transfersShown: boolean): MenuEntry[] {
  return [
    { label: "New connection…", shortcut: "Mod+N", onSelect: () => run("new-connection") },
    { label: "Import profiles…", onSelect: () => run("import-profiles") },
    { label: "Import from AWS CLI…", onSelect: () => run("import-aws-cli") },
    { label: "Export profiles…", onSelect: () => run("export-profiles") },
    { kind: "separator" },
    { label: transfersShown ? "Hide transfers" : "Show transfers", shortcut: "Mod+Shift+T", onSelect: () => run("toggle-transfers") },
    { label: "Go to buckets", shortcut: "Mod+Shift+B", onSelect: () => run("go-buckets") },
    { label: "Go up", shortcut: "Mod+Up", onSelect: () => run("go-up") },
    { kind: "separator" },
    { label: "Settings…", shortcut: "Mod+,", onSelect: () => run("settings") },
    { label: "Check for updates…", onSelect: () => run("check-updates") },
    { label: "Documentation", onSelect: () => run("help-docs") },
    { label: "Report an issue", onSelect: () => run("help-issues") },
    { kind: "separator" },
    { label: "Quit", shortcut: "Mod+Q", onSelect: () => run("quit") },
  ];
}

/** The bar above the main area: history, place, object operations, filter and view switches. */
export function Toolbar() {
  const location = useNavigationStore((s) => s.location);
  const canBack = useNavigationStore((s) => s.back.length > 0);
  const canForward = useNavigationStore((s) => s.forward.length > 0);
  const nav = useNavigationStore.getState();
  const selectedKeys = useSelectionStore((s) => s.selected);
  const visible = useVisibleItemsStore((s) => s.visible);
  const filter = useUiStore((s) => s.filter);
  const searchMode = useUiStore((s) => s.searchMode);
  const viewMode = useUiStore((s) => s.viewMode);
  const propertiesOpen = useUiStore((s) => s.propertiesOpen);
  const transfersShown = useUiStore((s) => s.transferPanelOpen);
  const clipboard = useUiStore((s) => s.clipboard);
  const profile = useProfile(location.profileId);
  const favorites = useLocations().data?.favorites ?? [];
  const actions = useObjectActions();
  const client = useQueryClient();
  const filterRef = useRef<HTMLInputElement>(null);
  const refreshing = useListingRefreshing(location.profileId, location.bucket, location.prefix);

  useEffect(() => {
    const focus = () => filterRef.current?.focus();
    window.addEventListener(FOCUS_FILTER_EVENT, focus);
    return () => window.removeEventListener(FOCUS_FILTER_EVENT, focus);
  }, []);

  const { bucket, prefix } = location;
  const hasBucket = !!profile && !!bucket;
  // The selected entries among the shown ones; recomputed when either changes.
  // `visible` is a dependency so that the items follow a reloaded listing.
  const selection = useMemo(() => useVisibleItemsStore.getState().itemsForKeys(selectedKeys), [visible, selectedKeys]);
  const single = selection.length === 1 ? selection[0] : undefined;
  const favorite = favorites.find((f) => f.profileId === location.profileId && f.bucket === bucket && f.prefix === prefix);

  const toggleFavorite = async () => {
    if (!profile || !bucket) return;
    try {
      if (favorite) await api.removeFavorite(favorite.id);
      else await api.addFavorite({ profileId: profile.id, bucket, prefix }, null);
      await client.invalidateQueries({ queryKey: queryKeys.locations });
    } catch (failure) {
      showError(failure);
    }
  };

  const ui = useUiStore.getState();
  const clearFilter = () => {
    ui.setFilter("");
    ui.setSearchMode(false);
  };

  const go = (to: string) => profile && bucket && nav.navigate({ profileId: profile.id, bucket, prefix: to });
  const segments = breadcrumbs(prefix);
  const placeCrumbs: Crumb[] = profile
    ? [
        { kind: "connection", label: profile.name, bold: false, go: () => nav.navigate({ profileId: profile.id, bucket: null, prefix: "" }) },
        ...(bucket ? [{ kind: "bucket" as const, label: bucket, bold: prefix === "", go: () => go("") }] : []),
        ...(bucket
          ? segments.map((crumb, index) => ({
              kind: "folder" as const,
              label: crumb.label,
              title: visibleName(crumb.prefix),
              bold: index === segments.length - 1,
              go: () => go(crumb.prefix),
            }))
          : []),
      ]
    : [];

  const moreEntries: MenuEntry[] = [
    { label: "Rename…", icon: PencilIcon, shortcut: mac ? "Enter" : "F2", disabled: !single, onSelect: () => actions.rename() },
    { label: "Copy to…", icon: CopyIcon, disabled: selection.length === 0, onSelect: () => actions.copyOrMove("copy") },
    { label: "Move to…", icon: FolderInputIcon, disabled: selection.length === 0, onSelect: () => actions.copyOrMove("move") },
    { kind: "separator" },
    { label: "Cut", icon: ScissorsIcon, shortcut: "Mod+X", disabled: selection.length === 0, onSelect: () => actions.clipboardCopy("cut") },
    { label: "Copy", icon: CopyIcon, shortcut: "Mod+C", disabled: selection.length === 0, onSelect: () => actions.clipboardCopy("copy") },
    { label: "Paste", icon: ClipboardPasteIcon, shortcut: "Mod+V", disabled: !clipboard || clipboard.items.length === 0, onSelect: () => void actions.paste() },
    { kind: "separator" },
    { label: "Download to…", icon: DownloadIcon, disabled: selection.length === 0, onSelect: () => void actions.downloadTo() },
    {
      label: "Copy S3 URI",
      icon: Link2Icon,
      onSelect: () => void actions.copyText(s3Uri(bucket ?? "", single ? single.key : prefix), "S3 URI"),
    },
    {
      label: favorite ? "Remove from favorites" : "Add to favorites",
      icon: favorite ? StarOffIcon : StarIcon,
      onSelect: () => void toggleFavorite(),
    },
    { kind: "separator" },
    { label: "Bucket properties…", icon: InfoIcon, onSelect: () => bucket && ui.openDialog({ type: "bucket-info", bucket }) },
  ];

  return (
    <header data-orvane-drag-region="" className="flex h-[52px] shrink-0 items-center gap-1 border-b bg-chrome px-2">
      <ToolbarButton label="Back" shortcut="Mod+[" icon={ChevronLeftIcon} disabled={!canBack} onClick={() => nav.goBack()} />
      <ToolbarButton label="Forward" shortcut="Mod+]" icon={ChevronRightIcon} disabled={!canForward} onClick={() => nav.goForward()} />
      <div data-orvane-drag-region="" className="flex h-full min-w-0 flex-1 items-center gap-0.5 overflow-hidden px-1 text-[13px]">
        {profile ? (
          <Breadcrumb
            profile={profile}
            crumbs={placeCrumbs}
            star={
              bucket && (
                <Button
                  variant="ghost"
                  size="icon-xs"
                  aria-label={favorite ? "Remove from favorites" : "Add to favorites"}
                  onClick={() => void toggleFavorite()}
                  className="ml-1 shrink-0"
                >
                  <StarIcon className={cn(favorite && "fill-amber-400 text-amber-400")} />
                </Button>
              )
            }
          />
        ) : (
          <span data-orvane-drag-region="" className="px-1.5 font-medium text-muted-foreground">
            Orvane
          </span>
        )}
      </div>
      {profile && <ToolbarButton label="Refresh" shortcut="Mod+R" icon={RefreshCwIcon} busy={refreshing} onClick={() => actions.refresh()} />}
      {hasBucket && (
        <>
          <ToolbarButton label="New folder" shortcut="Mod+Shift+N" icon={FolderPlusIcon} onClick={() => actions.newFolder()} />
          <MenuButton
            label="Upload"
            icon={UploadIcon}
            entries={[
              { label: "Upload files…", icon: UploadIcon, shortcut: "Mod+U", onSelect: () => void actions.uploadFiles() },
              { label: "Upload folder…", icon: FolderUpIcon, shortcut: "Mod+Shift+U", onSelect: () => void actions.uploadFolders() },
            ]}
          />
          <ToolbarButton label="Download" shortcut="Mod+Shift+D" icon={DownloadIcon} disabled={selection.length === 0} onClick={() => void actions.download()} />
          <ToolbarButton label="Share link" icon={Link2Icon} disabled={!single || single.isFolder} onClick={() => actions.share()} />
          <ToolbarButton label="Delete" shortcut="Mod+Backspace" icon={TrashIcon} disabled={selection.length === 0} onClick={() => actions.remove()} />
          <MenuButton label="More actions" icon={EllipsisIcon} entries={moreEntries} />
        </>
      )}
      <Divider />
      <div className="relative shrink-0">
        <SearchIcon aria-hidden className="pointer-events-none absolute top-1/2 left-2 size-3.5 -translate-y-1/2 text-muted-foreground" />
        <Input
          ref={filterRef}
          value={filter}
          placeholder={hasBucket ? "Filter this folder" : "Filter buckets"}
          aria-label={hasBucket ? "Filter items in this folder" : "Filter buckets"}
          onChange={(event) => ui.setFilter(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === "Escape") {
              event.preventDefault();
              clearFilter();
              event.currentTarget.blur();
              focusMainList();
            } else if (event.key === "Enter" && hasBucket && filter.trim() !== "") {
              event.preventDefault();
              ui.setSearchMode(true);
            }
          }}
          // Room at the right only for the clear button, so that the placeholder fits the narrow box.
          className={cn("h-[1.75rem] w-[11rem] pl-7 text-[13px] lg:w-[14rem]", filter === "" ? "pr-2" : "pr-7")}
        />
        {filter !== "" && (
          <button
            type="button"
            aria-label="Clear filter"
            onClick={clearFilter}
            className="absolute top-1/2 right-1.5 -translate-y-1/2 rounded p-0.5 text-muted-foreground hover:bg-muted hover:text-foreground"
          >
            <XIcon className="size-3.5" />
          </button>
        )}
      </div>
      {hasBucket && (
        <ToolbarButton
          label={searchMode ? "Back to folder" : "Search entire bucket from this folder"}
          icon={ScanSearchIcon}
          active={searchMode}
          disabled={filter.trim() === ""}
          onClick={() => ui.setSearchMode(!searchMode)}
        />
      )}
      <Divider />
      <div role="group" aria-label="View" className="flex shrink-0 items-center rounded-lg bg-muted p-0.5">
        {(
          [
            ["list", "List view", ListIcon],
            ["grid", "Grid view", LayoutGridIcon],
          ] as const
        ).map(([mode, label, Icon]) => (
          <Button
            key={mode}
            variant="ghost"
            size="icon-xs"
            aria-label={label}
            aria-pressed={viewMode === mode}
            onClick={() => ui.setViewMode(mode)}
            className={cn(viewMode === mode && "bg-background shadow-sm hover:bg-background")}
          >
            <Icon />
          </Button>
        ))}
      </div>
      <ToolbarButton label="Properties" shortcut="Mod+I" icon={PanelRightIcon} active={propertiesOpen} onClick={() => ui.toggleProperties()} />
      <MenuButton label="Application menu" icon={MenuIcon} entries={appMenuEntries((id) => runMenuCommand(id, actions), transfersShown)} />
    </header>
  );
}
