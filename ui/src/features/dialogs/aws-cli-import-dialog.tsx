import { useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { Loader2Icon } from "lucide-react";
import { api, type CliProfileInfo } from "@/lib/api";
import { queryKeys, useProfiles } from "@/lib/queries";
import { useUiStore } from "@/lib/stores/ui-store";
import { showError, showSuccess } from "@/lib/toasts";
import { Button } from "@/components/ui/button";
import { Checkbox } from "@/components/ui/controls";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "@/components/ui/dialog";
import { Badge } from "@/components/ui/misc";
import { useAwsCliDiscovery } from "@/features/dialogs/connection-editor";
import { DisplayName } from "@/components/display-name";
import { formatCount } from "@/lib/format";
import { ErrorText } from "@/components/error-detail";
import { visibleName } from "@/lib/display-name";


export const CLI_KIND_LABELS: Readonly<Record<string, string>> = {
  "static-keys": "Access keys",
  sso: "SSO",
  "assume-role": "Assume role",
  "credential-process": "Credential process",
  "web-identity": "Web identity",
  login: "aws login",
  "config-only": "Settings only",
};

function describe(profile: CliProfileInfo): string {
  let line = CLI_KIND_LABELS[profile.kind] ?? profile.kind;
  if (profile.region) line += ` · ${profile.region}`;
  if (profile.sourceProfile) line += ` · via ${profile.sourceProfile}`;
  if (profile.endpointUrl) line += ` · ${profile.endpointUrl}`;
  return line;
}

export function AwsCliImportDialog() {
  const closeDialog = useUiStore((s) => s.closeDialog);
  const client = useQueryClient();
  const discovery = useAwsCliDiscovery(0);
  const { data: listing } = useProfiles();
  const [selected, setSelected] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const data = discovery.data;
  const inUse = new Set(
    (listing?.profiles ?? [])
      .filter((p) => p.auth.type === "aws-cli-profile" || p.auth.type === "sso")
      .map((p) => p.auth.profileName ?? ""),
  );

  const toggle = (name: string, on: boolean) => setSelected((current) => (on ? [...current.filter((n) => n !== name), name] : current.filter((n) => n !== name)));

  const add = async () => {
    setBusy(true);
    try {
      await api.importAwsCliProfiles(selected.map((name) => ({ name })));
      await client.invalidateQueries({ queryKey: queryKeys.profiles });
      showSuccess(`Added ${formatCount(selected.length, "connection")}`, "They reference your AWS CLI profiles; no secrets were copied.");
      closeDialog();
    } catch (failure) {
      showError(failure, "Import failed");
    } finally {
      setBusy(false);
    }
  };

  const pathText = (path: string, found: boolean) => (found ? path : `${path} (not found)`);

  return (
    <Dialog open onOpenChange={(open) => !open && !busy && closeDialog()}>
      <DialogContent data-dialog="aws-cli" className="flex max-h-[90vh] flex-col sm:max-w-[36rem]">
        <DialogHeader>
          <DialogTitle>Import from AWS CLI</DialogTitle>
          <DialogDescription>
            Creates connections that reference profiles in your AWS config. Orvane reads these files but never changes them or copies their keys.
          </DialogDescription>
        </DialogHeader>
        <div className="flex min-h-0 flex-1 flex-col gap-3">
          {discovery.isPending && <Loader2Icon className="mx-auto size-5 animate-spin text-muted-foreground" aria-label="Loading" />}
          {discovery.isError && (
            <p className="text-destructive">
              <ErrorText error={discovery.error} />
            </p>
          )}
          {data && (
            <>
              <p data-slot="cli-paths" className="text-xs [overflow-wrap:anywhere] text-muted-foreground">
                {pathText(data.configPath, data.configFound)} · {pathText(data.credentialsPath, data.credentialsFound)}
              </p>
              {data.profiles.length === 0 ? (
                <p className="text-muted-foreground">No AWS CLI profiles were found.</p>
              ) : (
                <ul className="min-h-0 flex-1 divide-y overflow-y-auto rounded-lg border">
                  {data.profiles.map((profile) => (
                    <li key={profile.name}>
                      <label className="flex items-start gap-3 px-3 py-2">
                        <Checkbox
                          className="mt-0.5"
                          aria-label={`Import ${visibleName(profile.name)}`}
                          checked={selected.includes(profile.name)}
                          onCheckedChange={(on) => toggle(profile.name, on === true)}
                        />
                        <span className="flex min-w-0 flex-1 flex-col gap-0.5">
                          <span className="flex items-center gap-2 font-medium">
                            <DisplayName name={profile.name} className="truncate" />
                            {inUse.has(profile.name) && <Badge variant="secondary">Already added</Badge>}
                          </span>
                          <span className="truncate text-xs text-muted-foreground">{describe(profile)}</span>
                        </span>
                      </label>
                    </li>
                  ))}
                </ul>
              )}
            </>
          )}
        </div>
        <DialogFooter>
          <Button type="button" variant="outline" disabled={busy} onClick={closeDialog}>
            Cancel
          </Button>
          <Button type="button" disabled={busy || selected.length === 0} onClick={() => void add()}>
            {busy && <Loader2Icon className="animate-spin" />}
            {selected.length > 0 ? `Add ${selected.length}` : "Add"}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
