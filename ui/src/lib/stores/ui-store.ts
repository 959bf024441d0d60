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
  | { type: "upload-confirm"; paths: string[]; bucket: string; prefix: string }
  | { type: "create-bucket" }
  | { type: "delete-bucket"; bucket: string }
  | { type: "open-bucket" }
  | { type: "bucket-info"; bucket: string }
  | { type: "settings"; section?: string }
  | { type: "update"; info: UpdateInfo }
  | { type: "quit"; active: number };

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
  /** Asks a question; a newer question answers this one with null. */
  ask: <T>(question: PromptQuestion<T>) => Promise<T | null>;
  answer: (value: unknown) => void;
  setClipboard: (entry: ClipboardEntry | null) => void;
  setDropTarget: (target: DropTarget | null) => void;
};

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
  closeDialog: () => set({ dialog: null }),
  ask: <T,>(question: PromptQuestion<T>) =>
    new Promise<T | null>((resolve) => {
      get().prompt?.resolve(null);
      set({ prompt: { ...(question as PromptQuestion<unknown>), resolve: resolve as (value: unknown) => void } });
    }),
  answer: (value) => {
    const pending = get().prompt;
    set({ prompt: null });
    pending?.resolve(value ?? null);
  },
  setClipboard: (clipboard) => set({ clipboard }),
  setDropTarget: (dropTarget) => set({ dropTarget }),
}));
