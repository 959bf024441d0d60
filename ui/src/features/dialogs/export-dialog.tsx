import { useEffect, useRef, useState } from "react";
import { FileJson2Icon, FileLockIcon, KeyRoundIcon, Loader2Icon, ShieldCheckIcon, UploadIcon } from "lucide-react";
import { api, type Profile } from "@/lib/api";
import { AUTH_TYPE_LABELS } from "@/lib/connections";
import { useProfiles } from "@/lib/queries";
import { useUiStore } from "@/lib/stores/ui-store";
import { showError, showSuccess } from "@/lib/toasts";
import { cn } from "@/lib/utils";
import { Button } from "@/components/ui/button";
import { Checkbox } from "@/components/ui/controls";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "@/components/ui/dialog";
import { Input } from "@/components/ui/input";
import { Field } from "@/features/dialogs/fields";
import { DisplayName } from "@/components/display-name";
import { formatCount } from "@/lib/format";
import { visibleName } from "@/lib/display-name";

const STRENGTH_LABELS = ["Weak", "Weak", "Fair", "Good", "Strong", "Very strong"];

/** A shown-while-typing guess at a password's strength; the back end's rule decides. */
export function passwordStrength(password: string): { score: number; label: string } {
  let score = 0;
  if (password.length >= 10) score++;
  if (password.length >= 16) score++;
  if (/[a-z]/.test(password) && /[A-Z]/.test(password)) score++;
  if (/[0-9]/.test(password)) score++;
  if (/[^A-Za-z0-9]/.test(password)) score++;
  return { score, label: password.length < 10 ? "Too short" : STRENGTH_LABELS[score] };
}

/** Whether a profile's stored keys may travel in a backup. */
export function canIncludeKeys(profile: Profile): boolean {
  if (!profile.credentialHint) return false;
  const auth = profile.auth;
  return auth.type === "static" || auth.type === "temporary" || (auth.type === "assume-role" && auth.source?.type === "static");
}

export function ExportDialog({ dialog }: { dialog: { profileIds?: string[] } }) {
  const closeDialog = useUiStore((s) => s.closeDialog);
  const { data: listing } = useProfiles();
  const profiles = listing?.profiles ?? [];
  const [chosen, setChosen] = useState<ReadonlySet<string>>(() => new Set(dialog.profileIds ?? profiles.map((p) => p.id)));
  const [format, setFormat] = useState<"plain" | "encrypted">("plain");
  const [includePreferences, setIncludePreferences] = useState(true);
  const [includeFavorites, setIncludeFavorites] = useState(true);
  const [withKeys, setWithKeys] = useState<ReadonlySet<string>>(new Set());
  const [password, setPassword] = useState("");
  const [confirmation, setConfirmation] = useState("");
  const [busy, setBusy] = useState(false);

  // Without given ids, a listing that arrives or changes while nothing is chosen chooses everything.
  const count = profiles.length;
  const chosenRef = useRef(chosen);
  chosenRef.current = chosen;
  useEffect(() => {
    if (!dialog.profileIds && chosenRef.current.size === 0 && count > 0) setChosen(new Set(profiles.map((p) => p.id)));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [count]);

  const encrypted = format === "encrypted";
  const allChosen = profiles.length > 0 && profiles.every((p) => chosen.has(p.id));
  const strength = passwordStrength(password);
  const mismatch = confirmation !== "" && confirmation !== password;
  const passwordOk = password.length >= 10 && password === confirmation;
  const canExport = !busy && chosen.size > 0 && (!encrypted || passwordOk);

  const toggle = (set: ReadonlySet<string>, id: string, on: boolean) => {
    const next = new Set(set);
    if (on) next.add(id);
    else next.delete(id);
    return next;
  };

  const exportNow = async () => {
    if (!canExport) return;
    setBusy(true);
    try {
      const profileIds = profiles.filter((p) => chosen.has(p.id)).map((p) => p.id);
      const args = { profileIds, includePreferences, includeFavorites };
      const summary = encrypted
        ? await api.exportBackup({ ...args, includeCredentialsFor: profileIds.filter((id) => withKeys.has(id)), password, passwordConfirmation: confirmation })
        : await api.exportProfiles(args);
      if (summary) {
        showSuccess(
          `Exported ${formatCount(summary.profiles, "connection")}`,
          summary.credentials > 0 ? `${summary.credentials} with credentials, encrypted. Saved to ${summary.path}` : `Saved to ${summary.path}`,
        );
        closeDialog();
      }
    } catch (failure) {
      showError(failure, "Export failed");
    } finally {
      setPassword("");
      setConfirmation("");
      setBusy(false);
    }
  };

  const card = (value: "plain" | "encrypted", Icon: typeof FileJson2Icon, title: string, line: string) => (
    <button
      type="button"
      role="radio"
      aria-checked={format === value}
      onClick={() => setFormat(value)}
      className={cn(
        "flex flex-col items-start gap-1 rounded-lg border p-3 text-left outline-none focus-visible:ring-2 focus-visible:ring-ring",
        format === value ? "border-primary bg-primary/5" : "hover:bg-muted/50",
      )}
    >
      <span className="flex items-center gap-1.5 font-medium">
        <Icon className="size-4" aria-hidden /> {title}
      </span>
      <span className="text-xs text-muted-foreground">{line}</span>
    </button>
  );

  return (
    <Dialog open onOpenChange={(open) => !open && !busy && closeDialog()}>
      <DialogContent data-dialog="export" className="flex max-h-[90vh] flex-col sm:max-w-[36rem]">
        <DialogHeader>
          <DialogTitle>Export connections</DialogTitle>
          <DialogDescription>Move your connections to another computer or keep a backup.</DialogDescription>
        </DialogHeader>
        <form
          id="export-form"
          className="flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto"
          onSubmit={(event) => {
            event.preventDefault();
            void exportNow();
          }}
        >
          <div role="radiogroup" aria-label="Format" className="grid grid-cols-2 gap-3">
            {card("plain", FileJson2Icon, "Profiles file", ".orvane.json — settings only, never secrets.")}
            {card("encrypted", FileLockIcon, "Encrypted backup", ".orvane.enc — password-protected, can include keys.")}
          </div>
          <div className="flex flex-col gap-2">
            <div className="flex items-center justify-between">
              <span className="text-sm font-medium">Connections</span>
              <Button type="button" variant="link" size="xs" onClick={() => setChosen(allChosen ? new Set() : new Set(profiles.map((p) => p.id)))}>
                {allChosen ? "Select none" : "Select all"}
              </Button>
            </div>
            <ul className="max-h-56 divide-y overflow-y-auto rounded-lg border">
              {profiles.map((profile) => (
                <li key={profile.id} className="flex items-center gap-3 px-3 py-2">
                  <Checkbox
                    aria-label={`Export ${visibleName(profile.name)}`}
                    checked={chosen.has(profile.id)}
                    onCheckedChange={(on) => setChosen((s) => toggle(s, profile.id, on === true))}
                  />
                  <DisplayName name={profile.name} className="min-w-0 flex-1 truncate" />
                  <span className="shrink-0 text-xs text-muted-foreground">{AUTH_TYPE_LABELS[profile.auth.type] ?? profile.auth.type}</span>
                  {encrypted && canIncludeKeys(profile) && (
                    <label className="flex shrink-0 items-center gap-1 text-xs">
                      <Checkbox
                        className="size-3.5"
                        aria-label={`Include keys of ${visibleName(profile.name)}`}
                        disabled={!chosen.has(profile.id)}
                        checked={withKeys.has(profile.id)}
                        onCheckedChange={(on) => setWithKeys((s) => toggle(s, profile.id, on === true))}
                      />
                      <KeyRoundIcon className="size-3" aria-hidden /> keys
                    </label>
                  )}
                </li>
              ))}
            </ul>
            {encrypted && (
              <p className="text-xs text-muted-foreground">Only keys stored by Orvane can be included. AWS CLI, SSO and environment credentials are never exported.</p>
            )}
          </div>
          <div className="flex gap-6">
            <label className="flex items-center gap-2 text-sm">
              <Checkbox checked={includePreferences} onCheckedChange={(on) => setIncludePreferences(on === true)} /> Preferences
            </label>
            <label className="flex items-center gap-2 text-sm">
              <Checkbox checked={includeFavorites} onCheckedChange={(on) => setIncludeFavorites(on === true)} /> Favorites
            </label>
          </div>
          {encrypted && (
            <fieldset className="flex flex-col gap-3 rounded-lg border p-3">
              <Field label="Backup password">
                {(id) => (
                  <>
                    <Input id={id} type="password" autoComplete="new-password" value={password} onChange={(e) => setPassword(e.target.value)} />
                    <div className="flex items-center gap-2">
                      <div className="h-1 flex-1 overflow-hidden rounded-full bg-muted">
                        <div
                          data-slot="strength-bar"
                          className={cn("h-full", strength.score >= 3 ? "bg-success" : strength.score === 2 ? "bg-warning" : "bg-destructive")}
                          style={{ width: password === "" ? "0%" : `${Math.max(10, (strength.score / 5) * 100)}%` }}
                        />
                      </div>
                      <span data-slot="strength-label" className="text-xs text-muted-foreground">
                        {password === "" ? "At least 10 characters" : strength.label}
                      </span>
                    </div>
                  </>
                )}
              </Field>
              <Field label="Confirm password">
                {(id) => (
                  <>
                    <Input
                      id={id}
                      type="password"
                      autoComplete="new-password"
                      aria-invalid={mismatch || undefined}
                      value={confirmation}
                      onChange={(e) => setConfirmation(e.target.value)}
                    />
                    {mismatch && <p className="text-xs text-destructive">Passwords don't match.</p>}
                  </>
                )}
              </Field>
              <p className="flex gap-2 text-xs text-muted-foreground">
                <ShieldCheckIcon className="size-4 shrink-0" aria-hidden />
                Encrypted with XChaCha20-Poly1305 using a key derived from your password with Argon2id. The password can't be recovered — if you lose it, the
                backup can't be opened. Anyone with the file and password can use any included keys, so store it carefully.
              </p>
            </fieldset>
          )}
        </form>
        <DialogFooter>
          <Button type="button" variant="outline" disabled={busy} onClick={closeDialog}>
            Cancel
          </Button>
          <Button type="submit" form="export-form" disabled={!canExport}>
            {busy ? <Loader2Icon className="animate-spin" /> : <UploadIcon />} Export…
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
