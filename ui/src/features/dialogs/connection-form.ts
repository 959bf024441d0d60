// The connection editor's form record and the pure rules around it: prefill
// from a stored profile, validation, and the ProfileInput / AuthConfig sent to
// the back end. Key fields live only in the form the open editor holds.
import type { AuthConfig, AuthType, ChecksumMode, ConnectionOptions, Profile, ProfileInput, RoleSource, SecretMaterial } from "@/lib/api";

export type { AuthType, ChecksumMode, ConnectionOptions, RoleSource };

export type ConnectionForm = {
  name: string;
  provider: "aws" | "custom";
  region: string;
  endpoint: string;
  authType: AuthType;
  cliProfile: string;
  roleArn: string;
  externalId: string;
  sessionName: string;
  durationSeconds: string;
  roleSource: RoleSource;
  roleSourceProfile: string;
  expiresAt: string;
  accessKeyId: string;
  secretAccessKey: string;
  sessionToken: string;
  replaceKeys: boolean;
  defaultBucket: string;
  defaultPrefix: string;
  pathStyle: boolean;
  groupId: string;
  color: string;
  options: ConnectionOptions;
};

/** The authentication kinds in the order the list shows them. */
export const AUTH_TYPES: readonly AuthType[] = ["static", "aws-cli-profile", "sso", "assume-role", "temporary", "environment", "default-chain"];

export const ROLE_SOURCES: ReadonlyArray<{ value: RoleSource; label: string }> = [
  { value: "default-chain", label: "Default credential chain" },
  { value: "aws-cli-profile", label: "AWS CLI profile" },
  { value: "environment", label: "Environment variables" },
  { value: "static", label: "Access key (stored in Orvane)" },
];

export const CHECKSUM_MODES: ReadonlyArray<{ value: ChecksumMode; label: string }> = [
  { value: "auto", label: "Automatic" },
  { value: "when-supported", label: "Always (AWS default)" },
  { value: "when-required", label: "Only when required" },
];

export const DEFAULT_OPTIONS: ConnectionOptions = {
  allowInsecureHttp: false,
  checksumMode: "auto",
  connectTimeoutSecs: 10,
  maxAttempts: 3,
  fixedRegion: false,
};

export type ServicePreset = { id: string; label: string; endpoint: string; region: string; pathStyle: boolean; hint: string };

export const SERVICE_PRESETS: readonly ServicePreset[] = [
  { id: "minio", label: "MinIO", endpoint: "https://<minio-host>:9000", region: "us-east-1", pathStyle: true, hint: "Use the API port (default 9000), not the console port." },
  { id: "r2", label: "Cloudflare R2", endpoint: "https://<account-id>.r2.cloudflarestorage.com", region: "auto", pathStyle: true, hint: "Create an R2 API token with S3 access; the region is “auto”." },
  { id: "b2", label: "Backblaze B2", endpoint: "https://s3.<region>.backblazeb2.com", region: "us-west-004", pathStyle: false, hint: "Use an application key; the region is part of the endpoint." },
  { id: "wasabi", label: "Wasabi", endpoint: "https://s3.<region>.wasabisys.com", region: "us-east-1", pathStyle: false, hint: "Match the region in the endpoint." },
  { id: "spaces", label: "DigitalOcean Spaces", endpoint: "https://<region>.digitaloceanspaces.com", region: "nyc3", pathStyle: false, hint: "Use a Spaces access key." },
  { id: "other", label: "Other S3-compatible", endpoint: "https://", region: "us-east-1", pathStyle: true, hint: "Most self-hosted servers need path-style addressing." },
];

export const REGION_SUGGESTIONS: ReadonlyArray<readonly [string, string]> = [
  ["us-east-1", "US East (N. Virginia)"],
  ["us-east-2", "US East (Ohio)"],
  ["us-west-1", "US West (N. California)"],
  ["us-west-2", "US West (Oregon)"],
  ["ca-central-1", "Canada (Central)"],
  ["ca-west-1", "Canada West (Calgary)"],
  ["sa-east-1", "South America (São Paulo)"],
  ["mx-central-1", "Mexico (Central)"],
  ["eu-west-1", "Europe (Ireland)"],
  ["eu-west-2", "Europe (London)"],
  ["eu-west-3", "Europe (Paris)"],
  ["eu-central-1", "Europe (Frankfurt)"],
  ["eu-central-2", "Europe (Zurich)"],
  ["eu-north-1", "Europe (Stockholm)"],
  ["eu-south-1", "Europe (Milan)"],
  ["eu-south-2", "Europe (Spain)"],
  ["me-south-1", "Middle East (Bahrain)"],
  ["me-central-1", "Middle East (UAE)"],
  ["il-central-1", "Israel (Tel Aviv)"],
  ["af-south-1", "Africa (Cape Town)"],
  ["ap-east-1", "Asia Pacific (Hong Kong)"],
  ["ap-south-1", "Asia Pacific (Mumbai)"],
  ["ap-south-2", "Asia Pacific (Hyderabad)"],
  ["ap-southeast-1", "Asia Pacific (Singapore)"],
  ["ap-southeast-2", "Asia Pacific (Sydney)"],
  ["ap-southeast-3", "Asia Pacific (Jakarta)"],
  ["ap-southeast-4", "Asia Pacific (Melbourne)"],
  ["ap-southeast-5", "Asia Pacific (Malaysia)"],
  ["ap-southeast-7", "Asia Pacific (Thailand)"],
  ["ap-northeast-1", "Asia Pacific (Tokyo)"],
  ["ap-northeast-2", "Asia Pacific (Seoul)"],
  ["ap-northeast-3", "Asia Pacific (Osaka)"],
  ["us-gov-east-1", "AWS GovCloud (US-East)"],
  ["us-gov-west-1", "AWS GovCloud (US-West)"],
  ["cn-north-1", "China (Beijing)"],
  ["cn-northwest-1", "China (Ningxia)"],
];

export function emptyForm(groupId?: string): ConnectionForm {
  return {
    name: "",
    provider: "aws",
    region: "us-east-1",
    endpoint: "",
    authType: "static",
    cliProfile: "",
    roleArn: "",
    externalId: "",
    sessionName: "",
    durationSeconds: "",
    roleSource: "default-chain",
    roleSourceProfile: "",
    expiresAt: "",
    accessKeyId: "",
    secretAccessKey: "",
    sessionToken: "",
    replaceKeys: true,
    defaultBucket: "",
    defaultPrefix: "",
    pathStyle: false,
    groupId: groupId ?? "",
    color: "",
    options: { ...DEFAULT_OPTIONS },
  };
}

export const digitsOnly = (text: string) => text.replace(/\D/g, "");

const pad = (n: number) => String(n).padStart(2, "0");

/** An RFC 3339 time as the local YYYY-MM-DDTHH:MM of a date-and-time field; empty when absent or invalid. */
export function toLocalInput(time: string | null | undefined): string {
  if (!time) return "";
  const date = new Date(time);
  if (Number.isNaN(date.getTime())) return "";
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}T${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

const LOCAL_TIME = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/;

/** The local YYYY-MM-DDTHH:MM as an RFC 3339 UTC time with milliseconds; null when empty or malformed. */
export function fromLocalInput(local: string): string | null {
  const match = LOCAL_TIME.exec(local.trim());
  if (!match) return null;
  const [, y, mo, d, h, mi] = match.map(Number);
  const date = new Date(y, mo - 1, d, h, mi);
  // A field such as month 13 rolls over; refuse it instead of saving another date.
  if (date.getMonth() !== mo - 1 || date.getDate() !== d || date.getHours() !== h) return null;
  return date.toISOString();
}

export function formFromProfile(profile: Profile): ConnectionForm {
  const form = emptyForm();
  const auth = profile.auth;
  const type = auth.type;
  const text = (value: string | null | undefined) => value ?? "";
  const source = auth.source ?? null;
  const duration = typeof auth.durationSeconds === "number" && auth.durationSeconds > 0 ? String(auth.durationSeconds) : "";
  return {
    ...form,
    name: profile.name,
    provider: profile.endpoint ? "custom" : "aws",
    region: profile.region ?? "",
    endpoint: profile.endpoint ?? "",
    authType: type,
    cliProfile: type === "aws-cli-profile" || type === "sso" ? text(auth.profileName) : "",
    roleArn: type === "assume-role" ? text(auth.roleArn) : "",
    externalId: type === "assume-role" ? text(auth.externalId) : "",
    sessionName: type === "assume-role" ? text(auth.sessionName) : "",
    durationSeconds: type === "assume-role" ? duration : "",
    roleSource: type === "assume-role" && source?.type ? source.type : "default-chain",
    roleSourceProfile: type === "assume-role" && source?.type === "aws-cli-profile" ? text(source.profileName) : "",
    expiresAt: type === "temporary" ? toLocalInput(text(auth.expiresAt)) : "",
    replaceKeys: !profile.credentialHint,
    defaultBucket: profile.defaultBucket ?? "",
    defaultPrefix: profile.defaultPrefix ?? "",
    pathStyle: profile.pathStyle ?? false,
    groupId: profile.groupId ?? "",
    color: profile.color ?? "",
    options: { ...DEFAULT_OPTIONS, ...(profile.options ?? {}) },
  };
}

export function usesStoredKeys(form: ConnectionForm): boolean {
  return form.authType === "static" || form.authType === "temporary" || (form.authType === "assume-role" && form.roleSource === "static");
}

export const isReplacing = (form: ConnectionForm) => usesStoredKeys(form) && form.replaceKeys;

const keysComplete = (form: ConnectionForm) => form.accessKeyId.trim() !== "" && form.secretAccessKey.trim() !== "";

/**
 * The keys to send: exactly as typed, only while they are being replaced and
 * complete. The session token goes only with the kind that shows its field: a
 * token left in the form after switching to another kind would be stored and
 * sent with long-term keys, which S3 refuses.
 */
export function keyMaterial(form: ConnectionForm): SecretMaterial | null {
  if (!isReplacing(form) || !keysComplete(form)) return null;
  const token = form.authType === "temporary" && form.sessionToken !== "" ? form.sessionToken : null;
  return { accessKeyId: form.accessKeyId, secretAccessKey: form.secretAccessKey, sessionToken: token };
}

const orNull = (text: string) => (text === "" ? null : text);

export function buildAuth(form: ConnectionForm): AuthConfig {
  switch (form.authType) {
    case "temporary":
      return { type: "temporary", expiresAt: fromLocalInput(form.expiresAt) };
    case "aws-cli-profile":
    case "sso":
      return { type: form.authType, profileName: form.cliProfile.trim() };
    case "assume-role":
      return {
        type: "assume-role",
        roleArn: form.roleArn.trim(),
        externalId: orNull(form.externalId.trim()),
        sessionName: orNull(form.sessionName.trim()),
        durationSeconds: form.durationSeconds === "" ? null : Number(form.durationSeconds),
        source: form.roleSource === "aws-cli-profile" ? { type: "aws-cli-profile", profileName: form.roleSourceProfile.trim() } : { type: form.roleSource },
      };
    default:
      return { type: form.authType };
  }
}

export function buildInput(form: ConnectionForm): ProfileInput {
  const custom = form.provider === "custom";
  return {
    name: form.name.trim(),
    region: orNull(form.region.trim()),
    endpoint: custom ? orNull(form.endpoint.trim()) : null,
    auth: buildAuth(form),
    defaultBucket: orNull(form.defaultBucket.trim()),
    defaultPrefix: orNull(form.defaultPrefix),
    pathStyle: custom ? form.pathStyle : false,
    groupId: orNull(form.groupId),
    color: orNull(form.color),
    options: { ...form.options },
  };
}

const ENDPOINT = /^https?:\/\/\S+$/;

/** Every message that holds now, in order; the first is the one shown. */
export function validate(form: ConnectionForm): string[] {
  const messages: string[] = [];
  const endpoint = form.endpoint.trim();
  if (form.name.trim() === "") messages.push("Enter a name.");
  if (form.provider === "custom" && !ENDPOINT.test(endpoint)) messages.push("Enter an endpoint URL.");
  if (form.provider === "custom" && endpoint.startsWith("http://") && !form.options.allowInsecureHttp) {
    messages.push("Plain HTTP endpoints require “Allow insecure HTTP” in Advanced.");
  }
  if ((form.authType === "aws-cli-profile" || form.authType === "sso") && form.cliProfile.trim() === "") messages.push("Choose an AWS CLI profile.");
  if (form.authType === "assume-role" && form.roleArn.trim() === "") messages.push("Enter the role ARN.");
  if (form.authType === "assume-role" && form.roleSource === "aws-cli-profile" && form.roleSourceProfile.trim() === "") {
    messages.push("Choose the source profile.");
  }
  if (isReplacing(form) && !keysComplete(form)) messages.push("Enter the access key ID and secret access key.");
  if (isReplacing(form) && form.authType === "temporary" && form.sessionToken.trim() === "") {
    messages.push("Temporary credentials need a session token.");
  }
  return messages;
}

/** The preset's changes to the form; the name only fills an empty one. */
export function applyPreset(form: ConnectionForm, preset: ServicePreset): ConnectionForm {
  return {
    ...form,
    provider: "custom",
    endpoint: preset.endpoint,
    region: preset.region,
    pathStyle: preset.pathStyle,
    name: form.name === "" ? preset.label : form.name,
  };
}
