// A stand-in for the shell's injected bridge, of the same shape as the real one
// (invoke, listen, Channel): answers commands from a table of handlers, records
// every call as the JSON the shell would read, and lets a test fire events and
// channel messages. Component tests get one installed before the app's modules
// load (see setup.ts), so `inShell` is true and the production paths run.
import type { OrvaneBridge } from "@/types/orvane-bridge";
import type { AppSettings, ListedProfile, ProfileListing } from "@/lib/api";
import { EMPTY_SUMMARY } from "@/lib/stores/transfer-store";

export type CommandHandler = (args: Record<string, unknown>) => unknown;
export type RecordedCall = { command: string; args: Record<string, unknown> };
/** A command answer fetched as a stream, with the signal that can abort it. */
export type RecordedFetch = RecordedCall & { signal: AbortSignal | undefined };

export function defaultSettings(): AppSettings {
  return {
    theme: "system",
    language: "en",
    startup: "restore-last-location",
    recentLimit: 20,
    downloadDir: null,
    defaultProfileId: null,
    transfers: {
      concurrency: 3,
      multipartThresholdMib: 32,
      partSizeMib: 16,
      partConcurrency: 4,
      maxRetries: 3,
      localConflict: "ask",
      remoteConflict: "ask",
      ignoreSystemFiles: true,
    },
    security: { clipboardClearSecs: 60, presignDefaultSecs: 3600 },
    updates: { autoCheck: true, channel: "stable" },
    ui: { viewMode: "list", transferPanelOpen: true, showStorageClass: true, showCheckboxes: false, sidebarWidth: 248 },
    lastLocation: null,
  };
}

export function emptyListing(): ProfileListing {
  return { profiles: [], groups: [], activeIds: [], credentialStore: "Secret Service" };
}

/** A stored connection as `list_profiles` answers it: keyless default-chain auth in us-east-1 unless `extra` says otherwise. */
export function listedProfile(id: string, extra: Partial<ListedProfile> = {}): ListedProfile {
  return {
    id,
    name: `Connection ${id}`,
    region: "us-east-1",
    endpoint: null,
    auth: { type: "default-chain" },
    defaultBucket: null,
    defaultPrefix: null,
    pathStyle: false,
    groupId: null,
    color: null,
    options: { allowInsecureHttp: false, checksumMode: "auto", connectTimeoutSecs: 10, maxAttempts: 3, fixedRegion: false },
    sortOrder: 0,
    credentialHint: null,
    createdAt: "2026-01-01T00:00:00Z",
    updatedAt: "2026-01-01T00:00:00Z",
    isDefault: false,
    ...extra,
  };
}

type Channel = { id: number; onmessage: (message: unknown) => void; toJSON(): { __orvaneChannel: number } };

export class FakeShell {
  calls: RecordedCall[] = [];
  /** The calls made through fetchBytes, also recorded among `calls`. */
  fetches: RecordedFetch[] = [];
  /** What the page kept in the shell, by slot. */
  kept: Record<string, unknown> = {};
  /** Every value the page kept, in order. */
  keptLog: Array<{ slot: string; value: unknown }> = [];
  /** What `recall` answers. */
  recalled: unknown = { ended: null, place: null, stopped: [] };
  private handlers = new Map<string, CommandHandler>();
  private listeners = new Map<string, Set<(payload: unknown) => void>>();
  private channels = new Map<number, Channel>();
  private nextChannel = 1;
  readonly bridge: OrvaneBridge;

  constructor() {
    const shell = this;
    class ChannelImpl {
      readonly id = shell.nextChannel++;
      onmessage: (message: unknown) => void = () => {};
      constructor(onmessage?: (message: unknown) => void) {
        if (onmessage) this.onmessage = onmessage;
        shell.channels.set(this.id, this);
      }
      toJSON() {
        return { __orvaneChannel: this.id };
      }
    }
    this.bridge = {
      invoke: async (command, args) => {
        const json = JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown>;
        this.calls.push({ command, args: json });
        const handler = this.handlers.get(command);
        if (!handler) throw `Command ${command} not found`;
        return handler(json);
      },
      // As the shell's fetch: the same handlers answer; an abort rejects at
      // once, as fetch does, whatever the handler still does.
      fetchBytes: async (command, args, signal) => {
        const json = JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown>;
        this.calls.push({ command, args: json });
        this.fetches.push({ command, args: json, signal });
        const handler = this.handlers.get(command);
        if (!handler) throw `Command ${command} not found`;
        const aborted = () => new DOMException("The operation was aborted.", "AbortError");
        if (signal?.aborted) throw aborted();
        return new Promise<Uint8Array>((resolve, reject) => {
          signal?.addEventListener("abort", () => reject(aborted()), { once: true });
          Promise.resolve()
            .then(() => handler(json))
            .then((value) => resolve(value as Uint8Array), reject);
        });
      },
      listen: async (event, handler) => {
        const set = this.listeners.get(event) ?? new Set();
        set.add(handler as (payload: unknown) => void);
        this.listeners.set(event, set);
        return () => set.delete(handler as (payload: unknown) => void);
      },
      Channel: ChannelImpl as unknown as OrvaneBridge["Channel"],
      keep: async (slot, value) => {
        this.kept[slot] = JSON.parse(JSON.stringify(value ?? null));
        this.keptLog.push({ slot, value: this.kept[slot] });
      },
      recall: async () => structuredClone(this.recalled),
    };
    this.reset();
  }

  /** Back to the defaults: an empty profile list, default settings, no update. */
  reset(): void {
    this.calls = [];
    this.fetches = [];
    this.kept = {};
    this.keptLog = [];
    this.recalled = { ended: null, place: null, stopped: [] };
    this.handlers.clear();
    this.listeners.clear();
    this.channels.clear();
    let settings = defaultSettings();
    this.on("get_settings", () => structuredClone(settings));
    this.on("update_settings", (args) => {
      settings = args.settings as AppSettings;
      return structuredClone(settings);
    });
    this.on("list_profiles", () => emptyListing());
    this.on("list_locations", () => ({ favorites: [], recents: [] }));
    this.on("record_visit", () => null);
    this.on("check_for_update", () => null);
    this.on("transfer_summary", () => EMPTY_SUMMARY);
  }

  on(command: string, handler: CommandHandler): void {
    this.handlers.set(command, handler);
  }

  callsOf(command: string): Array<Record<string, unknown>> {
    return this.calls.filter((call) => call.command === command).map((call) => call.args);
  }

  emit(event: string, payload: unknown): void {
    for (const handler of this.listeners.get(event) ?? []) handler(payload);
  }

  /** Hands a message to the page's handler of the channel with that id. */
  send(channelId: number, message: unknown): void {
    this.channels.get(channelId)?.onmessage(message);
  }
}

export const fakeShell = new FakeShell();
