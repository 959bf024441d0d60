import { formatShortcut } from "@/lib/shortcuts";
import { cn } from "@/lib/utils";

export function ShortcutKeys({ keys, className }: { keys: string; className?: string }) {
  return (
    <kbd
      data-slot="shortcut-keys"
      className={cn("pointer-events-none ml-auto font-sans text-[11px] tracking-widest text-muted-foreground", className)}
    >
      {formatShortcut(keys)}
    </kbd>
  );
}
