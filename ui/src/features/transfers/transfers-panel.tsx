import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import {
  ArrowDownToLineIcon,
  ArrowUpFromLineIcon,
  ChevronDownIcon,
  ChevronUpIcon,
  CircleAlertIcon,
  CircleCheckIcon,
  CircleDashedIcon,
  CircleSlashIcon,
  CopyIcon,
  FolderInputIcon,
  FolderSearchIcon,
  Loader2Icon,
  RefreshCwIcon,
  RotateCcwIcon,
  SkipForwardIcon,
  TrashIcon,
  XIcon,
  type LucideIcon,
} from "lucide-react";
import { api, type TransferKind, type TransferRecord } from "@/lib/api";
import { formatBytes, formatCount, formatDuration, formatNumber, formatSpeed, percentOf } from "@/lib/format";
import { activeTransferCount, useTransferStore } from "@/lib/stores/transfer-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { showError } from "@/lib/toasts";
import { cn } from "@/lib/utils";
import { Splitter } from "@/app/splitter";
import { Badge, Progress, Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/misc";
import { Button } from "@/components/ui/button";
import {
  detailLine,
  KIND_LABELS,
  orderOfTab,
  TABS,
  tabCount,
  type TabOrder,
  type TransferTab,
  type TransferView,
} from "@/features/transfers/transfer-rows";
import { DisplayName } from "@/components/display-name";
import { visibleName } from "@/lib/display-name";

export const ROW_HEIGHT = 44;
export const QUEUED_PAGE = 500;
/** The closed panel: its header (h-[2rem]) and its top border. */
const CLOSED_HEIGHT = "calc(2rem + 1px)";
const NO_JOBS: ReadonlyMap<string, TransferRecord> = new Map();

const KIND_ICONS: Record<TransferKind, LucideIcon> = {
  upload: ArrowUpFromLineIcon,
  download: ArrowDownToLineIcon,
  copy: CopyIcon,
  move: FolderInputIcon,
  delete: TrashIcon,
};

const grouped = formatNumber;
const act = (call: () => Promise<unknown>) => () => void call().catch((error) => showError(error));

/**
 * The turning icons of running and retrying rows step round in eighths
 * instead of turning smoothly: a smooth turn makes the web view draw a frame
 * 60 times a second for as long as anything runs, which cost most of the
 * open panel's CPU; a stepped one draws 8 frames a second.
 */
const TURN_RUNNING = "animate-[spin_1s_steps(8)_infinite]";
const TURN_RETRYING = "animate-[spin_2s_steps(16)_infinite]";

function StatusIcon({ status }: { status: TransferRecord["status"] }) {
  const [Icon, label, className]: [LucideIcon, string, string] =
    status === "completed"
      ? [CircleCheckIcon, "Completed", "text-green-600 dark:text-green-500"]
      : status === "failed"
        ? [CircleAlertIcon, "Failed", "text-red-600 dark:text-red-500"]
        : status === "cancelled"
          ? [CircleSlashIcon, "Cancelled", "text-muted-foreground"]
          : status === "skipped"
            ? [SkipForwardIcon, "Skipped", "text-muted-foreground"]
            : status === "retrying"
              ? [RefreshCwIcon, "Retrying", cn(TURN_RETRYING, "text-amber-500")]
              : status === "running"
                ? [Loader2Icon, "Running", cn(TURN_RUNNING, "text-primary")]
                : [CircleDashedIcon, "Queued", "size-3.5 text-muted-foreground"];
  return (
    <span role="img" aria-label={label} className="flex size-5 items-center justify-center">
      <Icon aria-hidden className={cn("size-4", className)} />
    </span>
  );
}

// Memoised with handlers that stay the same for a record, so live progress
// re-renders a row's text and bar but not its buttons and their tooltips.
const RowButton = memo(function RowButton({ icon: Icon, tip, label, onClick }: { icon: LucideIcon; tip: string; label: string; onClick: () => void }) {
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <Button variant="ghost" size="icon-xs" aria-label={label} onClick={onClick}>
          <Icon />
        </Button>
      </TooltipTrigger>
      <TooltipContent>{tip}</TooltipContent>
    </Tooltip>
  );
});

/** One transfer: status, name and detail, progress, and the actions its status allows. */
export const TransferRow = memo(function TransferRow({ record }: { record: TransferView }) {
  const KindIcon = KIND_ICONS[record.kind] ?? ArrowUpFromLineIcon;
  const kindLabel = KIND_LABELS[record.kind] ?? record.kind;
  const name = record.name ?? record.destination;
  const live = record.status === "running" || record.status === "retrying";
  const inQueue = live || record.status === "queued";
  const isDelete = record.kind === "delete";
  const detail = detailLine(record);
  const attempt = record.attempt ?? 1;
  const id = record.id;
  const cancel = useMemo(() => act(() => api.cancelTransfer(id)), [id]);
  const retry = useMemo(() => act(() => api.retryTransfer(id)), [id]);
  const reveal = useMemo(() => act(() => api.revealTransfer(id)), [id]);
  return (
    <div className="grid h-full grid-cols-[20px_minmax(0,1fr)_200px_auto] items-center gap-[0.75rem] px-3">
      <StatusIcon status={record.status} />
      <div className="min-w-0">
        <div className="flex min-w-0 items-center gap-1.5 text-[12px]">
          <KindIcon aria-label={kindLabel} className="size-3.5 shrink-0 text-muted-foreground" />
          <DisplayName name={name} title={visibleName(name)} className="min-w-0 truncate font-semibold" />
          {record.multipart && (
            <Badge variant="outline" className="h-4 px-1.5 text-[10px] font-normal">
              multipart
            </Badge>
          )}
          {attempt > 1 && <span className="shrink-0 text-[11px] text-amber-600 dark:text-amber-500">attempt {attempt}</span>}
        </div>
        <DisplayName
          name={detail.text}
          title={visibleName(detail.tooltip)}
          className={cn("block truncate text-[11px]", detail.failed ? "text-red-600 dark:text-red-500" : "text-muted-foreground")}
        />
      </div>
      <div className="flex min-w-0 flex-col gap-1">
        {inQueue && (
          <Progress
            aria-label={`${kindLabel} progress`}
            className="h-[0.375rem]"
            value={isDelete ? percentOf(record.itemsDone, record.itemsTotal) : percentOf(record.bytesDone, record.bytesTotal)}
          />
        )}
        <div className="flex justify-between gap-2 text-[11px] text-muted-foreground tabular-nums">
          <span className="truncate">
            {isDelete
              ? formatCount(record.itemsDone ?? 0, "object")
              : live
                ? `${formatBytes(record.bytesDone ?? 0)} of ${formatBytes(record.bytesTotal ?? 0)}`
                : formatBytes(record.bytesTotal ?? 0)}
          </span>
          {live && !isDelete && (
            <span className="truncate">
              {formatSpeed(record.speedBps)}
              {record.etaSecs !== null && record.etaSecs !== undefined && ` · ${formatDuration(record.etaSecs)}`}
            </span>
          )}
        </div>
      </div>
      <div className="flex items-center gap-1">
        {inQueue && <RowButton icon={XIcon} tip="Cancel" label={`Cancel ${visibleName(name)}`} onClick={cancel} />}
        {(record.status === "failed" || record.status === "cancelled") && (
          <RowButton icon={RotateCcwIcon} tip="Retry from the beginning" label={`Retry ${visibleName(name)}`} onClick={retry} />
        )}
        {record.status === "completed" && record.kind === "download" && (
          <RowButton icon={FolderSearchIcon} tip="Show in file manager" label={`Show ${visibleName(name)}`} onClick={reveal} />
        )}
      </div>
    </div>
  );
});

function TransferList({ rows, ids, more }: { rows: TransferView[]; ids: readonly string[]; more: number }) {
  const scroller = useRef<HTMLDivElement>(null);
  // Keyed by the order alone, which live progress leaves as it is: the list's
  // measurements are kept from one event to the next.
  const itemKey = useCallback((index: number) => ids[index], [ids]);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    getItemKey: itemKey,
    overscan: 8,
  });
  return (
    <div ref={scroller} data-slot="transfer-list" className="min-h-0 flex-1 overflow-y-auto">
      <div role="list" className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((item) => (
          <div
            key={item.key}
            role="listitem"
            className={cn("absolute inset-x-0 top-0 border-b border-border/60", item.index % 2 === 1 && "bg-muted/40")}
            style={{ height: ROW_HEIGHT, transform: `translateY(${item.start}px)` }}
          >
            <TransferRow record={rows[item.index]} />
          </div>
        ))}
      </div>
      {more > 0 && <div className="px-3 py-2 text-[11px] text-muted-foreground">and {grouped(more)} more</div>}
    </div>
  );
}

/**
 * The queued jobs, which the events do not carry until they start: asked for
 * while the panel is open on the queued tab, again when the queued count
 * changes or the tab is chosen again; a late or superseded answer is dropped
 * and a failure keeps the previous list.
 */
function useQueuedRecords(enabled: boolean, queued: number, selection: number): TransferView[] {
  const [records, setRecords] = useState<TransferView[]>([]);
  useEffect(() => {
    if (!enabled) return;
    let current = true;
    api.listTransfers(["queued"], 0, QUEUED_PAGE).then(
      (list) => {
        if (current) setRecords(list);
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [enabled, queued, selection]);
  return records;
}

/** The transfer queue at the bottom of the main column. */
export function TransfersPanel() {
  const open = useUiStore((s) => s.transferPanelOpen);
  const height = useUiStore((s) => s.transferPanelHeight);
  const toggle = useUiStore((s) => s.toggleTransferPanel);
  const summary = useTransferStore((s) => s.summary);
  // A closed panel shows no rows: it follows the records only while open.
  const jobs = useTransferStore((s) => (open ? s.jobs : NO_JOBS));
  const [tab, setTab] = useState<TransferTab>("active");
  const [selection, setSelection] = useState(0);
  const queuedRecords = useQueuedRecords(open && tab === "queued", summary.queued, selection);
  const lastOrder = useRef<TabOrder | undefined>(undefined);
  const order = useMemo(() => {
    if (tab === "queued") return null;
    lastOrder.current = orderOfTab(jobs, tab, lastOrder.current);
    return lastOrder.current;
  }, [tab, jobs]);
  const queuedIds = useMemo(() => queuedRecords.map((record) => record.id), [queuedRecords]);
  const ids = order ? order.ids : queuedIds;
  const rows = useMemo(() => (order ? order.ids.flatMap((id) => jobs.get(id) ?? []) : queuedRecords), [order, jobs, queuedRecords]);
  const more = tab === "queued" ? Math.max(0, summary.queued - rows.length) : 0;

  const active = activeTransferCount(summary);
  const finished = summary.completed + summary.failed + summary.skipped + summary.cancelled;
  const Chevron = open ? ChevronDownIcon : ChevronUpIcon;

  return (
    // Open or closed, the panel has a height of its own, so its size and layout
    // are contained: the running rows' spinners and the ticker's updates then
    // lay out and restyle the panel alone instead of the whole window, every
    // frame. Closed, that is its header's height: without it each update of the
    // header's counters laid out the window again (0.12 of a core in the web
    // process with three uploads running, 0.04 with it).
    // Not paint: the splitter's grip reaches above the panel's top edge.
    <section
      aria-label="Transfers"
      className="flex shrink-0 flex-col border-t bg-chrome [contain:size_layout_style]"
      style={{ height: open ? height : CLOSED_HEIGHT }}
    >
      {open && (
        <Splitter
          axis="y"
          label="Resize transfers panel"
          className="-mt-px"
          onResize={(delta) => {
            const ui = useUiStore.getState();
            ui.setTransferPanelHeight(ui.transferPanelHeight - delta);
          }}
        />
      )}
      <div className="flex h-[2rem] shrink-0 items-center gap-3 px-2 text-[12px]">
        <Button variant="ghost" size="xs" aria-expanded={open} onClick={() => toggle()} className="font-semibold">
          Transfers
          <Chevron aria-hidden />
        </Button>
        <div className="flex min-w-0 flex-1 items-center gap-2 text-muted-foreground">
          {active > 0 ? (
            <>
              <Progress
                aria-label="Overall progress"
                className="h-[0.375rem] w-[7rem] shrink-0"
                value={percentOf(summary.activeBytesDone, summary.activeBytesTotal)}
              />
              <span className="truncate tabular-nums">
                {summary.running} running
                {summary.queued > 0 && ` · ${grouped(summary.queued)} queued`}
                {summary.planning > 0 && " · listing folders…"}
                {summary.speedBps > 0 && ` · ${formatSpeed(summary.speedBps)}`}
              </span>
            </>
          ) : (
            <span className="truncate">{finished > 0 ? "All transfers finished" : "No transfers"}</span>
          )}
          {summary.failed > 0 && <span className="shrink-0 text-red-600 dark:text-red-500">{grouped(summary.failed)} failed</span>}
        </div>
        <div className="flex shrink-0 items-center gap-1">
          {summary.failed > 0 && (
            <Button variant="ghost" size="xs" onClick={act(() => api.retryFailedTransfers())}>
              Retry failed
            </Button>
          )}
          {active > 0 && (
            <Button variant="ghost" size="xs" onClick={act(() => api.cancelAllTransfers())}>
              Cancel all
            </Button>
          )}
          {summary.completed + summary.skipped + summary.cancelled > 0 && (
            <Button variant="ghost" size="xs" onClick={act(() => api.clearTransfers(false))}>
              Clear finished
            </Button>
          )}
        </div>
      </div>
      {open && (
        <>
          <div role="tablist" aria-label="Transfer status" className="flex shrink-0 gap-1 border-b px-2 pb-1">
            {TABS.map(({ id, label }) => (
              <button
                key={id}
                type="button"
                role="tab"
                id={`transfer-tab-${id}`}
                aria-selected={tab === id}
                aria-controls="transfer-tab-panel"
                onClick={() => {
                  setTab(id);
                  setSelection((n) => n + 1);
                }}
                className={cn(
                  "flex h-6 items-center gap-1.5 rounded-md px-2 text-[12px] outline-none hover:bg-muted focus-visible:ring-2 focus-visible:ring-ring/50",
                  tab === id ? "bg-background font-medium text-foreground shadow-sm ring-1 ring-border" : "text-muted-foreground",
                )}
              >
                {label}
                <span className="text-[11px] text-muted-foreground tabular-nums">{grouped(tabCount(id, summary))}</span>
              </button>
            ))}
          </div>
          <div
            role="tabpanel"
            id="transfer-tab-panel"
            aria-labelledby={`transfer-tab-${tab}`}
            className="flex min-h-0 flex-1 flex-col bg-background"
          >
            {rows.length === 0 ? (
              <div className="flex flex-1 items-center justify-center p-4 text-[12px] text-muted-foreground">
                {tab === "active" ? "Nothing is transferring right now. Drop files on the window to upload." : `No ${tab} transfers.`}
              </div>
            ) : (
              <TransferList key={tab} rows={rows} ids={ids} more={more} />
            )}
          </div>
        </>
      )}
    </section>
  );
}
