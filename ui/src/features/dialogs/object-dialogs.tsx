import { useEffect, useState, type FocusEvent } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import {
  ArrowLeftIcon,
  ChevronRightIcon,
  CopyIcon,
  DatabaseIcon,
  FolderIcon,
  HistoryIcon,
  Link2Icon,
  Loader2Icon,
  TriangleAlertIcon,
} from "lucide-react";
import { api, type ItemRef, type PrefixSummary, type PresignedUrl, type Versioning } from "@/lib/api";
import { formatBytes, formatCount, formatTimestamp } from "@/lib/format";
import { ensureTrailingSlash, isFolderKey, keyLabel, keyName, parentPrefix } from "@/lib/keys";
import { checkItemName } from "@/lib/names";
import { queryKeys, useBuckets } from "@/lib/queries";
import { usePlaceAtOpening } from "@/lib/stores/navigation-store";
import { useSelectionStore } from "@/lib/stores/selection-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { showError, showSuccess } from "@/lib/toasts";
import { cn } from "@/lib/utils";
import type { AppSettings } from "@/lib/api";
import { Button } from "@/components/ui/button";
import { Checkbox, RadioGroup, RadioGroupItem } from "@/components/ui/controls";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "@/components/ui/dialog";
import { FormDialog } from "@/components/ui/form-dialog";
import { Input, Textarea } from "@/components/ui/input";
import { Label } from "@/components/ui/label";
import { useObjectActions } from "@/features/browser/object-actions";
import { Field, NativeSelect } from "@/features/dialogs/fields";
import { DisplayName } from "@/components/display-name";
import { visibleText } from "@/lib/display-name";
import { ErrorText } from "@/components/error-detail";

// --- New folder ------------------------------------------------------------------

export function NewFolderDialog() {
  const closeDialog = useUiStore((s) => s.closeDialog);
  const client = useQueryClient();
  const { profileId, bucket, prefix } = usePlaceAtOpening();
  const [name, setName] = useState("New folder");
  const [busy, setBusy] = useState(false);
  const problem = checkItemName(name);
  const submit = async () => {
    if (!profileId || !bucket) return;
    setBusy(true);
    try {
      await api.createFolder(profileId, bucket, prefix, name.trim());
      await client.invalidateQueries({ queryKey: queryKeys.objects(profileId, bucket, prefix) });
      closeDialog();
    } catch (failure) {
      showError(failure, "Could not create the folder");
    } finally {
      setBusy(false);
    }
  };
  return (
    <FormDialog
      focusListOnClose
      title="New folder"
      description={<>Creates an empty folder marker in {bucket ?? ""}/<DisplayName name={prefix} />.</>}
      submitLabel="Create"
      disabled={problem !== null}
      busy={busy}
      onSubmit={() => void submit()}
    >
      <Field label="Name" hint={name !== "" && problem ? <span className="text-destructive">{problem}</span> : undefined}>
        {(id) => <Input id={id} autoFocus value={name} onFocus={(e) => e.target.select()} onChange={(e) => setName(e.target.value)} />}
      </Field>
    </FormDialog>
  );
}

// --- Rename ------------------------------------------------------------------------

/** The part of a file name selected for editing: up to its last dot, unless that dot leads. */
export function renameSelection(name: string, folder: boolean): [number, number] {
  const dot = name.lastIndexOf(".");
  return !folder && dot > 0 ? [0, dot] : [0, name.length];
}

export function RenameDialog({ dialog }: { dialog: { key: string; size: number } }) {
  const closeDialog = useUiStore((s) => s.closeDialog);
  const toggleTransferPanel = useUiStore((s) => s.toggleTransferPanel);
  const { profileId, bucket } = usePlaceAtOpening();
  const folder = isFolderKey(dialog.key);
  const initial = keyName(dialog.key);
  const [name, setName] = useState(initial);
  const [busy, setBusy] = useState(false);
  const problem = checkItemName(name);
  // Whoever focuses the field may select all of its text right after focusing
  // it: the dialog's focus trap does, when the dialog opens and again when it
  // takes focus back from a menu that closed as the dialog opened. The name
  // part is selected once that has happened.
  const onFocus = (event: FocusEvent<HTMLInputElement>) => {
    const field = event.target;
    queueMicrotask(() => {
      if (document.activeElement !== field) return;
      const [start, end] = renameSelection(field.value, folder);
      field.setSelectionRange(start, end);
    });
  };
  const submit = async () => {
    if (!profileId || !bucket || name === initial) {
      closeDialog();
      return;
    }
    setBusy(true);
    try {
      await api.enqueueRename(profileId, bucket, dialog.key, dialog.size, name.trim());
      toggleTransferPanel(true);
      closeDialog();
    } catch (failure) {
      showError(failure, "Could not rename");
    } finally {
      setBusy(false);
    }
  };
  return (
    <FormDialog
      focusListOnClose
      title={`Rename ${folder ? "folder" : "file"}`}
      description={
        folder
          ? "S3 has no real folders. Renaming copies every object under this prefix to the new name, verifies each copy, then deletes the original."
          : "S3 renames by copying the object to the new key, verifying it, then deleting the original."
      }
      submitLabel="Rename"
      disabled={problem !== null}
      busy={busy}
      onSubmit={() => void submit()}
    >
      <Field label="New name" hint={problem ? <span className="text-destructive">{problem}</span> : undefined}>
        {(id) => <Input id={id} autoFocus value={name} onFocus={onFocus} onChange={(e) => setName(e.target.value)} />}
      </Field>
      {/* The field edits the true name, so an unchanged name renames nothing; the
          field cannot show the controls in it, which reorder what it displays,
          so the name is spelled out beside it with each control as a mark. */}
      {visibleText(name) !== name && (
        <p data-slot="bidi-note" className="flex items-start gap-1.5 text-xs">
          <TriangleAlertIcon aria-hidden className="mt-px size-3.5 shrink-0 text-warning" />
          <span>
            This name holds characters that cannot be seen or that reverse the order of the text around them, so the field does not show it as it is spelled. Spelled out:{" "}
            <DisplayName name={name} className="font-mono [overflow-wrap:anywhere]" />
          </span>
        </p>
      )}
    </FormDialog>
  );
}

// --- Delete ------------------------------------------------------------------------

export const VERSIONING_NOTES: Record<Versioning, string> = {
  enabled:
    "Versioning is enabled on this bucket: deleting adds delete markers and keeps previous versions, which can be restored and still incur storage costs.",
  suspended: "Versioning is suspended: existing versions are kept, and objects whose current version is null are permanently removed.",
  disabled: "Versioning is not enabled on this bucket, so deleted objects are permanently removed.",
  unknown: "The versioning status couldn't be checked with these credentials. If versioning is off, deleted objects are permanently removed.",
};

/** Whether a deletion needs "delete" typed: any folder, or more than 100 objects in all. */
export const needsTypedConfirmation = (folders: number, total: number) => folders > 0 || total > 100;
export const confirmationMatches = (text: string) => text.trim().toLowerCase() === "delete";

export function DeleteDialog({ dialog }: { dialog: { items: ItemRef[] } }) {
  const closeDialog = useUiStore((s) => s.closeDialog);
  const toggleTransferPanel = useUiStore((s) => s.toggleTransferPanel);
  const { profileId, bucket } = usePlaceAtOpening();
  const folders = dialog.items.filter((i) => isFolderKey(i.key));
  const objects = dialog.items.filter((i) => !isFolderKey(i.key));
  const [versioning, setVersioning] = useState<Versioning | null>(null);
  const [summaries, setSummaries] = useState<PrefixSummary[] | null>(folders.length > 0 ? null : []);
  const [typed, setTyped] = useState("");
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!profileId || !bucket) return;
    let live = true;
    api.bucketVersioning(profileId, bucket).then(
      (state) => live && setVersioning(state),
      () => live && setVersioning("unknown"),
    );
    return () => {
      live = false;
    };
  }, [profileId, bucket]);

  const folderKeys = folders.map((f) => f.key).join("\n");
  useEffect(() => {
    if (!profileId || !bucket || folderKeys === "") return;
    let live = true;
    const scanId = crypto.randomUUID();
    api.summarizePrefixes(profileId, bucket, folderKeys.split("\n"), scanId).then(
      (answer) => live && setSummaries(answer),
      (failure) => {
        if (!live) return;
        showError(failure, "Could not count the folder contents");
        setSummaries([]);
      },
    );
    return () => {
      live = false;
      void api.cancelScan(scanId).catch(() => {});
    };
  }, [profileId, bucket, folderKeys]);

  const folderObjects = (summaries ?? []).reduce((n, s) => n + s.objects, 0);
  const folderBytes = (summaries ?? []).reduce((n, s) => n + s.bytes, 0);
  const truncated = (summaries ?? []).some((s) => s.truncated);
  const total = objects.length + folderObjects;
  const counting = folders.length > 0 && summaries === null;
  const typedNeeded = needsTypedConfirmation(folders.length, total);
  const failedCount = folders.length > 0 && summaries !== null && summaries.length === 0;

  const submit = async () => {
    if (!profileId || !bucket) return;
    setBusy(true);
    try {
      await api.enqueueDelete(
        profileId,
        bucket,
        objects.map((o) => o.key),
        folders.map((f) => f.key),
        bucket,
      );
      useSelectionStore.getState().clear();
      toggleTransferPanel(true);
      closeDialog();
    } catch (failure) {
      showError(failure, "Could not start deleting");
    } finally {
      setBusy(false);
    }
  };

  const title = dialog.items.length === 1 ? <>Delete “<DisplayName name={keyLabel(dialog.items[0].key)} />”?</> : `Delete ${formatCount(dialog.items.length, "item")}?`;
  const shownFolders = folders.slice(0, 3);
  return (
    <FormDialog
      focusListOnClose
      title={title}
      submitLabel="Delete"
      destructive
      wide
      busy={busy}
      disabled={counting || (typedNeeded && !confirmationMatches(typed))}
      onSubmit={() => void submit()}
    >
      <dl className="grid grid-cols-[auto_1fr] gap-x-4 gap-y-1 rounded-lg border p-3 text-sm">
        <dt className="text-muted-foreground">Bucket</dt>
        <dd className="break-all">{bucket}</dd>
        {objects.length > 0 && (
          <>
            <dt className="text-muted-foreground">Objects</dt>
            <dd>{formatCount(objects.length, "selected object")}</dd>
          </>
        )}
        {folders.length > 0 && (
          <>
            <dt className="text-muted-foreground">Folders</dt>
            <dd data-slot="folder-count">
              {formatCount(folders.length, "folder")}, expanded recursively:{" "}
              {counting ? (
                <span className="inline-flex items-center gap-1">
                  <Loader2Icon className="size-3 animate-spin" aria-hidden /> counting…
                </span>
              ) : failedCount ? null : (
                <span className="font-medium">
                  {folderObjects.toLocaleString()}
                  {truncated ? "+" : ""} {folderObjects === 1 && !truncated ? "object" : "objects"} ({formatBytes(folderBytes)}
                  {truncated ? "+" : ""})
                </span>
              )}
            </dd>
          </>
        )}
      </dl>
      {folders.length > 0 && (
        <p className="flex gap-2 text-sm">
          <TriangleAlertIcon className="mt-0.5 size-4 shrink-0 text-warning" aria-hidden />
          <span>
            Every object whose key starts with{" "}
            {shownFolders.map((f, i) => (
              <span key={f.key}>
                {i > 0 && ", "}
                <code className="font-mono break-all"><DisplayName name={f.key} /></code>
              </span>
            ))}
            {folders.length > 3 && ` and ${folders.length - 3} more`} will be deleted, including objects added while the deletion runs.
          </span>
        </p>
      )}
      <p className="flex gap-2 text-xs text-muted-foreground">
        <HistoryIcon className="size-4 shrink-0" aria-hidden />
        <span>
          {versioning ? VERSIONING_NOTES[versioning] : "Checking versioning…"} Object Lock retention, legal holds and lifecycle rules can prevent or change
          deletion; Orvane never removes these protections.
        </span>
      </p>
      {typedNeeded && (
        <div className="flex flex-col gap-1.5">
          <Label htmlFor="delete-confirm" className="block">
            Type <span className="font-mono">delete</span> to confirm
          </Label>
          <Input id="delete-confirm" autoFocus autoComplete="off" spellCheck={false} value={typed} onChange={(e) => setTyped(e.target.value)} />
        </div>
      )}
    </FormDialog>
  );
}

// --- Copy or move --------------------------------------------------------------

/** The two same-bucket checks on a destination prefix (trailing-slash form). */
export function placementProblems(items: ItemRef[], dstPrefix: string): { samePlace: boolean; insideItself: boolean } {
  const target = ensureTrailingSlash(dstPrefix);
  return {
    samePlace: items.some((item) => parentPrefix(item.key) === target),
    insideItself: items.some((item) => isFolderKey(item.key) && target.startsWith(item.key)),
  };
}

export function CopyMoveDialog({ dialog }: { dialog: { mode: "copy" | "move"; items: ItemRef[]; srcBucket: string } }) {
  const closeDialog = useUiStore((s) => s.closeDialog);
  const toggleTransferPanel = useUiStore((s) => s.toggleTransferPanel);
  const { profileId, prefix: currentPrefix } = usePlaceAtOpening();
  const buckets = useBuckets(profileId);
  const [dstBucket, setDstBucket] = useState(dialog.srcBucket);
  const [dstPrefix, setDstPrefix] = useState(currentPrefix);
  const [conflict, setConflict] = useState<"skip" | "overwrite">("skip");
  const [confirmed, setConfirmed] = useState(false);
  const [busy, setBusy] = useState(false);
  const picker = useQuery({
    queryKey: ["picker", profileId, dstBucket, dstPrefix],
    queryFn: () => api.listObjects(profileId as string, dstBucket, dstPrefix, null, 1000),
    enabled: !!profileId && dstBucket !== "",
    retry: false,
  });

  const verb = dialog.mode === "copy" ? "Copy" : "Move";
  const cross = dstBucket !== dialog.srcBucket;
  const checks = cross ? { samePlace: false, insideItself: false } : placementProblems(dialog.items, dstPrefix);
  const needsConfirm = cross && dialog.mode === "move";
  const target = ensureTrailingSlash(dstPrefix);
  const names = buckets.data?.buckets.map((b) => b.name) ?? [dialog.srcBucket];
  const listDenied = buckets.data?.listDenied ?? false;

  const chooseBucket = (name: string) => {
    setDstBucket(name);
    setDstPrefix("");
    setConfirmed(false);
  };

  const submit = async () => {
    if (!profileId) return;
    setBusy(true);
    try {
      await api.enqueueCopy({
        profileId,
        srcBucket: dialog.srcBucket,
        items: dialog.items,
        dstBucket,
        dstPrefix: target,
        mode: dialog.mode,
        conflict,
        confirmCrossBucket: cross && confirmed,
      });
      toggleTransferPanel(true);
      closeDialog();
    } catch (failure) {
      showError(failure, `Could not ${dialog.mode}`);
    } finally {
      setBusy(false);
    }
  };

  const title = dialog.items.length === 1 ? <>{verb} “<DisplayName name={keyLabel(dialog.items[0].key)} />”</> : `${verb} ${formatCount(dialog.items.length, "item")}`;
  return (
    <FormDialog
      focusListOnClose
      title={title}
      description={
        dialog.mode === "move"
          ? "Each object is copied server-side, verified at the destination, and only then deleted from its original location."
          : "Objects are copied server-side; nothing is downloaded to this computer."
      }
      submitLabel={verb}
      destructive={needsConfirm}
      wide
      busy={busy}
      disabled={checks.samePlace || checks.insideItself || (needsConfirm && !confirmed) || dstBucket === ""}
      onSubmit={() => void submit()}
    >
      <div className="grid grid-cols-[170px_1fr] gap-3">
        <div className="flex min-w-0 flex-col gap-1.5">
          <span className="text-sm font-medium">Bucket</span>
          {listDenied ? (
            <>
              <p className="text-xs text-muted-foreground">Bucket listing isn't permitted. Enter a name:</p>
              <Input aria-label="Destination bucket" className="h-7" value={dstBucket} onChange={(e) => chooseBucket(e.target.value.trim())} />
            </>
          ) : (
            <ul className="max-h-48 overflow-y-auto rounded-lg border p-1">
              {names.map((name) => (
                <li key={name}>
                  <button
                    type="button"
                    aria-pressed={name === dstBucket}
                    onClick={() => chooseBucket(name)}
                    className={cn(
                      "flex w-full items-center gap-1.5 rounded-md px-2 py-1 text-left text-sm",
                      name === dstBucket ? "bg-primary/10 font-medium text-primary" : "hover:bg-muted",
                    )}
                  >
                    <DatabaseIcon className="size-3.5 shrink-0" aria-hidden />
                    <span className="truncate">{name}</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
        <div className="flex min-w-0 flex-col gap-1.5">
          <span className="text-sm font-medium">Folder</span>
          <div className="flex items-center gap-1 rounded-lg border px-1">
            <Button type="button" variant="ghost" size="icon-xs" aria-label="Up one level" disabled={dstPrefix === ""} onClick={() => setDstPrefix(parentPrefix(dstPrefix))}>
              <ArrowLeftIcon />
            </Button>
            <input
              aria-label="Destination prefix"
              placeholder="(bucket root)"
              className="h-7 min-w-0 flex-1 bg-transparent text-sm outline-none placeholder:text-muted-foreground"
              value={dstPrefix}
              onChange={(e) => setDstPrefix(e.target.value)}
            />
          </div>
          <div data-slot="folder-picker" className="h-[12rem] overflow-y-auto rounded-lg border p-1">
            {picker.isPending && picker.fetchStatus !== "idle" ? (
              <Loader2Icon className="m-2 size-4 animate-spin text-muted-foreground" aria-label="Loading" />
            ) : picker.isError ? (
              <p className="p-2 text-xs text-destructive">
                <ErrorText error={picker.error} />
              </p>
            ) : (picker.data?.folders.length ?? 0) === 0 ? (
              <p className="p-2 text-xs text-muted-foreground">No subfolders.</p>
            ) : (
              picker.data?.folders.map((folder) => (
                <button
                  key={folder}
                  type="button"
                  onClick={() => setDstPrefix(folder)}
                  onDoubleClick={() => setDstPrefix(folder)}
                  className="flex w-full items-center gap-1.5 rounded-md px-2 py-1 text-left text-sm hover:bg-muted"
                >
                  <FolderIcon className="size-3.5 shrink-0 text-sky-500" aria-hidden />
                  <DisplayName name={keyLabel(folder)} className="min-w-0 flex-1 truncate" />
                  <ChevronRightIcon className="size-3.5 text-muted-foreground" aria-hidden />
                </button>
              ))
            )}
          </div>
        </div>
      </div>
      <p className="text-sm">
        Destination:{" "}
        <span className="font-medium break-all">
          {dstBucket}/<DisplayName name={target} />
        </span>
      </p>
      {checks.samePlace && <p className="text-sm text-destructive">Choose a different folder: items are already there.</p>}
      {checks.insideItself && <p className="text-sm text-destructive">A folder cannot be placed inside itself.</p>}
      <div className="flex flex-col gap-2">
        <span className="text-sm">If an object already exists at the destination</span>
        <RadioGroup value={conflict} onValueChange={(v) => setConflict(v as "skip" | "overwrite")} className="flex gap-4">
          <label className="flex items-center gap-2 text-sm">
            <RadioGroupItem value="skip" /> Skip it
          </label>
          <label className="flex items-center gap-2 text-sm">
            <RadioGroupItem value="overwrite" /> Replace it
          </label>
        </RadioGroup>
      </div>
      {needsConfirm && (
        <label className="flex items-start gap-2 rounded-lg border border-warning/40 bg-warning/10 p-3 text-sm">
          <Checkbox className="mt-0.5" checked={confirmed} onCheckedChange={(on) => setConfirmed(on === true)} />
          <span>
            I understand these objects will be moved from <strong>{dialog.srcBucket}</strong> to <strong>{dstBucket}</strong> and deleted from{" "}
            {dialog.srcBucket} after each copy is verified.
          </span>
        </label>
      )}
    </FormDialog>
  );
}

// --- Upload confirmation -----------------------------------------------------

const localName = (path: string) => {
  const parts = path.split(/[\\/]/).filter((p) => p !== "");
  return parts[parts.length - 1] ?? path;
};

export function UploadConfirmDialog({ dialog }: { dialog: { paths: string[]; profileId: string | null; bucket: string; prefix: string } }) {
  const closeDialog = useUiStore((s) => s.closeDialog);
  const actions = useObjectActions();
  const { paths, profileId, bucket, prefix } = dialog;
  const more = paths.length - 50;
  return (
    <FormDialog
      title={paths.length === 1 ? <>Upload “<DisplayName name={localName(paths[0])} />”?</> : `Upload ${paths.length} items?`}
      description={
        <>
          Destination:{" "}
          <span className="font-medium">
            {bucket}/<DisplayName name={prefix} />
          </span>
        </>
      }
      submitLabel="Upload"
      onSubmit={() => {
        closeDialog();
        void actions.uploadPaths(paths, bucket, prefix, profileId);
      }}
    >
      <ul data-slot="upload-names" className="max-h-[10rem] overflow-y-auto rounded-lg border px-3 py-2 text-sm">
        {paths.slice(0, 50).map((path, index) => (
          <li key={index} className="truncate">
            <DisplayName name={localName(path)} />
          </li>
        ))}
        {more > 0 && <li className="text-muted-foreground">and {more} more</li>}
      </ul>
    </FormDialog>
  );
}

// --- Share ---------------------------------------------------------------------

export const SHARE_DURATIONS: ReadonlyArray<[number, string]> = [
  [900, "15 minutes"],
  [3600, "1 hour"],
  [21600, "6 hours"],
  [86400, "1 day"],
  [259200, "3 days"],
  [604800, "7 days (maximum)"],
];

export function ShareDialog({ dialog }: { dialog: { key: string } }) {
  const closeDialog = useUiStore((s) => s.closeDialog);
  const client = useQueryClient();
  const { profileId, bucket } = usePlaceAtOpening();
  const settings = client.getQueryData<AppSettings>(queryKeys.settings);
  const [method, setMethod] = useState<"get" | "put">("get");
  const [expires, setExpires] = useState(settings?.security.presignDefaultSecs ?? 3600);
  // A link is only ever shown under the access and duration it was signed
  // for: an answer that arrives after the user changed either is dropped
  // rather than shown beside wording that no longer describes it.
  const choice = `${method}:${expires}`;
  const [made, setMade] = useState<{ choice: string; link: PresignedUrl } | null>(null);
  const [pending, setPending] = useState<string | null>(null);
  const link = made?.choice === choice ? made.link : null;
  const busy = pending === choice;

  const create = async () => {
    if (!profileId || !bucket) return;
    const requested = choice;
    setPending(requested);
    try {
      const answer = await api.presignUrl(profileId, bucket, dialog.key, method, expires, null);
      setMade({ choice: requested, link: answer });
    } catch (failure) {
      showError(failure, "Could not create the link");
    } finally {
      setPending((current) => (current === requested ? null : current));
    }
  };

  const copy = async () => {
    if (!link) return;
    const clearAfter = client.getQueryData<AppSettings>(queryKeys.settings)?.security.clipboardClearSecs ?? 60;
    try {
      await api.copySensitive(link.url, clearAfter);
      showSuccess("Link copied", clearAfter > 0 ? `The clipboard will be cleared in ${clearAfter} seconds.` : undefined);
    } catch (failure) {
      showError(failure, "Could not copy");
    }
  };

  return (
    <Dialog open onOpenChange={(open) => !open && closeDialog()}>
      <DialogContent data-dialog="share" className="sm:max-w-[32rem]">
        <DialogHeader>
          <DialogTitle>Share “<DisplayName name={keyLabel(dialog.key)} />”</DialogTitle>
          <DialogDescription>
            A presigned URL lets anyone who has it {method === "get" ? "download" : "upload to"} this key until it expires, without credentials. Share it
            carefully.
          </DialogDescription>
        </DialogHeader>
        <div className="flex flex-col gap-2">
          <span className="text-sm font-medium">Access</span>
          <RadioGroup
            value={method}
            onValueChange={(v) => {
              setMethod(v as "get" | "put");
              setMade(null);
            }}
            className="flex gap-4"
          >
            <label className="flex items-center gap-2 text-sm">
              <RadioGroupItem value="get" /> Download (GET)
            </label>
            <label className="flex items-center gap-2 text-sm">
              <RadioGroupItem value="put" /> Upload / replace (PUT)
            </label>
          </RadioGroup>
        </div>
        <Field label="Expires after">
          {(id) => (
            <NativeSelect
              id={id}
              className="w-[14rem]"
              value={String(expires)}
              onChange={(e) => {
                setExpires(Number(e.target.value));
                setMade(null);
              }}
            >
              {!SHARE_DURATIONS.some(([v]) => v === expires) && <option value={String(expires)} hidden />}
              {SHARE_DURATIONS.map(([value, label]) => (
                <option key={value} value={String(value)}>
                  {label}
                </option>
              ))}
            </NativeSelect>
          )}
        </Field>
        {link && (
          <div className="flex flex-col gap-1.5">
            <Textarea
              readOnly
              aria-label="Link"
              className="h-[6rem] resize-none font-mono text-xs break-all select-text"
              value={link.url}
              onFocus={(e) => e.target.select()}
            />
            <p className="text-xs text-muted-foreground">Valid until {formatTimestamp(link.expiresAt)}.</p>
            {link.warning && (
              <p className="flex gap-2 text-xs text-warning">
                <TriangleAlertIcon className="size-4 shrink-0" aria-hidden /> {link.warning}
              </p>
            )}
          </div>
        )}
        <DialogFooter>
          <Button type="button" variant="outline" onClick={closeDialog}>
            Close
          </Button>
          {link ? (
            <Button type="button" onClick={() => void copy()}>
              <CopyIcon /> Copy link
            </Button>
          ) : (
            <Button type="button" disabled={busy} onClick={() => void create()}>
              {busy ? <Loader2Icon className="animate-spin" /> : <Link2Icon />} Create link
            </Button>
          )}
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
