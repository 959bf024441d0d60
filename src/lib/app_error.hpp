// AppError: the one error type of the back end, with its 31 codes, its JSON
// forms and the conversions from file-system, database, JSON and credential
// store failures. Every text that enters an AppError is redacted at
// construction (see redact.hpp), so writers never redact again.
//
// Thread-safety: plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json_fwd.hpp>

namespace orvane {

enum class ErrorCode : std::uint8_t {
  AccessDenied,
  NotFound,
  NoSuchBucket,
  NoSuchKey,
  InvalidCredentials,
  ExpiredCredentials,
  MissingCredentials,
  CredentialStore,
  Throttled,
  Network,
  Timeout,
  Cancelled,
  Conflict,
  AlreadyExists,
  BucketNotEmpty,
  WrongRegion,
  PreconditionFailed,
  InvalidInput,
  Unsupported,
  ArchivedObject,
  Integrity,
  Io,
  Database,
  Crypto,
  WrongPassword,
  UnsupportedVersion,
  InvalidFormat,
  PathNotPermitted,
  Update,
  Service,
  Internal,
};

inline constexpr int kErrorCodeCount = 31;

// "access_denied" .. "internal": the name the JSON forms carry.
std::string_view error_code_name(ErrorCode code);
// "AccessDenied" .. "Internal": the code's diagnostic text form.
std::string_view error_code_diagnostic_name(ErrorCode code);
// Parses a code name; none for an unknown name.
std::optional<ErrorCode> error_code_from_name(std::string_view name);
// True for exactly Throttled, Network and Timeout.
bool error_code_default_retryable(ErrorCode code);
// True for exactly InvalidCredentials and ExpiredCredentials: the keys a
// client signs with were refused, so clients cached with them are stale.
bool is_credentials_failure(ErrorCode code);

// Kinds of credential-store failure; each has its own reason and detail text.
enum class CredentialStoreFailure {
  PlatformFailure,   // detail "Platform failure: {}"
  NoStorageAccess,   // detail "Couldn't access platform storage: {}"
  NoEntry,           // detail "No matching credential found"
  BadEncoding,       // detail "Password data is not valid UTF-8"
  BadDataFormat,     // detail "Secret data is malformed: {}"
  BadStoreFormat,    // detail "Store data is malformed: {}"
  TooLong,           // detail "Value of '{}' is longer than the platform limit of {} chars"
  Invalid,           // detail "Value of '{}' is invalid: {}"
  Ambiguous,         // detail "Entry is matched by {} credentials: {}"
  NoDefaultStore,    // detail "No default store has been set, so cannot search or create entries"
  NotSupportedByStore,  // detail "Unsupported: {}"
  Other,             // detail: the store's own text
};

// One credential-store failure as the store layer reports it. `text` is the
// platform's message (or the reason/attribute as the kind needs), `attribute`
// and `limit`/`count` fill the placeholders of TooLong, Invalid and Ambiguous.
struct CredentialStoreError {
  CredentialStoreFailure kind = CredentialStoreFailure::Other;
  std::string text;
  std::string attribute;
  std::uint64_t number = 0;
};

struct AppError {
  ErrorCode code = ErrorCode::Internal;
  std::string message;
  std::optional<std::string> detail;
  bool retryable = false;

  // `AppError::new`: redacted message, no detail, the code's default retryability.
  static AppError make(ErrorCode code, std::string_view message);
  // `AppError::with_message`: redacted message, no detail, never retryable.
  static AppError with_message(ErrorCode code, std::string message);
  // All four fields; both texts are redacted.
  static AppError full(ErrorCode code, std::string_view message, std::optional<std::string_view> detail,
                       bool retryable);

  // Text form: the message alone.
  const std::string& to_string() const { return message; }

  friend bool operator==(const AppError&, const AppError&) = default;
};

// Writes {"code","message","detail"?,"retryable"} in that order (detail only when present).
void serialize_app_error(const AppError& error, nlohmann::ordered_json& out);
nlohmann::ordered_json app_error_to_ordered_json(const AppError& error);
// The rejection value of a failed command (keys in ascending order).
nlohmann::json app_error_to_value(const AppError& error);
// Reads the JSON object form back (used where records carry an error).
std::optional<AppError> app_error_from_value(const nlohmann::json& value);

// File-system or OS failure. `description` is the failure's own text; for an
// OS error use io_error_description(). Category from the error code.
AppError app_error_from_io(const std::error_code& ec, std::string_view description);
AppError app_error_from_io(const std::error_code& ec);   // description from ec
AppError app_error_from_errno(int err);                  // description "msg (os error N)"
// "<strerror> (os error N)"
std::string io_error_description(int err);

// Database failure: "Local database error." with the SQLite text as detail.
AppError app_error_from_sqlite(std::string_view sqlite_description);
// JSON reader or writer failure: "Invalid data: {}".
AppError app_error_from_json(std::string_view json_description);
// Credential-store failure for the named action ("save the credential", ...).
AppError app_error_from_credential_store(std::string_view action, const CredentialStoreError& failure);

}  // namespace orvane
