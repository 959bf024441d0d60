import { useState } from "react";
import { DownloadIcon, Loader2Icon, RotateCwIcon, TriangleAlertIcon } from "lucide-react";
import { api, type UpdateInfo, type UpdateProgress } from "@/lib/api";
import { toAppError, type AppError } from "@/lib/errors";
import { formatBytes, percentOf } from "@/lib/format";
import { activeTransferCount, useTransferStore } from "@/lib/stores/transfer-store";
import { Button } from "@/components/ui/button";
import { Progress } from "@/components/ui/misc";
import { ErrorText } from "@/components/error-detail";

type PanelState =
  | { step: "idle" }
  | { step: "downloading"; done: number; total: number | null }
  | { step: "installing" }
  | { step: "ready" };

/** The state after one progress message of the installation channel. */
export function nextUpdateState(current: PanelState, message: UpdateProgress): PanelState {
  if (message.event === "started") return { step: "downloading", done: 0, total: message.contentLength ?? null };
  if (message.event === "progress") {
    return { step: "downloading", done: message.downloaded, total: current.step === "downloading" ? current.total : null };
  }
  return { step: "installing" };
}

/** "Released …": the date read after its first " +00:00:00" became "Z", shown as a local date. */
export function releaseDate(date: string): string | null {
  const parsed = new Date(date.replace(" +00:00:00", "Z"));
  return Number.isNaN(parsed.getTime()) ? null : parsed.toLocaleDateString();
}

export function UpdatePanel({ info, onCancel }: { info: UpdateInfo; onCancel?: () => void }) {
  const [state, setState] = useState<PanelState>({ step: "idle" });
  const [error, setError] = useState<AppError | null>(null);
  const active = useTransferStore((s) => activeTransferCount(s.summary));

  const install = async (cancelActiveTransfers: boolean) => {
    setError(null);
    setState({ step: "downloading", done: 0, total: null });
    try {
      await api.installUpdate(cancelActiveTransfers, (message) => setState((current) => nextUpdateState(current, message)));
      setState({ step: "ready" });
    } catch (failure) {
      setState({ step: "idle" });
      setError(toAppError(failure));
      api.checkForUpdate().catch(() => {});
    }
  };

  const released = info.date ? releaseDate(info.date) : null;
  const later = onCancel && (
    <Button size="sm" variant="outline" onClick={onCancel}>
      Later
    </Button>
  );

  return (
    <div data-slot="update-panel" className="flex flex-col gap-3">
      <div className="text-[13px] font-medium">
        Orvane {info.version} is available{" "}
        <span className="font-normal text-muted-foreground">(you have {info.currentVersion})</span>
      </div>
      {released && <div className="text-[11px] text-muted-foreground">Released {released}</div>}
      {info.notes !== null && info.notes !== undefined && (
        <div className="selectable max-h-48 overflow-auto rounded-md border bg-muted/40 p-3 text-xs whitespace-pre-wrap">
          {info.notes}
        </div>
      )}
      {error && (
        <div role="alert" className="flex items-start gap-1.5 text-xs text-destructive">
          <TriangleAlertIcon className="mt-px size-3.5 shrink-0" />
          <span>
            <ErrorText error={error} />
          </span>
        </div>
      )}
      {state.step === "downloading" && (
        <div className="flex flex-col gap-1.5">
          <Progress value={state.total ? percentOf(state.done, state.total) : 5} />
          <div className="text-[11px] text-muted-foreground">
            Downloading {formatBytes(state.done)}
            {state.total ? ` of ${formatBytes(state.total)}` : ""}… The signature is verified before anything is installed.
          </div>
        </div>
      )}
      {state.step === "installing" && (
        <div className="flex items-center text-xs text-muted-foreground">
          <Loader2Icon className="size-3.5 animate-spin" /> Signature verified. Installing…
        </div>
      )}
      {state.step === "ready" && (
        <div className="flex flex-col items-start gap-2">
          <div className="text-[13px]">The update is installed. Restart Orvane to finish.</div>
          <Button size="sm" onClick={() => void api.restartApp().catch(() => {})}>
            <RotateCwIcon /> Restart now
          </Button>
        </div>
      )}
      {state.step === "idle" && active > 0 && (
        <div className="flex flex-col gap-2 rounded-md border border-warning/40 bg-warning/10 p-3 text-xs">
          <div>
            {active} transfer{active === 1 ? " is" : "s are"} still active. Installing would interrupt{" "}
            {active === 1 ? "it" : "them"}; interrupted transfers must be started again.
          </div>
          <div className="flex justify-end gap-2">
            {later}
            <Button size="sm" variant="destructive" onClick={() => void install(true)}>
              Cancel transfers and install
            </Button>
          </div>
        </div>
      )}
      {state.step === "idle" && active === 0 && (
        <div className="flex justify-end gap-2">
          {later}
          <Button size="sm" onClick={() => void install(false)}>
            <DownloadIcon /> Download and install
          </Button>
        </div>
      )}
    </div>
  );
}
