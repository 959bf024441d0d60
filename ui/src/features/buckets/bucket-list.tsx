import { useState, type KeyboardEvent } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { DatabaseIcon, FolderOpenIcon, InfoIcon, LockKeyholeIcon, PlusIcon, RefreshCwIcon, TrashIcon, UploadIcon } from "lucide-react";
import type { Profile } from "@/lib/api";
import { toAppError } from "@/lib/errors";
import { DASH, formatDateTime } from "@/lib/format";
import { queryKeys, reloadListings, useBuckets, useProfile } from "@/lib/queries";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { cn } from "@/lib/utils";
import { Button } from "@/components/ui/button";
import { EmptyState } from "@/components/ui/empty-state";
import { ContextMenu, ContextMenuFromEntries, ContextMenuTrigger, type MenuEntry } from "@/components/ui/menus";
import { Skeleton } from "@/components/ui/misc";
import { listErrorState } from "@/features/browser/entries";
import { useObjectActions } from "@/features/browser/object-actions";
import { ErrorDetail } from "@/components/error-detail";

/** PageUp and PageDown move this many rows. */
const BUCKET_PAGE_STEP = 20;

const SIGN_IN_CODES = new Set(["invalid_credentials", "expired_credentials", "missing_credentials"]);

function ListFailure({ profile, error, retry }: { profile: Profile; error: unknown; retry: () => void }) {
  const openDialog = useUiStore((s) => s.openDialog);
  const failure = toAppError(error);
  const state = listErrorState(failure);
  const sso = profile.auth.type === "sso";
  return (
    <EmptyState
      tone="error"
      icon={state.icon}
      title={SIGN_IN_CODES.has(failure.code) ? "Can't sign in" : state.title}
      description={
        <>
          {state.description}
          <ErrorDetail error={failure} />
        </>
      }
      className="h-full"
    >
      <Button variant="outline" size="sm" onClick={retry}>
        <RefreshCwIcon /> Try again
      </Button>
      <Button variant="outline" size="sm" onClick={() => openDialog({ type: "profile", profileId: profile.id })}>
        Edit connection
      </Button>
      {sso && (
        <p className="w-full text-[12px] text-muted-foreground">
          For SSO profiles, run <code className="selectable rounded bg-muted px-1 font-mono">aws sso login --profile {profile.auth.profileName ?? ""}</code> in a
          terminal, then try again.
        </p>
      )}
    </EmptyState>
  );
}

/** A connection's buckets, while no bucket is open. */
export function BucketList() {
  const profileId = useNavigationStore((s) => s.location.profileId);
  const navigate = useNavigationStore((s) => s.navigate);
  const profile = useProfile(profileId);
  const query = useBuckets(profile ? profile.id : null);
  const filter = useUiStore((s) => s.filter).trim().toLowerCase();
  const openDialog = useUiStore((s) => s.openDialog);
  const client = useQueryClient();
  const actions = useObjectActions();
  const [focused, setFocused] = useState<string | null>(null);
  const [menu, setMenu] = useState<MenuEntry[]>([]);

  if (!profile) return null;
  const open = (bucket: string, prefix = "") => navigate({ profileId: profile.id, bucket, prefix });
  const { defaultBucket } = profile;

  if (query.isPending) {
    return (
      <div aria-label="Loading" className="flex flex-col gap-2 p-4">
        {Array.from({ length: 8 }, (_, n) => (
          <Skeleton key={n} className="h-[1.75rem]" />
        ))}
      </div>
    );
  }
  if (query.isError) return <ListFailure profile={profile} error={query.error} retry={() => void query.refetch()} />;

  const list = query.data;
  if (list.listDenied) {
    return (
      <EmptyState
        tone="warning"
        icon={LockKeyholeIcon}
        title="Bucket listing isn't permitted"
        description="These credentials can't list all buckets, which is common for policies scoped to specific buckets. Open a bucket by name instead."
        className="h-full"
      >
        <Button size="sm" onClick={() => openDialog({ type: "open-bucket" })}>
          <FolderOpenIcon /> Open bucket…
        </Button>
        {defaultBucket && (
          <Button size="sm" variant="outline" onClick={() => open(defaultBucket, profile.defaultPrefix ?? "")}>
            Open {defaultBucket}
          </Button>
        )}
      </EmptyState>
    );
  }

  const shown = filter ? list.buckets.filter((b) => b.name.toLowerCase().includes(filter)) : list.buckets;

  const rowMenu = (name: string): MenuEntry[] => [
    { label: "Open", icon: FolderOpenIcon, onSelect: () => open(name) },
    {
      label: "Upload here…",
      icon: UploadIcon,
      // Opens the bucket, then asks for the files to upload into its root.
      onSelect: () => {
        open(name);
        void actions.uploadFiles();
      },
    },
    { label: "Properties…", icon: InfoIcon, onSelect: () => openDialog({ type: "bucket-info", bucket: name }) },
    { kind: "separator" },
    { label: "Refresh list", icon: RefreshCwIcon, onSelect: () => void reloadListings(client, queryKeys.buckets(profile.id)) },
    { kind: "separator" },
    { label: "Delete bucket…", icon: TrashIcon, destructive: true, onSelect: () => openDialog({ type: "delete-bucket", bucket: name }) },
  ];

  const names = shown.map((b) => b.name);
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const index = focused === null ? -1 : names.indexOf(focused);
    if (event.key === "Enter" && index >= 0) {
      event.preventDefault();
      open(names[index]);
      return;
    }
    // The rows are walked as the object list's are: the first key that moves
    // lands on the first row; the walk stops at either end.
    if (event.ctrlKey || event.metaKey || event.altKey || names.length === 0) return;
    const step: Record<string, number> = { ArrowDown: 1, ArrowUp: -1, PageDown: BUCKET_PAGE_STEP, PageUp: -BUCKET_PAGE_STEP };
    let target: number;
    if (event.key === "Home") target = 0;
    else if (event.key === "End") target = names.length - 1;
    else if (event.key in step) target = index < 0 ? 0 : Math.max(0, Math.min(names.length - 1, index + step[event.key]));
    else return;
    event.preventDefault();
    setFocused(names[target]);
    event.currentTarget.querySelector(`[data-bucket="${CSS.escape(names[target])}"]`)?.scrollIntoView?.({ block: "nearest" });
  };

  return (
    <div data-view="buckets" className="flex h-full flex-col">
      <div className="flex h-11 shrink-0 items-center gap-2 border-b px-4">
        <h2 className="text-[15px] font-semibold">Buckets</h2>
        <span className="text-[12px] text-muted-foreground">{list.buckets.length.toLocaleString()}</span>
        <div className="ml-auto flex gap-2">
          <Button size="sm" variant="outline" onClick={() => openDialog({ type: "open-bucket" })}>
            <FolderOpenIcon /> Open by name…
          </Button>
          <Button size="sm" variant="outline" onClick={() => openDialog({ type: "create-bucket" })}>
            <PlusIcon /> Create bucket
          </Button>
        </div>
      </div>
      {shown.length === 0 ? (
        filter ? (
          <EmptyState icon={DatabaseIcon} title="No matching buckets" description={`No bucket name contains “${filter}”.`} className="flex-1" />
        ) : (
          <EmptyState icon={DatabaseIcon} title="No buckets yet" description="Create a bucket to start storing objects." className="flex-1">
            <Button size="sm" onClick={() => openDialog({ type: "create-bucket" })}>
              <PlusIcon /> Create bucket
            </Button>
          </EmptyState>
        )
      ) : (
        <ContextMenu>
          <ContextMenuTrigger
            asChild
            onContextMenu={(event) => {
              if (!(event.target as Element).closest("[data-bucket]")) setMenu([]);
            }}
          >
            <div
              role="grid"
              aria-label="Buckets"
              tabIndex={0}
              onKeyDown={onKeyDown}
              className="min-h-0 flex-1 overflow-auto outline-none focus-visible:ring-2 focus-visible:ring-ring/50 focus-visible:ring-inset"
            >
              <div role="row" className="sticky top-0 z-10 flex h-[1.75rem] items-center gap-2 border-b bg-chrome px-4 text-[12px] font-medium text-muted-foreground">
                <span role="columnheader" className="min-w-0 flex-1">
                  Name
                </span>
                <span role="columnheader" className="w-[140px] shrink-0">
                  Region
                </span>
                <span role="columnheader" className="w-[180px] shrink-0">
                  Created
                </span>
              </div>
              {shown.map((bucket, index) => {
                const isFocused = focused === bucket.name;
                return (
                  <div
                    key={bucket.name}
                    data-bucket={bucket.name}
                    role="row"
                    aria-selected={isFocused}
                    onMouseDown={() => setFocused(bucket.name)}
                    onContextMenu={() => {
                      setFocused(bucket.name);
                      setMenu(rowMenu(bucket.name));
                    }}
                    onDoubleClick={() => open(bucket.name)}
                    className={cn(
                      // The sticky header covers the top of the list: a row walked to stays below it.
                      "flex h-8 scroll-mt-[1.75rem] items-center gap-2 px-4 text-[13px]",
                      isFocused ? "bg-selection text-selection-foreground" : cn(index % 2 === 1 && "bg-muted/40", "hover:bg-muted"),
                    )}
                  >
                    <span role="gridcell" className="flex min-w-0 flex-1 items-center gap-2">
                      <DatabaseIcon className={cn("size-4 shrink-0", isFocused ? "text-current" : "text-amber-500")} />
                      <span className="truncate font-medium">{bucket.name}</span>
                    </span>
                    <span role="gridcell" className={cn("w-[140px] shrink-0 truncate", !isFocused && "text-muted-foreground")}>
                      {bucket.region || DASH}
                    </span>
                    <span role="gridcell" className={cn("w-[180px] shrink-0 truncate", !isFocused && "text-muted-foreground")}>
                      {formatDateTime(bucket.creationDate)}
                    </span>
                  </div>
                );
              })}
            </div>
          </ContextMenuTrigger>
          {menu.length > 0 && <ContextMenuFromEntries entries={menu} />}
        </ContextMenu>
      )}
    </div>
  );
}
