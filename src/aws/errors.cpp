/*
 * Turns a failed storage request or credential load into the application's AppError, with a stable
 * code, a message for the user, a technical detail and a retry flag. app_error_from_sdk is the
 * entry for request failures: it lets a credential failure decide first, then branches on the
 * error kind. An answer with a service error goes through classify_s3_error, which prefers the
 * service's code over the HTTP status, while an answer that could not be parsed has its status
 * alone to go by. The functions keep no mutable state, so their order of calls does not matter.
 */
#include "aws/errors.hpp"

#include <algorithm>
#include <vector>

namespace orvane::aws {

namespace {

constexpr std::string_view kAccessDenied =
    "Access denied. The credentials for this connection are not permitted to perform this action.";
constexpr std::string_view kUnsupported = "This storage provider does not support that operation.";
constexpr std::string_view kPreconditionFailed = "The object changed while the operation was in progress.";
constexpr std::string_view kRequestTimedOut = "The request timed out.";

// One row of the code table: several service codes that share one result. With `status_400_only`
// set, the row counts only for an HTTP 400 answer, and at another status the HTTP status decides
// instead.
struct CodeRow {
  std::vector<std::string_view> codes;
  bool status_400_only;
  ErrorCode code;
  std::string_view message;
};

// The known S3 error codes; the first row naming a code decides.
const std::vector<CodeRow>& code_table() {
  // Built once, on the first call, and then shared read-only; C++ makes that first initialization
  // thread-safe. The views point at string literals, so they stay valid for the whole run.
  static const std::vector<CodeRow> rows = {
      {{"AccessDenied", "AllAccessDisabled", "AccountProblem", "Forbidden"}, false, ErrorCode::AccessDenied,
       kAccessDenied},
      {{"NoSuchBucket"}, false, ErrorCode::NoSuchBucket, "The bucket does not exist."},
      {{"NoSuchKey", "NotFound", "NoSuchVersion"}, false, ErrorCode::NoSuchKey, "The object does not exist."},
      {{"NoSuchUpload"}, false, ErrorCode::NotFound,
       "The multipart upload no longer exists (it may have been aborted or completed)."},
      {{"InvalidAccessKeyId", "SignatureDoesNotMatch", "InvalidToken", "InvalidClientTokenId",
        "UnrecognizedClientException"},
       false, ErrorCode::InvalidCredentials,
       "The credentials were rejected. Check the access key, secret key, and session token."},
      {{"RequestTimeTooSkewed"}, true, ErrorCode::InvalidCredentials,
       "The request was rejected because this computer's clock is out of sync."},
      {{"ExpiredToken", "TokenRefreshRequired", "ExpiredTokenException", "RequestExpired"}, false,
       ErrorCode::ExpiredCredentials,
       "The session credentials have expired. Refresh or update the credentials and try again."},
      {{"SlowDown", "Throttling", "ThrottlingException", "RequestLimitExceeded", "TooManyRequests",
        "RequestThrottled"},
       false, ErrorCode::Throttled, "The storage service is throttling requests. Orvane will back off and retry."},
      {{"RequestTimeout"}, true, ErrorCode::Timeout, kRequestTimedOut},
      {{"BucketNotEmpty"}, false, ErrorCode::BucketNotEmpty,
       "The bucket is not empty. Delete all objects (and versions) first."},
      {{"BucketAlreadyExists"}, false, ErrorCode::AlreadyExists,
       "That bucket name is already taken. Bucket names are globally unique."},
      {{"BucketAlreadyOwnedByYou"}, false, ErrorCode::AlreadyExists, "You already own a bucket with that name."},
      {{"PermanentRedirect", "AuthorizationHeaderMalformed", "IllegalLocationConstraintException"}, false,
       ErrorCode::WrongRegion, "The bucket is in a different region than the one requested."},
      {{"PreconditionFailed"}, false, ErrorCode::PreconditionFailed, kPreconditionFailed},
      {{"InvalidObjectState"}, false, ErrorCode::ArchivedObject,
       "The object is archived (e.g. Glacier). Restore it before downloading or copying."},
      {{"NotImplemented", "XNotImplemented", "MethodNotAllowed"}, false, ErrorCode::Unsupported, kUnsupported},
      {{"EntityTooLarge"}, false, ErrorCode::InvalidInput, "The object is too large for this operation."},
      {{"InvalidBucketName"}, false, ErrorCode::InvalidInput, "The bucket name is not valid."},
      {{"KeyTooLongError"}, false, ErrorCode::InvalidInput, "The object key is longer than 1024 bytes."},
      {{"InvalidArgument", "InvalidObjectName", "XMinioInvalidObjectName"}, true, ErrorCode::InvalidInput,
       "The storage provider does not accept this object name or argument."},
      {{"InternalError", "ServiceUnavailable", "InternalFailure"}, false, ErrorCode::Service,
       "The storage service reported an internal error. Try again shortly."},
  };
  return rows;
}

// The fallback when no table row applies. A status says less than a code, so 404 becomes the
// general NotFound rather than NoSuchBucket or NoSuchKey.
S3Classification classify_status(std::uint16_t status) {
  switch (status) {
    case 301:
    case 307: return {ErrorCode::WrongRegion, "The bucket is in a different region."};
    case 400: return {ErrorCode::InvalidInput, "The request was rejected by the storage service."};
    case 401:
    case 403: return {ErrorCode::AccessDenied, kAccessDenied};
    case 404: return {ErrorCode::NotFound, "Not found."};
    case 405:
    case 501: return {ErrorCode::Unsupported, kUnsupported};
    case 409: return {ErrorCode::Conflict, "The request conflicts with the current state of the resource."};
    case 412: return {ErrorCode::PreconditionFailed, kPreconditionFailed};
    case 429:
    case 503: return {ErrorCode::Throttled, "The storage service is busy. Orvane will back off and retry."};
    default: break;
  }
  // 501 and 503 were taken by the switch above, so they never count as a plain Service error here.
  // What passes this range too, such as 418 or 0, gets the "unexpected" message.
  if (status >= 500 && status <= 599) {
    return {ErrorCode::Service, "The storage service reported an error. Try again shortly."};
  }
  return {ErrorCode::Service, "The storage service returned an unexpected error."};
}

// Clamping comes before the narrowing cast, which would otherwise wrap: 65936 would turn into 400
// and be classified as a bad request. A negative status becomes 0.
std::uint16_t status_of(const sdk::S3Error& error) {
  return static_cast<std::uint16_t>(std::clamp(error.status, 0, 65535));
}

AppError service_error(const sdk::S3Error& error) {
  std::uint16_t status = status_of(error);
  std::optional<std::string_view> code;
  // An empty code counts as absent, which also keeps a dangling ", " out of the detail.
  if (error.code && !error.code->empty()) code = *error.code;
  S3Classification c = classify_s3_error(code, status);
  std::string detail = "HTTP " + std::to_string(status);
  if (code) detail += ", " + std::string(*code);
  if (error.service_message) detail += ": " + *error.service_message;
  // The region is added to the detail only, so the user's message stays the same. A full detail
  // reads "HTTP 301, PermanentRedirect: <service message> (bucket region: eu-west-1)".
  if (c.code == ErrorCode::WrongRegion) {
    if (auto region = bucket_region_header(error)) detail += " (bucket region: " + *region + ")";
  }
  // Retrying follows the classified code, not the status: a SlowDown is retryable at whatever
  // status it arrives, while AccessDenied or PreconditionFailed would only fail again.
  bool retryable = c.code == ErrorCode::Throttled || c.code == ErrorCode::Timeout || c.code == ErrorCode::Service;
  return AppError::full(c.code, c.message, detail, retryable);
}

}  // namespace

// Codes are matched exactly, including case. An unknown, empty or absent code falls through to the
// status, so this always yields a classification.
S3Classification classify_s3_error(std::optional<std::string_view> code, std::uint16_t status) {
  if (code && !code->empty()) {
    for (const CodeRow& row : code_table()) {
      if (std::find(row.codes.begin(), row.codes.end(), *code) == row.codes.end()) continue;
      // Leaves the loop rather than trying further rows: RequestTimeout with status 503 ends in
      // classify_status as Throttled, not as Timeout.
      if (row.status_400_only && status != 400) break;
      return {row.code, row.message};
    }
  }
  return classify_status(status);
}

// Joins an error's text and its causes with ": ", outermost first. The kept views borrow from the
// arguments and are copied into `out` before returning.
std::string error_chain_detail(std::string_view text, std::span<const std::string> causes) {
  constexpr std::size_t kMaxTexts = 7;
  std::vector<std::string_view> kept{text};
  for (const std::string& cause : causes) {
    // The limit includes `text` itself, so at most six causes are added.
    if (kept.size() >= kMaxTexts) break;
    // Compares with the last kept text only, since wrappers often repeat the message they wrap.
    // Text "a" with causes "a", "b", "a" gives "a: b: a".
    if (cause == kept.back()) continue;
    kept.push_back(cause);
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += ": ";
    out += kept[i];
  }
  return out;
}

// Only a timeout is retryable here; the other kinds give the same code and message family until
// the user changes something, so they return false.
AppError app_error_from_credentials(const sdk::CredentialsError& error) {
  std::string detail = error_chain_detail(error.message, error.causes);
  switch (error.kind) {
    case sdk::CredentialsErrorKind::NotLoaded:
      return AppError::full(ErrorCode::MissingCredentials, "No credentials could be found for this connection.",
                            detail, false);
    case sdk::CredentialsErrorKind::ProviderTimedOut:
      return AppError::full(ErrorCode::Timeout, "Timed out while loading credentials.", std::nullopt, true);
    case sdk::CredentialsErrorKind::InvalidConfiguration:
      return AppError::full(ErrorCode::InvalidCredentials, "The credential configuration is invalid.", detail,
                            false);
    case sdk::CredentialsErrorKind::ProviderError:
    case sdk::CredentialsErrorKind::Unhandled:
      break;
  }
  return AppError::full(ErrorCode::InvalidCredentials,
                        "Credentials could not be loaded. For SSO profiles, run `aws sso login` and try again.",
                        detail, false);
}

AppError app_error_from_sdk(const sdk::S3Error& error) {
  // A credential-provider failure anywhere in the chain decides the result.
  if (error.credentials) return app_error_from_credentials(*error.credentials);
  // A lambda, so that the text is joined only in the branches that use it.
  auto chain = [&] { return error_chain_detail(error.message, error.causes); };
  switch (error.kind) {
    case sdk::S3ErrorKind::Credentials:
      return app_error_from_credentials(sdk::CredentialsError{sdk::CredentialsErrorKind::Unhandled, error.message,
                                                              error.causes});
    case sdk::S3ErrorKind::Construction:
      return AppError::full(ErrorCode::InvalidInput, "The request could not be built.", chain(), false);
    case sdk::S3ErrorKind::Timeout:
      return AppError::full(ErrorCode::Timeout, kRequestTimedOut, chain(), true);
    case sdk::S3ErrorKind::Dispatch:
      // The layer reports a request abandoned on cancellation as a failed
      // send; to every caller it is the cancellation, which is never retried.
      if (error.is_cancelled()) return AppError::make(ErrorCode::Cancelled, "The operation was cancelled.");
      // Tested before answer_unknown, so a timeout while connecting is reported as Timeout and not
      // as a Network failure.
      if (error.is_connector_timeout()) {
        return AppError::full(ErrorCode::Timeout, "The connection timed out.", chain(), true);
      }
      // Once the request went out the endpoint was reached: what failed is
      // the connection, and the server may have acted on the request.
      if (error.answer_unknown()) {
        return AppError::full(ErrorCode::Network,
                              "The connection to the storage endpoint was lost after the request was sent.", chain(),
                              true);
      }
      return AppError::full(ErrorCode::Network,
                            "Could not reach the storage endpoint. Check the network connection and endpoint URL.",
                            chain(), true);
    case sdk::S3ErrorKind::Response: {
      std::uint16_t status = status_of(error);
      S3Classification c = classify_status(status);
      // Retryable is taken from the status here, unlike in service_error: an unreadable answer
      // with status 200 is classified as Service, yet is not retried.
      return AppError::full(c.code, c.message, "HTTP " + std::to_string(status) + "; the response could not be parsed",
                            status == 429 || status >= 500);
    }
    case sdk::S3ErrorKind::Service:
      return service_error(error);
  }
  // Reached only if `kind` holds a value outside the cases above, as each of them returns.
  return AppError::full(ErrorCode::Internal, "The request failed.", chain(), false);
}

std::optional<std::string> bucket_region_header(const sdk::S3Error& error) { return error.bucket_region(); }

}  // namespace orvane::aws
