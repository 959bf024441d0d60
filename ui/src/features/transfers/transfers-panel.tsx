import { formatCount } from "@/lib/format";
import { activeTransferCount, useTransferStore } from "@/lib/stores/transfer-store";
import { useUiStore } from "@/lib/stores/ui-store";

/** The transfers strip at the bottom; the queue's table comes with its own screen. */
export function TransfersPanel() {
  const open = useUiStore((s) => s.transferPanelOpen);
  const height = useUiStore((s) => s.transferPanelHeight);
  const active = useTransferStore((s) => activeTransferCount(s.summary));
  return (
    <section aria-label="Transfers" className="shrink-0 border-t bg-background">
      <div className="flex h-8 items-center bg-chrome px-3 text-xs text-muted-foreground">
        <span className="font-medium text-foreground">Transfers</span>
        <span className="ml-2">{active > 0 ? formatCount(active, "active transfer") : "No active transfers"}</span>
      </div>
      {open && <div style={{ height }} className="overflow-auto" />}
    </section>
  );
}
