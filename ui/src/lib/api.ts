import { invokeCommand, invokeWithChannel } from "@/lib/bridge";
import type { AppError } from "@/lib/errors";

// Value types of the back end's commands. Only the shapes this table needs are
// spelled out; the records the screens read are refined by their features.
type Json = Record<string, unknown>;

export type AuthConfig = Json & { type: string; profileName?: string | null };
export type Profile = Json & {
  id: string;
  name: string;
  region?: string | null;
  endpoint?: string | null;
  auth: AuthConfig;
  defaultBucket?: string | null;
  defaultPrefix?: string | null;
  groupId?: string | null;
  color?: string | null;
};
export type ProfileInput = Json;
export type SecretMaterial = Json;
export type CredentialUpdate = { action: "keep" } | { action: "replace"; credentials: SecretMaterial } | Json;
export type ProfileListing = {
  profiles: Array<Profile & { isDefault: boolean }>;
  groups: Json[];
  activeIds: string[];
  credentialStore: string;
  credentialStoreAvailable: boolean;
};
export type ProfileGroupInput = { id: string | null; name: string; collapsed: boolean };
export type TestConnectionArgs = { profileId: string } | { profileId: string | null; input: ProfileInput; credentials: SecretMaterial | null; bucket: string | null };
export type ConnectionTestResult = Json & { ok: boolean; summary: string; steps: Json[] };
export type CliDiscovery = Json & { profiles: Json[] };

export type ExportArgs = { profileIds: string[]; includePreferences: boolean; includeFavorites: boolean };
export type BackupArgs = ExportArgs & { includeCredentialsFor: string[]; password: string; passwordConfirmation: string };
export type ExportSummary = { path: string; profiles: number; credentials: number };
export type PickedImportFile = { token: string; fileName: string; encrypted: boolean };
export type ImportPreview = Json;
export type ImportDecision = Json & { incomingId: string; action: string };
export type ImportOptions = { importPreferences: boolean; importFavorites: boolean };
export type ImportSummary = Json;

export type BucketList = { buckets: Array<{ name: string; creationDate: string | null; region: string | null }>; listDenied: boolean; message: string | null };
export type BucketInfo = Json & { name: string };
export type Versioning = "enabled" | "suspended" | "disabled" | "unknown";
export type MultipartUpload = { key: string; uploadId: string; initiated: string | null; storageClass: string | null };
export type ObjectEntry = { key: string; size: number; lastModified: string | null; etag: string | null; storageClass: string | null };
export type ObjectListing = { prefix: string; folders: string[]; objects: ObjectEntry[]; hasFolderMarker: boolean; nextToken: string | null };
export type ObjectDetails = Json;
export type MetadataUpdate = Json;
export type PrefixSummary = { prefix: string; objects: number; bytes: number; truncated: boolean };
export type PresignedUrl = { url: string; method: string; expiresAt: string; warning: string | null };
export type SearchBatch = { searchId: string; matches: ObjectEntry[]; scanned: number; done: boolean; limitReached: boolean; error: AppError | null };
/** A place as the back end stores it; `bucket` is empty for a connection's bucket list. */
export type Location = { profileId: string; bucket: string; prefix: string };
export type LocationList = { favorites: Json[]; recents: Json[] };
export type Favorite = Json & { id: string };

export type UploadConflict = "overwrite" | "skip";
export type DownloadConflict = "overwrite" | "rename" | "skip";
export type ItemRef = { key: string; size: number };
export type EnqueueUploadsResult = { batchId: string; stats: { files: number; folders: number; bytes: number; skippedLinks: number; skippedSystemFiles: number } };
export type CopyArgs = { profileId: string; srcBucket: string; items: ItemRef[]; dstBucket: string; dstPrefix: string; mode: "copy" | "move"; conflict: UploadConflict; confirmCrossBucket: boolean };
export type TransferKind = "upload" | "download" | "copy" | "move" | "delete";
export type TransferStatus = "queued" | "running" | "retrying" | "completed" | "failed" | "cancelled" | "skipped";
export type TransferRecord = Json & {
  id: string;
  kind: TransferKind;
  status: TransferStatus;
  profileId: string;
  bucket: string;
  destination: string;
};
export type TransferSummary = {
  queued: number;
  running: number;
  completed: number;
  failed: number;
  cancelled: number;
  skipped: number;
  queuedBytes: number;
  activeBytesTotal: number;
  activeBytesDone: number;
  speedBps: number;
  planning: number;
};

export type Theme = "system" | "light" | "dark";
export type StartupMode = "restore-last-location" | "open-default-profile" | "show-welcome";
export type UiSettings = {
  viewMode: "list" | "grid";
  transferPanelOpen: boolean;
  showStorageClass: boolean;
  showCheckboxes: boolean;
  sidebarWidth: number;
};
export type AppSettings = {
  theme: Theme;
  language: string;
  startup: StartupMode;
  recentLimit: number;
  downloadDir: string | null;
  defaultProfileId: string | null;
  transfers: {
    concurrency: number;
    multipartThresholdMib: number;
    partSizeMib: number;
    partConcurrency: number;
    maxRetries: number;
    localConflict: "ask" | "rename" | "overwrite" | "skip";
    remoteConflict: "ask" | "overwrite" | "skip";
    ignoreSystemFiles: boolean;
  };
  security: { clipboardClearSecs: number; presignDefaultSecs: number };
  updates: { autoCheck: boolean; channel: string };
  ui: UiSettings;
  lastLocation: Location | null;
};
/** `app_info`'s answer: who and where the running application is. */
export type AppInfo = {
  name: string;
  version: string;
  shellVersion: string;
  os: string;
  arch: string;
  dataDir: string;
  credentialStore: string;
  credentialStoreAvailable: boolean;
  website: string;
  defaultDownloadDir: string | null;
};
export type ExternalTarget = "docs" | "contact" | "website" | "releases";
export type UpdateInfo = { version: string; currentVersion: string; notes: string | null; date: string | null };
export type UpdateProgress = { event: "started"; contentLength: number | null } | { event: "progress"; downloaded: number } | { event: "installing" };
export type QuitResponse = { needsConfirmation: boolean; activeTransfers: number };

/**
 * One method per back-end command: the only place where command names and
 * argument keys are spelled. Parameters are positional in the order of the
 * command's keys; an optional one the caller leaves out is sent as null (or
 * the default shown), never omitted.
 */
export const api = {
  // Connection profiles
  listProfiles: () => invokeCommand<ProfileListing>("list_profiles"),
  createProfile: (input: ProfileInput, credentials: SecretMaterial | null = null) =>
    invokeCommand<Profile>("create_profile", { input, credentials }),
  updateProfile: (id: string, input: ProfileInput, credentials: CredentialUpdate = { action: "keep" }) =>
    invokeCommand<unknown>("update_profile", { id, input, credentials }),
  deleteProfile: (id: string) => invokeCommand<unknown>("delete_profile", { id }),
  duplicateProfile: (id: string) => invokeCommand<unknown>("duplicate_profile", { id }),
  reorderProfiles: (ids: string[]) => invokeCommand<unknown>("reorder_profiles", { ids }),
  setDefaultProfile: (id: string | null = null) => invokeCommand<unknown>("set_default_profile", { id }),
  saveGroup: (group: ProfileGroupInput) => invokeCommand<unknown>("save_group", { group }),
  deleteGroup: (id: string) => invokeCommand<unknown>("delete_group", { id }),
  testConnection: (args: TestConnectionArgs) => invokeCommand<ConnectionTestResult>("test_connection", { args }),
  revealCredentials: (id: string) => invokeCommand<SecretMaterial | null>("reveal_credentials", { id }),
  discoverAwsCliProfiles: () => invokeCommand<CliDiscovery>("discover_aws_cli_profiles"),
  importAwsCliProfiles: (items: Array<{ name: string }>) =>
    invokeCommand<Profile[]>("import_aws_cli_profiles", { items }),

  // Profile exchange
  exportProfiles: (args: ExportArgs) => invokeCommand<ExportSummary | null>("export_profiles", { args }),
  exportBackup: (args: BackupArgs) => invokeCommand<ExportSummary | null>("export_backup", { args }),
  pickImportFile: () => invokeCommand<PickedImportFile | null>("pick_import_file"),
  previewImport: (token: string, password: string | null = null) =>
    invokeCommand<ImportPreview>("preview_import", { token, password }),
  applyImport: (token: string, decisions: ImportDecision[], options: ImportOptions) =>
    invokeCommand<ImportSummary>("apply_import", { token, decisions, options }),
  cancelImport: (token: string) => invokeCommand<unknown>("cancel_import", { token }),

  // Buckets and objects
  listBuckets: (profileId: string) => invokeCommand<BucketList>("list_buckets", { profileId }),
  createBucket: (profileId: string, name: string, region: string | null = null) =>
    invokeCommand<unknown>("create_bucket", { profileId, name, region }),
  deleteBucket: (profileId: string, name: string, confirmName: string) =>
    invokeCommand<unknown>("delete_bucket", { profileId, name, confirmName }),
  bucketInfo: (profileId: string, bucket: string) => invokeCommand<BucketInfo>("bucket_info", { profileId, bucket }),
  bucketVersioning: (profileId: string, bucket: string) =>
    invokeCommand<Versioning>("bucket_versioning", { profileId, bucket }),
  listMultipartUploads: (profileId: string, bucket: string) =>
    invokeCommand<MultipartUpload[]>("list_multipart_uploads", { profileId, bucket }),
  abortMultipartUpload: (profileId: string, bucket: string, key: string, uploadId: string) =>
    invokeCommand<unknown>("abort_multipart_upload", { profileId, bucket, key, uploadId }),
  listObjects: (profileId: string, bucket: string, prefix: string, token: string | null = null, maxKeys: number | null = null) =>
    invokeCommand<ObjectListing>("list_objects", { profileId, bucket, prefix, token, maxKeys }),
  headObject: (profileId: string, bucket: string, key: string) =>
    invokeCommand<ObjectDetails>("head_object", { profileId, bucket, key }),
  updateObjectMetadata: (profileId: string, bucket: string, key: string, update: MetadataUpdate) =>
    invokeCommand<ObjectDetails>("update_object_metadata", { profileId, bucket, key, update }),
  createFolder: (profileId: string, bucket: string, parent: string, name: string) =>
    invokeCommand<string>("create_folder", { profileId, bucket, parent, name }),
  summarizePrefixes: (profileId: string, bucket: string, prefixes: string[], scanId: string) =>
    invokeCommand<PrefixSummary[]>("summarize_prefixes", { profileId, bucket, prefixes, scanId }),
  cancelScan: (scanId: string) => invokeCommand<unknown>("cancel_scan", { scanId }),
  presignUrl: (profileId: string, bucket: string, key: string, method: "get" | "put", expiresSecs: number, contentType: string | null = null) =>
    invokeCommand<PresignedUrl>("presign_url", { profileId, bucket, key, method, expiresSecs, contentType }),
  previewObject: (profileId: string, bucket: string, key: string, maxBytes: number) =>
    invokeCommand<Uint8Array>("preview_object", { profileId, bucket, key, maxBytes }),
  openObject: (profileId: string, bucket: string, key: string) =>
    invokeCommand<unknown>("open_object", { profileId, bucket, key }),
  searchObjects: (profileId: string, bucket: string, prefix: string, query: string, searchId: string, onBatch: (batch: SearchBatch) => void) =>
    invokeWithChannel<unknown, SearchBatch>("search_objects", { profileId, bucket, prefix, query, searchId }, "onBatch", onBatch),
  cancelSearch: (searchId: string) => invokeCommand<unknown>("cancel_search", { searchId }),
  listLocations: () => invokeCommand<LocationList>("list_locations"),
  addFavorite: (location: Location, label: string | null = null) =>
    invokeCommand<Favorite>("add_favorite", { location, label }),
  removeFavorite: (id: string) => invokeCommand<unknown>("remove_favorite", { id }),
  recordVisit: (location: Location) => invokeCommand<unknown>("record_visit", { location }),

  // Transfers
  pickUploadFiles: () => invokeCommand<string[]>("pick_upload_files"),
  pickUploadFolders: () => invokeCommand<string[]>("pick_upload_folders"),
  pickDownloadFolder: (makeDefault: boolean) => invokeCommand<string | null>("pick_download_folder", { makeDefault }),
  enqueueUploads: (profileId: string, bucket: string, prefix: string, paths: string[], conflict: UploadConflict) =>
    invokeCommand<EnqueueUploadsResult>("enqueue_uploads", { profileId, bucket, prefix, paths, conflict }),
  enqueueDownloads: (profileId: string, bucket: string, items: ItemRef[], destDir: string, conflict: DownloadConflict) =>
    invokeCommand<unknown>("enqueue_downloads", { profileId, bucket, items, destDir, conflict }),
  enqueueCopy: (args: CopyArgs) => invokeCommand<unknown>("enqueue_copy", { args }),
  enqueueRename: (profileId: string, bucket: string, key: string, size: number, newName: string) =>
    invokeCommand<unknown>("enqueue_rename", { profileId, bucket, key, size, newName }),
  enqueueDelete: (profileId: string, bucket: string, keys: string[], prefixes: string[], confirmedBucket: string) =>
    invokeCommand<unknown>("enqueue_delete", { profileId, bucket, keys, prefixes, confirmedBucket }),
  checkLocalConflicts: (destDir: string, keys: string[]) =>
    invokeCommand<string[]>("check_local_conflicts", { destDir, keys }),
  checkRemoteConflicts: (profileId: string, bucket: string, prefix: string, paths: string[]) =>
    invokeCommand<string[]>("check_remote_conflicts", { profileId, bucket, prefix, paths }),
  listTransfers: (statuses: string[] | null = null, offset = 0, limit = 500) =>
    invokeCommand<TransferRecord[]>("list_transfers", { statuses, offset, limit }),
  transferSummary: () => invokeCommand<TransferSummary>("transfer_summary"),
  cancelTransfer: (id: string) => invokeCommand<unknown>("cancel_transfer", { id }),
  cancelBatch: (batchId: string) => invokeCommand<unknown>("cancel_batch", { batchId }),
  cancelAllTransfers: () => invokeCommand<unknown>("cancel_all_transfers"),
  retryTransfer: (id: string) => invokeCommand<unknown>("retry_transfer", { id }),
  retryFailedTransfers: () => invokeCommand<unknown>("retry_failed_transfers"),
  clearTransfers: (includeFailed: boolean) => invokeCommand<unknown>("clear_transfers", { includeFailed }),
  revealTransfer: (id: string) => invokeCommand<unknown>("reveal_transfer", { id }),

  // Application
  getSettings: () => invokeCommand<AppSettings>("get_settings"),
  updateSettings: (settings: AppSettings) => invokeCommand<AppSettings>("update_settings", { settings }),
  clearRecentActivity: () => invokeCommand<unknown>("clear_recent_activity"),
  appInfo: () => invokeCommand<AppInfo>("app_info"),
  openExternal: (target: ExternalTarget) => invokeCommand<unknown>("open_external", { target }),
  checkForUpdate: () => invokeCommand<UpdateInfo | null>("check_for_update"),
  installUpdate: (cancelActiveTransfers: boolean, onEvent: (progress: UpdateProgress) => void) =>
    invokeWithChannel<unknown, UpdateProgress>("install_update", { cancelActiveTransfers }, "onEvent", onEvent),
  restartApp: () => invokeCommand<unknown>("restart_app"),
  requestQuit: (force: boolean) => invokeCommand<QuitResponse>("request_quit", { force }),
  copySensitive: (text: string, clearAfterSecs: number) =>
    invokeCommand<unknown>("copy_sensitive", { text, clearAfterSecs }),
};
