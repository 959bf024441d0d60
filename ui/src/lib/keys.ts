// Object keys and prefixes are plain text; a folder is a key ending in "/".

export type Location = { profileId: string | null; bucket: string | null; prefix: string };

export function isFolderKey(key: string): boolean {
  return key.endsWith("/");
}

export function ensureTrailingSlash(prefix: string): string {
  return prefix === "" || prefix.endsWith("/") ? prefix : `${prefix}/`;
}

function withoutTrailingSlash(key: string): string {
  return key.endsWith("/") ? key.slice(0, -1) : key;
}

/** a/b/c.txt → a/b/; a/b/ → a/; a/ → "". */
export function parentPrefix(key: string): string {
  const body = withoutTrailingSlash(key);
  const slash = body.lastIndexOf("/");
  return slash < 0 ? "" : body.slice(0, slash + 1);
}

/** a/b/ → b; a/b/c.txt → c.txt. */
export function keyName(key: string): string {
  const body = withoutTrailingSlash(key);
  return body.slice(body.lastIndexOf("/") + 1);
}

export function keyLabel(key: string): string {
  return keyName(key) || "(empty name)";
}

/** Lower-cased text after the last dot of the name; none for a leading-only dot. */
export function fileExtension(key: string): string {
  const name = keyName(key);
  const dot = name.lastIndexOf(".");
  return dot <= 0 ? "" : name.slice(dot + 1).toLowerCase();
}

export type Crumb = { label: string; prefix: string };

export function breadcrumbs(prefix: string): Crumb[] {
  if (prefix === "") return [];
  const segments = ensureTrailingSlash(prefix).slice(0, -1).split("/");
  const crumbs: Crumb[] = [];
  let path = "";
  for (const segment of segments) {
    path += `${segment}/`;
    crumbs.push({ label: segment === "" ? "(empty)" : segment, prefix: path });
  }
  return crumbs;
}

export function sameLocation(a: Location, b: Location): boolean {
  return a.profileId === b.profileId && a.bucket === b.bucket && a.prefix === b.prefix;
}
