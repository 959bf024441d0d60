import { useEffect, useMemo, useState, type FormEvent, type ReactNode } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { ChevronRightIcon, KeyRoundIcon, Loader2Icon, ShieldAlertIcon, StethoscopeIcon } from "lucide-react";
import { api, type ConnectionTestResult } from "@/lib/api";
import { AUTH_TYPE_LABELS, CONNECTION_COLORS } from "@/lib/connections";
import { queryKeys, useProfiles } from "@/lib/queries";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { showError, showNotice, showSuccess } from "@/lib/toasts";
import { cn } from "@/lib/utils";
import { DisplayName } from "@/components/display-name";
import { Button } from "@/components/ui/button";
import { Switch, SwitchRow } from "@/components/ui/controls";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "@/components/ui/dialog";
import { Input, Textarea } from "@/components/ui/input";
import { NumberField } from "@/components/ui/number-field";
import { Collapsible, CollapsibleContent, CollapsibleTrigger } from "@/components/ui/misc";
import {
  AUTH_TYPES,
  CHECKSUM_MODES,
  REGION_SUGGESTIONS,
  ROLE_SOURCES,
  SERVICE_PRESETS,
  applyPreset,
  buildInput,
  digitsOnly,
  emptyForm,
  formFromProfile,
  keyMaterial,
  usesStoredKeys,
  validate,
  type AuthType,
  type ChecksumMode,
  type ConnectionForm,
  type ConnectionOptions,
  type RoleSource,
} from "@/features/dialogs/connection-form";
import { ConnectionTestView } from "@/features/dialogs/connection-test-view";
import { Field, NativeSelect, SecretInput } from "@/features/dialogs/fields";


/** The AWS CLI discovery, shared with the import dialog; the editor accepts a minute-old answer. */
export function useAwsCliDiscovery(staleTime: number) {
  return useQuery({ queryKey: ["aws-cli"], queryFn: () => api.discoverAwsCliProfiles(), staleTime });
}

/**
 * Whether this web view offers a date-and-time field. Where it does not, the
 * field is plain text in the same YYYY-MM-DDTHH:MM form.
 */
function supportsDateTimeLocal(): boolean {
  const probe = document.createElement("input");
  probe.setAttribute("type", "datetime-local");
  return probe.type === "datetime-local";
}

function Row({ children }: { children: ReactNode }) {
  return <div className="grid grid-cols-1 gap-3 sm:grid-cols-2">{children}</div>;
}

export function ConnectionEditor({ dialog }: { dialog: { profileId?: string; groupId?: string } }) {
  const closeDialog = useUiStore((s) => s.closeDialog);
  const client = useQueryClient();
  const { data: listing } = useProfiles();
  const discovery = useAwsCliDiscovery(60_000);
  const editing = dialog.profileId ? (listing?.profiles.find((p) => p.id === dialog.profileId) ?? null) : null;

  const [form, setForm] = useState<ConnectionForm>(() => emptyForm(dialog.groupId));
  const [testBucket, setTestBucket] = useState("");
  const [testing, setTesting] = useState(false);
  const [result, setResult] = useState<ConnectionTestResult | null>(null);
  const [saving, setSaving] = useState(false);
  const [presetId, setPresetId] = useState("");
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const dateTimeType = useMemo(() => (supportsDateTimeLocal() ? "datetime-local" : "text"), []);

  // Prefill once the edited profile is listed, and again if another profile is edited.
  const editedId = editing?.id ?? null;
  useEffect(() => {
    if (editing) setForm(formFromProfile(editing));
    // Only a change of the edited profile replaces the form, not a refetch.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [editedId]);

  const update = (patch: Partial<ConnectionForm>) => {
    setForm((current) => ({ ...current, ...patch }));
    setResult(null);
  };
  const updateOptions = (patch: Partial<ConnectionOptions>) => {
    setForm((current) => ({ ...current, options: { ...current.options, ...patch } }));
    setResult(null);
  };

  const messages = validate(form);
  const invalid = messages.length > 0;
  const storedKeys = usesStoredKeys(form);
  const hint = editing?.credentialHint ?? null;
  const cliNames = (discovery.data?.profiles ?? []).map((p) => p.name);
  const preset = SERVICE_PRESETS.find((p) => p.id === presetId);
  const serviceValue = form.provider === "aws" ? "aws" : (preset?.id ?? "other");

  const chooseService = (value: string) => {
    if (value === "aws") {
      setPresetId("");
      setForm((current) => ({ ...current, provider: "aws" }));
      return;
    }
    const chosen = SERVICE_PRESETS.find((p) => p.id === value);
    if (!chosen) return;
    setPresetId(chosen.id);
    setForm((current) => applyPreset(current, chosen));
  };

  const test = async () => {
    if (invalid || testing) return;
    setTesting(true);
    try {
      const bucket = testBucket !== "" ? testBucket : form.defaultBucket !== "" ? form.defaultBucket : null;
      const answer = await api.testConnection({
        profileId: dialog.profileId ?? null,
        input: buildInput(form),
        credentials: keyMaterial(form),
        bucket,
      });
      setResult(answer);
    } catch (failure) {
      showError(failure, "Connection test failed");
    } finally {
      setTesting(false);
    }
  };

  const save = async (event?: FormEvent) => {
    event?.preventDefault();
    if (invalid || saving) return;
    setSaving(true);
    try {
      const input = buildInput(form);
      const material = keyMaterial(form);
      if (dialog.profileId) {
        await api.updateProfile(dialog.profileId, input, material ? { action: "replace", credentials: material } : { action: "keep" });
        showSuccess("Connection saved");
      } else {
        const created = await api.createProfile(input, material);
        showSuccess("Connection added", "Credentials are stored in your system credential store.");
        const bucket = created.defaultBucket ?? null;
        useNavigationStore.getState().navigate({ profileId: created.id, bucket, prefix: bucket ? (created.defaultPrefix ?? "") : "" });
      }
      await client.invalidateQueries({ queryKey: queryKeys.profiles });
      if (dialog.profileId) void client.invalidateQueries({ queryKey: queryKeys.buckets(dialog.profileId) });
      closeDialog();
    } catch (failure) {
      showError(failure, "Could not save the connection");
    } finally {
      setSaving(false);
    }
  };

  const reveal = async () => {
    if (!dialog.profileId) return;
    try {
      const keys = await api.revealCredentials(dialog.profileId);
      if (!keys) {
        // The hint said keys were stored; saying nothing here would look like a broken button.
        showNotice("No access keys are stored for this connection.", "Enter them here and save the connection.");
        return;
      }
      setForm((current) => ({
        ...current,
        replaceKeys: true,
        accessKeyId: keys.accessKeyId,
        secretAccessKey: keys.secretAccessKey,
        sessionToken: keys.sessionToken ?? "",
      }));
    } catch (failure) {
      showError(failure);
    }
  };

  const title = dialog.profileId ? <>Edit “<DisplayName name={editing?.name ?? ""} />”</> : "New connection";
  const groups = listing?.groups ?? [];
  const cliListId = "aws-cli-profile-names";

  return (
    <Dialog open onOpenChange={(open) => !open && !saving && closeDialog()}>
      <DialogContent
        data-dialog="connection-editor"
        className="flex max-h-[90vh] flex-col gap-0 p-0 sm:max-w-[42rem]"
        onEscapeKeyDown={(event) => saving && event.preventDefault()}
        onPointerDownOutside={(event) => saving && event.preventDefault()}
      >
        <form onSubmit={save} className="flex min-h-0 flex-1 flex-col">
          <DialogHeader className="border-b px-5 pt-5 pb-4">
            <DialogTitle>{title}</DialogTitle>
            <DialogDescription>
              Connection settings are stored locally. Access keys go to your system credential store and never into Orvane's database.
            </DialogDescription>
          </DialogHeader>
          <div className="flex min-h-0 flex-1 flex-col gap-4 overflow-y-auto px-5 py-4">
            <Row>
              <Field label="Name">
                {(id) => <Input id={id} autoFocus placeholder="Production" value={form.name} onChange={(e) => update({ name: e.target.value })} />}
              </Field>
              <div className="flex flex-col gap-1.5">
                <span id="color-label" className="text-sm leading-none font-medium">
                  Color
                </span>
                <div role="radiogroup" aria-labelledby="color-label" className="flex h-8 flex-wrap items-center gap-1.5">
                  {Object.entries(CONNECTION_COLORS).map(([name, swatch]) => (
                    <button
                      key={name}
                      type="button"
                      role="radio"
                      aria-checked={form.color === name}
                      aria-label={name}
                      onClick={() => update({ color: form.color === name ? "" : name })}
                      className={cn(
                        "size-5 rounded-full outline-none ring-offset-2 ring-offset-popover focus-visible:ring-2 focus-visible:ring-ring",
                        swatch,
                        form.color === name && "ring-2 ring-foreground",
                      )}
                    />
                  ))}
                </div>
              </div>
            </Row>
            <Row>
              <Field label="Service">
                {(id) => (
                  <NativeSelect id={id} value={serviceValue} onChange={(e) => chooseService(e.target.value)}>
                    <option value="aws">Amazon S3</option>
                    {SERVICE_PRESETS.map((p) => (
                      <option key={p.id} value={p.id}>
                        {p.label}
                      </option>
                    ))}
                  </NativeSelect>
                )}
              </Field>
              <Field label="Group">
                {(id) => (
                  <NativeSelect id={id} value={form.groupId} onChange={(e) => update({ groupId: e.target.value })}>
                    <option value="">No group</option>
                    {groups.map((g) => (
                      <option key={g.id} value={g.id}>
                        {g.name}
                      </option>
                    ))}
                  </NativeSelect>
                )}
              </Field>
            </Row>
            {form.provider === "custom" && (
              <Field label="Endpoint URL" hint={preset?.hint}>
                {(id) => (
                  <Input id={id} spellCheck={false} placeholder="https://s3.example.com" value={form.endpoint} onChange={(e) => update({ endpoint: e.target.value })} />
                )}
              </Field>
            )}
            <Row>
              <Field
                label="Region"
                hint={form.authType === "aws-cli-profile" || form.authType === "sso" ? "Leave empty to use the region from your AWS config." : undefined}
              >
                {(id) => (
                  <>
                    <Input id={id} list="region-suggestions" placeholder="us-east-1" value={form.region} onChange={(e) => update({ region: e.target.value })} />
                    <datalist id="region-suggestions">
                      {REGION_SUGGESTIONS.map(([code, name]) => (
                        <option key={code} value={code} label={name} />
                      ))}
                    </datalist>
                  </>
                )}
              </Field>
              <Field label="Authentication">
                {(id) => (
                  <NativeSelect id={id} value={form.authType} onChange={(e) => update({ authType: e.target.value as AuthType })}>
                    {AUTH_TYPES.map((type) => (
                      <option key={type} value={type}>
                        {AUTH_TYPE_LABELS[type]}
                      </option>
                    ))}
                  </NativeSelect>
                )}
              </Field>
            </Row>
            <datalist id={cliListId}>
              {cliNames.map((name) => (
                <option key={name} value={name} />
              ))}
            </datalist>
            {(form.authType === "aws-cli-profile" || form.authType === "sso") && (
              <Field
                label="AWS CLI profile"
                hint={
                  form.authType === "sso" ? (
                    <>
                      Orvane uses the SSO token cached by the AWS CLI. Run{" "}
                      <code className="font-mono">aws sso login --profile {form.cliProfile || "<name>"}</code> when it expires.
                    </>
                  ) : (
                    "Resolved by the AWS SDK at connect time (keys, source_profile, role_arn, credential_process). Orvane never copies secrets from your AWS files."
                  )
                }
              >
                {(id) => <Input id={id} list={cliListId} placeholder="default" value={form.cliProfile} onChange={(e) => update({ cliProfile: e.target.value })} />}
              </Field>
            )}
            {form.authType === "assume-role" && (
              <fieldset className="flex flex-col gap-3 rounded-lg border p-3">
                <Field label="Role ARN">
                  {(id) => (
                    <Input id={id} placeholder="arn:aws:iam::123456789012:role/S3Access" value={form.roleArn} onChange={(e) => update({ roleArn: e.target.value })} />
                  )}
                </Field>
                <div className="grid grid-cols-1 gap-3 sm:grid-cols-3">
                  <Field label="External ID">
                    {(id) => <Input id={id} placeholder="optional" value={form.externalId} onChange={(e) => update({ externalId: e.target.value })} />}
                  </Field>
                  <Field label="Session name">
                    {(id) => <Input id={id} placeholder="orvane" value={form.sessionName} onChange={(e) => update({ sessionName: e.target.value })} />}
                  </Field>
                  <Field label="Duration (s)">
                    {(id) => (
                      <Input
                        id={id}
                        inputMode="numeric"
                        placeholder="3600"
                        value={form.durationSeconds}
                        onChange={(e) => update({ durationSeconds: digitsOnly(e.target.value) })}
                      />
                    )}
                  </Field>
                </div>
                <Field label="Source credentials">
                  {(id) => (
                    <NativeSelect id={id} value={form.roleSource} onChange={(e) => update({ roleSource: e.target.value as RoleSource })}>
                      {ROLE_SOURCES.map((s) => (
                        <option key={s.value} value={s.value}>
                          {s.label}
                        </option>
                      ))}
                    </NativeSelect>
                  )}
                </Field>
                {form.roleSource === "aws-cli-profile" && (
                  <Field label="Source profile">
                    {(id) => (
                      <Input id={id} list={cliListId} value={form.roleSourceProfile} onChange={(e) => update({ roleSourceProfile: e.target.value })} />
                    )}
                  </Field>
                )}
              </fieldset>
            )}
            {form.authType === "environment" && (
              <p className="rounded-lg bg-muted/60 p-3 text-xs text-muted-foreground">
                Uses AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN from Orvane's environment. Apps started from the Dock or Start menu usually
                don't inherit shell variables.
              </p>
            )}
            {form.authType === "default-chain" && (
              <p className="rounded-lg bg-muted/60 p-3 text-xs text-muted-foreground">
                Uses the AWS SDK default chain: environment, AWS_PROFILE / default profile, SSO, web identity, container and instance credentials.
              </p>
            )}
            {storedKeys && (
              <fieldset data-slot="key-group" className="flex flex-col gap-3 rounded-lg border p-3">
                <div className="flex flex-wrap items-center gap-2 text-sm font-medium">
                  <KeyRoundIcon className="size-4 text-muted-foreground" aria-hidden />
                  {form.authType === "assume-role" ? "Source access key" : "Access key"}
                  {hint && !form.replaceKeys && (
                    <span className="ml-auto flex items-center gap-2 font-normal">
                      <span className="text-muted-foreground">
                        Stored: <code className="font-mono">{hint.accessKeyIdHint}</code>
                      </span>
                      <Button type="button" size="xs" variant="outline" onClick={() => update({ replaceKeys: true })}>
                        Replace
                      </Button>
                      <Button type="button" size="xs" variant="outline" onClick={() => void reveal()}>
                        Reveal…
                      </Button>
                    </span>
                  )}
                </div>
                {form.replaceKeys && (
                  <>
                    <Field label="Access key ID">
                      {(id) => (
                        <Input
                          id={id}
                          className="font-mono"
                          autoComplete="off"
                          spellCheck={false}
                          autoCapitalize="off"
                          value={form.accessKeyId}
                          onChange={(e) => update({ accessKeyId: e.target.value })}
                        />
                      )}
                    </Field>
                    <Field label="Secret access key">
                      {(id) => <SecretInput id={id} value={form.secretAccessKey} onChange={(e) => update({ secretAccessKey: e.target.value })} />}
                    </Field>
                    {form.authType === "temporary" && (
                      <Field label="Session token">
                        {(id) => (
                          <Textarea
                            id={id}
                            className="max-h-32 font-mono text-xs break-all"
                            autoComplete="off"
                            spellCheck={false}
                            value={form.sessionToken}
                            onChange={(e) => update({ sessionToken: e.target.value })}
                          />
                        )}
                      </Field>
                    )}
                  </>
                )}
                {form.authType === "temporary" && (
                  <>
                    <Field label="Expires" hint="Optional. Orvane warns instead of sending requests once this passes.">
                      {(id) => (
                        <Input
                          id={id}
                          type={dateTimeType}
                          placeholder="YYYY-MM-DDTHH:MM"
                          pattern={dateTimeType === "text" ? "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}" : undefined}
                          value={form.expiresAt}
                          onChange={(e) => update({ expiresAt: e.target.value })}
                        />
                      )}
                    </Field>
                    <p className="text-xs text-muted-foreground">
                      Temporary keys can't refresh themselves. For long-lived access prefer an AWS CLI, SSO or assume-role connection, which the SDK refreshes
                      automatically.
                    </p>
                  </>
                )}
              </fieldset>
            )}
            <Row>
              <Field label="Default bucket" hint="Opened when you connect. Useful if you can't list buckets.">
                {(id) => <Input id={id} placeholder="optional" value={form.defaultBucket} onChange={(e) => update({ defaultBucket: e.target.value })} />}
              </Field>
              <Field label="Default prefix">
                {(id) => <Input id={id} placeholder="optional, e.g. team/" value={form.defaultPrefix} onChange={(e) => update({ defaultPrefix: e.target.value })} />}
              </Field>
            </Row>
            <Collapsible open={advancedOpen} onOpenChange={setAdvancedOpen}>
              <CollapsibleTrigger asChild>
                <button type="button" className="flex items-center gap-1 text-sm font-medium">
                  <ChevronRightIcon className={cn("size-4 transition-transform", advancedOpen && "rotate-90")} aria-hidden /> Advanced
                </button>
              </CollapsibleTrigger>
              <CollapsibleContent className="mt-2 flex flex-col gap-3 rounded-lg border p-3">
                {form.provider === "custom" && (
                  <SwitchRow
                    label="Path-style addressing"
                    hint="endpoint/bucket/key instead of bucket.endpoint/key"
                    checked={form.pathStyle}
                    onCheckedChange={(on) => update({ pathStyle: on })}
                  />
                )}
                <SwitchRow
                  label="Use the profile region for every bucket"
                  hint="Skips automatic bucket-region discovery."
                  checked={form.options.fixedRegion}
                  onCheckedChange={(on) => updateOptions({ fixedRegion: on })}
                />
                <div className="grid grid-cols-1 gap-3 sm:grid-cols-3">
                  <Field label="Checksums">
                    {(id) => (
                      <NativeSelect id={id} value={form.options.checksumMode} onChange={(e) => updateOptions({ checksumMode: e.target.value as ChecksumMode })}>
                        {CHECKSUM_MODES.map((m) => (
                          <option key={m.value} value={m.value}>
                            {m.label}
                          </option>
                        ))}
                      </NativeSelect>
                    )}
                  </Field>
                  <Field label="Connect timeout (s)">
                    {(id) => (
                      <NumberField
                        id={id}
                        live
                        value={form.options.connectTimeoutSecs}
                        min={1}
                        max={Number.MAX_SAFE_INTEGER}
                        onChange={(connectTimeoutSecs) => updateOptions({ connectTimeoutSecs })}
                      />
                    )}
                  </Field>
                  <Field label="Request attempts">
                    {(id) => (
                      <NumberField id={id} live value={form.options.maxAttempts} min={1} max={10} onChange={(maxAttempts) => updateOptions({ maxAttempts })} />
                    )}
                  </Field>
                </div>
                {form.provider === "custom" && (
                  <div
                    data-slot="insecure-http"
                    className={cn("flex flex-col gap-2 rounded-lg border p-3", form.options.allowInsecureHttp && "border-destructive/50 bg-destructive/10")}
                  >
                    <label className="flex items-center justify-between gap-3 text-sm font-medium">
                      <span className="flex items-center gap-1.5">
                        <ShieldAlertIcon className="size-4" aria-hidden /> Allow insecure HTTP
                      </span>
                      <Switch checked={form.options.allowInsecureHttp} onCheckedChange={(on) => updateOptions({ allowInsecureHttp: on })} />
                    </label>
                    <p className="text-xs text-muted-foreground">
                      Only for local development servers. Without TLS, requests and data — including signatures and file contents — can be read or altered on
                      the network. TLS certificate checks are never disabled for https:// endpoints.
                    </p>
                  </div>
                )}
              </CollapsibleContent>
            </Collapsible>
            <div className="flex flex-col gap-3 border-t pt-4">
              <div className="flex items-end gap-2">
                <Field label="Test with bucket" className="flex-1">
                  {(id) => (
                    <Input
                      id={id}
                      placeholder={form.defaultBucket || "optional bucket name"}
                      value={testBucket}
                      onChange={(e) => {
                        setTestBucket(e.target.value);
                        setResult(null);
                      }}
                    />
                  )}
                </Field>
                <Button type="button" variant="outline" disabled={invalid || testing} onClick={() => void test()}>
                  {testing ? <Loader2Icon className="animate-spin" /> : <StethoscopeIcon />} Test connection
                </Button>
              </div>
              {result && <ConnectionTestView result={result} />}
            </div>
          </div>
          <DialogFooter className="mx-0 mb-0 items-center border-t px-5 py-3">
            {invalid && <p className="mr-auto text-xs text-muted-foreground">{messages[0]}</p>}
            <Button type="button" variant="outline" onClick={closeDialog} disabled={saving}>
              Cancel
            </Button>
            <Button type="submit" disabled={invalid || saving}>
              {saving && <Loader2Icon className="animate-spin" />}
              {dialog.profileId ? "Save" : "Add connection"}
            </Button>
          </DialogFooter>
        </form>
      </DialogContent>
    </Dialog>
  );
}
