import { useState, type FormEvent } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { DownloadIcon, FileLockIcon, Loader2Icon, LockOpenIcon, TriangleAlertIcon } from "lucide-react";
import {
  api,
  type ImportDecision,
  type ImportConflict,
  type ImportOwnKeys,
  type ImportPreview,
  type ImportPreviewProfile,
  type ImportSummary,
  type PickedImportFile,
} from "@/lib/api";
import { AUTH_TYPE_LABELS, endpointHost } from "@/lib/connections";
import { toAppError, type AppError } from "@/lib/errors";
import { queryKeys } from "@/lib/queries";
import { useUiStore } from "@/lib/stores/ui-store";
import { showError } from "@/lib/toasts";
import { Badge } from "@/components/ui/misc";
import { Button } from "@/components/ui/button";
import { Checkbox } from "@/components/ui/controls";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "@/components/ui/dialog";
import { Input } from "@/components/ui/input";
import { Label } from "@/components/ui/label";
import { NativeSelect } from "@/features/dialogs/fields";
import { DisplayName } from "@/components/display-name";
import { formatCount } from "@/lib/format";
import { ErrorText } from "@/components/error-detail";
import { visibleName } from "@/lib/display-name";

export type ImportAction = "import" | "rename" | "skip" | "replace" | "merge";

const DEFAULT_ACTION: Record<ImportPreviewProfile["conflict"]["type"], ImportAction> = { "same-id": "skip", equivalent: "skip", "same-name": "rename", none: "import" };

export const defaultAction = (profile: ImportPreviewProfile) => DEFAULT_ACTION[profile.conflict.type];

/** The actions that write the incoming connection's own authentication and endpoint (merge keeps the stored ones). */
const writesIncoming = (action: ImportAction) => action === "import" || action === "rename" || action === "replace";

/** Whether the row, with its action, would sign with the user's own keys at the file's endpoint. */
export const needsOwnKeysConsent = (profile: ImportPreviewProfile, action: ImportAction): boolean => profile.ownKeys !== null && writesIncoming(action);

/** One decision per incoming profile, in preview order; own keys are allowed only where the user ticked it for that row. */
export function buildDecisions(
  profiles: ImportPreviewProfile[],
  actions: Record<string, ImportAction>,
  names: Record<string, string>,
  allowed: Record<string, boolean> = {},
): ImportDecision[] {
  return profiles.map((profile) => {
    const action = actions[profile.id] ?? defaultAction(profile);
    const allowOwnKeys = needsOwnKeysConsent(profile, action) && allowed[profile.id] === true;
    if (action === "rename") return { incomingId: profile.id, action, newName: names[profile.id] ?? "", allowOwnKeys };
    if (action === "replace" || action === "merge") {
      // Offered only against a stored profile; without one the profile is imported as it is.
      if (profile.conflict.type === "none") return { incomingId: profile.id, action: "import", allowOwnKeys };
      return { incomingId: profile.id, action, targetId: profile.conflict.existingId, allowOwnKeys };
    }
    return { incomingId: profile.id, action, allowOwnKeys };
  });
}

const OWN_KEYS_SOURCES: Record<ImportOwnKeys["source"], (name: string | null) => string> = {
  "aws-cli-profile": (name) => `your AWS CLI profile “${name ?? ""}”`,
  sso: (name) => `your AWS SSO profile “${name ?? ""}”`,
  environment: () => "the AWS keys in your environment variables",
  "default-chain": () => "your default AWS credentials",
};

/** Whose keys sign, and where: "Requests to files.example will be signed with your AWS CLI profile “dev”." */
export function ownKeysText(keys: ImportOwnKeys): string {
  const source = OWN_KEYS_SOURCES[keys.source](keys.profileName);
  const signer = keys.roleArn ? `the role ${keys.roleArn}, assumed with ${source}` : source;
  return `Requests to ${keys.host} will be signed with ${signer}.`;
}

export function summaryLine(s: ImportSummary): string {
  let line = `${s.imported} added, ${s.replaced} replaced, ${s.merged} merged, ${s.skipped} skipped.`;
  if (s.credentialsStored > 0) line += ` ${formatCount(s.credentialsStored, "set of keys", "sets of keys")} saved to your credential store.`;
  if (s.favoritesImported > 0) line += ` ${formatCount(s.favoritesImported, "favorite")} imported.`;
  return line;
}

/**
 * The row's line. What it says of keys follows the action: a replace that keeps the stored keys (the back end's rule)
 * signs with them, and a merge keeps the stored authentication, so neither asks for keys.
 */
export function profileLine(p: ImportPreviewProfile, action: ImportAction): string {
  let line = AUTH_TYPE_LABELS[p.authType] ?? p.authType;
  if (p.cliProfileName) line += ` (${p.cliProfileName})`;
  line += ` · ${endpointHost(p.endpoint) ?? p.region ?? "default region"}`;
  if (p.groupName) line += ` · ${p.groupName}`;
  if (p.hasCredentials) line += " · includes keys";
  const keepsKeys = action === "replace" && p.conflict.type !== "none" && p.conflict.replaceKeepsKeys;
  if (keepsKeys) line += " · keeps the stored keys";
  else if (p.needsCredentials && action !== "merge") line += " · keys must be entered after import";
  return line;
}

/** What replacing does to the existing profile's keys (when the back end says they go) and merging to its endpoint. */
export function conflictNote(conflict: ImportConflict, action: ImportAction): string | null {
  if (conflict.type === "none") return null;
  if (action === "replace" && conflict.replaceDropsKeys === "endpoint") return `The endpoint changes, so the keys stored for “${conflict.existingName}” are not kept.`;
  if (action === "replace" && conflict.replaceDropsKeys === "authentication")
    return `The authentication changes, so the keys stored for “${conflict.existingName}” are not kept.`;
  if (action === "merge" && conflict.endpointChanges) return `“${conflict.existingName}” keeps its own endpoint.`;
  return null;
}

function ConflictBadge({ conflict }: { conflict: ImportConflict }) {
  switch (conflict.type) {
    case "same-id":
      return <Badge variant="secondary">Already imported as “{conflict.existingName}”</Badge>;
    case "equivalent":
      return <Badge variant="secondary">Same settings as “{conflict.existingName}”</Badge>;
    case "same-name":
      return <Badge variant="outline">Name in use</Badge>;
    default:
      return (
        <Badge variant="outline" className="border-success/50 text-success">
          New
        </Badge>
      );
  }
}

export function ImportDialog() {
  const closeDialog = useUiStore((s) => s.closeDialog);
  const client = useQueryClient();
  const [file, setFile] = useState<PickedImportFile | null>(null);
  const [password, setPassword] = useState("");
  const [preview, setPreview] = useState<ImportPreview | null>(null);
  const [actions, setActions] = useState<Record<string, ImportAction>>({});
  const [names, setNames] = useState<Record<string, string>>({});
  const [allowed, setAllowed] = useState<Record<string, boolean>>({});
  const [replacePreferences, setReplacePreferences] = useState(false);
  const [importFavorites, setImportFavorites] = useState(true);
  const [busy, setBusy] = useState(false);
  const [summary, setSummary] = useState<ImportSummary | null>(null);
  const [error, setError] = useState<AppError | null>(null);

  const leave = () => {
    if (busy) return;
    if (file && !summary) void api.cancelImport(file.token).catch(() => {});
    closeDialog();
  };

  const loadPreview = async (picked: PickedImportFile, typed: string | null) => {
    setBusy(true);
    setError(null);
    try {
      const answer = await api.previewImport(picked.token, typed);
      setPreview(answer);
      setActions(Object.fromEntries(answer.profiles.map((p) => [p.id, defaultAction(p)])));
      setNames(Object.fromEntries(answer.profiles.map((p) => [p.id, `${p.name} (imported)`])));
      setAllowed({});
      setReplacePreferences(false);
    } catch (failure) {
      setError(toAppError(failure));
    } finally {
      setPassword("");
      setBusy(false);
    }
  };

  const pick = async () => {
    setError(null);
    try {
      const picked = await api.pickImportFile();
      if (!picked) return;
      setFile(picked);
      if (!picked.encrypted) await loadPreview(picked, null);
    } catch (failure) {
      setError(toAppError(failure));
    }
  };

  const unlock = (event: FormEvent) => {
    event.preventDefault();
    if (file && password !== "" && !busy) void loadPreview(file, password);
  };

  const counted = preview ? preview.profiles.filter((p) => (actions[p.id] ?? defaultAction(p)) !== "skip").length : 0;
  // Rows that would sign with the user's own keys and are neither allowed nor skipped; the back end refuses them too.
  const unconsented = preview ? preview.profiles.filter((p) => needsOwnKeysConsent(p, actions[p.id] ?? defaultAction(p)) && allowed[p.id] !== true).length : 0;

  const apply = async () => {
    if (!file || !preview || busy || counted === 0 || unconsented > 0) return;
    setBusy(true);
    try {
      const decisions = buildDecisions(preview.profiles, actions, names, allowed);
      const result = await api.applyImport(file.token, decisions, { importPreferences: replacePreferences, importFavorites });
      setSummary(result);
      await client.invalidateQueries({ queryKey: queryKeys.profiles });
      void client.invalidateQueries({ queryKey: queryKeys.locations });
      if (result.preferencesImported) void client.invalidateQueries({ queryKey: queryKeys.settings });
    } catch (failure) {
      showError(failure, "Import failed. Nothing was changed.");
    } finally {
      setBusy(false);
    }
  };

  const exported = preview ? new Date(preview.exportedAt) : null;

  return (
    <Dialog open onOpenChange={(open) => !open && leave()}>
      <DialogContent data-dialog="import" className="flex max-h-[90vh] flex-col sm:max-w-[48rem]">
        <DialogHeader>
          <DialogTitle>Import connections</DialogTitle>
          <DialogDescription>Import a .orvane.json profiles file or an encrypted .orvane.enc backup.</DialogDescription>
        </DialogHeader>
        <div className="flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto">
          {!file && (
            <div className="flex flex-col items-center gap-3 rounded-lg border border-dashed p-6">
              <p className="text-muted-foreground">Choose a file exported from Orvane.</p>
              <Button type="button" variant="outline" onClick={() => void pick()}>
                Choose file…
              </Button>
            </div>
          )}
          {file?.encrypted && !preview && (
            <form onSubmit={unlock} className="flex flex-col gap-3 rounded-lg border p-4">
              <p className="flex items-center gap-2 font-medium">
                <FileLockIcon className="size-4" aria-hidden /> {file.fileName} is encrypted
              </p>
              <Label htmlFor="backup-password">Backup password</Label>
              <div className="flex gap-2">
                <Input
                  id="backup-password"
                  type="password"
                  autoFocus
                  autoComplete="current-password"
                  value={password}
                  onChange={(e) => setPassword(e.target.value)}
                />
                <Button type="submit" disabled={busy || password === ""}>
                  {busy ? <Loader2Icon className="animate-spin" /> : <LockOpenIcon />} Unlock
                </Button>
              </div>
            </form>
          )}
          {error && (
            <p role="alert" className="flex items-center gap-2 text-destructive">
              <TriangleAlertIcon className="size-4 shrink-0" aria-hidden />{" "}
              <span>
                <ErrorText error={error} />
              </span>
            </p>
          )}
          {preview && !summary && (
            <>
              <p data-slot="preview-line" className="text-xs text-muted-foreground">
                {preview.kind === "backup" ? "Encrypted backup" : "Profiles file"} · exported {exported && !Number.isNaN(exported.getTime()) ? exported.toLocaleString() : preview.exportedAt}
                {preview.appVersion ? ` by Orvane ${preview.appVersion}` : ""} · format v{preview.schemaVersion}
              </p>
              {preview.warnings.map((warning, index) => (
                <p key={index} className="flex items-center gap-2 text-xs">
                  <TriangleAlertIcon className="size-4 shrink-0 text-warning" aria-hidden /> {warning}
                </p>
              ))}
              <ul className="divide-y rounded-lg border">
                {preview.profiles.map((profile) => {
                  const action = actions[profile.id] ?? defaultAction(profile);
                  const conflict = profile.conflict;
                  const note = conflictNote(conflict, action);
                  const ownKeys = needsOwnKeysConsent(profile, action) ? profile.ownKeys : null;
                  return (
                    <li key={profile.id} data-incoming={profile.id} className="flex items-start gap-3 px-3 py-2">
                      <div className="flex min-w-0 flex-1 flex-col gap-1">
                        <div className="flex min-w-0 items-center gap-2">
                          <DisplayName name={profile.name} className="truncate font-medium" />
                          <ConflictBadge conflict={conflict} />
                        </div>
                        <span className="text-xs text-muted-foreground">{profileLine(profile, action)}</span>
                        {note && (
                          <span data-slot="endpoint-note" className="flex items-center gap-1.5 text-xs">
                            <TriangleAlertIcon className="size-3.5 shrink-0 text-warning" aria-hidden /> {note}
                          </span>
                        )}
                        {ownKeys && (
                          <div data-slot="own-keys" className="flex flex-col gap-1 rounded-md border border-warning/50 bg-warning/10 px-2 py-1.5 text-xs">
                            <span className="flex items-start gap-1.5">
                              <TriangleAlertIcon className="mt-px size-3.5 shrink-0 text-warning" aria-hidden /> {ownKeysText(ownKeys)}
                            </span>
                            <label className="flex items-center gap-2 font-medium">
                              <Checkbox checked={allowed[profile.id] === true} onCheckedChange={(on) => setAllowed((a) => ({ ...a, [profile.id]: on === true }))} />
                              {` Sign with my keys at ${ownKeys.host}`}
                            </label>
                          </div>
                        )}
                        {action === "rename" && (
                          <Input
                            aria-label="New name"
                            className="h-7 max-w-72"
                            value={names[profile.id] ?? ""}
                            onChange={(e) => setNames((n) => ({ ...n, [profile.id]: e.target.value }))}
                          />
                        )}
                      </div>
                      <NativeSelect
                        aria-label={`Action for ${visibleName(profile.name)}`}
                        className="w-56 shrink-0"
                        value={action}
                        onChange={(e) => setActions((a) => ({ ...a, [profile.id]: e.target.value as ImportAction }))}
                      >
                        <option value="import">{conflict.type === "same-id" ? "Import as new copy" : "Import"}</option>
                        <option value="rename">Import with new name</option>
                        <option value="skip">Skip</option>
                        {conflict.type !== "none" && (
                          <>
                            <option value="replace">Replace “{conflict.existingName}”</option>
                            <option value="merge">Merge into “{conflict.existingName}”</option>
                          </>
                        )}
                      </NativeSelect>
                    </li>
                  );
                })}
              </ul>
              <p className="text-xs text-muted-foreground">
                Merge keeps the existing name, endpoint, authentication and keys, and fills in settings it doesn't have. Replace overwrites its settings (and keys, if
                included). The import is applied all at once; if anything fails, nothing changes.
              </p>
              {preview.hasPreferences && (
                <label className="flex items-center gap-2">
                  <Checkbox checked={replacePreferences} onCheckedChange={(on) => setReplacePreferences(on === true)} /> Replace my preferences
                </label>
              )}
              {preview.favoriteCount > 0 && (
                <label className="flex items-center gap-2">
                  <Checkbox checked={importFavorites} onCheckedChange={(on) => setImportFavorites(on === true)} /> Import {preview.favoriteCount} favorites
                </label>
              )}
            </>
          )}
          {summary && (
            <div role="status" className="flex flex-col gap-1 rounded-lg border border-success/40 bg-success/10 p-3">
              <p className="font-medium">Import complete</p>
              <p>{summaryLine(summary)}</p>
            </div>
          )}
        </div>
        <DialogFooter>
          {summary ? (
            <Button type="button" onClick={closeDialog}>
              Done
            </Button>
          ) : (
            <>
              {/* Why Import is disabled, beside it rather than somewhere up the list. */}
              {preview && unconsented > 0 && (
                <p data-slot="own-keys-pending" className="flex items-center gap-2 text-xs sm:mr-auto">
                  <TriangleAlertIcon className="size-4 shrink-0 text-warning" aria-hidden /> Allow or skip each connection that would sign with your own keys.
                </p>
              )}
              <Button type="button" variant="outline" disabled={busy} onClick={leave}>
                Cancel
              </Button>
              {preview && (
                <Button type="button" disabled={busy || counted === 0 || unconsented > 0} onClick={() => void apply()}>
                  {busy ? <Loader2Icon className="animate-spin" /> : <DownloadIcon />} Import {counted}
                </Button>
              )}
            </>
          )}
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
