import { describe, expect, it } from "vitest";
import { breadcrumbs, ensureTrailingSlash, fileExtension, isFolderKey, keyLabel, keyName, parentPrefix, sameLocation } from "@/lib/keys";
import { checkBucketName, checkItemName } from "@/lib/names";

describe("key functions", () => {
  it.each([
    // key, folder, parent, name, label, extension
    ["a/b/c.txt", false, "a/b/", "c.txt", "c.txt", "txt"],
    ["a/b/", true, "a/", "b", "b", ""],
    ["a/", true, "", "a", "a", ""],
    ["a", false, "", "a", "a", ""],
    ["a//", true, "a/", "", "(empty name)", ""],
    ["Report.PDF", false, "", "Report.PDF", "Report.PDF", "pdf"],
    ["archive.tar.gz", false, "", "archive.tar.gz", "archive.tar.gz", "gz"],
    ["dir/.env", false, "dir/", ".env", ".env", ""],
    ["dir.v2/readme", false, "dir.v2/", "readme", "readme", ""],
  ])("%s", (key, folder, parent, name, label, extension) => {
    expect([isFolderKey(key), parentPrefix(key), keyName(key), keyLabel(key), fileExtension(key)]).toEqual([
      folder,
      parent,
      name,
      label,
      extension,
    ]);
  });

  it.each([
    ["", ""],
    ["a", "a/"],
    ["a/", "a/"],
  ])("ensureTrailingSlash(%j) → %j", (prefix, expected) => expect(ensureTrailingSlash(prefix)).toBe(expected));

  it.each([
    ["", []],
    ["a/b/", [{ label: "a", prefix: "a/" }, { label: "b", prefix: "a/b/" }]],
    ["a/b", [{ label: "a", prefix: "a/" }, { label: "b", prefix: "a/b/" }]],
    ["a//c/", [{ label: "a", prefix: "a/" }, { label: "(empty)", prefix: "a//" }, { label: "c", prefix: "a//c/" }]],
  ])("breadcrumbs(%j)", (prefix, crumbs) => expect(breadcrumbs(prefix)).toEqual(crumbs));

  it("compares locations by profile, bucket and prefix", () => {
    const here = { profileId: "p", bucket: "b", prefix: "x/" };
    expect(sameLocation(here, { ...here })).toBe(true);
    expect(sameLocation(here, { ...here, prefix: "" })).toBe(false);
    expect(sameLocation(here, { ...here, bucket: null })).toBe(false);
  });
});

describe("name rules", () => {
  it.each([
    ["notes.txt", null],
    ["   ", "Enter a name."],
    ["", "Enter a name."],
    ["a/b", 'Names cannot contain "/".'],
    ["tab\there", "Names cannot contain control characters."],
    ["del\u007f", "Names cannot contain control characters."],
    ["é".repeat(512), null],
    ["é".repeat(513), "The name is too long."],
  ])("checkItemName(%j)", (name, message) => expect(checkItemName(name)).toBe(message));

  it.each([
    ["my-bucket.data", null],
    ["ab", "Bucket names must be 3–63 characters long."],
    ["a".repeat(64), "Bucket names must be 3–63 characters long."],
    ["My-Bucket", "Use only lowercase letters, digits, dots and hyphens."],
    ["my_bucket", "Use only lowercase letters, digits, dots and hyphens."],
    ["-abc", "Start and end with a letter or digit."],
    ["abc.", "Start and end with a letter or digit."],
    ["my..bucket", "Bucket names cannot contain two adjacent dots."],
    ["192.168.1.1", "Bucket names cannot look like an IP address."],
    ["192.168.1.1a", null],
  ])("checkBucketName(%j)", (name, message) => expect(checkBucketName(name)).toBe(message));
});
