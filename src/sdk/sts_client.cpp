/*
 * Talks to AWS STS: the public operations build a parameter string, `StsClient::call` puts the
 * action and version in front of it, signs it if asked, sends it with retries, and the XML answer
 * becomes a typed result or an `StsError`. Credentials are loaded once per call and reused for its
 * retries, while the request and its signature are built anew for each attempt. The two role
 * operations share one parser, which works inside the response body, so they wipe that body only
 * after parsing. Two converters at the module's edge translate an `StsError` into the error types
 * of the S3 client and of the credentials providers.
 */
#include "sdk/sts_client.hpp"

#include <algorithm>
#include <random>

#include <pugixml.hpp>

#include "lib/secret_wipe.hpp"
#include "sdk/aws_config.hpp"
#include "sdk/credentials_time.hpp"
#include "sdk/sigv4.hpp"

namespace orvane::sdk {
namespace {

constexpr std::string_view kApiVersion = "2011-06-15";

// Depth-first search for the first element called `name`.
pugi::xml_node find_element(pugi::xml_node root, const char* name) {
  // Returns a null node when nothing matches. pugixml lets callers chain `child()` and `text()` on
  // a null node, so they need no check of their own. Names are compared literally, including any
  // namespace prefix.
  return root.find_node([name](pugi::xml_node node) {
    return node.type() == pugi::node_element && std::string_view(node.name()) == name;
  });
}

// A missing child and an empty one both give "", so callers cannot tell them apart.
std::string child_text(pugi::xml_node node, const char* name) {
  return node.child(name).text().as_string();
}

// Catches throttling and outages reported under a status that would not be retried by itself, such
// as 400 with "Throttling". The match is exact and case-sensitive.
bool is_retryable_code(std::string_view code) {
  static constexpr std::string_view kCodes[] = {
      "Throttling",      "ThrottlingException",    "RequestLimitExceeded",
      "TooManyRequests", "RequestThrottled",       "ServiceUnavailable",
      "InternalFailure", "InternalError",          "IDPCommunicationError",
      "RequestTimeout",  "PriorRequestNotComplete"};
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

// Picks a random delay between zero and a cap that doubles with `attempt`, which spreads out
// clients that failed together. With the default 200 ms and 5000 ms, attempt 0 has a cap of 200,
// attempt 3 of 1600, and attempt 5 would reach 6400 but is cut to 5000.
std::chrono::milliseconds backoff_delay(int attempt, const StsClientConfig& config) {
  // One generator per thread, since a shared engine would need a lock when several threads use
  // clients at once.
  thread_local std::mt19937_64 random{std::random_device{}()};
  // The exponent stops at 20 because a shift by 64 or more is undefined; it also keeps the product
  // small: 200 * 2^20 is about 210 million.
  const auto cap = std::min<std::int64_t>(
      config.max_backoff.count(),
      config.initial_backoff.count() * (std::int64_t{1} << std::min(attempt, 20)));
  // The distribution requires its lower bound not to exceed the upper one, so a negative cap from
  // the configuration becomes 0, meaning no delay.
  std::uniform_int_distribution<std::int64_t> pick(0, std::max<std::int64_t>(cap, 0));
  return std::chrono::milliseconds(pick(random));
}

// Turns an answer outside 2xx into an error. `load_buffer` parses a copy, which leaves the body
// intact for the caller to wipe afterwards.
StsError service_error(const HttpResponse& response) {
  StsError error;
  error.status = response.status;
  error.headers = response.headers;
  error.request_id = response.headers.get("x-amzn-RequestId").value_or("");
  pugi::xml_document doc;
  if (doc.load_buffer(response.body.data(), response.body.size())) {
    if (pugi::xml_node node = find_element(doc, "Error")) {
      error.code = child_text(node, "Code");
      error.service_message = child_text(node, "Message");
    }
    // The header's request id wins; the one in the body only fills the gap when the header is
    // absent or empty.
    if (pugi::xml_node id = find_element(doc, "RequestId"); id && error.request_id.empty()) {
      error.request_id = id.text().as_string();
    }
  }
  // The presence of a code decides the kind. An HTML page from a proxy with status 502 ends up as
  // Response, yet `call` still retries it because of its status.
  if (error.code.empty()) {
    error.kind = StsErrorKind::Response;
    error.message =
        "HTTP " + std::to_string(response.status) + "; the response could not be parsed";
  } else {
    error.kind = StsErrorKind::Service;
    error.message = "the STS service returned an error";
  }
  return error;
}

// `result_name` selects the element that wraps the answer, and `provider_name` is stamped on the
// credentials. The document points into `body`, so the buffer must stay unchanged until this
// function returns; the fields of the result are copies that outlive it.
StsResult<AssumedRole> parse_assumed_role(std::string& body, std::string_view result_name,
                                          std::string_view provider_name) {
  // Parsed in place so that the secrets exist only in `body`, which is wiped below.
  pugi::xml_document doc;
  const auto parsed = doc.load_buffer_inplace(body.data(), body.size());
  const auto fail = [&](std::string message) -> StsResult<AssumedRole> {
    StsError error;
    error.kind = StsErrorKind::Response;
    error.status = 200;
    error.message = std::move(message);
    return std::unexpected(std::move(error));
  };
  if (!parsed) return fail("the STS response is not XML");
  // A missing result element gives a null node whose children are null too, so the single check on
  // `creds` covers both cases.
  pugi::xml_node result = find_element(doc, std::string(result_name).c_str());
  pugi::xml_node creds = result.child("Credentials");
  if (!creds) return fail("the STS response has no credentials");
  AssumedRole role;
  role.credentials.access_key_id = child_text(creds, "AccessKeyId");
  // Reads through a view of the parse buffer instead of `child_text`, which would leave the secret
  // in a temporary plain string.
  role.credentials.secret_access_key =
      SecretString(std::string_view(creds.child("SecretAccessKey").text().get()));
  role.credentials.session_token =
      SecretString(std::string_view(creds.child("SessionToken").text().get()));
  const auto expiration = parse_iso8601(creds.child("Expiration").text().get());
  // The key id, the secret and a readable expiration are all mandatory; without one of them the
  // whole answer is refused.
  if (role.credentials.access_key_id.empty() || role.credentials.secret_access_key.empty() ||
      !expiration) {
    return fail("the STS response has incomplete credentials");
  }
  role.credentials.expiration = expiration;
  role.credentials.provider_name = std::string(provider_name);
  pugi::xml_node user = result.child("AssumedRoleUser");
  role.arn = child_text(user, "Arn");
  role.assumed_role_id = child_text(user, "AssumedRoleId");
  role.credentials.account_id = account_from_arn(role.arn);
  // Searched from the document root, because STS places the request id in the metadata beside the
  // result element, not inside it.
  role.request_id = find_element(doc, "RequestId").text().as_string();
  return role;
}

// Starts with '&', so the parameters can follow "Action=...&Version=..." directly. Only the value
// is encoded; names must be literals that need no escaping.
void append_param(std::string& body, std::string_view name, std::string_view value) {
  body += '&';
  body += name;
  body += '=';
  body += uri_encode(value);
}

}  // namespace

// The Service text is built from status and code because `message` holds just a generic sentence
// for that kind. Construction and Response fall through to `message`.
std::string StsError::describe() const {
  switch (kind) {
    case StsErrorKind::Service: {
      std::string text = "HTTP " + std::to_string(status) + ", " + code;
      if (!service_message.empty()) text += ": " + service_message;
      return text;
    }
    case StsErrorKind::Dispatch:
      return transport ? message + ": " + transport->message : message;
    case StsErrorKind::Credentials:
      return credentials ? message + ": " + credentials->message : message;
    default:
      return message;
  }
}

std::string account_from_arn(std::string_view arn) {
  // arn:partition:service:region:account:resource
  std::size_t pos = 0;
  // Each round moves past one colon. For "arn:aws:sts::123456789012:assumed-role/r/s" the fourth
  // colon is at index 12, so `pos` ends at 13 and the closing colon is found at 25, giving 12
  // digits.
  for (int field = 0; field < 4; ++field) {
    pos = arn.find(':', pos);
    if (pos == std::string_view::npos) return {};
    ++pos;
  }
  // The account must be closed by another colon. An ARN with an empty account field, such as
  // "arn:aws:s3:::bucket", also gives an empty result.
  const std::size_t end = arn.find(':', pos);
  if (!arn.starts_with("arn:") || end == std::string_view::npos) return {};
  return std::string(arn.substr(pos, end - pos));
}

// The causes run from the outside in: the transport message, then the provider's message, then the
// provider's own causes.
S3Error to_s3_error(const StsError& error) {
  S3Error out;
  switch (error.kind) {
    case StsErrorKind::Construction:
      out.kind = S3ErrorKind::Construction;
      break;
    case StsErrorKind::Credentials:
      out.kind = S3ErrorKind::Credentials;
      break;
    case StsErrorKind::Response:
      out.kind = S3ErrorKind::Response;
      break;
    case StsErrorKind::Service:
      out.kind = S3ErrorKind::Service;
      break;
    case StsErrorKind::Dispatch:
      out.kind = error.transport && error.transport->kind == TransportErrorKind::StallTimeout
                     ? S3ErrorKind::Timeout
                     : S3ErrorKind::Dispatch;
      break;
  }
  out.message = error.message;
  if (error.transport) out.causes.push_back(error.transport->message);
  if (error.credentials) {
    out.causes.push_back(error.credentials->message);
    out.causes.insert(out.causes.end(), error.credentials->causes.begin(),
                      error.credentials->causes.end());
  }
  out.status = error.status;
  // An empty string means "unknown" in `StsError`, so these fields of the S3 error are assigned
  // only when there is a value.
  if (!error.code.empty()) out.code = error.code;
  if (!error.service_message.empty()) out.service_message = error.service_message;
  if (!error.request_id.empty()) out.request_id = error.request_id;
  out.headers = error.headers;
  out.transport = error.transport;
  out.credentials = error.credentials;
  out.attempts = 1;
  return out;
}

CredentialsError credentials_error_from_sts(std::string_view what, const StsError& error) {
  CredentialsError result;
  result.message = std::string(what) + " failed";
  // No request was sent in this case, so there is no status or request id to report. Keeping the
  // kind lets a caller still tell NotLoaded from a real failure.
  if (error.kind == StsErrorKind::Credentials && error.credentials) {
    result.kind = error.credentials->kind;
    result.causes.push_back(error.credentials->message);
    result.causes.insert(result.causes.end(), error.credentials->causes.begin(),
                         error.credentials->causes.end());
    return result;
  }
  result.kind = error.is_timeout() ? CredentialsErrorKind::ProviderTimedOut
                                   : CredentialsErrorKind::ProviderError;
  // The description comes first among the causes; callers look for the service's error code there.
  result.causes.push_back(error.describe());
  if (!error.request_id.empty()) result.causes.push_back("request id " + error.request_id);
  return result;
}

StsClient::StsClient(StsClientConfig config) : config_(std::move(config)) {
  endpoint_ = config_.endpoint ? *config_.endpoint : aws_service_endpoint("sts", config_.region);
  while (endpoint_.size() > 1 && endpoint_.back() == '/') endpoint_.pop_back();
}

// `body` is either empty or begins with '&', as `append_param` writes it. Only a 2xx response is
// returned as a value.
StsResult<HttpResponse> StsClient::call(std::string_view action, std::string body, Signing signing,
                                        const rt::CancellationToken& cancel) const {
  std::string form = "Action=" + std::string(action) + "&Version=" + std::string(kApiVersion);
  form += body;
  // The parameters now live in `form`, so this copy can go at once. `form` may hold a web identity
  // token and is wiped before every return below.
  wipe_string(body);
  const std::string url = endpoint_ + "/";

  std::optional<Credentials> credentials;
  if (signing == Signing::Signed) {
    if (!config_.credentials) {
      StsError error;
      error.kind = StsErrorKind::Credentials;
      error.message = "no credentials provider is configured";
      error.credentials = CredentialsError{
          CredentialsErrorKind::NotLoaded, "no credentials provider is configured", {}};
      wipe_string(form);
      return std::unexpected(std::move(error));
    }
    auto loaded = config_.credentials->credentials(cancel);
    if (!loaded) {
      StsError error;
      error.kind = StsErrorKind::Credentials;
      error.message = "failed to load the credentials for STS";
      error.credentials = std::move(loaded.error());
      wipe_string(form);
      return std::unexpected(std::move(error));
    }
    credentials = std::move(*loaded);
  }

  // A limit of zero or less still sends one request, so `outcome` is replaced before the loop
  // ends.
  const int attempts = std::max(1, config_.max_attempts);
  StsResult<HttpResponse> outcome = std::unexpected(StsError{});
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // The first attempt starts without a wait. Cancelling during a wait replaces the previous
    // attempt's error with a cancellation.
    if (attempt > 0 && cancel.wait_for(backoff_delay(attempt - 1, config_))) {
      StsError error;
      error.kind = StsErrorKind::Dispatch;
      error.message = "the STS request was cancelled";
      error.transport = TransportError{TransportErrorKind::Cancelled, 0, "cancelled"};
      outcome = std::unexpected(std::move(error));
      break;
    }
    // Built anew for each attempt, because a SigV4 signature carries its own time stamp.
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers.set("content-type", "application/x-www-form-urlencoded; charset=utf-8");
    request.headers.set("accept", "application/xml");
    if (credentials) {
      SigningOptions options;
      options.service = "sts";
      options.region = config_.region;
      // S3 has its own path encoding and expects a content hash header; STS follows the general
      // SigV4 rules.
      options.s3_path_rules = false;
      options.add_content_sha256_header = false;
      // The headers set above must be in place before signing, and the hash must cover exactly the
      // bytes that are sent as the body.
      auto signed_ok =
          sign_request("POST", url, request.headers, sha256_hex(form), *credentials, options);
      if (!signed_ok) {
        StsError error;
        error.kind = StsErrorKind::Construction;
        error.message = "the request could not be signed: " + signed_ok.error().message;
        outcome = std::unexpected(std::move(error));
        break;
      }
    }
    // The request gets a copy, so `form` is still there for a retry. The copy is wiped before the
    // result is examined, which covers success and failure alike.
    request.body = MemoryBody{form};
    auto response = config_.http.send(request, cancel);
    wipe_string(std::get<MemoryBody>(request.body).data);
    if (!response) {
      StsError error;
      error.kind = StsErrorKind::Dispatch;
      error.message = "the STS request could not be sent";
      error.transport = response.error();
      const bool retry =
          response.error().is_retryable() && (config_.retry_timeouts || !response.error().is_timeout());
      outcome = std::unexpected(std::move(error));
      if (!retry) break;
      continue;
    }
    if (response->status >= 200 && response->status < 300) {
      outcome = std::move(*response);
      break;
    }
    // The error is extracted first, since the next line destroys the body it is read from.
    StsError error = service_error(*response);
    wipe_string(response->body);
    // A 503 is retried by status and a 400 with "Throttling" by code, while a 403 with
    // "AccessDenied" ends the loop.
    const bool retry =
        response->status >= 500 || response->status == 429 || is_retryable_code(error.code);
    outcome = std::unexpected(std::move(error));
    if (!retry) break;
  }
  wipe_string(form);
  return outcome;
}

// Only an unparsable body is an error here; an element missing from the answer leaves its string
// empty.
StsResult<CallerIdentity> StsClient::get_caller_identity(
    const rt::CancellationToken& cancel) const {
  auto response = call("GetCallerIdentity", "", Signing::Signed, cancel);
  if (!response) return std::unexpected(std::move(response.error()));
  pugi::xml_document doc;
  if (!doc.load_buffer(response->body.data(), response->body.size())) {
    StsError error;
    error.kind = StsErrorKind::Response;
    error.status = response->status;
    error.headers = response->headers;
    error.message = "the STS response is not XML";
    return std::unexpected(std::move(error));
  }
  pugi::xml_node result = find_element(doc, "GetCallerIdentityResult");
  CallerIdentity identity;
  identity.account = child_text(result, "Account");
  identity.arn = child_text(result, "Arn");
  identity.user_id = child_text(result, "UserId");
  identity.request_id = find_element(doc, "RequestId").text().as_string();
  return identity;
}

// Optional parameters are left out entirely when unset, which leaves the default to the service.
StsResult<AssumedRole> StsClient::assume_role(const AssumeRoleRequest& request,
                                              const rt::CancellationToken& cancel) const {
  std::string body;
  append_param(body, "RoleArn", request.role_arn);
  append_param(body, "RoleSessionName", request.role_session_name);
  if (request.external_id) append_param(body, "ExternalId", *request.external_id);
  if (request.duration_seconds)
    append_param(body, "DurationSeconds", std::to_string(*request.duration_seconds));
  auto response = call("AssumeRole", std::move(body), Signing::Signed, cancel);
  if (!response) return std::unexpected(std::move(response.error()));
  auto role = parse_assumed_role(response->body, "AssumeRoleResult", "AssumeRole");
  wipe_string(response->body);
  return role;
}

// The token takes the place of a signature, so this works without a configured credentials
// provider. Moving `body` into `call` avoids leaving a second copy of the token here.
StsResult<AssumedRole> StsClient::assume_role_with_web_identity(
    const AssumeRoleWithWebIdentityRequest& request, const rt::CancellationToken& cancel) const {
  std::string body;
  append_param(body, "RoleArn", request.role_arn);
  append_param(body, "RoleSessionName", request.role_session_name);
  append_param(body, "WebIdentityToken", request.web_identity_token.reveal());
  if (request.duration_seconds)
    append_param(body, "DurationSeconds", std::to_string(*request.duration_seconds));
  auto response = call("AssumeRoleWithWebIdentity", std::move(body), Signing::Unsigned, cancel);
  if (!response) return std::unexpected(std::move(response.error()));
  auto role = parse_assumed_role(response->body, "AssumeRoleWithWebIdentityResult", "WebIdentity");
  wipe_string(response->body);
  return role;
}

}  // namespace orvane::sdk
