// Name rules the dialogs check before they call a command; each answers the
// first failing rule's message, or null for a name that passes. The back end
// applies its own rules again.

// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f]/;

export function checkItemName(name: string): string | null {
  if (name.trim() === "") return "Enter a name.";
  if (name.includes("/")) return 'Names cannot contain "/".';
  if (CONTROL.test(name)) return "Names cannot contain control characters.";
  if (new TextEncoder().encode(name).length > 1024) return "The name is too long.";
  return null;
}

export function checkBucketName(name: string): string | null {
  if (name.length < 3 || name.length > 63) return "Bucket names must be 3–63 characters long.";
  if (!/^[a-z0-9.-]+$/.test(name)) return "Use only lowercase letters, digits, dots and hyphens.";
  if (!/^[a-z0-9]/.test(name) || !/[a-z0-9]$/.test(name)) return "Start and end with a letter or digit.";
  if (name.includes("..")) return "Bucket names cannot contain two adjacent dots.";
  if (/^\d+\.\d+\.\d+\.\d+$/.test(name)) return "Bucket names cannot look like an IP address.";
  return null;
}
