import type { Profile } from "@/lib/api";

/** Colour names a connection may carry, with their swatches (as fill classes). */
export const CONNECTION_COLORS: Readonly<Record<string, string>> = {
  blue: "bg-blue-500",
  sky: "bg-sky-500",
  teal: "bg-teal-500",
  green: "bg-green-600",
  amber: "bg-amber-500",
  orange: "bg-orange-500",
  red: "bg-red-500",
  pink: "bg-pink-500",
  purple: "bg-purple-500",
  slate: "bg-slate-500",
};

export const AUTH_TYPE_LABELS: Readonly<Record<string, string>> = {
  static: "Access key",
  temporary: "Temporary credentials",
  "aws-cli-profile": "AWS CLI profile",
  sso: "AWS IAM Identity Center (SSO)",
  environment: "Environment variables",
  "assume-role": "Assume role (STS)",
  "default-chain": "Default credential chain",
};

/** The host (with its port) of an endpoint URL; the text as written when it is no URL. */
export function endpointHost(endpoint: string | null | undefined): string | null {
  if (!endpoint) return null;
  try {
    const host = new URL(endpoint).host;
    return host || endpoint;
  } catch {
    return endpoint;
  }
}

type Presentable = Pick<Profile, "endpoint" | "region" | "auth" | "color">;

/** "{host} · {region}", or for connections without endpoint the region with the CLI profile name. */
export function connectionSubtitle(profile: Presentable): string {
  const host = endpointHost(profile.endpoint);
  if (host) return profile.region ? `${host} · ${profile.region}` : host;
  const region = profile.region || "region from AWS config";
  const type = profile.auth?.type;
  if ((type === "aws-cli-profile" || type === "sso") && profile.auth.profileName) {
    return `${profile.auth.profileName} · ${region}`;
  }
  return region;
}

/** The swatch class of a connection: its own colour, else slate with an endpoint and amber without. */
export function connectionSwatch(profile: Presentable): string {
  if (profile.color && CONNECTION_COLORS[profile.color]) return CONNECTION_COLORS[profile.color];
  return profile.endpoint ? CONNECTION_COLORS.slate : CONNECTION_COLORS.amber;
}
