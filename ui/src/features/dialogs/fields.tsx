import { ChevronDownIcon } from "lucide-react";
import { useId, useState, type ComponentProps, type ReactNode } from "react";
import { Input } from "@/components/ui/input";
import { Label } from "@/components/ui/label";
import { Button } from "@/components/ui/button";
import { cn } from "@/lib/utils";

/** A label, its control and an optional hint line; `control` gets the id the label points at. */
export function Field({ label, hint, className, children }: { label: ReactNode; hint?: ReactNode; className?: string; children: (id: string) => ReactNode }) {
  const id = useId();
  return (
    <div className={cn("flex min-w-0 flex-col gap-1.5", className)}>
      <Label htmlFor={id}>{label}</Label>
      {children(id)}
      {hint && <p className="text-xs text-muted-foreground">{hint}</p>}
    </div>
  );
}

/** A masked monospace field with a Show / Hide toggle. */
export function SecretInput({ className, ...props }: Omit<ComponentProps<"input">, "type">) {
  const [shown, setShown] = useState(false);
  return (
    <div className="flex gap-1.5">
      <Input
        {...props}
        type={shown ? "text" : "password"}
        autoComplete="off"
        spellCheck={false}
        autoCapitalize="off"
        className={cn("font-mono", className)}
      />
      <Button type="button" variant="outline" size="sm" className="h-8" onClick={() => setShown((v) => !v)}>
        {shown ? "Hide" : "Show"}
      </Button>
    </div>
  );
}

/**
 * A native select list styled like the kit's inputs; value strings only. The
 * platform's own drawing is turned off: the web view paints native lists light
 * whatever the page's colour scheme, so the list draws its own box and arrow.
 * `className` sizes the list (it goes on the box that holds the arrow).
 */
export function NativeSelect({ className, ...props }: ComponentProps<"select">) {
  return (
    <span className={cn("relative block w-full min-w-0", className)}>
      <select
        {...props}
        className="h-8 w-full min-w-0 appearance-none rounded-lg border border-input bg-transparent pr-7 pl-2 text-sm text-foreground outline-none focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:opacity-50 dark:bg-input/30 [&>option]:bg-popover [&>option]:text-popover-foreground"
      />
      <ChevronDownIcon
        aria-hidden
        className="pointer-events-none absolute top-1/2 right-2 size-4 -translate-y-1/2 text-muted-foreground"
      />
    </span>
  );
}
