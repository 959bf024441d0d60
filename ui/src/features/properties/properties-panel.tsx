import { useEffect, useRef, useState, type ReactNode } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { CalculatorIcon, InfoIcon, Loader2Icon, PencilIcon, PlusIcon, TrashIcon, XIcon } from "lucide-react";
import { api, type MetadataUpdate, type PrefixSummary } from "@/lib/api";
import { kindLabel } from "@/lib/file-kinds";
import { formatBytes, formatTimestamp } from "@/lib/format";
import { keyLabel } from "@/lib/keys";
import { queryKeys, useObjectDetails } from "@/lib/queries";
import { useNavigationStore } from "@/lib/stores/navigation-store";
import { useSelectionStore } from "@/lib/stores/selection-store";
import { useUiStore } from "@/lib/stores/ui-store";
import { useVisibleItemsStore, type BrowserItem } from "@/lib/stores/visible-items-store";
import { showError, showSuccess } from "@/lib/toasts";
import { cn } from "@/lib/utils";
import { FileIcon } from "@/components/file-icon";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/components/ui/misc";
import { ObjectPreview } from "@/features/properties/object-preview";
import { metadataMap, type ObjectDetails } from "@/features/properties/preview-model";
import { DisplayName } from "@/components/display-name";
import { visibleName } from "@/lib/display-name";
import { ErrorText } from "@/components/error-detail";

const MULTIPART_ETAG_HINT =
  "This is a multipart ETag; it is not an MD5 of the content and cannot be used as a checksum.";
const ETAG_HINT =
  "An ETag identifies a version of the object. It equals the content MD5 only for single-part uploads without KMS encryption, so don't rely on it as a checksum.";

/** One row of the definition list; draws nothing without a value. */
export function PropertyRow({ label, value, mono = false, hint }: { label: string; value: ReactNode; mono?: boolean; hint?: string }) {
  if (value === null || value === undefined || value === "") return null;
  return (
    <div className="grid grid-cols-[100px_minmax(0,1fr)] gap-2 py-0.5">
      <dt className="flex items-start gap-1 text-[12px] text-muted-foreground">
        {label}
        {hint && (
          <Tooltip>
            <TooltipTrigger asChild>
              <button type="button" aria-label={hint} className="mt-px text-muted-foreground/80">
                <InfoIcon aria-hidden className="size-3" />
              </button>
            </TooltipTrigger>
            <TooltipContent>{hint}</TooltipContent>
          </Tooltip>
        )}
      </dt>
      {/* Long values (keys, hashes) wrap where they must, words and numbers stay whole where they fit. */}
      <dd className={cn("selectable text-[12px] [overflow-wrap:anywhere]", mono && "font-mono text-[11px]")}>{value}</dd>
    </div>
  );
}

/**
 * The on-demand size count of one prefix. The parent gives each prefix its own
 * instance: when the prefix changes, a count still running is cancelled and its
 * late answer dropped, so the button is ready for the new prefix at once.
 */
export function FolderSizeRows({ prefix }: { prefix: string }) {
  const { profileId, bucket } = useNavigationStore((s) => s.location);
  const [running, setRunning] = useState(false);
  const [summary, setSummary] = useState<PrefixSummary | null>(null);
  const scan = useRef<string | null>(null);
  useEffect(
    () => () => {
      if (scan.current) void api.cancelScan(scan.current).catch(() => {});
      scan.current = null;
    },
    [],
  );
  const count = () => {
    if (!profileId || !bucket) return;
    const scanId = crypto.randomUUID();
    scan.current = scanId;
    setRunning(true);
    api.summarizePrefixes(profileId, bucket, [prefix], scanId).then(
      (summaries) => {
        if (scan.current !== scanId) return;
        scan.current = null;
        setRunning(false);
        setSummary(summaries[0] ?? null);
      },
      (error) => {
        if (scan.current !== scanId) return;
        scan.current = null;
        setRunning(false);
        showError(error, "Could not calculate the folder size");
      },
    );
  };
  if (summary) {
    return (
      <>
        <PropertyRow label="Objects" value={`${summary.objects.toLocaleString()}${summary.truncated ? "+" : ""}`} />
        <PropertyRow
          label="Total size"
          value={`${formatBytes(summary.bytes)}${summary.truncated ? "+ (stopped counting at 100,000 objects)" : ""}`}
        />
      </>
    );
  }
  return (
    <div className="py-1">
      <Button variant="outline" size="sm" disabled={running} onClick={count}>
        {running ? <Loader2Icon className="animate-spin" /> : <CalculatorIcon />}
        Calculate size
      </Button>
    </div>
  );
}

type Row = { name: string; value: string };
type EditorInput = {
  contentType: string;
  cacheControl: string;
  contentDisposition: string;
  contentEncoding: string;
  contentLanguage: string;
  rows: Row[];
};

const HEADER_FIELDS: ReadonlyArray<[keyof Omit<EditorInput, "rows">, string, string]> = [
  ["contentType", "Content-Type", "application/octet-stream"],
  ["cacheControl", "Cache-Control", "max-age=3600"],
  ["contentDisposition", "Content-Disposition", 'attachment; filename="file.txt"'],
  ["contentEncoding", "Content-Encoding", "gzip"],
  ["contentLanguage", "Content-Language", "en"],
];

/** The form that replaces an object's content headers and user metadata. */
export function MetadataEditor({ details, onDone }: { details: ObjectDetails; onDone: () => void }) {
  const client = useQueryClient();
  const profileId = useNavigationStore((s) => s.location.profileId);
  const [input, setInput] = useState<EditorInput>(() => ({
    contentType: details.contentType ?? "",
    cacheControl: details.cacheControl ?? "",
    contentDisposition: details.contentDisposition ?? "",
    contentEncoding: details.contentEncoding ?? "",
    contentLanguage: details.contentLanguage ?? "",
    rows: Object.entries(details.metadata ?? {}).map(([name, value]) => ({ name, value })),
  }));
  const [saving, setSaving] = useState(false);
  const setRow = (index: number, row: Partial<Row>) =>
    setInput((current) => ({ ...current, rows: current.rows.map((r, i) => (i === index ? { ...r, ...row } : r)) }));

  const save = async () => {
    if (!profileId) return;
    const update: MetadataUpdate = {
      contentType: input.contentType || null,
      cacheControl: input.cacheControl || null,
      contentDisposition: input.contentDisposition || null,
      contentEncoding: input.contentEncoding || null,
      contentLanguage: input.contentLanguage || null,
      metadata: metadataMap(input.rows),
    };
    setSaving(true);
    try {
      const stored = await api.updateObjectMetadata(profileId, details.bucket, details.key, update);
      client.setQueryData(queryKeys.details(profileId, details.bucket, details.key), stored);
      void client.invalidateQueries({ queryKey: queryKeys.objectsOfBucket(profileId, details.bucket) });
      showSuccess("Metadata updated");
      onDone();
    } catch (error) {
      showError(error, "Could not update metadata");
      setSaving(false);
    }
  };

  return (
    <form
      aria-label="Edit metadata"
      className="flex flex-col gap-2 rounded-md border p-2"
      onSubmit={(event) => {
        event.preventDefault();
        void save();
      }}
    >
      {HEADER_FIELDS.map(([field, label, placeholder]) => (
        <label key={field} className="flex flex-col gap-1 text-[12px] text-muted-foreground">
          {label}
          <Input
            value={input[field]}
            placeholder={placeholder}
            disabled={saving}
            className="h-7 text-[12px] text-foreground"
            onChange={(event) => setInput((current) => ({ ...current, [field]: event.target.value }))}
          />
        </label>
      ))}
      <div className="mt-1 text-[12px] text-muted-foreground">User metadata (x-amz-meta-*)</div>
      {input.rows.map((row, index) => (
        <div key={index} className="flex items-center gap-1">
          <Input
            aria-label="Metadata name"
            value={row.name}
            placeholder="key"
            disabled={saving}
            className="h-7 text-[12px]"
            onChange={(event) => setRow(index, { name: event.target.value })}
          />
          <Input
            aria-label="Metadata value"
            value={row.value}
            placeholder="value"
            disabled={saving}
            className="h-7 text-[12px]"
            onChange={(event) => setRow(index, { value: event.target.value })}
          />
          <Button
            type="button"
            variant="ghost"
            size="icon-xs"
            aria-label="Remove"
            disabled={saving}
            onClick={() => setInput((current) => ({ ...current, rows: current.rows.filter((_, i) => i !== index) }))}
          >
            <TrashIcon />
          </Button>
        </div>
      ))}
      <div>
        <Button
          type="button"
          variant="ghost"
          size="xs"
          disabled={saving}
          onClick={() => setInput((current) => ({ ...current, rows: [...current.rows, { name: "", value: "" }] }))}
        >
          <PlusIcon />
          Add field
        </Button>
      </div>
      <p className="text-[11px] text-muted-foreground">
        S3 can't edit metadata in place: Orvane copies the object onto itself with the new metadata, keeping its storage class and
        encryption. Last-modified changes, and versioned buckets keep the previous version.
      </p>
      <div className="flex justify-end gap-2">
        <Button type="button" variant="outline" size="sm" disabled={saving} onClick={onDone}>
          Cancel
        </Button>
        <Button type="submit" size="sm" disabled={saving}>
          {saving && <Loader2Icon className="animate-spin" />}
          Save
        </Button>
      </div>
    </form>
  );
}

function encryptionText(details: ObjectDetails): string | null {
  if (details.serverSideEncryption) {
    return details.sseKmsKeyId ? `${details.serverSideEncryption} (${details.sseKmsKeyId})` : details.serverSideEncryption;
  }
  if (details.sseCustomerAlgorithm) return `SSE-C (${details.sseCustomerAlgorithm})`;
  return null;
}

function ObjectRows({ details }: { details: ObjectDetails }) {
  const sums = details.checksums;
  return (
    <>
      <PropertyRow label="Key" value={<DisplayName name={details.key} />} mono />
      <PropertyRow label="Bucket" value={details.bucket} />
      <PropertyRow label="Region" value={details.region} />
      <PropertyRow label="Size" value={`${formatBytes(details.size)} (${details.size.toLocaleString()} bytes)`} />
      <PropertyRow label="Modified" value={details.lastModified ? formatTimestamp(details.lastModified) : null} />
      <PropertyRow label="Storage class" value={details.storageClass} />
      <PropertyRow label="ETag" value={details.etag} mono hint={details.etagIsMultipart ? MULTIPART_ETAG_HINT : ETAG_HINT} />
      <PropertyRow label="SHA-256" value={sums?.sha256} mono hint="Checksum stored by S3 (base64)." />
      <PropertyRow label="SHA-1" value={sums?.sha1} mono />
      <PropertyRow label="CRC32" value={sums?.crc32} mono />
      <PropertyRow label="CRC32C" value={sums?.crc32c} mono />
      <PropertyRow label="CRC64NVME" value={sums?.crc64nvme} mono />
      <PropertyRow label="Checksum type" value={sums?.checksumType} />
      <PropertyRow label="Version ID" value={details.versionId} mono />
      <PropertyRow label="Content-Type" value={details.contentType} />
      <PropertyRow label="Cache-Control" value={details.cacheControl} />
      <PropertyRow label="Disposition" value={details.contentDisposition} />
      <PropertyRow label="Encoding" value={details.contentEncoding} />
      <PropertyRow label="Language" value={details.contentLanguage} />
      <PropertyRow label="Encryption" value={encryptionText(details)} />
      <PropertyRow
        label="Object Lock"
        value={details.objectLockMode ? `${details.objectLockMode} until ${formatTimestamp(details.objectLockRetainUntil)}` : null}
      />
      <PropertyRow label="Legal hold" value={details.objectLockLegalHold} />
      <PropertyRow label="Restore" value={details.restore} />
      {Object.entries(details.metadata ?? {}).map(([name, value]) => (
        <PropertyRow key={name} label={`meta: ${name}`} value={value} />
      ))}
    </>
  );
}

function ItemHeader({ item, line }: { item: BrowserItem; line: string }) {
  return (
    <div className="mb-2 flex items-center gap-2">
      <FileIcon name={item.key} className="size-[2rem]" />
      <div className="min-w-0">
        <DisplayName name={keyLabel(item.key)} title={visibleName(item.key)} className="block truncate text-[13px] font-semibold" />
        <div className="truncate text-[12px] text-muted-foreground">{line}</div>
      </div>
    </div>
  );
}

function ObjectProperties({ item }: { item: BrowserItem }) {
  const { profileId, bucket } = useNavigationStore((s) => s.location);
  const query = useObjectDetails(profileId, bucket, item.key);
  const [editing, setEditing] = useState(false);
  const details = query.data;
  return (
    <>
      <ItemHeader item={item} line={`${kindLabel(item.key)} · ${formatBytes(item.size)}`} />
      {query.isPending && query.fetchStatus !== "idle" ? (
        <div className="flex justify-center py-4">
          <Loader2Icon aria-label="Loading details" className="size-4 animate-spin text-muted-foreground" />
        </div>
      ) : query.isError && !details ? (
        <p className="text-[12px] text-destructive">
          <ErrorText error={query.error} />
        </p>
      ) : details && profileId ? (
        <div className="flex flex-col gap-3">
          {/* A failed reload keeps the details last read, and an open editor keeps what was typed. */}
          {query.isError && (
            <p className="text-[12px] text-destructive">
              <ErrorText error={query.error} />
            </p>
          )}
          <ObjectPreview profileId={profileId} details={details} />
          <dl>
            <ObjectRows details={details} />
          </dl>
          {editing ? (
            <MetadataEditor details={details} onDone={() => setEditing(false)} />
          ) : (
            <div>
              <Button variant="outline" size="sm" disabled={!!details.sseCustomerAlgorithm} onClick={() => setEditing(true)}>
                <PencilIcon />
                Edit metadata
              </Button>
            </div>
          )}
        </div>
      ) : null}
    </>
  );
}

function useSelectedItems(): BrowserItem[] {
  const selected = useSelectionStore((s) => s.selected);
  const visible = useVisibleItemsStore((s) => s.visible);
  const itemsForKeys = useVisibleItemsStore((s) => s.itemsForKeys);
  // `visible` is read so that the items follow a reloaded listing.
  void visible;
  return itemsForKeys(selected);
}

/** The side panel describing the selection, or the open folder when nothing is selected. */
export function PropertiesPanel() {
  const { profileId, bucket, prefix } = useNavigationStore((s) => s.location);
  const toggleProperties = useUiStore((s) => s.toggleProperties);
  const items = useSelectedItems();
  const scope = `${profileId}\u0000${bucket}`;

  let body: ReactNode;
  if (items.length === 0) {
    body = (
      <dl>
        <PropertyRow label="Bucket" value={bucket} />
        <PropertyRow label="Folder" value={prefix ? <DisplayName name={prefix} /> : "/"} mono />
        {prefix && <FolderSizeRows key={`${scope}\u0000${prefix}`} prefix={prefix} />}
      </dl>
    );
  } else if (items.length > 1) {
    const folders = items.filter((item) => item.isFolder).length;
    const bytes = items.reduce((sum, item) => sum + (item.isFolder ? 0 : item.size), 0);
    body = (
      <dl>
        <PropertyRow label="Selected" value={`${items.length} items`} />
        <PropertyRow label="Folders" value={String(folders)} />
        <PropertyRow label="Files size" value={formatBytes(bytes)} />
      </dl>
    );
  } else if (items[0].isFolder) {
    const item = items[0];
    body = (
      <>
        <ItemHeader item={item} line="Folder (key prefix)" />
        <dl>
          <PropertyRow label="Bucket" value={bucket} />
          <PropertyRow label="Prefix" value={<DisplayName name={item.key} />} mono />
          <FolderSizeRows key={`${scope}\u0000${item.key}`} prefix={item.key} />
        </dl>
      </>
    );
  } else {
    body = <ObjectProperties key={`${scope}\u0000${items[0].key}`} item={items[0]} />;
  }

  return (
    <aside aria-label="Properties" className="flex w-[20rem] shrink-0 flex-col border-l bg-background">
      <div className="flex h-[2.25rem] shrink-0 items-center justify-between border-b px-3">
        <span className="text-[13px] font-semibold">Properties</span>
        <Button variant="ghost" size="icon-xs" aria-label="Close properties" onClick={() => toggleProperties(false)}>
          <XIcon />
        </Button>
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto p-3">{body}</div>
    </aside>
  );
}
