import { useEffect, useRef } from "react";
import { AlertCircleIcon, CheckCircle2Icon, CircleSlashIcon, MinusCircleIcon } from "lucide-react";
import type { ConnectionTestResult } from "@/lib/api";
import { cn } from "@/lib/utils";

const STEP_LOOK = {
  ok: { Icon: CheckCircle2Icon, className: "text-success", label: "Passed" },
  denied: { Icon: CircleSlashIcon, className: "text-warning", label: "Not permitted" },
  failed: { Icon: AlertCircleIcon, className: "text-destructive", label: "Failed" },
  skipped: { Icon: MinusCircleIcon, className: "text-muted-foreground", label: "Skipped" },
} as const;

/** One connection test's outcome: the summary, each step, and a region switch note. */
export function ConnectionTestView({ result }: { result: ConnectionTestResult }) {
  const { steps, region, bucketRegion } = result;
  // The result is drawn under the button that asked for it, often below the
  // visible part of a scrolling dialog: each new result is brought into view.
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    box.current?.scrollIntoView({ block: "nearest" });
  }, [result]);
  return (
    <div
      ref={box}
      role="status"
      data-slot="connection-test"
      data-ok={result.ok}
      className={cn(
        "flex scroll-mb-4 flex-col gap-2 rounded-lg border p-3 text-sm",
        result.ok ? "border-success/40 bg-success/10" : "border-destructive/40 bg-destructive/10",
      )}
    >
      <p className="font-medium">{result.summary}</p>
      <ul className="flex flex-col gap-1.5">
        {steps.map((step, index) => {
          const look = STEP_LOOK[step.status] ?? STEP_LOOK.skipped;
          return (
            <li key={step.id ?? index} className="flex items-start gap-2">
              <look.Icon role="img" aria-label={look.label} className={cn("mt-0.5 size-4 shrink-0", look.className)} />
              <div className="min-w-0">
                <p className="font-medium">{step.label}</p>
                <p className="break-words text-muted-foreground select-text">{step.message}</p>
              </div>
            </li>
          );
        })}
      </ul>
      {bucketRegion && bucketRegion !== region && (
        <p className="text-muted-foreground">The bucket is in {bucketRegion}; Orvane switches regions automatically.</p>
      )}
    </div>
  );
}
