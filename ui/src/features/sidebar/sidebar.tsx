import { useProfiles } from "@/lib/queries";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { cn } from "@/lib/utils";
import { connectionSubtitle } from "@/lib/connections";
import { ConnectionBadge } from "@/components/connection-badge";

/** The connections column; its full form (groups, favorites, recents) comes with its own screen. */
export function Sidebar() {
  const profiles = useProfiles().data?.profiles ?? [];
  const location = useNavigationStore((s) => s.location);
  const navigate = useNavigationStore((s) => s.navigate);
  return (
    <nav aria-label="Connections" className="flex h-full flex-col gap-1 overflow-y-auto bg-sidebar p-2 text-sidebar-foreground">
      <div className="px-2 pt-1 pb-1 text-[11px] font-semibold tracking-wide text-muted-foreground uppercase">Connections</div>
      {profiles.length === 0 && <div className="px-2 text-xs text-muted-foreground">No connections yet</div>}
      {profiles.map((profile) => (
        <button
          key={profile.id}
          type="button"
          onClick={() => navigate({ profileId: profile.id, bucket: null, prefix: "" })}
          className={cn(
            "flex items-center gap-2 rounded-md px-2 py-1.5 text-left hover:bg-sidebar-accent",
            location.profileId === profile.id && "bg-sidebar-accent",
          )}
        >
          <ConnectionBadge profile={profile} />
          <span className="min-w-0">
            <span className="block truncate text-[13px]">{profile.name}</span>
            <span className="block truncate text-[11px] text-muted-foreground">{connectionSubtitle(profile)}</span>
          </span>
        </button>
      ))}
    </nav>
  );
}
