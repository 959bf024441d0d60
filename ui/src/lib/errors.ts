/** The names of the back end's error codes, plus "internal" for failures of the page itself. */
export const ERROR_CODES = [
  "access_denied",
  "not_found",
  "no_such_bucket",
  "no_such_key",
  "invalid_credentials",
  "expired_credentials",
  "missing_credentials",
  "credential_store",
  "throttled",
  "network",
  "timeout",
  "cancelled",
  "conflict",
  "already_exists",
  "bucket_not_empty",
  "wrong_region",
  "precondition_failed",
  "invalid_input",
  "unsupported",
  "archived_object",
  "integrity",
  "io",
  "database",
  "crypto",
  "wrong_password",
  "unsupported_version",
  "invalid_format",
  "path_not_permitted",
  "update",
  "service",
  "internal",
] as const;

export type ErrorCode = (typeof ERROR_CODES)[number];

/**
 * A failure as every caller sees it: `code` is one of the back end's codes (or
 * "internal"), `message` a complete sentence for the user, `detail` optional
 * technical text, present only when the back end set it.
 */
export type AppError = {
  code: ErrorCode | (string & {});
  message: string;
  detail?: string;
  retryable: boolean;
};

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

/** True for a value that already has the AppError shape (the back end's JSON form). */
export function isAppError(value: unknown): value is AppError {
  return isObject(value) && "code" in value && "message" in value;
}

function textOf(value: unknown): string {
  if (typeof value === "string") return value;
  try {
    return String(value);
  } catch {
    return "Unknown error";
  }
}

/**
 * Turns any failure into an AppError-shaped value:
 * 1. an object with both `code` and `message` passes unchanged (the back end's
 *    AppError, `detail` kept exactly as it came);
 * 2. an error object of the page's runtime becomes "internal" with its message;
 * 3. anything else (the shell's plain-text rejection of an unknown command or
 *    of arguments that do not decode) becomes "internal" with its text form.
 */
export function toAppError(failure: unknown): AppError {
  if (isAppError(failure)) return failure;
  if (failure instanceof Error) {
    return { code: "internal", message: failure.message, retryable: false };
  }
  return { code: "internal", message: textOf(failure), retryable: false };
}

/**
 * Codes whose `detail` is written for the user: the credential store's names
 * what is missing, locked or refused and how to fix it, which no fixed hint
 * can. Other details are technical text for the log and stay hidden.
 */
const USER_DETAIL_CODES: ReadonlySet<string> = new Set(["credential_store"]);

/**
 * The detail of a failure that every place reporting it shows under its
 * message, or null: only for the codes above, and only when it says more than
 * the message.
 */
export function errorDetail(error: unknown): string | null {
  const failure = toAppError(error);
  if (!USER_DETAIL_CODES.has(failure.code)) return null;
  const detail = typeof failure.detail === "string" ? failure.detail.trim() : "";
  return detail !== "" && detail !== failure.message.trim() ? detail : null;
}
