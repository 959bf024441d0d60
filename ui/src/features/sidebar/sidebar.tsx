import { useState, type ComponentProps, type ReactNode } from "react";
import { useQueryClient } from "@tanstack/react-query";
import {
  ArrowDownIcon,
  ArrowUpIcon,
  ChevronRightIcon,
  ClockIcon,
  CopyIcon,
  DatabaseIcon,
  DownloadIcon,
  FolderInputIcon,
  FolderPlusIcon,
  HardDriveIcon,
  PencilIcon,
  PlugZapIcon,
  PlusIcon,
  StarIcon,
  StarOffIcon,
  TerminalIcon,
  TrashIcon,
  UploadIcon,
  type LucideIcon,
} from "lucide-react";
import { api, type Favorite, type ListedProfile, type ProfileGroup } from "@/lib/api";
import { useActiveIdsFollowListings, useConnectionFailures } from "@/lib/connection-health";
import { connectionSubtitle } from "@/lib/connections";
import { queryKeys, useLocations, useProfiles } from "@/lib/queries";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { isMacPlatform } from "@/lib/shortcuts";
import { showError, showSuccess } from "@/lib/toasts";
import { cn } from "@/lib/utils";
import { ConnectionBadge } from "@/components/connection-badge";
import { Button } from "@/components/ui/button";
import {
  ContextMenu,
  ContextMenuFromEntries,
  ContextMenuTrigger,
  DropdownMenu,
  DropdownMenuFromEntries,
  DropdownMenuTrigger,
  type MenuEntry,
} from "@/components/ui/menus";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/misc";
import {
  favoriteLabel,
  partitionByGroup,
  profileInput,
  recentEntries,
  reorderedIds,
} from "@/features/sidebar/sidebar-model";
import { DisplayName } from "@/components/display-name";
import { isolatedName, visibleName } from "@/lib/display-name";
import { useAnyMenuOpen } from "@/components/ui/open-menus";

type SectionId = "quick" | "favorites" | "connections" | "recent";

function Section({
  title,
  open,
  onToggle,
  action,
  children,
}: {
  title: string;
  open: boolean;
  onToggle: () => void;
  action?: ReactNode;
  children: ReactNode;
}) {
  return (
    <section aria-label={title} className="mb-2">
      <div data-slot="section-header" className="group/section flex h-[1.5rem] items-center pr-1">
        <button
          type="button"
          aria-expanded={open}
          onClick={onToggle}
          className="flex min-w-0 flex-1 items-center gap-1 rounded px-2 text-left text-[11px] font-semibold text-muted-foreground outline-none focus-visible:ring-2 focus-visible:ring-ring/50"
        >
          <span className="truncate">{title}</span>
          <ChevronRightIcon
            aria-hidden
            className={cn(
              "size-3 shrink-0 opacity-0 transition-transform group-hover/section:opacity-100",
              open && "rotate-90",
            )}
          />
        </button>
        {action}
      </div>
      {open && <div className="flex flex-col gap-px">{children}</div>}
    </section>
  );
}

type EntryProps = {
  icon: ReactNode;
  label: string;
  subtitle?: string | null;
  trailing?: ReactNode;
  active?: boolean;
  title?: string;
  indent?: boolean;
  onClick: () => void;
};

/** A row of the sidebar; also the trigger of its context menu, which passes its own props through. */
function Entry({
  icon,
  label,
  subtitle,
  trailing,
  active = false,
  indent = false,
  title,
  className,
  ...rest
}: EntryProps & Omit<ComponentProps<"button">, keyof EntryProps>) {
  // The system's tooltip would cover the first items of the row's menu until the pointer moves.
  const menuOpen = useAnyMenuOpen();
  return (
    <button
      type="button"
      aria-current={active ? "page" : undefined}
      title={menuOpen ? undefined : title}
      {...rest}
      className={cn(
        "flex w-full min-w-0 items-center gap-2 rounded-md px-2 py-1 text-left outline-none hover:bg-sidebar-accent/60 focus-visible:ring-2 focus-visible:ring-sidebar-ring/50",
        indent && "pl-[calc(0.5rem+0.5rem)]",
        active && "bg-sidebar-accent font-medium text-sidebar-accent-foreground hover:bg-sidebar-accent",
        className,
      )}
    >
      {icon}
      <span className="min-w-0 flex-1">
        <span className="block truncate text-[13px] leading-tight">{typeof label === "string" ? <DisplayName name={label} /> : label}</span>
        {subtitle && (
          <span
            className={cn(
              "block truncate text-[11px] leading-tight",
              "font-normal text-muted-foreground",
            )}
          >
            {subtitle}
          </span>
        )}
      </span>
      {trailing}
    </button>
  );
}

function EntryIcon({ icon: Icon, className }: { icon: LucideIcon; className?: string }) {
  return <Icon aria-hidden className={cn("size-4 shrink-0", className)} />;
}

/** The left column: quick links, favorites, connections and recent buckets. */
export function Sidebar() {
  const client = useQueryClient();
  const profilesQuery = useProfiles();
  const locations = useLocations().data;
  const location = useNavigationStore((s) => s.location);
  const navigate = useNavigationStore((s) => s.navigate);
  const openDialog = useUiStore((s) => s.openDialog);
  const menuOpen = useAnyMenuOpen();
  const [open, setOpen] = useState<Record<SectionId, boolean>>({ quick: true, favorites: true, connections: true, recent: true });
  const toggle = (id: SectionId) => setOpen((state) => ({ ...state, [id]: !state[id] }));

  const listing = profilesQuery.data;
  const profiles = listing?.profiles ?? [];
  const groups = listing?.groups ?? [];
  const activeIds = new Set(listing?.activeIds ?? []);
  // A connection whose latest listing failed (service unreachable, keys refused) shows that in place of the green dot.
  const failures = useConnectionFailures();
  useActiveIdsFollowListings(listing?.activeIds);
  const byId = new Map(profiles.map((profile) => [profile.id, profile]));
  const current = location.profileId ? byId.get(location.profileId) : undefined;

  const reloadProfiles = () => client.invalidateQueries({ queryKey: queryKeys.profiles });
  const reloadLocations = () => client.invalidateQueries({ queryKey: queryKeys.locations });

  const connect = (profile: ListedProfile) => {
    const bucket = profile.defaultBucket || null;
    navigate({ profileId: profile.id, bucket, prefix: bucket ? (profile.defaultPrefix ?? "") : "" });
  };

  const run = (call: () => Promise<unknown>, after: () => unknown, title?: string) => {
    call().then(
      () => after(),
      (error) => showError(error, title),
    );
  };

  const move = (profile: ListedProfile, direction: "up" | "down") => {
    const ids = reorderedIds(
      profiles.map((p) => p.id),
      profile.id,
      direction,
    );
    if (ids) run(() => api.reorderProfiles(ids), reloadProfiles);
  };

  const connectionMenu = (profile: ListedProfile): MenuEntry[] => {
    const ownGroup = profile.groupId && groups.some((g) => g.id === profile.groupId) ? profile.groupId : null;
    const moveTo = (groupId: string | null) =>
      run(() => api.updateProfile(profile.id, profileInput(profile, groupId), { action: "keep" }), reloadProfiles);
    return [
      { label: "Connect", icon: PlugZapIcon, onSelect: () => connect(profile) },
      { label: "Edit…", icon: PencilIcon, onSelect: () => openDialog({ type: "profile", profileId: profile.id }) },
      {
        label: "Duplicate",
        icon: CopyIcon,
        onSelect: () => run(() => api.duplicateProfile(profile.id), reloadProfiles, "Could not duplicate the connection"),
      },
      {
        label: profile.isDefault ? "Remove as default" : "Set as default",
        icon: StarIcon,
        onSelect: () =>
          run(
            () => api.setDefaultProfile(profile.isDefault ? null : profile.id),
            () => {
              void reloadProfiles();
              void client.invalidateQueries({ queryKey: queryKeys.settings });
            },
          ),
      },
      {
        kind: "submenu",
        label: "Move to group",
        icon: FolderInputIcon,
        items: [
          ...groups.map((group): MenuEntry => ({ label: group.name, disabled: group.id === ownGroup, onSelect: () => moveTo(group.id) })),
          ...(groups.length > 0 ? [{ kind: "separator" } as MenuEntry] : []),
          { label: "No group", disabled: ownGroup === null, onSelect: () => moveTo(null) },
          { label: "New group…", icon: FolderPlusIcon, onSelect: () => openDialog({ type: "group" }) },
        ],
      },
      { kind: "separator" },
      { label: "Move up", icon: ArrowUpIcon, onSelect: () => move(profile, "up") },
      { label: "Move down", icon: ArrowDownIcon, onSelect: () => move(profile, "down") },
      { kind: "separator" },
      { label: "Export…", icon: UploadIcon, onSelect: () => openDialog({ type: "export", profileIds: [profile.id] }) },
      {
        label: "Delete…",
        icon: TrashIcon,
        destructive: true,
        onSelect: () => openDialog({ type: "delete-profile", profileId: profile.id }),
      },
    ];
  };

  const groupMenu = (group: ProfileGroup): MenuEntry[] => [
    { label: "Rename group…", icon: PencilIcon, onSelect: () => openDialog({ type: "group", groupId: group.id }) },
    { label: "New connection in group…", icon: PlusIcon, onSelect: () => openDialog({ type: "profile", groupId: group.id }) },
    {
      label: "Delete group",
      icon: TrashIcon,
      destructive: true,
      onSelect: () =>
        run(
          () => api.deleteGroup(group.id),
          () => {
            void reloadProfiles();
            showSuccess(`Deleted group “${isolatedName(group.name)}”`, "Its connections were kept and are now ungrouped.");
          },
        ),
    },
  ];

  const addMenu: MenuEntry[] = [
    { label: "New connection…", icon: PlusIcon, shortcut: "Mod+N", onSelect: () => openDialog({ type: "profile" }) },
    { label: "New group…", icon: FolderPlusIcon, onSelect: () => openDialog({ type: "group" }) },
    { kind: "separator" },
    { label: "Import from AWS CLI…", icon: TerminalIcon, onSelect: () => openDialog({ type: "aws-cli" }) },
    { label: "Import profiles or backup…", icon: DownloadIcon, onSelect: () => openDialog({ type: "import" }) },
    { label: "Export profiles…", icon: UploadIcon, onSelect: () => openDialog({ type: "export" }) },
  ];

  const toggleGroup = (group: ProfileGroup) => {
    api
      .saveGroup({ id: group.id, name: group.name, collapsed: !group.collapsed })
      .catch((error) => showError(error))
      .finally(() => void reloadProfiles());
  };

  const removeFavorite = (favorite: Favorite) => {
    api
      .removeFavorite(favorite.id)
      .catch((error) => showError(error))
      .finally(() => void reloadLocations());
  };

  const connectionEntry = (profile: ListedProfile, indent = false) => {
    const subtitle = connectionSubtitle(profile);
    return (
      <ContextMenu key={profile.id}>
        <ContextMenuTrigger asChild>
          <Entry
            icon={<ConnectionBadge profile={profile} />}
            label={profile.name}
            subtitle={subtitle}
            title={`${visibleName(profile.name)} — ${subtitle}`}
            indent={indent}
            active={location.profileId === profile.id}
            onClick={() => connect(profile)}
            trailing={
              <>
                {profile.isDefault && (
                  <StarIcon role="img" aria-label="Default connection" className="size-3 shrink-0 fill-amber-400 text-amber-400" />
                )}
                {failures.has(profile.id) ? (
                  <span role="img" aria-label="Connection failed" title={menuOpen ? undefined : failures.get(profile.id)} className="size-1.5 shrink-0 rounded-full bg-destructive" />
                ) : (
                  activeIds.has(profile.id) && <span role="img" aria-label="Connected" className="size-1.5 shrink-0 rounded-full bg-green-500" />
                )}
              </>
            }
          />
        </ContextMenuTrigger>
        <ContextMenuFromEntries entries={connectionMenu(profile)} />
      </ContextMenu>
    );
  };

  const favorites = (locations?.favorites ?? []).filter((favorite) => byId.has(favorite.profileId));
  const recents = recentEntries(locations?.recents ?? [], (id) => byId.has(id));
  const { ungrouped, grouped } = partitionByGroup(profiles, groups);
  const openBucket = location.bucket;

  return (
    <nav aria-label="Connections" className="flex h-full flex-col bg-sidebar text-sidebar-foreground">
      <div data-orvane-drag-region="" className={cn("shrink-0", isMacPlatform() ? "h-[52px]" : "h-[0.75rem]")} />
      <div className="min-h-0 flex-1 overflow-y-auto px-2 pb-2">
        {current && (
          <Section title="Quick Access" open={open.quick} onToggle={() => toggle("quick")}>
            <Entry
              icon={<EntryIcon icon={DatabaseIcon} />}
              label="All buckets"
              active={!openBucket}
              onClick={() => navigate({ profileId: current.id, bucket: null, prefix: "" })}
            />
            {current.defaultBucket && (
              <Entry
                icon={<EntryIcon icon={HardDriveIcon} />}
                label={current.defaultBucket}
                subtitle={current.defaultPrefix ? isolatedName(current.defaultPrefix) : "Default bucket"}
                active={openBucket === current.defaultBucket && location.prefix === (current.defaultPrefix ?? "")}
                onClick={() =>
                  navigate({ profileId: current.id, bucket: current.defaultBucket, prefix: current.defaultPrefix ?? "" })
                }
              />
            )}
          </Section>
        )}
        {(locations?.favorites ?? []).length > 0 && (
          <Section title="Favorites" open={open.favorites} onToggle={() => toggle("favorites")}>
            {favorites.map((favorite) => {
              const profile = byId.get(favorite.profileId);
              if (!profile) return null;
              const subtitle = `${isolatedName(profile.name)} · ${favorite.bucket}${favorite.prefix ? `/${isolatedName(favorite.prefix)}` : ""}`;
              return (
                <ContextMenu key={favorite.id}>
                  <ContextMenuTrigger asChild>
                    <Entry
                      icon={<EntryIcon icon={StarIcon} className="fill-amber-400 text-amber-400" />}
                      label={favoriteLabel(favorite)}
                      subtitle={subtitle}
                      active={
                        location.profileId === favorite.profileId &&
                        location.bucket === favorite.bucket &&
                        location.prefix === favorite.prefix
                      }
                      onClick={() => navigate({ profileId: favorite.profileId, bucket: favorite.bucket, prefix: favorite.prefix })}
                    />
                  </ContextMenuTrigger>
                  <ContextMenuFromEntries
                    entries={[{ label: "Remove from favorites", icon: StarOffIcon, onSelect: () => removeFavorite(favorite) }]}
                  />
                </ContextMenu>
              );
            })}
          </Section>
        )}
        <Section
          title="Connections"
          open={open.connections}
          onToggle={() => toggle("connections")}
          action={
            <DropdownMenu>
              <Tooltip>
                <TooltipTrigger asChild>
                  <DropdownMenuTrigger asChild>
                    <Button variant="ghost" size="icon-xs" aria-label="Add connection" className="text-muted-foreground">
                      <PlusIcon />
                    </Button>
                  </DropdownMenuTrigger>
                </TooltipTrigger>
                <TooltipContent>Add or import connections</TooltipContent>
              </Tooltip>
              <DropdownMenuFromEntries entries={addMenu} align="start" />
            </DropdownMenu>
          }
        >
          {profilesQuery.isPending ? (
            <div className="px-2 py-1 text-xs text-muted-foreground">Loading…</div>
          ) : profiles.length === 0 ? (
            <div className="px-2 py-1 text-xs text-muted-foreground">No connections yet.</div>
          ) : (
            <>
              {ungrouped.map((profile) => connectionEntry(profile))}
              {grouped.map(({ group, profiles: members }) => (
                <div key={group.id} className="flex flex-col gap-px">
                  <ContextMenu>
                    <ContextMenuTrigger asChild>
                      <button
                        type="button"
                        aria-expanded={!group.collapsed}
                        onClick={() => toggleGroup(group)}
                        className="flex w-full min-w-0 items-center gap-1 rounded-md px-2 py-1 text-left text-[12px] font-medium outline-none hover:bg-sidebar-accent focus-visible:ring-2 focus-visible:ring-sidebar-ring/50"
                      >
                        <ChevronRightIcon aria-hidden className={cn("size-3.5 shrink-0 transition-transform", !group.collapsed && "rotate-90")} />
                        <DisplayName name={group.name} className="min-w-0 flex-1 truncate" />
                        <span className="text-[11px] text-muted-foreground">{members.length}</span>
                      </button>
                    </ContextMenuTrigger>
                    <ContextMenuFromEntries entries={groupMenu(group)} />
                  </ContextMenu>
                  {!group.collapsed && members.map((profile) => connectionEntry(profile, true))}
                </div>
              ))}
            </>
          )}
        </Section>
        {recents.length > 0 && (
          <Section title="Recent" open={open.recent} onToggle={() => toggle("recent")}>
            {recents.map((recent) => (
              <Entry
                key={`${recent.profileId}/${recent.bucket}`}
                icon={<EntryIcon icon={ClockIcon} className="text-muted-foreground" />}
                label={recent.bucket}
                subtitle={byId.has(recent.profileId) ? isolatedName(byId.get(recent.profileId)!.name) : undefined}
                onClick={() => navigate({ profileId: recent.profileId, bucket: recent.bucket, prefix: "" })}
              />
            ))}
          </Section>
        )}
      </div>
    </nav>
  );
}
