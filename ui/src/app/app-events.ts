import { useEffect } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { api } from "@/lib/api";
import { inShell, type Unsubscribe } from "@/lib/bridge";
import { appEvents, type DragEventPayload, type TransferDelta } from "@/lib/events";
import { frameBatch } from "@/lib/frame-batch";
import { wasKeyHandled } from "@/lib/handled-keys";
import { isMacPlatform } from "@/lib/shortcuts";
import { showError, showNotice } from "@/lib/toasts";
import { visibleText } from "@/lib/display-name";
import type { AppError } from "@/lib/errors";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { useTransferStore } from "@/lib/stores/transfer-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { objectActionsFor, type ObjectActions } from "@/features/browser/object-actions";

export const FOCUS_FILTER_EVENT = "orvane:focus-filter";

export type MenuId =
  | "settings"
  | "check-updates"
  | "quit"
  | "new-connection"
  | "new-folder"
  | "upload-files"
  | "upload-folders"
  | "download"
  | "import-profiles"
  | "import-aws-cli"
  | "export-profiles"
  | "find"
  | "view-list"
  | "view-grid"
  | "toggle-transfers"
  | "toggle-properties"
  | "refresh"
  | "go-back"
  | "go-forward"
  | "go-up"
  | "go-buckets"
  | "help-docs"
  | "help-issues";

async function quit(): Promise<void> {
  try {
    const answer = await api.requestQuit(false);
    if (answer.needsConfirmation) useUiStore.getState().askQuit(answer.activeTransfers);
  } catch (failure) {
    showError(failure);
  }
}

/**
 * The commands that run while a dialog or a question is open. Every other one
 * would act behind it: open a dialog in its place (losing what was typed), or
 * change the place, the view or the panels that the open dialog was opened
 * for. Quitting asks above the dialog and gives it back when the user keeps
 * transferring.
 */
const RUNS_OVER_DIALOGS: ReadonlySet<string> = new Set<MenuId>(["quit", "help-docs", "help-issues"]);

/** Whether a menu command or shortcut may run now. */
function commandAllowed(id: string): boolean {
  const ui = useUiStore.getState();
  return RUNS_OVER_DIALOGS.has(id) || (ui.dialog === null && ui.prompt === null && ui.quit === null);
}

/** Runs one menu command, from the back end's menu or from a shortcut; unknown ids do nothing. */
export function runMenuCommand(id: string, actions: ObjectActions): void {
  const ui = useUiStore.getState();
  const nav = useNavigationStore.getState();
  if (!commandAllowed(id)) return;
  switch (id as MenuId) {
    case "settings":
      return ui.openDialog({ type: "settings" });
    case "check-updates":
      return ui.openDialog({ type: "settings", section: "updates" });
    case "quit":
      return void quit();
    case "new-connection":
      return ui.openDialog({ type: "profile" });
    case "new-folder":
      return actions.newFolder();
    case "upload-files":
      return void actions.uploadFiles();
    case "upload-folders":
      return void actions.uploadFolders();
    case "download":
      return void actions.download();
    case "import-profiles":
      return ui.openDialog({ type: "import" });
    case "import-aws-cli":
      return ui.openDialog({ type: "aws-cli" });
    case "export-profiles":
      return ui.openDialog({ type: "export" });
    case "find":
      window.dispatchEvent(new Event(FOCUS_FILTER_EVENT));
      return;
    case "view-list":
      return ui.setViewMode("list");
    case "view-grid":
      return ui.setViewMode("grid");
    case "toggle-transfers":
      return ui.toggleTransferPanel();
    case "toggle-properties":
      return ui.toggleProperties();
    case "refresh":
      return actions.refresh();
    case "go-back":
      return nav.goBack();
    case "go-forward":
      return nav.goForward();
    case "go-up":
      return nav.goUp();
    case "go-buckets":
      if (nav.location.profileId) nav.navigate({ profileId: nav.location.profileId, bucket: null, prefix: "" });
      return;
    case "help-docs":
      return void api.openExternal("docs").catch(() => {});
    case "help-issues":
      return void api.openExternal("contact").catch(() => {});
  }
}

/** The upload prefix under a window point: the nearest element carrying one, or none. */
export function dropPrefixAt(x: number, y: number): string | null {
  const element = document.elementFromPoint?.(x, y);
  const holder = element?.closest("[data-drop-prefix]");
  return holder ? holder.getAttribute("data-drop-prefix") : null;
}

export function handleDrag(drag: DragEventPayload): void {
  const ui = useUiStore.getState();
  const { profileId, bucket, prefix } = useNavigationStore.getState().location;
  if (drag.type === "leave") {
    ui.setDropTarget(null);
    return;
  }
  if (drag.type === "enter" || drag.type === "over") {
    ui.setDropTarget({ active: true, prefix: bucket ? (dropPrefixAt(drag.x, drag.y) ?? prefix) : null });
    return;
  }
  ui.setDropTarget(null);
  if (!bucket) {
    showNotice("Open a bucket first", "Drop files onto a bucket or folder to upload them.");
    return;
  }
  if (drag.paths.length === 0) return;
  // A dialog or question already open keeps what was typed into it: the
  // upload's confirmation, bound to where the files were dropped, waits.
  ui.openDialogWhenFree({ type: "upload-confirm", paths: drag.paths, profileId, bucket, prefix: dropPrefixAt(drag.x, drag.y) ?? prefix });
}

/**
 * A folder planning's notice: a "conflict" names the objects a download left
 * out (their local names collide) while the rest went on; anything else
 * stopped the planning.
 */
export function noticeTitle(error: { code: string }): string {
  return error.code === "conflict" ? "Some objects were left out" : "A folder transfer stopped";
}

/**
 * A folder planning's notice as it is shown: its sentences name keys, whose
 * controls (a tab, a line feed) and bidi controls are shown as marks.
 */
export function visibleNotice(error: AppError): AppError {
  return { ...error, message: visibleText(error.message), ...(typeof error.detail === "string" ? { detail: visibleText(error.detail) } : {}) };
}

/** The back end's four events, subscribed while the layout lives. */
export function useAppEvents(): void {
  const client = useQueryClient();
  useEffect(() => {
    if (!inShell) return;
    let live = true;
    const subscriptions: Unsubscribe[] = [];
    const keep = (pending: Promise<Unsubscribe>) =>
      void pending.then(
        (unsubscribe) => (live ? subscriptions.push(unsubscribe) : unsubscribe()),
        () => {},
      );
    // Transfer events are applied once per frame, in their order of arrival.
    const transfers = frameBatch<TransferDelta>((deltas) => useTransferStore.getState().applyAll(deltas));
    keep(
      appEvents.onTransfers((delta) => {
        transfers.push(delta);
        for (const notice of delta.notices ?? []) showError(visibleNotice(notice.error), noticeTitle(notice.error));
      }),
    );
    api.transferSummary().then(
      (summary) => live && transfers.push({ changed: [], removed: [], summary, notices: [] }),
      () => {},
    );
    keep(appEvents.onMenu((id) => runMenuCommand(id, objectActionsFor(client))));
    keep(appEvents.onDrag(handleDrag));
    keep(appEvents.onQuitRequested((active) => useUiStore.getState().askQuit(active)));
    return () => {
      live = false;
      for (const unsubscribe of subscriptions) unsubscribe();
      transfers.flush();
    };
  }, [client]);
}

type Binding = { plain?: MenuId; shifted?: MenuId; inText?: boolean };

// Keys by their character, lower-cased. A key with one id ignores Shift.
const BINDINGS: Record<string, Binding> = {
  ",": { plain: "settings", shifted: "settings", inText: true },
  n: { plain: "new-connection", shifted: "new-folder" },
  u: { plain: "upload-files", shifted: "upload-folders" },
  d: { shifted: "download" },
  f: { plain: "find", shifted: "find", inText: true },
  "1": { plain: "view-list", shifted: "view-list" },
  "2": { plain: "view-grid", shifted: "view-grid" },
  t: { shifted: "toggle-transfers" },
  i: { plain: "toggle-properties", shifted: "toggle-properties" },
  r: { plain: "refresh", shifted: "refresh" },
  "[": { plain: "go-back", shifted: "go-back" },
  "]": { plain: "go-forward", shifted: "go-forward" },
  arrowup: { plain: "go-up", shifted: "go-up" },
  b: { shifted: "go-buckets" },
  q: { plain: "quit", shifted: "quit", inText: true },
};

function inTextField(target: EventTarget | null): boolean {
  return target instanceof Element && !!target.closest("input, textarea, [contenteditable='true']");
}

/** The menu id a key press selects, or null; `inText` tells whether the key's target is a text field. */
export function shortcutFor(event: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "shiftKey">, inText: boolean): MenuId | null {
  if (!event.ctrlKey || event.metaKey) return null;
  const binding = BINDINGS[event.key.toLowerCase()];
  const id = binding ? (event.shiftKey ? binding.shifted : binding.plain) : undefined;
  if (!id || (inText && !binding.inText)) return null;
  return id;
}

/** The window's Ctrl shortcuts (not on macOS, whose native menu carries them). */
export function useKeyboardShortcuts(): void {
  const client = useQueryClient();
  useEffect(() => {
    if (isMacPlatform()) return;
    const onKeyDown = (event: KeyboardEvent) => {
      if (wasKeyHandled(event)) return;
      const id = shortcutFor(event, inTextField(event.target));
      if (!id) return;
      event.preventDefault();
      runMenuCommand(id, objectActionsFor(client));
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [client]);
}
