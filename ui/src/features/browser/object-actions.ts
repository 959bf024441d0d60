import { useQueryClient, type QueryClient } from "@tanstack/react-query";
import {
  ClipboardPasteIcon,
  CopyIcon,
  DownloadIcon,
  ExternalLinkIcon,
  FolderInputIcon,
  FolderOpenIcon,
  FolderPlusIcon,
  InfoIcon,
  Link2Icon,
  PencilIcon,
  RefreshCwIcon,
  ScissorsIcon,
  TrashIcon,
  UploadIcon,
} from "lucide-react";
import { api, type AppSettings, type DownloadConflict, type ItemRef, type UploadConflict } from "@/lib/api";
import { toAppError } from "@/lib/errors";
import { formatBytes, formatCount } from "@/lib/format";
import { keyLabel, keyName } from "@/lib/keys";
import { previewKind } from "@/lib/file-kinds";
import { queryKeys, reloadListings } from "@/lib/queries";
import { isMacPlatform } from "@/lib/shortcuts";
import { showError, showNotice, showSuccess } from "@/lib/toasts";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { useSelectionStore } from "@/lib/stores/selection-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { useVisibleItemsStore, type BrowserItem } from "@/lib/stores/visible-items-store";
import type { MenuEntry } from "@/components/ui/menus";
import { isolatedName } from "@/lib/display-name";

/** The back end looks at this many paths per conflict check; longer lists are checked in slices. */
export const REMOTE_CHECK_BATCH = 500;

const mac = isMacPlatform();
export const shortcutHints = {
  open: mac ? "Mod+Down" : "Enter",
  rename: mac ? "Enter" : "F2",
  remove: mac ? "Mod+Backspace" : "Delete",
};

export function isFolderKey(key: string): boolean {
  return key.endsWith("/");
}

export function s3Uri(bucket: string, key: string): string {
  return `s3://${bucket}/${key}`;
}

const refOf = (item: { key: string; size: number }): ItemRef => ({ key: item.key, size: item.size });

/** The last path segment of a local path, either separator. */
function localName(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, "");
  return trimmed.slice(Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\")) + 1) || trimmed;
}

/** “a”, “b”, “c” and 2 more */
export function quotedNames(names: string[]): string {
  const shown = names
    .slice(0, 3)
    .map((name) => `“${isolatedName(name)}”`)
    .join(", ");
  return names.length > 3 ? `${shown} and ${names.length - 3} more` : shown;
}

export type ObjectActions = ReturnType<typeof createObjectActions>;

/**
 * The one set of object operations. Every operation reads the stores and the
 * cached settings when it is called, so holders of this object never re-render
 * for it; an operation missing what it needs does nothing.
 */
export function createObjectActions(client: QueryClient) {
  const settings = () => client.getQueryData<AppSettings>(queryKeys.settings);
  /**
   * A cached answer, fetched first when nothing has loaded it since the start
   * (app info is otherwise loaded only by the Settings dialog); null when it
   * cannot be had.
   */
  const loaded = <T>(queryKey: readonly string[], load: () => Promise<T>): Promise<T | null> =>
    client.query({ queryKey, queryFn: load, staleTime: "static", retry: false }).catch(() => null);
  const location = () => useNavigationStore.getState().location;
  const ui = () => useUiStore.getState();
  /** The selected entries in the order they are shown. */
  const selection = (): BrowserItem[] => {
    const selected = useSelectionStore.getState().selected;
    return selected.size === 0 ? [] : useVisibleItemsStore.getState().visible.filter((item) => selected.has(item.key));
  };

  async function resolveRemoteConflict(profileId: string, bucket: string, prefix: string, paths: string[]): Promise<UploadConflict | null> {
    const policy = settings()?.transfers.remoteConflict ?? "ask";
    if (policy !== "ask") return policy;
    // The back end checks at most REMOTE_CHECK_BATCH paths per call; every
    // slice is checked so no existing object is replaced unasked.
    const existing: string[] = [];
    for (let start = 0; start < paths.length; start += REMOTE_CHECK_BATCH) {
      existing.push(...(await api.checkRemoteConflicts(profileId, bucket, prefix, paths.slice(start, start + REMOTE_CHECK_BATCH))));
    }
    if (existing.length === 0) return "overwrite";
    const one = existing.length === 1;
    return ui().ask<UploadConflict>({
      title: one ? "Replace existing item?" : `Replace ${existing.length} existing items?`,
      description: `${quotedNames(existing.map(localName))} already ${one ? "exists" : "exist"} in this location. Folders are merged; for files inside them the same choice applies.`,
      options: [
        { value: "skip", label: "Skip existing", variant: "secondary" },
        { value: "overwrite", label: "Replace", variant: "destructive" },
      ],
    });
  }

  async function resolveLocalConflict(destDir: string, keys: string[]): Promise<DownloadConflict | null> {
    const policy = settings()?.transfers.localConflict ?? "ask";
    if (policy !== "ask") return policy;
    const existing = await api.checkLocalConflicts(destDir, keys);
    if (existing.length === 0) return "rename";
    const one = existing.length === 1;
    return ui().ask<DownloadConflict>({
      title: one ? "An item with this name already exists" : `${existing.length} items already exist`,
      description: `${quotedNames(existing.map(keyLabel))} already ${one ? "exists" : "exist"} in ${destDir}. Files are never overwritten unless you choose Replace.`,
      options: [
        { value: "skip", label: "Skip", variant: "secondary" },
        { value: "rename", label: "Keep both", variant: "secondary" },
        { value: "overwrite", label: "Replace", variant: "destructive" },
      ],
    });
  }

  /** Uploads into a place of the given connection (by default the open one). */
  async function uploadPaths(paths: string[], bucket: string, prefix: string, profileId = location().profileId): Promise<void> {
    if (!profileId || !bucket || paths.length === 0) return;
    try {
      const policy = await resolveRemoteConflict(profileId, bucket, prefix, paths);
      if (!policy) return;
      const { stats } = await api.enqueueUploads(profileId, bucket, prefix, paths, policy);
      const links = stats.skippedLinks > 0 ? ` ${formatCount(stats.skippedLinks, "symbolic link")} skipped.` : "";
      showNotice(`Uploading ${formatCount(stats.files, "file")}`, `${formatBytes(stats.bytes)} to ${bucket}/${prefix ? isolatedName(prefix) : ""}.${links}`);
      ui().toggleTransferPanel(true);
    } catch (failure) {
      showError(failure, "Could not start the upload");
    }
  }

  async function pickAndUpload(pick: () => Promise<string[]>): Promise<void> {
    const { profileId, bucket, prefix } = location();
    if (!bucket) return;
    let paths: string[];
    try {
      paths = await pick();
    } catch (failure) {
      showError(failure);
      return;
    }
    if (paths.length > 0) await uploadPaths(paths, bucket, prefix, profileId);
  }

  /**
   * The default download folder when it can take the download: the chosen
   * folder, else the system's. Null when there is none or it no longer
   * exists (removed since it was offered), so the user is asked instead.
   */
  async function usableDefaultFolder(): Promise<string | null> {
    const folder =
      (await loaded(queryKeys.settings, api.getSettings))?.downloadDir ??
      (await loaded(queryKeys.appInfo, api.appInfo))?.defaultDownloadDir ??
      null;
    if (!folder) return null;
    try {
      await api.checkLocalConflicts(folder, []);
      return folder;
    } catch (failure) {
      if (toAppError(failure).code === "not_found") return null;
      throw failure;
    }
  }

  async function startDownload(items: BrowserItem[] | undefined, pickAlways: boolean): Promise<void> {
    const { profileId, bucket } = location();
    const chosen = items ?? selection();
    if (!profileId || !bucket || chosen.length === 0) return;
    try {
      let dest = pickAlways ? null : await usableDefaultFolder();
      if (!dest) dest = await api.pickDownloadFolder(false);
      if (!dest) return;
      const policy = await resolveLocalConflict(dest, chosen.map((item) => item.key));
      if (!policy) return;
      await api.enqueueDownloads(profileId, bucket, chosen.map(refOf), dest, policy);
      const folders = chosen.some((item) => isFolderKey(item.key));
      showNotice(
        `Downloading ${formatCount(chosen.length, "item")}`,
        folders ? `Folders are listed and downloaded in the background to ${dest}.` : `To ${dest}`,
      );
      ui().toggleTransferPanel(true);
    } catch (failure) {
      showError(failure, "Could not start the download");
    }
  }

  async function openWithDefaultApp(item: BrowserItem): Promise<void> {
    const { profileId, bucket } = location();
    if (!profileId || !bucket || isFolderKey(item.key)) return;
    try {
      await api.openObject(profileId, bucket, item.key);
    } catch (failure) {
      showError(failure, "Could not open the file");
    }
  }

  async function copyText(text: string, label: string): Promise<void> {
    try {
      if (!navigator.clipboard?.writeText) throw new Error("no clipboard");
      await navigator.clipboard.writeText(text);
    } catch {
      // The web view refuses the page's clipboard outside a user gesture; the
      // back end's clipboard then takes the text, without clearing it later.
      try {
        await api.copySensitive(text, 0);
      } catch (failure) {
        showError(failure, "Could not copy to the clipboard");
        return;
      }
    }
    showSuccess(`${label} copied`);
  }

  function clipboardCopy(mode: "cut" | "copy", items?: BrowserItem[]): void {
    const { profileId, bucket } = location();
    const chosen = items ?? selection();
    if (!profileId || !bucket || chosen.length === 0) return;
    ui().setClipboard({ mode, profileId, bucket, items: chosen.map(refOf) });
    showNotice(`${mode === "cut" ? "Cut" : "Copied"} ${formatCount(chosen.length, "item")}`, "Paste in another folder to finish.");
  }

  async function paste(): Promise<void> {
    const clip = ui().clipboard;
    const { profileId, bucket, prefix } = location();
    if (!clip || !profileId || !bucket) return;
    if (clip.profileId !== profileId) {
      showError({ code: "invalid_input", message: "Items can only be pasted within the same connection.", retryable: false });
      return;
    }
    const crossBucket = clip.bucket !== bucket;
    if (clip.mode === "cut" && crossBucket) {
      const answer = await ui().ask({
        title: "Move to a different bucket?",
        description: `${formatCount(clip.items.length, "item")} will be copied from “${clip.bucket}” to “${bucket}” and then deleted from “${clip.bucket}” after each copy is verified.`,
        options: [{ value: "move", label: "Move", variant: "destructive" }],
      });
      if (!answer) return;
    }
    try {
      await api.enqueueCopy({
        profileId,
        srcBucket: clip.bucket,
        items: clip.items,
        dstBucket: bucket,
        dstPrefix: prefix,
        mode: clip.mode === "cut" ? "move" : "copy",
        conflict: "skip",
        confirmCrossBucket: crossBucket,
      });
      if (clip.mode === "cut" && ui().clipboard === clip) ui().setClipboard(null);
      ui().toggleTransferPanel(true);
    } catch (failure) {
      showError(failure, "Could not paste");
    }
  }

  const actions = {
    uploadFiles: () => pickAndUpload(() => api.pickUploadFiles()),
    uploadFolders: () => pickAndUpload(() => api.pickUploadFolders()),
    uploadPaths,
    download: (items?: BrowserItem[]) => startDownload(items, false),
    downloadTo: (items?: BrowserItem[]) => startDownload(items, true),
    newFolder: () => {
      const { profileId, bucket } = location();
      if (profileId && bucket) ui().openDialog({ type: "new-folder" });
    },
    rename: (item?: BrowserItem) => {
      const target = item ?? selection()[0];
      if (target && location().bucket) ui().openDialog({ type: "rename", key: target.key, size: target.size });
    },
    remove: (items?: BrowserItem[]) => {
      const chosen = items ?? selection();
      if (chosen.length > 0 && location().bucket) ui().openDialog({ type: "delete", items: chosen.map(refOf) });
    },
    copyOrMove: (mode: "copy" | "move", items?: BrowserItem[]) => {
      const chosen = items ?? selection();
      const { bucket } = location();
      if (bucket && chosen.length > 0) ui().openDialog({ type: "copy-move", mode, items: chosen.map(refOf), srcBucket: bucket });
    },
    share: (item?: BrowserItem) => {
      const target = item ?? selection().find((entry) => !isFolderKey(entry.key));
      if (target && !isFolderKey(target.key) && location().bucket) ui().openDialog({ type: "share", key: target.key });
    },
    properties: () => ui().toggleProperties(true),
    refresh: () => {
      const { profileId, bucket } = location();
      if (!profileId) return;
      void reloadListings(client, bucket ? queryKeys.objectsOfBucket(profileId, bucket) : queryKeys.buckets(profileId));
    },
    openEntry: (item: BrowserItem) => {
      const { profileId, bucket } = location();
      if (!profileId || !bucket) return;
      if (isFolderKey(item.key)) {
        useNavigationStore.getState().navigate({ profileId, bucket, prefix: item.key });
      } else if (previewKind(item.key) !== "none") {
        useSelectionStore.getState().select(item.key, "single");
        ui().toggleProperties(true);
      } else {
        showNotice(`Opening “${isolatedName(keyName(item.key))}”…`);
        void openWithDefaultApp(item);
      }
    },
    openWithDefaultApp,
    clipboardCopy,
    paste,
    copyText,
    s3Uri,
    isFolderKey,
    resolveRemoteConflict,
    resolveLocalConflict,
  };
  return actions;
}

const perClient = new WeakMap<QueryClient, ObjectActions>();

/** The actions bound to this cache; one object per cache. */
export function objectActionsFor(client: QueryClient): ObjectActions {
  let actions = perClient.get(client);
  if (!actions) perClient.set(client, (actions = createObjectActions(client)));
  return actions;
}

export function useObjectActions(): ObjectActions {
  return objectActionsFor(useQueryClient());
}

/** Context menu of entries: `items` is what the menu acts on, `bucket` names them in S3 URIs. */
export function objectMenuEntries(actions: ObjectActions, items: BrowserItem[], bucket: string, hasClipboard: boolean): MenuEntry[] {
  const single = items.length === 1;
  const first = items[0];
  const folderAmong = items.some((item) => isFolderKey(item.key));
  const singleObject = single && !isFolderKey(first.key);
  const entries: MenuEntry[] = [];
  if (single) {
    entries.push({
      label: isFolderKey(first.key) ? "Open" : "Preview",
      icon: FolderOpenIcon,
      shortcut: shortcutHints.open,
      onSelect: () => actions.openEntry(first),
    });
  }
  if (singleObject) entries.push({ label: "Open with default app", icon: ExternalLinkIcon, onSelect: () => void actions.openWithDefaultApp(first) });
  entries.push(
    { label: "Download", icon: DownloadIcon, onSelect: () => void actions.download(items) },
    { label: "Download to…", icon: DownloadIcon, onSelect: () => void actions.downloadTo(items) },
    { kind: "separator" },
    { label: "Rename…", icon: PencilIcon, shortcut: shortcutHints.rename, disabled: !single, onSelect: () => actions.rename(first) },
    { label: "Copy to…", icon: CopyIcon, onSelect: () => actions.copyOrMove("copy", items) },
    { label: "Move to…", icon: FolderInputIcon, onSelect: () => actions.copyOrMove("move", items) },
    { kind: "separator" },
    // The clicked items, not whatever else may be selected: the menu names what it acts on.
    { label: "Cut", icon: ScissorsIcon, shortcut: "Mod+X", onSelect: () => actions.clipboardCopy("cut", items) },
    { label: "Copy", icon: CopyIcon, shortcut: "Mod+C", onSelect: () => actions.clipboardCopy("copy", items) },
  );
  if (hasClipboard) entries.push({ label: "Paste", icon: ClipboardPasteIcon, shortcut: "Mod+V", onSelect: () => void actions.paste() });
  entries.push(
    { kind: "separator" },
    { label: "Share link…", icon: Link2Icon, disabled: !singleObject, onSelect: () => actions.share(first) },
    {
      label: single ? "Copy S3 URI" : "Copy S3 URIs",
      icon: Link2Icon,
      onSelect: () => void actions.copyText(items.map((item) => s3Uri(bucket, item.key)).join("\n"), "S3 URI"),
    },
    { label: "Copy key", icon: CopyIcon, disabled: !single, onSelect: () => void actions.copyText(first.key, "Key") },
    { label: "Properties", icon: InfoIcon, shortcut: "Mod+I", onSelect: () => actions.properties() },
    { kind: "separator" },
    {
      label: folderAmong ? "Delete (including folder contents)…" : "Delete…",
      icon: TrashIcon,
      shortcut: shortcutHints.remove,
      destructive: true,
      onSelect: () => actions.remove(items),
    },
  );
  return entries;
}

/** Context menu of the empty area of a listing. */
export function backgroundMenuEntries(actions: ObjectActions, hasClipboard: boolean): MenuEntry[] {
  const entries: MenuEntry[] = [
    { label: "New folder…", icon: FolderPlusIcon, shortcut: "Mod+Shift+N", onSelect: () => actions.newFolder() },
    { label: "Upload files…", icon: UploadIcon, shortcut: "Mod+U", onSelect: () => void actions.uploadFiles() },
    { label: "Upload folder…", icon: UploadIcon, shortcut: "Mod+Shift+U", onSelect: () => void actions.uploadFolders() },
  ];
  if (hasClipboard) entries.push({ label: "Paste", icon: ClipboardPasteIcon, shortcut: "Mod+V", onSelect: () => void actions.paste() });
  entries.push({ kind: "separator" }, { label: "Refresh", icon: RefreshCwIcon, shortcut: "Mod+R", onSelect: () => actions.refresh() });
  return entries;
}
