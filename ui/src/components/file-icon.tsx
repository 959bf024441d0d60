import {
  FileArchiveIcon,
  FileBracesIcon,
  FileCodeIcon,
  FileHeadphoneIcon,
  FileIcon as PlainFileIcon,
  FileImageIcon,
  FilePlayIcon,
  FileSpreadsheetIcon,
  FileTextIcon,
  FileTypeIcon,
  FolderIcon,
  PresentationIcon,
  type LucideIcon,
} from "lucide-react";
import { fileKind, type FileKind } from "@/lib/file-kinds";
import { cn } from "@/lib/utils";

const ICONS: Record<FileKind, [LucideIcon, string]> = {
  folder: [FolderIcon, "text-sky-500 fill-sky-500/20"],
  image: [FileImageIcon, "text-violet-500"],
  video: [FilePlayIcon, "text-pink-500"],
  audio: [FileHeadphoneIcon, "text-orange-500"],
  pdf: [FileTextIcon, "text-red-500"],
  archive: [FileArchiveIcon, "text-amber-600"],
  code: [FileCodeIcon, "text-emerald-600"],
  text: [FileTextIcon, "text-slate-500"],
  data: [FileBracesIcon, "text-teal-600"],
  spreadsheet: [FileSpreadsheetIcon, "text-green-600"],
  document: [FileTextIcon, "text-blue-600"],
  presentation: [PresentationIcon, "text-orange-600"],
  font: [FileTypeIcon, "text-indigo-500"],
  binary: [PlainFileIcon, "text-muted-foreground"],
};

export function FileIcon({ name, className }: { name: string; className?: string }) {
  const kind = fileKind(name);
  const [Icon, colour] = ICONS[kind];
  return <Icon data-kind={kind} aria-hidden strokeWidth={1.75} className={cn("size-4 shrink-0", colour, className)} />;
}
