import { createElement, Fragment } from "react";
import { toast } from "sonner";
import { errorDetail, toAppError } from "@/lib/errors";
import { ErrorDetail } from "@/components/error-detail";

/** The second line of an error toast when the caller gave no title. */
export const errorHint: Readonly<Record<string, string>> = {
  access_denied: "Your IAM policy may not allow this action for this bucket or prefix.",
  expired_credentials: "Refresh the session (for SSO run `aws sso login`) or edit the connection.",
  missing_credentials: "Edit the connection and enter credentials.",
  network: "Check your internet connection and the endpoint URL.",
  path_not_permitted: "Pick the file or folder again using the file picker.",
  credential_store: "Orvane stores keys in your operating system's credential store.",
};

export const ERROR_TOAST_MS = 8000;

/**
 * Reports a failure; silent for "cancelled". Accepts anything a rejection may
 * carry. A detail meant for the user follows the message under a title, and
 * takes the place of the fixed hint without one.
 */
export function showError(error: unknown, title?: string): void {
  const failure = toAppError(error);
  if (failure.code === "cancelled") return;
  const detail = errorDetail(failure) === null ? null : createElement(ErrorDetail, { error: failure, className: title ? undefined : "mt-0" });
  if (title) {
    const description = detail ? createElement(Fragment, null, failure.message, " ", detail) : failure.message;
    toast.error(title, { description, duration: ERROR_TOAST_MS });
  } else {
    toast.error(failure.message, { description: detail ?? errorHint[failure.code], duration: ERROR_TOAST_MS });
  }
}

export function showSuccess(title: string, description?: string): void {
  toast.success(title, { description });
}

export function showNotice(
  title: string,
  description?: string,
  options?: { duration?: number; action?: { label: string; onClick: () => void } },
): void {
  toast(title, { description, duration: options?.duration, action: options?.action });
}
