import { describe, expect, it } from "vitest";
import { fileKind, imageMimeType, kindLabel, previewKind, textPreviewLabel } from "@/lib/file-kinds";
import { AUTH_TYPE_LABELS, CONNECTION_COLORS, connectionSubtitle, connectionSwatch, endpointHost } from "@/lib/connections";
import type { Profile } from "@/lib/api";

describe("file kinds", () => {
  it.each([
    // key, kind, label, preview without content type
    ["report.PDF", "pdf", "PDF document", "pdf"],
    ["report.pdf", "pdf", "PDF document", "pdf"],
    ["archive.tar.gz", "archive", "GZ archive", "none"],
    [".gitignore", "binary", "File", "none"],
    ["notes.env", "text", "ENV file", "text"],
    ["photos/", "folder", "Folder", "none"],
    ["a.PNG", "image", "PNG image", "image"],
    ["shot.heic", "image", "HEIC image", "none"],
    ["clip.mkv", "video", "MKV video", "none"],
    ["song.flac", "audio", "FLAC audio", "none"],
    ["main.rs", "code", "RS file", "text"],
    ["rows.parquet", "data", "PARQUET file", "text"],
    ["book.xlsx", "spreadsheet", "XLSX spreadsheet", "none"],
    ["letter.docx", "document", "DOCX document", "none"],
    ["deck.key", "presentation", "KEY presentation", "none"],
    ["font.woff2", "font", "WOFF2 font", "none"],
    ["blob.bin", "binary", "BIN file", "none"],
    ["noextension", "binary", "File", "none"],
  ])("%s", (key, kind, label, preview) => {
    expect([fileKind(key), kindLabel(key), previewKind(key)]).toEqual([kind, label, preview]);
  });

  it.each([
    ["photo.heic", "image/heic", "image"],
    ["noextension", "image/png", "none"],
    ["data.bin", "application/json", "text"],
    ["feed.bin", "application/atom+xml", "text"],
    ["page.bin", "text/html", "text"],
    ["doc.bin", "application/pdf", "pdf"],
    ["folder/", "application/pdf", "none"],
    ["thing.bin", "application/octet-stream", "none"],
  ])("%s as %s previews as %s", (key, type, preview) => expect(previewKind(key, type)).toBe(preview));

  it.each([
    ["a.jpg", "image/jpeg"],
    ["a.JPEG", "image/jpeg"],
    ["a.svg", "image/svg+xml"],
    ["a.ico", "image/x-icon"],
    ["a.webp", "image/webp"],
    ["noext", "image/png"],
  ])("imageMimeType(%s)", (key, mime) => expect(imageMimeType(key)).toBe(mime));

  it("labels text previews by extension", () => {
    expect(textPreviewLabel("a/b.json")).toBe("JSON");
    expect(textPreviewLabel("README")).toBe("Text");
  });
});

describe("connection presentation", () => {
  const s3: Pick<Profile, "auth" | "endpoint" | "region" | "color"> = { auth: { type: "static" }, endpoint: null, region: "eu-west-1", color: null };
  it.each([
    [{ ...s3, endpoint: "https://minio.local:9000/base", region: "us-east-1" }, "minio.local:9000 · us-east-1"],
    [{ ...s3, endpoint: "https://minio.local:9000", region: null }, "minio.local:9000"],
    [{ ...s3, endpoint: "storage box", region: null }, "storage box"],
    [s3, "eu-west-1"],
    [{ ...s3, region: null }, "region from AWS config"],
    [{ ...s3, region: null, auth: { type: "aws-cli-profile" as const, profileName: "work" } }, "work · region from AWS config"],
    [{ ...s3, auth: { type: "sso" as const, profileName: "org" } }, "org · eu-west-1"],
  ])("subtitle %#", (profile, subtitle) => expect(connectionSubtitle(profile)).toBe(subtitle));

  it.each([
    [s3, "bg-amber-500"],
    [{ ...s3, endpoint: "http://localhost:9000" }, "bg-slate-500"],
    [{ ...s3, endpoint: "http://localhost:9000", color: "pink" }, "bg-pink-500"],
    [{ ...s3, color: "no-such-colour" }, "bg-amber-500"],
  ])("swatch %#", (profile, swatch) => expect(connectionSwatch(profile)).toBe(swatch));

  it("knows ten colours and seven authentication types", () => {
    expect(Object.keys(CONNECTION_COLORS)).toHaveLength(10);
    expect(Object.keys(AUTH_TYPE_LABELS)).toHaveLength(7);
    expect(endpointHost(null)).toBeNull();
  });
});
