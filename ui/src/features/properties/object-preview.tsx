import { useEffect, useMemo, useRef, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { ExternalLinkIcon, FileExclamationPointIcon, Loader2Icon } from "lucide-react";
import { api } from "@/lib/api";
import { toAppError } from "@/lib/errors";
import { PREVIEW_MAX_BYTES, TEXT_PREVIEW_BYTES, imageMimeType, textPreviewLabel } from "@/lib/file-kinds";
import { formatBytes, formatNumber } from "@/lib/format";
import { isPreviewStopped } from "@/lib/page-recovery";
import { objectItem } from "@/lib/stores/visible-items-store";
import { Button } from "@/components/ui/button";
import { useObjectActions } from "@/features/browser/object-actions";
import { PdfPages } from "@/features/properties/pdf-view";
import { Drawn, DrawingScope, useDrawingMark, usePreviewDrawn } from "@/features/properties/preview-drawing";
import { TextLines } from "@/features/properties/text-lines";
import { RasterImage, UNDECODABLE, checkerboard } from "@/features/properties/raster-image";
import { previewPlan, textPreview, type ObjectDetails } from "@/features/properties/preview-model";
import { PREVIEW_MAX_PIXELS, PREVIEW_MAX_SCAN_PIXELS, imageVerdict, type ImageVerdict } from "@/features/properties/image-size";
import { SVG_MAX_DEPTH, SVG_MAX_ELEMENTS, SVG_MAX_TEXT_CHARS } from "@/features/properties/svg-expansion";

/**
 * How long a preview no longer shown stays cached. Text previews (at most
 * 256 KiB) stay a minute; the bytes of an image or PDF (up to 25 MiB each)
 * are dropped as soon as the selection moves, or a walk through photos would
 * keep a minute of them in the page.
 */
export const previewCacheTime = (maxBytes: number) => (maxBytes > TEXT_PREVIEW_BYTES ? 0 : 60_000);

export const previewKey = (profileId: string, bucket: string, key: string, etag: string | null, maxBytes: number) =>
  ["preview", profileId, bucket, key, etag ?? "", maxBytes] as const;

/** An object URL of the bytes, revoked when the bytes change or the component goes away. */
function useObjectUrl(bytes: Uint8Array | undefined, type: string): string | null {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    if (!bytes) return;
    const made = URL.createObjectURL(new Blob([bytes as BlobPart], { type }));
    setUrl(made);
    return () => {
      URL.revokeObjectURL(made);
      setUrl(null);
    };
  }, [bytes, type]);
  return url;
}

function OpenButton({ details }: { details: ObjectDetails }) {
  const actions = useObjectActions();
  return (
    <Button
      variant="outline"
      size="sm"
      onClick={() =>
        void actions.openWithDefaultApp(
          objectItem({ key: details.key, size: details.size, lastModified: details.lastModified, storageClass: details.storageClass, etag: details.etag }),
        )
      }
    >
      <ExternalLinkIcon />
      Open with default app
    </Button>
  );
}

function Note({ children }: { children: React.ReactNode }) {
  return <p className="text-[12px] text-muted-foreground">{children}</p>;
}

/** Why an image is not drawn, in the user's words. */
function refusal(verdict: Exclude<ImageVerdict, { show: true }>): string {
  switch (verdict.reason) {
    case "pixels":
      if ((verdict.size.frames ?? 1) > 1) {
        return `No preview for this image: it is an animation of ${formatNumber(verdict.size.frames ?? 1)} frames of ${formatNumber(verdict.size.width)} × ${formatNumber(verdict.size.height)} pixels, and previews are limited to ${formatNumber(PREVIEW_MAX_PIXELS / 1_000_000)} megapixels in all.`;
      }
      return `No preview for this image: it is ${formatNumber(verdict.size.width)} × ${formatNumber(verdict.size.height)} pixels, and previews are limited to ${formatNumber(PREVIEW_MAX_PIXELS / 1_000_000)} megapixels.`;
    case "scans":
      return `No preview for this image: it is ${formatNumber(verdict.size.width)} × ${formatNumber(verdict.size.height)} pixels in ${formatNumber(verdict.size.scans ?? 1)} scans, and previews decode at most ${formatNumber(PREVIEW_MAX_SCAN_PIXELS / 1_000_000)} megapixels in all scans.`;
    case "elements":
      return `No preview for this image: it draws more than ${formatNumber(SVG_MAX_ELEMENTS)} elements.`;
    case "text":
      return `No preview for this image: it draws more than ${formatNumber(SVG_MAX_TEXT_CHARS)} characters of text.`;
    case "deep":
      return `No preview for this image: its elements are nested more than ${formatNumber(SVG_MAX_DEPTH)} deep.`;
    case "cycle":
      return "No preview for this image: its elements refer to themselves.";
    case "embedded":
      return "No preview for this image: it has other images inside it.";
    case "dashes":
      return "No preview for this image: its dash patterns are too fine for its size.";
    case "feature":
      return `No preview for this image: it uses ${verdict.feature}, which previews do not draw.`;
    case "format":
      return `No preview for this image: ${verdict.format} images are not previewed.`;
    case "unknown":
      return "No preview for this image: its format or size cannot be read.";
  }
}

function Refused({ message, details }: { message: string; details: ObjectDetails }) {
  return (
    <div className="flex flex-col items-start gap-2">
      <Drawn of={message} />
      <Note>{message}</Note>
      <OpenButton details={details} />
    </div>
  );
}

function ImageView({ bytes, details }: { bytes: Uint8Array; details: ObjectDetails }) {
  const verdict = useMemo(() => imageVerdict(bytes, imageMimeType(details.key), details.key), [bytes, details.key]);
  if (!verdict.show) return <Refused message={refusal(verdict)} details={details} />;
  if (!verdict.size) return <SvgImage bytes={bytes} details={details} />;
  return (
    <RasterImage
      bytes={bytes}
      name={details.key}
      type={imageMimeType(details.key)}
      size={verdict.size}
      refused={(message) => <Refused message={message} details={details} />}
    />
  );
}

function SvgImage({ bytes, details }: { bytes: Uint8Array; details: ObjectDetails }) {
  // An image element never runs script, so an SVG is safe here; it is never inlined or framed.
  const url = useObjectUrl(bytes, imageMimeType(details.key));
  const image = useRef<HTMLImageElement>(null);
  // The failure belongs to the source it came from: an error that arrives
  // before this render's effects run must not be cleared by them.
  const [failedUrl, setFailedUrl] = useState<string | null>(null);
  const failed = url !== null && failedUrl === url;
  const drawn = usePreviewDrawn();
  useEffect(() => {
    const shown = image.current;
    // Dropping the source lets the web view free the decoded pixels now,
    // not when it next collects garbage.
    return () => shown?.removeAttribute("src");
  }, [url]);
  if (failed) return <Refused message={UNDECODABLE} details={details} />;
  return (
    <div className="flex justify-center overflow-hidden rounded-md border" style={checkerboard}>
      {url && (
        <img
          ref={image}
          src={url}
          alt={details.key}
          draggable={false}
          onLoad={drawn}
          onError={() => setFailedUrl(url)}
          className="max-h-[18rem] max-w-full object-contain"
        />
      )}
    </div>
  );
}

function PdfView({ bytes, details }: { bytes: Uint8Array; details: ObjectDetails }) {
  return (
    <div className="flex flex-col items-start gap-2">
      <PdfPages bytes={bytes} title={`Preview of ${details.key}`} />
      <OpenButton details={details} />
    </div>
  );
}

function TextView({ bytes, details }: { bytes: Uint8Array; details: ObjectDetails }) {
  const preview = useMemo(() => textPreview(bytes, details), [bytes, details]);
  if (preview.binary) {
    return (
      <>
        <Drawn of={preview} />
        <Note>This file looks binary; no text preview.</Note>
      </>
    );
  }
  return (
    <div className="overflow-hidden rounded-md border">
      <Drawn of={preview} />
      <div className="flex items-center justify-between gap-2 border-b bg-muted/50 px-2 py-1 text-[11px] text-muted-foreground">
        <span>{textPreviewLabel(details.key)}</span>
        {preview.truncated && (
          <span>
            First {formatBytes(bytes.length)} of {formatBytes(details.size)}
          </span>
        )}
      </div>
      <TextLines text={preview.text} />
    </div>
  );
}

/** The preview block of one object: image, PDF, text, or why there is none. */
export function ObjectPreview({ profileId, details }: { profileId: string; details: ObjectDetails }) {
  const plan = previewPlan(details);
  const stopped = plan.fetch && isPreviewStopped(profileId, details.bucket, details.key);
  // The object is being drawn from the read of its bytes until its view has drawn them or failed.
  const drawn = useDrawingMark(
    { profileId, bucket: details.bucket, key: details.key },
    plan.fetch && !stopped,
    `${details.etag ?? ""}:${plan.maxBytes}`,
  );
  const query = useQuery({
    queryKey: previewKey(profileId, details.bucket, details.key, details.etag, plan.maxBytes),
    // Taking the signal lets the query cancel the fetch, and the back end's
    // read with it, as soon as nothing shows this preview any more.
    queryFn: ({ signal }) => api.previewObject(profileId, details.bucket, details.key, plan.maxBytes, signal),
    enabled: plan.fetch && !stopped,
    staleTime: 300_000,
    gcTime: previewCacheTime(plan.maxBytes),
    retry: false,
  });
  useEffect(() => {
    if (query.isError) drawn();
  }, [query.isError, drawn]);

  if (plan.kind === "none") {
    return (
      <div className="flex flex-col items-start gap-2">
        <Note>No preview for this file type.</Note>
        <OpenButton details={details} />
      </div>
    );
  }
  if (plan.archived) {
    return <Note>This object is in an archive storage class ({details.storageClass}). Restore it before previewing.</Note>;
  }
  if (details.size === 0) return <Note>Empty object (0 bytes).</Note>;
  if (plan.tooLarge) {
    return (
      <div className="flex flex-col items-start gap-2">
        <Note>
          Too large to preview ({formatBytes(details.size)}). Previews are limited to {formatBytes(PREVIEW_MAX_BYTES)}.
        </Note>
        <OpenButton details={details} />
      </div>
    );
  }
  if (stopped) {
    return (
      <div className="flex flex-col items-start gap-2">
        <Note>No preview: showing this file stopped the window earlier. It is not previewed again until Orvane restarts.</Note>
        <OpenButton details={details} />
      </div>
    );
  }
  if (query.isPending) {
    return (
      <div className="flex h-[10rem] items-center justify-center gap-2 rounded-md border text-[12px] text-muted-foreground">
        <Loader2Icon aria-hidden className="size-4 animate-spin" />
        Loading preview…
      </div>
    );
  }
  if (query.isError) {
    return (
      <div className="flex items-start gap-2 text-[12px] text-destructive">
        <FileExclamationPointIcon aria-hidden className="mt-px size-4 shrink-0" />
        <span>{toAppError(query.error).message}</span>
      </div>
    );
  }
  const bytes = query.data;
  return (
    <DrawingScope value={drawn}>
      {plan.kind === "image" ? (
        <ImageView bytes={bytes} details={details} />
      ) : plan.kind === "pdf" ? (
        <PdfView bytes={bytes} details={details} />
      ) : (
        <TextView bytes={bytes} details={details} />
      )}
    </DrawingScope>
  );
}
