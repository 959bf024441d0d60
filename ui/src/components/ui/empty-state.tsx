import type { ReactNode } from "react";
import type { LucideIcon } from "lucide-react";
import { cn } from "@/lib/utils";

const tones = {
  default: "bg-muted text-muted-foreground",
  warning: "bg-warning/15 text-warning",
  error: "bg-destructive/10 text-destructive",
} as const;

export function EmptyState({
  icon: Icon,
  title,
  description,
  children,
  tone = "default",
  className,
}: {
  icon: LucideIcon;
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  tone?: keyof typeof tones;
  className?: string;
}) {
  return (
    <div data-slot="empty-state" data-tone={tone} className={cn("flex flex-col items-center justify-center gap-3 p-8 text-center", className)}>
      <div className={cn("flex size-14 items-center justify-center rounded-2xl", tones[tone])}>
        <Icon className="size-7" strokeWidth={1.5} />
      </div>
      <div className="text-[15px] font-semibold">{title}</div>
      {description && <div className="max-w-md text-[13px] text-muted-foreground">{description}</div>}
      {children && <div className="flex flex-wrap items-center justify-center gap-2">{children}</div>}
    </div>
  );
}
