import { fetchCommandBytes, invokeCommand, invokeWithChannel } from "@/lib/bridge";
import type { AppError } from "@/lib/errors";

// Value types of the back end's commands, as its serialisers write them. The
// screens read these records as they are: a field the back end always writes
// is required here, one it writes as null is `| null`.

export type AuthType = "static" | "aws-cli-profile" | "sso" | "assume-role" | "temporary" | "environment" | "default-chain";
export type RoleSource = "default-chain" | "aws-cli-profile" | "environment" | "static";
export type ChecksumMode = "auto" | "when-supported" | "when-required";

/** Where an assumed role's own credentials come from; the CLI profile kind names its profile. */
export type RoleSourceConfig = { type: RoleSource; profileName?: string };
/**
 * How a connection authenticates. Each kind writes its own fields: `profileName`
 * (aws-cli-profile, sso), `expiresAt` (temporary), the role fields and
 * `source` (assume-role). On input, the optional ones may be left out.
 */
export type AuthConfig = {
  type: AuthType;
  profileName?: string;
  expiresAt?: string | null;
  roleArn?: string;
  externalId?: string | null;
  sessionName?: string | null;
  durationSeconds?: number | null;
  source?: RoleSourceConfig;
};
export type ConnectionOptions = {
  allowInsecureHttp: boolean;
  checksumMode: ChecksumMode;
  connectTimeoutSecs: number;
  maxAttempts: number;
  fixedRegion: boolean;
};
/** Shows which stored keys a connection has without revealing them. */
export type CredentialHint = { accessKeyIdHint: string; hasSessionToken: boolean };
export type Profile = {
  id: string;
  name: string;
  region: string | null;
  endpoint: string | null;
  auth: AuthConfig;
  defaultBucket: string | null;
  defaultPrefix: string | null;
  pathStyle: boolean;
  groupId: string | null;
  color: string | null;
  options: ConnectionOptions;
  sortOrder: number;
  credentialHint: CredentialHint | null;
  createdAt: string;
  updatedAt: string;
};
/**
 * The editable part of a profile: `name` and `auth` required, the rest
 * defaulted when left out; `pathStyle` and `options` may not be null.
 */
export type ProfileInput = {
  name: string;
  auth: AuthConfig;
  groupId?: string | null;
  color?: string | null;
  endpoint?: string | null;
  region?: string | null;
  pathStyle?: boolean;
  defaultBucket?: string | null;
  defaultPrefix?: string | null;
  options?: Partial<ConnectionOptions>;
};
export type SecretMaterial = { accessKeyId: string; secretAccessKey: string; sessionToken?: string | null };
export type CredentialUpdate = { action: "keep" } | { action: "clear" } | { action: "replace"; credentials: SecretMaterial };
export type ProfileGroup = { id: string; name: string; sortOrder: number; collapsed: boolean };
export type ListedProfile = Profile & { isDefault: boolean };
export type ProfileListing = {
  profiles: ListedProfile[];
  groups: ProfileGroup[];
  activeIds: string[];
  credentialStore: string;
};
export type ProfileGroupInput = { id: string | null; name: string; collapsed: boolean };
export type TestConnectionArgs = { profileId: string } | { profileId: string | null; input: ProfileInput; credentials: SecretMaterial | null; bucket: string | null };
export type ConnectionTestStep = { id: string; label: string; status: "ok" | "denied" | "failed" | "skipped"; message: string };
export type ConnectionTestResult = {
  ok: boolean;
  summary: string;
  region: string;
  identityArn: string | null;
  bucketCount: number | null;
  bucketRegion: string | null;
  steps: ConnectionTestStep[];
};
export type CliProfileInfo = {
  name: string;
  kind: string;
  region: string | null;
  endpointUrl: string | null;
  roleArn: string | null;
  sourceProfile: string | null;
  ssoSession: string | null;
  inConfig: boolean;
  inCredentials: boolean;
};
export type CliDiscovery = { configPath: string; credentialsPath: string; configFound: boolean; credentialsFound: boolean; profiles: CliProfileInfo[] };

export type ExportArgs = { profileIds: string[]; includePreferences: boolean; includeFavorites: boolean };
export type BackupArgs = ExportArgs & { includeCredentialsFor: string[]; password: string; passwordConfirmation: string };
export type ExportSummary = { path: string; profiles: number; credentials: number };
export type PickedImportFile = { token: string; fileName: string; encrypted: boolean };
/**
 * How an incoming profile meets the stored ones. `endpointChanges`: the endpoints differ (merging keeps the existing one);
 * `replaceDropsKeys`: why replacing would not keep the keys stored for the existing profile, or null when it keeps them,
 * has none, or the file brings its own; `replaceKeepsKeys`: replacing keeps the keys the existing profile shows, and the
 * replaced connection signs with them.
 */
export type ImportConflict =
  | { type: "none" }
  | {
      type: "same-id" | "equivalent" | "same-name";
      existingId: string;
      existingName: string;
      endpointChanges: boolean;
      replaceDropsKeys: "endpoint" | "authentication" | null;
      replaceKeepsKeys: boolean;
    };
/** Keys of the user's own machine that an incoming connection would sign with at the file's endpoint (`host`). */
export type ImportOwnKeys = {
  source: "aws-cli-profile" | "sso" | "environment" | "default-chain";
  profileName: string | null;
  /** The role assumed with those keys; its keys then sign at the host. */
  roleArn: string | null;
  host: string;
};
export type ImportPreviewProfile = {
  id: string;
  name: string;
  region: string | null;
  endpoint: string | null;
  authType: AuthType;
  cliProfileName: string | null;
  hasCredentials: boolean;
  needsCredentials: boolean;
  groupName: string | null;
  ownKeys: ImportOwnKeys | null;
  conflict: ImportConflict;
};
export type ImportPreview = {
  token: string;
  kind: "backup" | "profiles";
  schemaVersion: number;
  exportedAt: string;
  appVersion: string | null;
  profiles: ImportPreviewProfile[];
  groupCount: number;
  favoriteCount: number;
  hasPreferences: boolean;
  warnings: string[];
};
/** `allowOwnKeys`: the user allowed this row to sign with their own keys at the file's endpoint (its `ownKeys`). */
export type ImportDecision =
  | { incomingId: string; action: "import" | "skip"; allowOwnKeys: boolean }
  | { incomingId: string; action: "rename"; newName: string; allowOwnKeys: boolean }
  | { incomingId: string; action: "replace" | "merge"; targetId: string; allowOwnKeys: boolean };
export type ImportOptions = { importPreferences: boolean; importFavorites: boolean };
export type ImportSummary = {
  imported: number;
  replaced: number;
  merged: number;
  skipped: number;
  credentialsStored: number;
  favoritesImported: number;
  preferencesImported: boolean;
  profileIds: string[];
};

export type BucketList = { buckets: Array<{ name: string; creationDate: string | null; region: string | null }>; listDenied: boolean; message: string | null };
/** One setting of a bucket as far as the connection may read it; `value` comes with "value" and "error". */
export type BucketProbe = { status: "value" | "not-configured" | "denied" | "unsupported" | "error"; value?: string | null };
export type BucketInfo = { name: string; region: string; versioning: BucketProbe; encryption: BucketProbe; objectLock: BucketProbe };
export type Versioning = "enabled" | "suspended" | "disabled" | "unknown";
export type MultipartUpload = { key: string; uploadId: string; initiated: string | null; storageClass: string | null };
export type ObjectEntry = { key: string; size: number; lastModified: string | null; etag: string | null; storageClass: string | null };
export type ObjectListing = { prefix: string; folders: string[]; objects: ObjectEntry[]; hasFolderMarker: boolean; nextToken: string | null };
/** `head_object`'s answer; absent values are null. */
export type ObjectDetails = {
  bucket: string;
  key: string;
  region: string;
  size: number;
  lastModified: string | null;
  etag: string | null;
  etagIsMultipart: boolean;
  versionId: string | null;
  contentType: string | null;
  cacheControl: string | null;
  contentDisposition: string | null;
  contentEncoding: string | null;
  contentLanguage: string | null;
  expires: string | null;
  storageClass: string;
  serverSideEncryption: string | null;
  sseKmsKeyId: string | null;
  bucketKeyEnabled: boolean | null;
  sseCustomerAlgorithm: string | null;
  metadata: Record<string, string>;
  checksums: {
    crc32: string | null;
    crc32c: string | null;
    crc64nvme: string | null;
    sha1: string | null;
    sha256: string | null;
    checksumType: string | null;
  };
  restore: string | null;
  /** Intelligent-Tiering's archive tier of the object, when it is in one. */
  archiveStatus: string | null;
  objectLockMode: string | null;
  objectLockRetainUntil: string | null;
  objectLockLegalHold: string | null;
  websiteRedirectLocation: string | null;
  deleteMarker: boolean | null;
};
export type MetadataUpdate = {
  contentType: string | null;
  cacheControl: string | null;
  contentDisposition: string | null;
  contentEncoding: string | null;
  contentLanguage: string | null;
  metadata: Record<string, string>;
};
export type PrefixSummary = { prefix: string; objects: number; bytes: number; truncated: boolean };
export type PresignedUrl = { url: string; method: string; expiresAt: string; warning: string | null };
export type SearchBatch = { searchId: string; matches: ObjectEntry[]; scanned: number; done: boolean; limitReached: boolean; error: AppError | null };
/** A place as the back end stores it; `bucket` is empty for a connection's bucket list. */
export type Location = { profileId: string; bucket: string; prefix: string };
export type Favorite = { id: string; profileId: string; bucket: string; prefix: string; label: string | null; createdAt: string };
export type Recent = { profileId: string; bucket: string; prefix: string; visitedAt: string };
export type LocationList = { favorites: Favorite[]; recents: Recent[] };

export type UploadConflict = "overwrite" | "skip";
export type DownloadConflict = "overwrite" | "rename" | "skip";
export type ItemRef = { key: string; size: number };
export type EnqueueUploadsResult = { batchId: string; stats: { files: number; folders: number; bytes: number; skippedLinks: number; skippedSystemFiles: number } };
export type CopyArgs = { profileId: string; srcBucket: string; items: ItemRef[]; dstBucket: string; dstPrefix: string; mode: "copy" | "move"; conflict: UploadConflict; confirmCrossBucket: boolean };
export type TransferKind = "upload" | "download" | "copy" | "move" | "delete";
export type TransferStatus = "queued" | "running" | "retrying" | "completed" | "failed" | "cancelled" | "skipped";
export type TransferRecord = {
  id: string;
  batchId: string | null;
  kind: TransferKind;
  status: TransferStatus;
  profileId: string;
  bucket: string;
  name: string;
  key: string;
  destination: string;
  source: string | null;
  bytesTotal: number;
  bytesDone: number;
  itemsTotal: number;
  itemsDone: number;
  speedBps: number | null;
  etaSecs: number | null;
  attempt: number;
  multipart: boolean;
  error: AppError | null;
  message: string | null;
  createdAt: string;
  startedAt: string | null;
  finishedAt: string | null;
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
    invokeCommand<Profile>("update_profile", { id, input, credentials }),
  deleteProfile: (id: string) => invokeCommand<null>("delete_profile", { id }),
  duplicateProfile: (id: string) => invokeCommand<Profile>("duplicate_profile", { id }),
  reorderProfiles: (ids: string[]) => invokeCommand<null>("reorder_profiles", { ids }),
  setDefaultProfile: (id: string | null = null) => invokeCommand<null>("set_default_profile", { id }),
  saveGroup: (group: ProfileGroupInput) => invokeCommand<ProfileGroup>("save_group", { group }),
  deleteGroup: (id: string) => invokeCommand<null>("delete_group", { id }),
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
  cancelImport: (token: string) => invokeCommand<null>("cancel_import", { token }),

  // Buckets and objects
  listBuckets: (profileId: string) => invokeCommand<BucketList>("list_buckets", { profileId }),
  createBucket: (profileId: string, name: string, region: string | null = null) =>
    invokeCommand<null>("create_bucket", { profileId, name, region }),
  deleteBucket: (profileId: string, name: string, confirmName: string) =>
    invokeCommand<null>("delete_bucket", { profileId, name, confirmName }),
  bucketInfo: (profileId: string, bucket: string) => invokeCommand<BucketInfo>("bucket_info", { profileId, bucket }),
  bucketVersioning: (profileId: string, bucket: string) =>
    invokeCommand<Versioning>("bucket_versioning", { profileId, bucket }),
  listMultipartUploads: (profileId: string, bucket: string) =>
    invokeCommand<MultipartUpload[]>("list_multipart_uploads", { profileId, bucket }),
  abortMultipartUpload: (profileId: string, bucket: string, key: string, uploadId: string) =>
    invokeCommand<null>("abort_multipart_upload", { profileId, bucket, key, uploadId }),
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
  cancelScan: (scanId: string) => invokeCommand<null>("cancel_scan", { scanId }),
  presignUrl: (profileId: string, bucket: string, key: string, method: "get" | "put", expiresSecs: number, contentType: string | null = null) =>
    invokeCommand<PresignedUrl>("presign_url", { profileId, bucket, key, method, expiresSecs, contentType }),
  /** Streamed from the shell's scheme; aborting `signal` ends the back end's read. */
  previewObject: (profileId: string, bucket: string, key: string, maxBytes: number, signal?: AbortSignal) =>
    fetchCommandBytes("preview_object", { profileId, bucket, key, maxBytes }, signal),
  openObject: (profileId: string, bucket: string, key: string) =>
    invokeCommand<null>("open_object", { profileId, bucket, key }),
  searchObjects: (profileId: string, bucket: string, prefix: string, query: string, searchId: string, onBatch: (batch: SearchBatch) => void) =>
    invokeWithChannel<null, SearchBatch>("search_objects", { profileId, bucket, prefix, query, searchId }, "onBatch", onBatch),
  cancelSearch: (searchId: string) => invokeCommand<null>("cancel_search", { searchId }),
  listLocations: () => invokeCommand<LocationList>("list_locations"),
  addFavorite: (location: Location, label: string | null = null) =>
    invokeCommand<Favorite>("add_favorite", { location, label }),
  removeFavorite: (id: string) => invokeCommand<null>("remove_favorite", { id }),
  recordVisit: (location: Location) => invokeCommand<null>("record_visit", { location }),

  // Transfers
  pickUploadFiles: () => invokeCommand<string[]>("pick_upload_files"),
  pickUploadFolders: () => invokeCommand<string[]>("pick_upload_folders"),
  pickDownloadFolder: (makeDefault: boolean) => invokeCommand<string | null>("pick_download_folder", { makeDefault }),
  enqueueUploads: (profileId: string, bucket: string, prefix: string, paths: string[], conflict: UploadConflict) =>
    invokeCommand<EnqueueUploadsResult>("enqueue_uploads", { profileId, bucket, prefix, paths, conflict }),
  enqueueDownloads: (profileId: string, bucket: string, items: ItemRef[], destDir: string, conflict: DownloadConflict) =>
    invokeCommand<string>("enqueue_downloads", { profileId, bucket, items, destDir, conflict }),
  enqueueCopy: (args: CopyArgs) => invokeCommand<string>("enqueue_copy", { args }),
  enqueueRename: (profileId: string, bucket: string, key: string, size: number, newName: string) =>
    invokeCommand<string>("enqueue_rename", { profileId, bucket, key, size, newName }),
  enqueueDelete: (profileId: string, bucket: string, keys: string[], prefixes: string[], confirmedBucket: string) =>
    invokeCommand<string>("enqueue_delete", { profileId, bucket, keys, prefixes, confirmedBucket }),
  checkLocalConflicts: (destDir: string, keys: string[]) =>
    invokeCommand<string[]>("check_local_conflicts", { destDir, keys }),
  checkRemoteConflicts: (profileId: string, bucket: string, prefix: string, paths: string[]) =>
    invokeCommand<string[]>("check_remote_conflicts", { profileId, bucket, prefix, paths }),
  listTransfers: (statuses: string[] | null = null, offset = 0, limit = 500) =>
    invokeCommand<TransferRecord[]>("list_transfers", { statuses, offset, limit }),
  transferSummary: () => invokeCommand<TransferSummary>("transfer_summary"),
  cancelTransfer: (id: string) => invokeCommand<null>("cancel_transfer", { id }),
  cancelBatch: (batchId: string) => invokeCommand<null>("cancel_batch", { batchId }),
  cancelAllTransfers: () => invokeCommand<null>("cancel_all_transfers"),
  retryTransfer: (id: string) => invokeCommand<null>("retry_transfer", { id }),
  retryFailedTransfers: () => invokeCommand<number>("retry_failed_transfers"),
  clearTransfers: (includeFailed: boolean) => invokeCommand<null>("clear_transfers", { includeFailed }),
  revealTransfer: (id: string) => invokeCommand<null>("reveal_transfer", { id }),

  // Application
  getSettings: () => invokeCommand<AppSettings>("get_settings"),
  updateSettings: (settings: AppSettings) => invokeCommand<AppSettings>("update_settings", { settings }),
  clearRecentActivity: () => invokeCommand<null>("clear_recent_activity"),
  appInfo: () => invokeCommand<AppInfo>("app_info"),
  openExternal: (target: ExternalTarget) => invokeCommand<null>("open_external", { target }),
  checkForUpdate: () => invokeCommand<UpdateInfo | null>("check_for_update"),
  installUpdate: (cancelActiveTransfers: boolean, onEvent: (progress: UpdateProgress) => void) =>
    invokeWithChannel<null, UpdateProgress>("install_update", { cancelActiveTransfers }, "onEvent", onEvent),
  restartApp: () => invokeCommand<null>("restart_app"),
  requestQuit: (force: boolean) => invokeCommand<QuitResponse>("request_quit", { force }),
  copySensitive: (text: string, clearAfterSecs: number) =>
    invokeCommand<null>("copy_sensitive", { text, clearAfterSecs }),
};
