import { describe, expect, it } from "vitest";
import { formatBytes, formatCount, formatDateTime, formatDuration, formatSpeed, formatTimestamp, percentOf } from "@/lib/format";

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "1.5 KB"],
    [1048575, "1024 KB"],
    [157286400, "150 MB"],
    [1024 ** 5 * 2048, "2048 PB"],
    [-1, "—"],
    [Number.NaN, "—"],
    [Number.POSITIVE_INFINITY, "—"],
    [null, "—"],
  ])("%s → %s", (n, text) => {
    expect(formatBytes(n as number)).toBe(text);
  });
});

describe("formatSpeed and formatDuration", () => {
  it.each([
    [undefined, "—"],
    [0, "—"],
    [0.5, "—"],
    [2048, "2 KB/s"],
  ])("speed %s → %s", (bps, text) => expect(formatSpeed(bps)).toBe(text));

  it.each([
    [45, "45s"],
    [59.4, "59s"],
    [59.6, "1m 0s"],
    [192, "3m 12s"],
    [5 * 3600 + 7 * 60, "5h 7m"],
    [47 * 3600 + 59 * 60, "47h 59m"],
    [172800, "2d 0h"],
    [3 * 86400 + 4 * 3600, "3d 4h"],
    [-1, "—"],
    [Number.NaN, "—"],
    [undefined, "—"],
  ])("duration %s → %s", (seconds, text) => expect(formatDuration(seconds)).toBe(text));
});

describe("formatDateTime", () => {
  const now = new Date("2026-03-10T15:00:00Z");
  it.each([
    ["2026-03-10T00:00:00Z", /^Today at /],
    ["2026-03-10T23:59:59Z", /^Today at /],
    ["2026-03-09T23:59:59Z", /^Yesterday at /],
    ["2026-03-09T00:00:00Z", /^Yesterday at /],
    ["2026-03-08T23:59:59Z", /^Mar 8, 2026/],
    ["not a date", /^—$/],
    [null, /^—$/],
  ])("%s", (time, pattern) => expect(formatDateTime(time, now)).toMatch(pattern));

  it("gives a dash for what does not parse", () => {
    expect(formatTimestamp("yesterday-ish")).toBe("—");
    expect(formatTimestamp(undefined)).toBe("—");
  });
});

describe("formatCount and percentOf", () => {
  it.each([
    [1, "file", undefined, "1 file"],
    [1200, "item", undefined, "1,200 items"],
    [2, "symbolic link", undefined, "2 symbolic links"],
    [0, "entry", "entries", "0 entries"],
  ])("%s %s", (n, singular, plural, text) => expect(formatCount(n, singular, plural)).toBe(text));

  it.each([
    [5, 0, 0],
    [5, undefined, 0],
    [50, 200, 25],
    [300, 200, 100],
    [-5, 200, 0],
  ])("%s of %s → %s", (done, total, percent) => expect(percentOf(done, total)).toBe(percent));
});
