import { CloudIcon, ServerIcon } from "lucide-react";
import type { Profile } from "@/lib/api";
import { connectionSwatch } from "@/lib/connections";
import { cn } from "@/lib/utils";

export function ConnectionBadge({ profile, className }: { profile: Pick<Profile, "endpoint" | "color" | "region" | "auth">; className?: string }) {
  const Icon = profile.endpoint ? ServerIcon : CloudIcon;
  return (
    <span
      data-slot="connection-badge"
      className={cn("inline-flex size-5 shrink-0 items-center justify-center rounded-[5px] shadow-sm", connectionSwatch(profile), className)}
    >
      <Icon aria-hidden className="size-3 text-white" strokeWidth={2.25} />
    </span>
  );
}
