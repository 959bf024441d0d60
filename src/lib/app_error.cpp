/*
 * Builds error values, turns them into JSON and back, and translates file-system, database, JSON
 * and credential-store failures into one of the fixed codes. One table joins each code to its
 * names, and its row order must follow the enum, since codes index straight into it. Converters
 * pick a code, compose the text and hand over a finished value, so callers need no knowledge of
 * where the failure came from. Reading JSON back uses the same table in reverse. Apart from that
 * constant table no state is shared.
 */
#include "lib/app_error.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/redact.hpp"

namespace orvane {

namespace {

struct CodeNames {
  std::string_view name;
  std::string_view diagnostic;
};

// Row i belongs to the ErrorCode with value i: NotFound is 1, so its row is the second. Adding or
// moving a code means changing the enum, this table and kErrorCodeCount together. Too many rows
// fail to compile, but too few do compile and leave empty names at the end.
constexpr std::array<CodeNames, kErrorCodeCount> kCodeNames{{
    {"access_denied", "AccessDenied"},
    {"not_found", "NotFound"},
    {"no_such_bucket", "NoSuchBucket"},
    {"no_such_key", "NoSuchKey"},
    {"invalid_credentials", "InvalidCredentials"},
    {"expired_credentials", "ExpiredCredentials"},
    {"missing_credentials", "MissingCredentials"},
    {"credential_store", "CredentialStore"},
    {"throttled", "Throttled"},
    {"network", "Network"},
    {"timeout", "Timeout"},
    {"cancelled", "Cancelled"},
    {"conflict", "Conflict"},
    {"already_exists", "AlreadyExists"},
    {"bucket_not_empty", "BucketNotEmpty"},
    {"wrong_region", "WrongRegion"},
    {"precondition_failed", "PreconditionFailed"},
    {"invalid_input", "InvalidInput"},
    {"unsupported", "Unsupported"},
    {"archived_object", "ArchivedObject"},
    {"integrity", "Integrity"},
    {"io", "Io"},
    {"database", "Database"},
    {"crypto", "Crypto"},
    {"wrong_password", "WrongPassword"},
    {"unsupported_version", "UnsupportedVersion"},
    {"invalid_format", "InvalidFormat"},
    {"path_not_permitted", "PathNotPermitted"},
    {"update", "Update"},
    {"service", "Service"},
    {"internal", "Internal"},
}};

}  // namespace

// `at` throws std::out_of_range for a value cast from outside the enum, such as 31, instead of
// reading past the table. The view points at a string literal, so it stays valid for the whole
// run.
std::string_view error_code_name(ErrorCode code) { return kCodeNames.at(static_cast<std::size_t>(code)).name; }

std::string_view error_code_diagnostic_name(ErrorCode code) {
  return kCodeNames.at(static_cast<std::size_t>(code)).diagnostic;
}

// Scans the `name` column and turns the row index back into the code, so "timeout" at index 10
// gives Timeout. The match is exact and case-sensitive; the diagnostic form "Timeout" is not
// accepted.
std::optional<ErrorCode> error_code_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kCodeNames.size(); ++i) {
    if (kCodeNames[i].name == name) return static_cast<ErrorCode>(i);
  }
  return std::nullopt;
}

bool error_code_default_retryable(ErrorCode code) {
  return code == ErrorCode::Throttled || code == ErrorCode::Network || code == ErrorCode::Timeout;
}

bool is_credentials_failure(ErrorCode code) {
  return code == ErrorCode::InvalidCredentials || code == ErrorCode::ExpiredCredentials;
}

// The retry flag follows the code here: Network gives true, NotFound gives false. Use `full` when
// a particular failure needs a different flag.
AppError AppError::make(ErrorCode code, std::string_view message) {
  return AppError{code, redact_secrets(message), std::nullopt, error_code_default_retryable(code)};
}

// Unlike `make`, this ignores the code's default, so even Timeout comes out as not retryable.
AppError AppError::with_message(ErrorCode code, std::string message) {
  return AppError{code, redact_secrets(message), std::nullopt, false};
}

AppError AppError::full(ErrorCode code, std::string_view message, std::optional<std::string_view> detail,
                        bool retryable) {
  AppError error{code, redact_secrets(message), std::nullopt, retryable};
  // An absent detail stays absent, while an empty one is kept as an empty string. The JSON writers
  // treat the two differently: only the absent one loses its key.
  if (detail) error.detail = redact_secrets(*detail);
  return error;
}

void serialize_app_error(const AppError& error, nlohmann::ordered_json& out) {
  // Anything `out` held before is discarded. ordered_json keeps insertion order, so the order of
  // the assignments below is the order of the keys in the output.
  out = nlohmann::ordered_json::object();
  out["code"] = error_code_name(error.code);
  out["message"] = error.message;
  if (error.detail) out["detail"] = *error.detail;
  out["retryable"] = error.retryable;
}

nlohmann::ordered_json app_error_to_ordered_json(const AppError& error) {
  nlohmann::ordered_json out;
  serialize_app_error(error, out);
  return out;
}

// Same fields as the ordered form, but nlohmann::json sorts its keys, so the output reads code,
// detail, message, retryable whatever the order of assignment here.
nlohmann::json app_error_to_value(const AppError& error) {
  nlohmann::json out = nlohmann::json::object();
  out["code"] = error_code_name(error.code);
  out["message"] = error.message;
  if (error.detail) out["detail"] = *error.detail;
  out["retryable"] = error.retryable;
  return out;
}

// Strict about what identifies the error and lenient about the rest: `code` and `message` must be
// strings and the code must be known, or the result is none. A `detail` or `retryable` of the
// wrong type is ignored.
std::optional<AppError> app_error_from_value(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto code_it = value.find("code");
  auto message_it = value.find("message");
  if (code_it == value.end() || !code_it->is_string() || message_it == value.end() || !message_it->is_string()) {
    return std::nullopt;
  }
  auto code = error_code_from_name(code_it->get<std::string>());
  if (!code) return std::nullopt;
  // The flag starts as false and not as the code's default, so {"code":"timeout","message":"x"}
  // reads back as not retryable. Only an explicit boolean changes it.
  AppError error{*code, message_it->get<std::string>(), std::nullopt, false};
  if (auto it = value.find("detail"); it != value.end() && it->is_string()) error.detail = it->get<std::string>();
  if (auto it = value.find("retryable"); it != value.end() && it->is_boolean()) error.retryable = it->get<bool>();
  return error;
}

namespace {

// Comparing with std::errc goes through error conditions, so codes of the system category match as
// well as generic ones. ENOENT becomes NotFound, EACCES and EPERM both become AccessDenied, and
// whatever has no case of its own, such as a full disk, becomes Io.
ErrorCode io_code(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory) return ErrorCode::NotFound;
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) return ErrorCode::AccessDenied;
  if (ec == std::errc::file_exists) return ErrorCode::AlreadyExists;
  if (ec == std::errc::timed_out) return ErrorCode::Timeout;
  return ErrorCode::Io;
}

}  // namespace

std::string io_error_description(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

// The code comes from `ec` alone and the wording from `description` alone; neither is checked
// against the other. A timeout is the single case marked retryable.
AppError app_error_from_io(const std::error_code& ec, std::string_view description) {
  ErrorCode code = io_code(ec);
  return AppError{code, redact_secrets(fmt::format("File system error: {}", description)), std::nullopt,
                  code == ErrorCode::Timeout};
}

AppError app_error_from_io(const std::error_code& ec) {
  // In these two categories the value is an OS error number, so it can be described with its
  // number: ENOENT gives "File system error: No such file or directory (os error 2)". In other
  // categories the number has a meaning of its own, and strerror would describe an unrelated
  // error, so the category's message is used.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return app_error_from_io(ec, io_error_description(ec.value()));
  }
  return app_error_from_io(ec, ec.message());
}

// Takes the number as an argument and never reads errno itself, so the caller must save errno
// before another call can overwrite it.
AppError app_error_from_errno(int err) { return app_error_from_io(std::error_code(err, std::generic_category())); }

// The message stays fixed and general; the SQLite text travels separately in the detail.
AppError app_error_from_sqlite(std::string_view sqlite_description) {
  return AppError::full(ErrorCode::Database, "Local database error.", sqlite_description, false);
}

AppError app_error_from_json(std::string_view json_description) {
  return AppError{ErrorCode::InvalidFormat, redact_secrets(fmt::format("Invalid data: {}", json_description)),
                  std::nullopt, false};
}

// Each kind sets two texts: `reason` completes the sentence in the message, and `detail` holds the
// technical cause. NoStorageAccess with the action "save the credential" gives "Could not save the
// credential: access to the credential store was denied."
AppError app_error_from_credential_store(std::string_view action, const CredentialStoreError& failure) {
  std::string_view reason;
  std::string detail;
  // There is no default case, so a new kind needs its own branch; without one both texts would
  // stay empty.
  switch (failure.kind) {
    case CredentialStoreFailure::PlatformFailure:
      reason = "the credential store reported an error";
      detail = fmt::format("Platform failure: {}", failure.text);
      break;
    case CredentialStoreFailure::NoStorageAccess:
      reason = "access to the credential store was denied";
      detail = fmt::format("Couldn't access platform storage: {}", failure.text);
      break;
    case CredentialStoreFailure::NoEntry:
      reason = "the credential store returned an error";
      detail = "No matching credential found";
      break;
    case CredentialStoreFailure::BadEncoding:
      reason = "the stored credential is corrupted";
      detail = "Password data is not valid UTF-8";
      break;
    case CredentialStoreFailure::BadDataFormat:
      reason = "the stored credential is corrupted";
      detail = fmt::format("Secret data is malformed: {}", failure.text);
      break;
    case CredentialStoreFailure::BadStoreFormat:
      reason = "the credential store returned an error";
      detail = fmt::format("Store data is malformed: {}", failure.text);
      break;
    case CredentialStoreFailure::TooLong:
      reason = "the credential is too large for the store";
      // `number` is the size limit here but the count of matches for Ambiguous. With attribute
      // "user" and number 255 this reads "Value of 'user' is longer than the platform limit of 255
      // chars".
      detail = fmt::format("Value of '{}' is longer than the platform limit of {} chars", failure.attribute,
                           failure.number);
      break;
    case CredentialStoreFailure::Invalid:
      reason = "the credential store returned an error";
      detail = fmt::format("Value of '{}' is invalid: {}", failure.attribute, failure.text);
      break;
    case CredentialStoreFailure::Ambiguous:
      reason = "the credential store returned an error";
      detail = fmt::format("Entry is matched by {} credentials: {}", failure.number, failure.text);
      break;
    case CredentialStoreFailure::NoDefaultStore:
      reason = "no credential store is available";
      detail = "No default store has been set, so cannot search or create entries";
      // The platform's cause and the fix, when the store named them.
      if (!failure.text.empty()) detail += fmt::format(": {}", failure.text);
      break;
    case CredentialStoreFailure::NotSupportedByStore:
      reason = "the credential store returned an error";
      detail = fmt::format("Unsupported: {}", failure.text);
      break;
    case CredentialStoreFailure::Other:
      reason = "the credential store returned an error";
      detail = failure.text;
      break;
  }
  // The formatted message is a temporary and `detail` is passed as a view; both outlive the call,
  // and `full` makes its own redacted copies. A detail is present for every kind, even when its
  // text is empty.
  return AppError::full(ErrorCode::CredentialStore, fmt::format("Could not {}: {}.", action, reason), detail, false);
}

}  // namespace orvane
