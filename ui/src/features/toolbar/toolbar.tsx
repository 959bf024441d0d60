import { useProfile } from "@/lib/queries";
import { useNavigationStore } from "@/lib/stores/navigation-store";

/** The strip above the main area; navigation, filter and actions come with its own screen. */
export function Toolbar() {
  const location = useNavigationStore((s) => s.location);
  const profile = useProfile(location.profileId);
  const place = profile ? [profile.name, location.bucket, location.prefix].filter(Boolean).join(" / ") : "Orvane";
  return (
    <header data-orvane-drag-region="" className="flex h-11 shrink-0 items-center gap-2 border-b bg-chrome px-3">
      <span className="truncate text-[13px] font-medium">{place}</span>
    </header>
  );
}
