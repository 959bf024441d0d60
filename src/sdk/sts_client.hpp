// AWS STS client: GetCallerIdentity, AssumeRole and AssumeRoleWithWebIdentity
// over the Query protocol (form-encoded POST, XML answers), signed with
// SigV4 for service "sts" except AssumeRoleWithWebIdentity, which is sent
// unsigned as the service expects.
//
// Failures keep what the error classification needs: the HTTP status, the
// error code and message of the service, the request id, the response
// headers, the transport failure, or the failure of the credentials provider
// that should have signed the request.
//
// Thread-safety: an StsClient may be used from any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/credentials_types.hpp"
#include "sdk/http_client.hpp"
#include "sdk/s3_types.hpp"

namespace orvane::sdk {

enum class StsErrorKind {
  Construction,  // the request could not be built or signed
  Credentials,   // the credentials provider failed (see `credentials`)
  Dispatch,      // sending failed or the connection broke (see `transport`)
  Response,      // a response arrived that could not be understood
  Service,       // the service answered with an error document
};

struct StsError {
  StsErrorKind kind = StsErrorKind::Construction;
  // The client's own description of the failure.
  std::string message;
  int status = 0;               // HTTP status (Response, Service)
  std::string code;             // the service's error code, e.g. "AccessDenied"
  std::string service_message;  // the service's error message
  std::string request_id;
  HttpHeaders headers;  // response headers (Response, Service)
  std::optional<TransportError> transport;
  std::optional<CredentialsError> credentials;

  // True for a transport time-out.
  bool is_timeout() const { return transport && transport->is_timeout(); }
  // "HTTP 403, AccessDenied: User ... is not authorized" and the like.
  std::string describe() const;
};

template <class T>
using StsResult = std::expected<T, StsError>;

struct CallerIdentity {
  std::string account;
  std::string arn;
  std::string user_id;
  std::string request_id;
};

struct AssumeRoleRequest {
  std::string role_arn;
  std::string role_session_name;
  std::optional<std::string> external_id;
  std::optional<std::int32_t> duration_seconds;
};

struct AssumeRoleWithWebIdentityRequest {
  std::string role_arn;
  std::string role_session_name;
  SecretString web_identity_token;
  std::optional<std::int32_t> duration_seconds;
};

struct AssumedRole {
  Credentials credentials;  // provider_name "AssumeRole" / "WebIdentity", account from the ARN
  std::string arn;          // AssumedRoleUser/Arn
  std::string assumed_role_id;
  std::string request_id;
};

struct StsClientConfig {
  // Region to sign for and to build the default endpoint from.
  std::string region = "us-east-1";
  // Endpoint URL override ("http://127.0.0.1:5000"); else https://sts.<region>.amazonaws.com.
  std::optional<std::string> endpoint;
  // Signs GetCallerIdentity and AssumeRole; may be null when only
  // AssumeRoleWithWebIdentity is used.
  CredentialsProviderPtr credentials;
  HttpClient http{HttpOptions{}};
  // Attempts in all for retryable failures (transport errors, 5xx, throttling).
  int max_attempts = 3;
  std::chrono::milliseconds initial_backoff{200};
  std::chrono::milliseconds max_backoff{5000};
  // False: a timed-out attempt ends the call instead of being retried.
  bool retry_timeouts = true;
};

class StsClient {
 public:
  explicit StsClient(StsClientConfig config);

  StsResult<CallerIdentity> get_caller_identity(const rt::CancellationToken& cancel) const;
  // Errors: Credentials when the client's provider fails; Service for refusals
  // (AccessDenied, ...); Dispatch / Response as for any request.
  StsResult<AssumedRole> assume_role(const AssumeRoleRequest& request,
                                     const rt::CancellationToken& cancel) const;
  // Unsigned; the token is wiped from the request body after sending.
  StsResult<AssumedRole> assume_role_with_web_identity(
      const AssumeRoleWithWebIdentityRequest& request, const rt::CancellationToken& cancel) const;

  const std::string& endpoint() const { return endpoint_; }
  const StsClientConfig& config() const { return config_; }

 private:
  enum class Signing { Signed, Unsigned };
  StsResult<HttpResponse> call(std::string_view action, std::string body, Signing signing,
                               const rt::CancellationToken& cancel) const;

  StsClientConfig config_;
  std::string endpoint_;
};

// Account id of an ARN ("arn:aws:sts::123456789012:assumed-role/r/s"), or empty.
std::string account_from_arn(std::string_view arn);

// The same failure in the S3 client's error form, so that one classification
// serves both (a stalled transfer becomes S3ErrorKind::Timeout, every other
// transport failure Dispatch).
S3Error to_s3_error(const StsError& error);

// Turns a failed STS call made for a credentials provider into the provider's
// error: a provider failure keeps its kind, a transport time-out becomes
// ProviderTimedOut, everything else ProviderError. `what` names the step
// ("assuming role arn:...").
CredentialsError credentials_error_from_sts(std::string_view what, const StsError& error);

}  // namespace orvane::sdk
