import { errorDetail, toAppError } from "@/lib/errors";
import { cn } from "@/lib/utils";

/**
 * The detail of a failure as a line of its own under its message (nothing
 * when the failure has none). Selectable, so that it can be copied into a
 * search or a report.
 */
export function ErrorDetail({ error, className }: { error: unknown; className?: string }) {
  const detail = errorDetail(error);
  if (detail === null) return null;
  return (
    <span data-slot="error-detail" className={cn("selectable mt-1 block text-[0.9em] opacity-85 [overflow-wrap:anywhere]", className)}>
      {detail}
    </span>
  );
}

/** A failure's message followed by its detail, for the places that show an error in a line of text. */
export function ErrorText({ error }: { error: unknown }) {
  return (
    <>
      {toAppError(error).message} <ErrorDetail error={error} />
    </>
  );
}
