import { create } from "zustand";
import type { UpdateInfo } from "@/lib/api";

export type ViewMode = "list" | "grid";

export type PromptOption<T = string> = { value: T; label: string; variant?: "secondary" | "destructive" };
export type PromptQuestion<T = string> = { title: string; description?: string; options: PromptOption<T>[] };
export type Prompt = PromptQuestion<unknown> & { resolve: (value: unknown) => void };

export type ItemRef = { key: string; size: number };
export type ClipboardEntry = { mode: "cut" | "copy"; profileId: string; bucket: string; items: ItemRef[] };
export type DropTarget = { active: true; prefix: string | null };

/** One dialog at a time, chosen by `type`; the parameters belong to that dialog. */
export type DialogDescriptor =
  | { type: "profile"; profileId?: string; groupId?: string }
  | { type: "delete-profile"; profileId: string }
  | { type: "group"; groupId?: string }
  | { type: "aws-cli" }
  | { type: "import" }
  | { type: "export"; profileIds?: string[] }
  | { type: "new-folder" }
  | { type: "rename"; key: string; size: number }
  | { type: "delete"; items: ItemRef[] }
  | { type: "copy-move"; mode: "copy" | "move"; items: ItemRef[]; srcBucket: string }
  | { type: "share"; key: string }
  | { type: "upload-confirm"; paths: string[]; profileId: string | null; bucket: string; prefix: string }
  | { type: "create-bucket" }
  | { type: "delete-bucket"; bucket: string }
  | { type: "open-bucket" }
  | { type: "bucket-info"; bucket: string }
  | { type: "settings"; section?: string }
  | { type: "update"; info: UpdateInfo };

export type DialogType = DialogDescriptor["type"];

export const TRANSFER_PANEL_HEIGHT = { min: 120, max: 600, initial: 220 } as const;
export const SIDEBAR_WIDTH = { min: 180, max: 480, initial: 248 } as const;

const clamp = (value: number, min: number, max: number) => Math.min(max, Math.max(min, value));

export type UiState = {
  viewMode: ViewMode;
  propertiesOpen: boolean;
  transferPanelOpen: boolean;
  transferPanelHeight: number;
  sidebarWidth: number;
  filter: string;
  searchMode: boolean;
  dialog: DialogDescriptor | null;
  prompt: Prompt | null;
  /** Dialogs waiting for the open dialog and question to close, in order of arrival. */
  waiting: DialogDescriptor[];
  /** The quit confirmation (the number of active transfers), drawn above any dialog and question. */
  quit: number | null;
  clipboard: ClipboardEntry | null;
  dropTarget: DropTarget | null;
  setViewMode: (mode: ViewMode) => void;
  toggleProperties: (force?: boolean) => void;
  toggleTransferPanel: (force?: boolean) => void;
  setTransferPanelHeight: (px: number) => void;
  setSidebarWidth: (px: number) => void;
  setFilter: (text: string) => void;
  setSearchMode: (on: boolean) => void;
  openDialog: (dialog: DialogDescriptor) => void;
  closeDialog: () => void;
  /** Opens the dialog once no dialog or question is open: now when none is. */
  openDialogWhenFree: (dialog: DialogDescriptor) => void;
  askQuit: (active: number) => void;
  closeQuit: () => void;
  /** Asks a question; a newer question answers this one with null. */
  ask: <T>(question: PromptQuestion<T>) => Promise<T | null>;
  answer: (value: unknown) => void;
  setClipboard: (entry: ClipboardEntry | null) => void;
  setDropTarget: (target: DropTarget | null) => void;
};

// The next waiting dialog, once neither a dialog nor a question is open.
const nextWaiting = (s: Pick<UiState, "dialog" | "prompt" | "waiting">): Partial<UiState> =>
  s.dialog === null && s.prompt === null && s.waiting.length > 0 ? { dialog: s.waiting[0], waiting: s.waiting.slice(1) } : {};

export const useUiStore = create<UiState>()((set, get) => ({
  viewMode: "list",
  propertiesOpen: false,
  transferPanelOpen: true,
  transferPanelHeight: TRANSFER_PANEL_HEIGHT.initial,
  sidebarWidth: SIDEBAR_WIDTH.initial,
  filter: "",
  searchMode: false,
  dialog: null,
  prompt: null,
  waiting: [],
  quit: null,
  clipboard: null,
  dropTarget: null,
  setViewMode: (viewMode) => set({ viewMode }),
  toggleProperties: (force) => set((s) => ({ propertiesOpen: force ?? !s.propertiesOpen })),
  toggleTransferPanel: (force) => set((s) => ({ transferPanelOpen: force ?? !s.transferPanelOpen })),
  setTransferPanelHeight: (px) =>
    set({ transferPanelHeight: clamp(px, TRANSFER_PANEL_HEIGHT.min, TRANSFER_PANEL_HEIGHT.max) }),
  setSidebarWidth: (px) => set({ sidebarWidth: clamp(px, SIDEBAR_WIDTH.min, SIDEBAR_WIDTH.max) }),
  setFilter: (filter) => set({ filter }),
  setSearchMode: (searchMode) => set({ searchMode }),
  openDialog: (dialog) => set({ dialog }),
  closeDialog: () => set((s) => ({ dialog: null, ...nextWaiting({ ...s, dialog: null }) })),
  openDialogWhenFree: (dialog) =>
    set((s) => {
      const waiting = [...s.waiting, dialog];
      return { waiting, ...nextWaiting({ ...s, waiting }) };
    }),
  askQuit: (quit) => set({ quit }),
  closeQuit: () => set({ quit: null }),
  ask: <T,>(question: PromptQuestion<T>) =>
    new Promise<T | null>((resolve) => {
      get().prompt?.resolve(null);
      set({ prompt: { ...(question as PromptQuestion<unknown>), resolve: resolve as (value: unknown) => void } });
    }),
  answer: (value) => {
    const pending = get().prompt;
    set((s) => ({ prompt: null, ...nextWaiting({ ...s, prompt: null }) }));
    pending?.resolve(value ?? null);
  },
  setClipboard: (clipboard) => set({ clipboard }),
  setDropTarget: (dropTarget) => set({ dropTarget }),
}));
