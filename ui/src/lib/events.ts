import { listen, type Unsubscribe } from "@/lib/bridge";
import type { AppError } from "@/lib/errors";
import type { TransferRecord, TransferSummary } from "@/lib/api";

// Payload shapes of the back end's events.
export type TransferDelta = {
  changed: TransferRecord[];
  removed: string[];
  summary: TransferSummary;
  notices: Array<{ batchId: string; profileId: string; error: AppError }>;
};

export type DragEventPayload = {
  type: "enter" | "over" | "drop" | "leave";
  paths: string[];
  x: number;
  y: number;
};

export const EVENT_TRANSFERS = "orvane://transfers";
export const EVENT_MENU = "orvane://menu";
export const EVENT_DRAG = "orvane://drag";
export const EVENT_QUIT_REQUESTED = "orvane://quit-requested";

/** The page's subscriptions to the four back-end events. */
export const appEvents = {
  onTransfers: (handler: (delta: TransferDelta) => void): Promise<Unsubscribe> =>
    listen<TransferDelta>(EVENT_TRANSFERS, handler),
  onMenu: (handler: (menuId: string) => void): Promise<Unsubscribe> => listen<string>(EVENT_MENU, handler),
  onDrag: (handler: (drag: DragEventPayload) => void): Promise<Unsubscribe> =>
    listen<DragEventPayload>(EVENT_DRAG, handler),
  onQuitRequested: (handler: (activeTransfers: number) => void): Promise<Unsubscribe> =>
    listen<number>(EVENT_QUIT_REQUESTED, handler),
};
