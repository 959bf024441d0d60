import { createContext, useContext, useState, type ComponentType, type ReactNode } from "react";
import { useQueryClient } from "@tanstack/react-query";
import {
  CircleCheckIcon,
  CircleXIcon,
  CogIcon,
  DownloadIcon,
  ExternalLinkIcon,
  InfoIcon,
  KeyRoundIcon,
  Loader2Icon,
  NetworkIcon,
  RefreshCwIcon,
  ShieldIcon,
  TerminalIcon,
  UploadIcon,
} from "lucide-react";
import { api, type AppSettings, type ConnectionTestResult, type ExternalTarget, type UpdateInfo } from "@/lib/api";
import { connectionSubtitle } from "@/lib/connections";
import { queryKeys, useAppInfo, useProfiles, useSettings, useSettingsPatch } from "@/lib/queries";
import { useUiStore } from "@/lib/stores/ui-store";
import { showError, showSuccess } from "@/lib/toasts";
import { cn } from "@/lib/utils";
import { Button } from "@/components/ui/button";
import { ConnectionBadge } from "@/components/connection-badge";
import { SwitchRow } from "@/components/ui/controls";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "@/components/ui/dialog";
import { NumberField } from "@/components/ui/number-field";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "@/components/ui/select";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/misc";
import { UpdatePanel } from "@/features/updates/update-panel";
import { ConnectionTestView } from "@/features/dialogs/connection-test-view";
import { DisplayName } from "@/components/display-name";

export const SETTINGS_SECTIONS = [
  { id: "general", label: "General", Icon: CogIcon },
  { id: "connections", label: "Connections", Icon: NetworkIcon },
  { id: "transfers", label: "Transfers", Icon: DownloadIcon },
  { id: "security", label: "Security", Icon: ShieldIcon },
  { id: "updates", label: "Updates", Icon: RefreshCwIcon },
  { id: "about", label: "About", Icon: InfoIcon },
] as const;

type SectionId = (typeof SETTINGS_SECTIONS)[number]["id"];

/** The languages the page can show; one today. */
const LANGUAGES = [{ value: "en", label: "English" }];

export function SettingRow({ label, hint, children }: { label: ReactNode; hint?: ReactNode; children?: ReactNode }) {
  return (
    <div data-slot="setting-row" className="grid grid-cols-[220px_1fr] items-start gap-4 py-3">
      <div className="flex flex-col gap-0.5">
        <span className="text-[13px]">{label}</span>
        {hint && <span className="text-[11px] text-muted-foreground">{hint}</span>}
      </div>
      <div className="flex min-w-0 flex-wrap items-center gap-2">{children}</div>
    </div>
  );
}

/** The settings document shown: every store or reload makes a new one. */
const SettingsRevision = createContext<unknown>(null);

export function NumberSetting({ value, min, max, onChange, suffix, label }: { value: number; min: number; max: number; onChange: (v: number) => void; suffix?: string; label?: string }) {
  const revision = useContext(SettingsRevision);
  return (
    <>
      <NumberField aria-label={label} className="h-[1.75rem] w-[5rem] text-[13px]" value={value} min={min} max={max} onChange={onChange} revision={revision} />
      {suffix && <span className="text-xs text-muted-foreground">{suffix}</span>}
    </>
  );
}

/** A setting row whose number field is named by the row's label. */
function NumberRow({ label, hint, ...field }: { label: string; hint?: string; value: number; min: number; max: number; onChange: (v: number) => void; suffix?: string }) {
  return (
    <SettingRow label={label} hint={hint}>
      <NumberSetting label={label} {...field} />
    </SettingRow>
  );
}

/** A setting row with a list of choices, named by the row's label. */
function ChoiceRow<T extends string>({ label, hint, value, width, items, onChange }: { label: string; hint?: string; value: T; width: string; items: ReadonlyArray<{ value: T; label: string }>; onChange: (v: T) => void }) {
  return (
    <SettingRow label={label} hint={hint}>
      <Select value={value} onValueChange={(v) => onChange(v as T)}>
        <SelectTrigger aria-label={label} size="sm" style={{ width }}>
          <SelectValue />
        </SelectTrigger>
        <SelectContent>
          {items.map((item) => (
            <SelectItem key={item.value} value={item.value}>
              {item.label}
            </SelectItem>
          ))}
        </SelectContent>
      </Select>
    </SettingRow>
  );
}

function Note({ children }: { children: ReactNode }) {
  return <p className="pt-3 text-[11px] leading-relaxed text-muted-foreground">{children}</p>;
}

type Patch = (updater: (draft: AppSettings) => AppSettings | void) => void;

function GeneralSection({ settings, patch }: { settings: AppSettings; patch: Patch }) {
  const client = useQueryClient();
  const { data: info } = useAppInfo();
  const folder = settings.downloadDir ?? info?.defaultDownloadDir ?? "Not set";
  const choose = async () => {
    try {
      const chosen = await api.pickDownloadFolder(true);
      if (chosen === null) return;
      await client.invalidateQueries({ queryKey: queryKeys.settings });
      showSuccess("Download folder updated");
    } catch (failure) {
      showError(failure);
    }
  };
  return (
    <>
      <ChoiceRow
        label="Appearance"
        width="11rem"
        value={settings.theme}
        items={[
          { value: "system", label: "Match system" },
          { value: "light", label: "Light" },
          { value: "dark", label: "Dark" },
        ]}
        onChange={(theme) => patch((d) => void (d.theme = theme))}
      />
      <ChoiceRow
        label="Language"
        hint="Only English is available for now. More languages can be added in a later version."
        width="11rem"
        value={settings.language}
        items={LANGUAGES}
        onChange={(language) => patch((d) => void (d.language = language))}
      />
      <ChoiceRow
        label="On startup"
        width="16rem"
        value={settings.startup}
        items={[
          { value: "restore-last-location", label: "Reopen the last location" },
          { value: "open-default-profile", label: "Open the default connection" },
          { value: "show-welcome", label: "Show the welcome screen" },
        ]}
        onChange={(startup) => patch((d) => void (d.startup = startup))}
      />
      <NumberRow
        label="Recent buckets"
        hint="How many recently visited buckets to remember (0 turns this off)."
        value={settings.recentLimit}
        min={0}
        max={100}
        onChange={(v) => patch((d) => void (d.recentLimit = v))}
      />
      <SettingRow label="Download folder">
        <Tooltip>
          <TooltipTrigger asChild>
            <span data-slot="download-folder" className="max-w-[18rem] truncate text-[13px]">
              {folder}
            </span>
          </TooltipTrigger>
          <TooltipContent>{folder}</TooltipContent>
        </Tooltip>
        <Button size="sm" variant="outline" onClick={() => void choose()}>
          Choose…
        </Button>
      </SettingRow>
      <SwitchRow layout="setting" label="Show storage class column" checked={settings.ui.showStorageClass} onCheckedChange={(on) => patch((d) => void (d.ui.showStorageClass = on))} />
      <SwitchRow layout="setting" label="Show selection checkboxes" checked={settings.ui.showCheckboxes} onCheckedChange={(on) => patch((d) => void (d.ui.showCheckboxes = on))} />
    </>
  );
}

function ConnectionsSection() {
  const client = useQueryClient();
  const { data: listing } = useProfiles();
  const openDialog = useUiStore((s) => s.openDialog);
  const [results, setResults] = useState<Record<string, ConnectionTestResult>>({});
  const [running, setRunning] = useState<ReadonlySet<string>>(new Set());
  const profiles = listing?.profiles ?? [];
  const current = profiles.find((p) => p.isDefault)?.id ?? "none";

  const setDefault = async (value: string) => {
    try {
      await api.setDefaultProfile(value === "none" ? null : value);
    } catch (failure) {
      showError(failure);
    }
    void client.invalidateQueries({ queryKey: queryKeys.profiles });
  };

  const test = async (id: string) => {
    setRunning((s) => new Set(s).add(id));
    setResults(({ [id]: _dropped, ...rest }) => rest);
    try {
      const result = await api.testConnection({ profileId: id });
      setResults((r) => ({ ...r, [id]: result }));
    } catch (failure) {
      showError(failure);
    } finally {
      setRunning((s) => {
        const next = new Set(s);
        next.delete(id);
        return next;
      });
    }
  };

  return (
    <>
      <ChoiceRow
        label="Default connection"
        hint="Opened at startup when that option is selected."
        width="16rem"
        value={current}
        items={[{ value: "none", label: "None" }, ...profiles.map((p) => ({ value: p.id, label: p.name }))]}
        onChange={(v) => void setDefault(v)}
      />
      <SettingRow label="Credential storage" hint="Where access keys you enter are kept.">
        <KeyRoundIcon className="size-4 text-muted-foreground" aria-hidden />
        <span className="text-[13px]">{listing?.credentialStore ?? "System credential store"}</span>
      </SettingRow>
      <SettingRow label="Import and export">
        <Button size="sm" variant="outline" onClick={() => openDialog({ type: "import" })}>
          <DownloadIcon /> Import…
        </Button>
        <Button size="sm" variant="outline" onClick={() => openDialog({ type: "export" })}>
          <UploadIcon /> Export…
        </Button>
        <Button size="sm" variant="outline" onClick={() => openDialog({ type: "aws-cli" })}>
          <TerminalIcon /> From AWS CLI…
        </Button>
      </SettingRow>
      <SettingRow label="Test connections">
        {profiles.length === 0 && <span className="text-[13px] text-muted-foreground">No connections yet.</span>}
        <ul className={cn("w-full divide-y rounded-lg border", profiles.length === 0 && "hidden")}>
          {profiles.map((profile) => {
            const result = results[profile.id];
            const busy = running.has(profile.id);
            return (
              <li key={profile.id} data-profile={profile.id} className="flex flex-col gap-2 px-3 py-2">
                <div className="flex items-center gap-2">
                  <ConnectionBadge profile={profile} />
                  <div className="flex min-w-0 flex-1 flex-col">
                    <DisplayName name={profile.name} className="truncate text-[13px]" />
                    <span className="truncate text-[11px] text-muted-foreground">{connectionSubtitle(profile)}</span>
                  </div>
                  {result &&
                    (result.ok ? (
                      <CircleCheckIcon className="size-4 text-success" aria-label="Passed" />
                    ) : (
                      <CircleXIcon className="size-4 text-destructive" aria-label="Failed" />
                    ))}
                  <Button size="xs" variant="outline" disabled={busy} onClick={() => void test(profile.id)}>
                    {busy ? "Testing…" : "Test"}
                  </Button>
                </div>
                {result && <ConnectionTestView result={result} />}
              </li>
            );
          })}
        </ul>
      </SettingRow>
    </>
  );
}

function TransfersSection({ settings, patch }: { settings: AppSettings; patch: Patch }) {
  const t = settings.transfers;
  const number = (label: string, key: "concurrency" | "multipartThresholdMib" | "partSizeMib" | "partConcurrency" | "maxRetries", min: number, max: number, hint?: string, suffix?: string) => (
    <NumberRow label={label} hint={hint} value={t[key]} min={min} max={max} suffix={suffix} onChange={(v) => patch((d) => void (d.transfers[key] = v))} />
  );
  return (
    <>
      {number("Simultaneous transfers", "concurrency", 1, 16, "Files transferred at the same time.")}
      {number("Multipart threshold", "multipartThresholdMib", 5, 5120, "Files this size or larger are uploaded in parts.", "MiB")}
      {number("Part size", "partSizeMib", 5, 512, "Raised automatically for very large files to stay within S3's 10,000-part limit.", "MiB")}
      {number("Parallel parts per file", "partConcurrency", 1, 16)}
      {number("Automatic retries", "maxRetries", 0, 10, "For network errors and throttling, with exponential backoff and jitter.")}
      <ChoiceRow
        label="When a downloaded file exists"
        width="14rem"
        value={t.localConflict}
        items={[
          { value: "ask", label: "Ask every time" },
          { value: "rename", label: "Keep both" },
          { value: "skip", label: "Skip" },
          { value: "overwrite", label: "Replace" },
        ]}
        onChange={(v) => patch((d) => void (d.transfers.localConflict = v))}
      />
      <ChoiceRow
        label="When an uploaded object exists"
        width="14rem"
        value={t.remoteConflict}
        items={[
          { value: "ask", label: "Ask every time" },
          { value: "skip", label: "Skip" },
          { value: "overwrite", label: "Replace" },
        ]}
        onChange={(v) => patch((d) => void (d.transfers.remoteConflict = v))}
      />
      <SwitchRow layout="setting" label="Skip system files" hint=".DS_Store, Thumbs.db and desktop.ini when uploading folders." checked={t.ignoreSystemFiles} onCheckedChange={(on) => patch((d) => void (d.transfers.ignoreSystemFiles = on))} />
      <Note>
        Uploads stream from disk and downloads stream to disk, so memory use stays small regardless of file size. Interrupted downloads resume within the same
        transfer (guarded by the object's ETag); failed or cancelled transfers restart from the beginning when retried. Bandwidth limiting is not available.
      </Note>
    </>
  );
}

/** Seconds shown as whole minutes, halves going up. */
export const minutesOf = (seconds: number) => Math.floor(seconds / 60 + 0.5);

function SecuritySection({ settings, patch }: { settings: AppSettings; patch: Patch }) {
  const client = useQueryClient();
  const { data: info } = useAppInfo();
  const available = info?.credentialStoreAvailable ?? false;
  const clear = async () => {
    try {
      await api.clearRecentActivity();
      void client.invalidateQueries({ queryKey: queryKeys.locations });
      showSuccess("Recent activity cleared", "Recent buckets, the last location, finished transfers and temporary opened files were removed.");
    } catch (failure) {
      showError(failure);
    }
  };
  return (
    <>
      <SettingRow
        label="Credential storage mode"
        hint="Access keys are stored only in the operating system's credential store, never in Orvane's database or settings."
      >
        {available ? <CircleCheckIcon className="size-4 text-success" aria-hidden /> : <CircleXIcon className="size-4 text-destructive" aria-hidden />}
        <span className="text-[13px]">{info?.credentialStore ?? "System credential store"}</span>
        {info && !available && <span className="text-xs text-destructive">— unavailable</span>}
      </SettingRow>
      <NumberRow
        label="Clear clipboard after"
        hint="After copying a share link or a revealed key. 0 disables."
        value={settings.security.clipboardClearSecs}
        min={0}
        max={3600}
        suffix="seconds"
        onChange={(v) => patch((d) => void (d.security.clipboardClearSecs = v))}
      />
      <NumberRow
        label="Default share link expiry"
        value={minutesOf(settings.security.presignDefaultSecs)}
        min={1}
        max={10080}
        suffix="minutes"
        onChange={(m) => patch((d) => void (d.security.presignDefaultSecs = m * 60))}
      />
      <SettingRow label="Recent activity">
        <Button size="sm" variant="outline" onClick={() => void clear()}>
          Clear recent activity
        </Button>
      </SettingRow>
      <Note>
        Orvane sends no telemetry. TLS certificates are always verified. Secrets are kept in your operating system's credential store, never in Orvane's
        database or settings.
      </Note>
    </>
  );
}

function UpdateCheck() {
  const [checking, setChecking] = useState(false);
  const [result, setResult] = useState<{ info: UpdateInfo | null } | null>(null);
  const check = async () => {
    setChecking(true);
    try {
      const info = await api.checkForUpdate();
      setResult({ info });
      if (!info) showSuccess("Orvane is up to date");
    } catch (failure) {
      showError(failure);
    } finally {
      setChecking(false);
    }
  };
  return (
    <div className="flex flex-col gap-3 pt-3">
      <div>
        <Button size="sm" variant="outline" disabled={checking} onClick={() => void check()}>
          {checking ? <Loader2Icon className="animate-spin" /> : <RefreshCwIcon />} Check for updates
        </Button>
      </div>
      {result && !result.info && <p className="text-xs text-muted-foreground">You're running the latest version.</p>}
      {result?.info && <UpdatePanel info={result.info} />}
    </div>
  );
}

function UpdatesSection({ settings, patch }: { settings: AppSettings; patch: Patch }) {
  const { data: info } = useAppInfo();
  return (
    <>
      <SettingRow label="Current version">
        <span className="text-[13px]">Orvane {info?.version ?? ""}</span>
      </SettingRow>
      <SwitchRow layout="setting" label="Check automatically" hint="Checks once at startup. Updates are only installed when you choose to." checked={settings.updates.autoCheck} onCheckedChange={(on) => patch((d) => void (d.updates.autoCheck = on))} />
      <SettingRow label="Release channel">
        <span className="text-[13px]">Stable</span>
      </SettingRow>
      <UpdateCheck />
      <Note>
        Updates are downloaded from Orvane's release site and verified against Orvane's signing key before installation; an update with a missing or invalid
        signature is rejected.
      </Note>
      <div>
        <Button variant="link" size="sm" className="px-0" onClick={() => void openLink("releases")}>
          Release notes
        </Button>
      </div>
    </>
  );
}

async function openLink(target: ExternalTarget) {
  try {
    await api.openExternal(target);
  } catch (failure) {
    showError(failure);
  }
}

function AboutSection() {
  const { data: info } = useAppInfo();
  const rows: Array<[string, ReactNode]> = [
    ["Version", info?.version ?? ""],
    ["WebKitGTK", info?.shellVersion ?? ""],
    ["Platform", info ? `${info.os} (${info.arch})` : ""],
    ["Data folder", <span className="break-all select-text">{info?.dataDir ?? ""}</span>],
  ];
  return (
    <div className="flex flex-col gap-4 pt-2">
      <div>
        <p className="text-xl font-semibold">{info?.name ?? "Orvane"}</p>
        <p className="text-muted-foreground">A desktop client for Amazon S3 and S3-compatible storage.</p>
      </div>
      <dl className="grid grid-cols-[160px_1fr] gap-x-3 gap-y-1.5 text-xs">
        {rows.map(([label, value]) => (
          <div key={label} className="contents">
            <dt className="text-muted-foreground">{label}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
      <div className="flex flex-wrap gap-2">
        {(
          [
            ["Website", "website"],
            ["Downloads", "releases"],
            ["Contact support", "contact"],
          ] as const
        ).map(([label, target]) => (
          <Button key={target} size="sm" variant="outline" onClick={() => void openLink(target)}>
            <ExternalLinkIcon /> {label}
          </Button>
        ))}
      </div>
    </div>
  );
}

const SECTION_BODIES: Record<SectionId, ComponentType<{ settings: AppSettings; patch: Patch }>> = {
  general: GeneralSection,
  connections: ConnectionsSection,
  transfers: TransfersSection,
  security: SecuritySection,
  updates: UpdatesSection,
  about: AboutSection,
};

export function SettingsDialog({ dialog }: { dialog: { section?: string } }) {
  const closeDialog = useUiStore((s) => s.closeDialog);
  const initial = SETTINGS_SECTIONS.some((s) => s.id === dialog.section) ? (dialog.section as SectionId) : "general";
  const [section, setSection] = useState<SectionId>(initial);
  const { data: settings } = useSettings();
  const patch = useSettingsPatch();
  const current = SETTINGS_SECTIONS.find((s) => s.id === section)!;
  const Body = SECTION_BODIES[section];
  return (
    <Dialog open onOpenChange={(open) => !open && closeDialog()}>
      <DialogContent
        data-dialog="settings"
        className="flex h-[min(640px,88vh)] gap-0 overflow-hidden p-0 sm:max-w-[56rem]"
      >
        <nav aria-label="Settings sections" className="flex w-[12rem] shrink-0 flex-col gap-0.5 border-r bg-sidebar p-3">
          <DialogTitle className="px-2 pb-3 text-[15px]">Settings</DialogTitle>
          {SETTINGS_SECTIONS.map(({ id, label, Icon }) => (
            <button
              key={id}
              type="button"
              aria-current={id === section ? "page" : undefined}
              onClick={() => setSection(id)}
              className={cn(
                "flex items-center gap-2 rounded-md px-2 py-1.5 text-left text-[13px] outline-none focus-visible:ring-2 focus-visible:ring-ring",
                id === section ? "bg-sidebar-accent font-medium text-sidebar-accent-foreground" : "hover:bg-sidebar-accent/50",
              )}
            >
              <Icon className="size-4 text-muted-foreground" aria-hidden />
              {label}
            </button>
          ))}
        </nav>
        <section className="min-w-0 flex-1 overflow-y-auto px-6 py-4">
          <DialogDescription className="sr-only">Settings are saved as soon as they change.</DialogDescription>
          <h2 className="pb-2 text-[15px] font-semibold">{current.label}</h2>
          {settings && (
            <div key={section} className="flex flex-col divide-y">
              <SettingsRevision.Provider value={settings}>
                <Body settings={settings} patch={patch} />
              </SettingsRevision.Provider>
            </div>
          )}
        </section>
      </DialogContent>
    </Dialog>
  );
}
