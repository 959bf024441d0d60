// Credentials, the provider interface the S3 and STS clients draw them from,
// and the error a provider reports.
//
// Secrets (secret access key, session token) live in SecretString, which
// wipes its buffer (OPENSSL_cleanse) when it is destroyed or overwritten, so a
// released Credentials value leaves no secret behind in freed memory.
//
// Thread-safety: plain values. A CredentialsProvider must allow concurrent
// calls to credentials() from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cancellation.hpp"

namespace orvane::sdk {

// A string that wipes its storage on destruction and before every
// reassignment. Never logged: it has no stream or fmt formatter.
class SecretString {
 public:
  SecretString() = default;
  SecretString(std::string value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  SecretString(std::string_view value) : value_(value) {}        // NOLINT
  SecretString(const char* value) : value_(value ? value : "") {}  // NOLINT
  SecretString(const SecretString& other) : value_(other.value_) {}
  SecretString(SecretString&& other) noexcept : value_(other.value_) { other.clear(); }
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString() { wipe(); }

  // The secret itself, for signing or for handing to a store.
  const std::string& reveal() const { return value_; }
  bool empty() const { return value_.empty(); }
  std::size_t size() const { return value_.size(); }
  void clear() { wipe(); value_.clear(); }

  friend bool operator==(const SecretString& a, const SecretString& b) { return a.value_ == b.value_; }

 private:
  void wipe() noexcept;
  std::string value_;
};

// Where the layer hands the secrets it reads that are not credentials
// themselves (an SSO access token, refresh token and client secret, a
// web-identity token) as soon as it has them, so that the application can
// mask them wherever a server quotes them back. The layer knows nothing of
// the application: the application installs one observer for the process
// (once, before it resolves credentials); without one, secrets go nowhere.
// The observer must allow calls from any thread and keep no reference to
// the view.
using SecretObserver = void (*)(std::string_view secret);
void set_secret_observer(SecretObserver observer);
// Hands `secret` to the installed observer, if any; an empty one is skipped.
void observe_secret(const SecretString& secret);

// One set of AWS credentials. `session_token` is empty for long-term keys.
// `expiration` is set for temporary credentials; providers refresh before it.
struct Credentials {
  std::string access_key_id;
  SecretString secret_access_key;
  SecretString session_token;
  std::optional<std::chrono::system_clock::time_point> expiration;
  // Which provider produced them ("Environment", "Profile", "SSO", ...), for diagnostics.
  std::string provider_name;
  // The account, when the provider knows it (SSO, STS).
  std::string account_id;
};

// The kinds of credential-provider failure that callers tell apart.
enum class CredentialsErrorKind {
  NotLoaded,             // no provider had credentials
  ProviderTimedOut,      // a provider (process, STS, SSO) took too long
  InvalidConfiguration,  // the configuration files or environment are malformed
  ProviderError,         // a provider ran and failed (STS refused, process failed, ...)
  Unhandled,             // anything else
};

// A failure of the credential provider chain. `message` is the provider's own
// description (never holding a secret); `causes` is the chain of underlying
// errors, outermost first.
struct CredentialsError {
  CredentialsErrorKind kind = CredentialsErrorKind::Unhandled;
  std::string message;
  std::vector<std::string> causes;
};

template <class T>
using CredentialsResult = std::expected<T, CredentialsError>;

// Source of credentials for a client. Implementations cache and refresh as
// they see fit; each call returns credentials valid for at least a few
// minutes, or an error. `cancel` aborts a slow provider (returns
// CredentialsErrorKind::ProviderTimedOut or ProviderError as fits).
class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual CredentialsResult<Credentials> credentials(const rt::CancellationToken& cancel) = 0;
};

// Always returns the same credentials.
class StaticCredentialsProvider final : public CredentialsProvider {
 public:
  explicit StaticCredentialsProvider(Credentials credentials) : credentials_(std::move(credentials)) {}
  CredentialsResult<Credentials> credentials(const rt::CancellationToken&) override { return credentials_; }

 private:
  Credentials credentials_;
};

using CredentialsProviderPtr = std::shared_ptr<CredentialsProvider>;

}  // namespace orvane::sdk
