import { fileExtension, isFolderKey } from "@/lib/keys";

export type FileKind =
  | "folder"
  | "image"
  | "video"
  | "audio"
  | "pdf"
  | "archive"
  | "code"
  | "text"
  | "data"
  | "spreadsheet"
  | "document"
  | "presentation"
  | "font"
  | "binary";

const EXTENSIONS: Record<Exclude<FileKind, "folder" | "binary">, string> = {
  image: "png jpg jpeg gif webp bmp ico svg avif heic heif tif tiff",
  video: "mp4 mov m4v webm mkv avi wmv flv mpeg mpg",
  audio: "mp3 wav flac aac ogg m4a opus aiff",
  pdf: "pdf",
  archive: "zip tar gz tgz bz2 xz zst 7z rar jar war dmg iso",
  code: "js mjs cjs ts tsx jsx py rb go rs java kt swift c h cc cpp hpp cs php sh bash zsh fish ps1 sql html htm css scss less vue svelte lua pl r scala dart ex exs erl hs ml tf hcl dockerfile makefile gradle",
  text: "txt md markdown rst log ini cfg conf env properties gitignore editorconfig",
  data: "json jsonl ndjson yaml yml toml xml csv tsv parquet avro orc proto",
  spreadsheet: "xls xlsx ods numbers",
  document: "doc docx odt rtf pages",
  presentation: "ppt pptx odp key",
  font: "ttf otf woff woff2",
};

const KIND_BY_EXTENSION = new Map<string, FileKind>(
  Object.entries(EXTENSIONS).flatMap(([kind, list]) => list.split(" ").map((ext) => [ext, kind as FileKind] as const)),
);

/** Images that are shown by extension alone. */
const IMAGE_PREVIEW = new Set("png jpg jpeg gif webp bmp ico avif svg".split(" "));

/** The most bytes a text preview reads. */
export const TEXT_PREVIEW_BYTES = 262144;
/** The largest image or PDF that is previewed; also the back end's limit for preview_object. */
export const PREVIEW_MAX_BYTES = 26214400;

export function fileKind(key: string): FileKind {
  if (isFolderKey(key)) return "folder";
  return KIND_BY_EXTENSION.get(fileExtension(key)) ?? "binary";
}

const KIND_WORDS: Partial<Record<FileKind, string>> = {
  image: "image",
  video: "video",
  audio: "audio",
  archive: "archive",
  spreadsheet: "spreadsheet",
  document: "document",
  presentation: "presentation",
  font: "font",
};

/** "PNG image", "PDF document", "GZ archive", "JSON file", "File", "Folder". */
export function kindLabel(key: string): string {
  if (isFolderKey(key)) return "Folder";
  const ext = fileExtension(key);
  if (!ext) return "File";
  const kind = fileKind(key);
  if (kind === "pdf") return "PDF document";
  const word = KIND_WORDS[kind];
  return word ? `${ext.toUpperCase()} ${word}` : `${ext.toUpperCase()} file`;
}

export type PreviewKind = "image" | "pdf" | "text" | "none";

/** How an object can be previewed; without a content type only the key decides. */
export function previewKind(key: string, contentType?: string | null): PreviewKind {
  if (isFolderKey(key)) return "none";
  const kind = fileKind(key);
  const type = (contentType ?? "").toLowerCase();
  if (IMAGE_PREVIEW.has(fileExtension(key)) || (type.startsWith("image/") && kind !== "binary")) return "image";
  if (kind === "pdf" || type === "application/pdf") return "pdf";
  if (kind === "text" || kind === "code" || kind === "data") return "text";
  if (type && (type.startsWith("text/") || type.includes("json") || type.includes("xml"))) return "text";
  return "none";
}

export function imageMimeType(key: string): string {
  const ext = fileExtension(key);
  if (ext === "jpg" || ext === "jpeg") return "image/jpeg";
  if (ext === "svg") return "image/svg+xml";
  if (ext === "ico") return "image/x-icon";
  return ext ? `image/${ext}` : "image/png";
}

export function textPreviewLabel(key: string): string {
  return fileExtension(key).toUpperCase() || "Text";
}
