// Every api method called once with sample arguments, recorded as the shell
// would receive it. The record is kept in api-calls.contract.json: this test
// fails when the api sends something else than the file says (run
// `npx vitest run -u src/lib/api-contract.test.ts` after a deliberate change),
// and the end-to-end contract test replays the file against the real
// dispatcher, comparing names and keys with what the back end reads.
import { afterEach, describe, expect, it, vi } from "vitest";
import { api } from "@/lib/api";
import type { AppSettings, CopyArgs, ExternalTarget, ProfileInput } from "@/lib/api";

const ID = "0b7e6c1a-3f2d-4e5a-9c8b-1d2e3f4a5b6c";
const ID2 = "5f4e3d2c-1b0a-4987-8a6b-5c4d3e2f1a0b";
const settings: AppSettings = {
  theme: "system",
  language: "en",
  startup: "restore-last-location",
  recentLimit: 20,
  downloadDir: null,
  defaultProfileId: null,
  transfers: { concurrency: 3, multipartThresholdMib: 32, partSizeMib: 16, partConcurrency: 4, maxRetries: 3, localConflict: "ask", remoteConflict: "ask", ignoreSystemFiles: true },
  security: { clipboardClearSecs: 60, presignDefaultSecs: 3600 },
  updates: { autoCheck: false, channel: "stable" },
  ui: { viewMode: "list", transferPanelOpen: true, showStorageClass: true, showCheckboxes: false, sidebarWidth: 248 },
  lastLocation: null,
};
const input: ProfileInput = {
  name: "Contract",
  groupId: null,
  color: null,
  endpoint: "http://127.0.0.1:9",
  region: "us-east-1",
  auth: { type: "static" },
  pathStyle: true,
  defaultBucket: null,
  defaultPrefix: null,
  options: {},
};
const location = { profileId: ID, bucket: "contract-bucket", prefix: "a/" };
const copy: CopyArgs = { profileId: ID, srcBucket: "contract-bucket", items: [{ key: "a.txt", size: 1 }], dstBucket: "contract-bucket", dstPrefix: "b/", mode: "copy", conflict: "skip", confirmCrossBucket: false };
const exportArgs = { profileIds: [ID], includePreferences: false, includeFavorites: false };
const noop = () => {};

/** One call per api method; the arguments only need to decode, not to succeed. */
const samples: { [K in keyof typeof api]: () => Promise<unknown> } = {
  listProfiles: () => api.listProfiles(),
  createProfile: () => api.createProfile(input),
  updateProfile: () => api.updateProfile(ID, input),
  deleteProfile: () => api.deleteProfile(ID),
  duplicateProfile: () => api.duplicateProfile(ID),
  reorderProfiles: () => api.reorderProfiles([ID, ID2]),
  setDefaultProfile: () => api.setDefaultProfile(),
  saveGroup: () => api.saveGroup({ id: null, name: "Group", collapsed: false }),
  deleteGroup: () => api.deleteGroup(ID),
  testConnection: () => api.testConnection({ profileId: ID }),
  revealCredentials: () => api.revealCredentials(ID),
  discoverAwsCliProfiles: () => api.discoverAwsCliProfiles(),
  importAwsCliProfiles: () => api.importAwsCliProfiles([{ name: "contract" }]),
  exportProfiles: () => api.exportProfiles(exportArgs),
  exportBackup: () => api.exportBackup({ ...exportArgs, includeCredentialsFor: [], password: "correct horse battery", passwordConfirmation: "correct horse battery" }),
  pickImportFile: () => api.pickImportFile(),
  previewImport: () => api.previewImport(ID),
  applyImport: () => api.applyImport(ID, [{ incomingId: ID2, action: "skip", allowOwnKeys: false }], { importPreferences: false, importFavorites: false }),
  cancelImport: () => api.cancelImport(ID),
  listBuckets: () => api.listBuckets(ID),
  createBucket: () => api.createBucket(ID, "contract-bucket"),
  deleteBucket: () => api.deleteBucket(ID, "contract-bucket", "contract-bucket"),
  bucketInfo: () => api.bucketInfo(ID, "contract-bucket"),
  bucketVersioning: () => api.bucketVersioning(ID, "contract-bucket"),
  listMultipartUploads: () => api.listMultipartUploads(ID, "contract-bucket"),
  abortMultipartUpload: () => api.abortMultipartUpload(ID, "contract-bucket", "a.bin", "upload-1"),
  listObjects: () => api.listObjects(ID, "contract-bucket", "a/"),
  headObject: () => api.headObject(ID, "contract-bucket", "a.txt"),
  updateObjectMetadata: () =>
    api.updateObjectMetadata(ID, "contract-bucket", "a.txt", { contentType: "text/plain", cacheControl: null, contentEncoding: null, contentLanguage: null, contentDisposition: null, metadata: {} }),
  createFolder: () => api.createFolder(ID, "contract-bucket", "a/", "new"),
  summarizePrefixes: () => api.summarizePrefixes(ID, "contract-bucket", ["a/"], ID2),
  cancelScan: () => api.cancelScan(ID2),
  presignUrl: () => api.presignUrl(ID, "contract-bucket", "a.txt", "get", 3600),
  previewObject: () => api.previewObject(ID, "contract-bucket", "a.txt", 1024),
  openObject: () => api.openObject(ID, "contract-bucket", "a.txt"),
  searchObjects: () => api.searchObjects(ID, "contract-bucket", "", "needle", ID2, noop),
  cancelSearch: () => api.cancelSearch(ID2),
  listLocations: () => api.listLocations(),
  addFavorite: () => api.addFavorite(location),
  removeFavorite: () => api.removeFavorite(ID),
  recordVisit: () => api.recordVisit(location),
  pickUploadFiles: () => api.pickUploadFiles(),
  pickUploadFolders: () => api.pickUploadFolders(),
  pickDownloadFolder: () => api.pickDownloadFolder(false),
  enqueueUploads: () => api.enqueueUploads(ID, "contract-bucket", "a/", ["/nonexistent/contract.txt"], "skip"),
  enqueueDownloads: () => api.enqueueDownloads(ID, "contract-bucket", [{ key: "a.txt", size: 1 }], "/nonexistent", "rename"),
  enqueueCopy: () => api.enqueueCopy(copy),
  enqueueRename: () => api.enqueueRename(ID, "contract-bucket", "a.txt", 1, "b.txt"),
  enqueueDelete: () => api.enqueueDelete(ID, "contract-bucket", ["a.txt"], ["a/"], "contract-bucket"),
  checkLocalConflicts: () => api.checkLocalConflicts("/nonexistent", ["a.txt"]),
  checkRemoteConflicts: () => api.checkRemoteConflicts(ID, "contract-bucket", "a/", ["/nonexistent/contract.txt"]),
  listTransfers: () => api.listTransfers(),
  transferSummary: () => api.transferSummary(),
  cancelTransfer: () => api.cancelTransfer(ID),
  cancelBatch: () => api.cancelBatch(ID),
  cancelAllTransfers: () => api.cancelAllTransfers(),
  retryTransfer: () => api.retryTransfer(ID),
  retryFailedTransfers: () => api.retryFailedTransfers(),
  clearTransfers: () => api.clearTransfers(false),
  revealTransfer: () => api.revealTransfer(ID),
  getSettings: () => api.getSettings(),
  updateSettings: () => api.updateSettings(settings),
  clearRecentActivity: () => api.clearRecentActivity(),
  appInfo: () => api.appInfo(),
  // No such link: the call decodes and fails without opening a browser.
  openExternal: () => api.openExternal("contract-test" as ExternalTarget),
  checkForUpdate: () => api.checkForUpdate(),
  installUpdate: () => api.installUpdate(false, noop),
  restartApp: () => api.restartApp(),
  requestQuit: () => api.requestQuit(false),
  copySensitive: () => api.copySensitive("contract", 0),
};

type Recorded = { method: string; command: string; args: Record<string, unknown> };

function record(): { calls: Recorded[]; raw: Array<Record<string, unknown>> } {
  const calls: Recorded[] = [];
  const raw: Array<Record<string, unknown>> = [];
  let channel = 0;
  class Channel {
    readonly id = ++channel;
    onmessage: (m: unknown) => void = () => {};
    toJSON() {
      return { __orvaneChannel: this.id };
    }
  }
  vi.stubGlobal("window", {
    __ORVANE__: {
      invoke: async (command: string, args: Record<string, unknown>) => {
        raw.push(args);
        calls.push({ method: "", command, args: JSON.parse(JSON.stringify(args)) });
        return null;
      },
      fetchBytes: async (command: string, args: Record<string, unknown>) => {
        raw.push(args);
        calls.push({ method: "", command, args: JSON.parse(JSON.stringify(args)) });
        return new Uint8Array();
      },
      listen: async () => () => {},
      Channel,
    },
  });
  return { calls, raw };
}

afterEach(() => vi.unstubAllGlobals());

describe("api contract", () => {
  it("has a sample for each of the 70 methods", () => {
    expect(Object.keys(samples).sort()).toEqual(Object.keys(api).sort());
    expect(Object.keys(api)).toHaveLength(70);
  });

  it("sends every key of every command, none undefined, as recorded in the contract file", async () => {
    const { calls, raw } = record();
    for (const [method, call] of Object.entries(samples)) {
      const before = calls.length;
      await call();
      expect(calls.length, method).toBe(before + 1);
      calls[before].method = method;
      // A key holding undefined would vanish from the JSON the shell reads.
      expect(Object.keys(calls[before].args), method).toEqual(Object.keys(raw[before]));
    }
    expect(new Set(calls.map((c) => c.command)).size).toBe(70);
    await expect(JSON.stringify(calls, null, 2) + "\n").toMatchFileSnapshot("./api-calls.contract.json");
  });
});
