/*
 * Turns the settings of an SSO profile into short-lived role credentials in two stages. A bearer
 * token is taken from the cache file on disk, refreshed over HTTP when it is close to expiry, and
 * then presented to the portal, whose JSON answer becomes a Credentials value. The settings decide
 * the cache file name, the default endpoints and the account and role asked for, so they must be
 * complete before a provider is built from them. Failures travel back as CredentialsError values
 * with a list of causes, and buffers that held tokens or secrets are wiped once their contents
 * have been extracted.
 */
#include "sdk/sso_credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include <openssl/evp.h>

#include "lib/ascii.hpp"
#include "lib/secret_wipe.hpp"
#include "sdk/credentials_json.hpp"
#include "sdk/credentials_time.hpp"

namespace orvane::sdk {
namespace {

constexpr std::string_view kProviderName = "SSO";
// Serves as the main message when no cached token exists or an expired one could not be renewed,
// and as an added cause when the portal answers 401.
constexpr std::string_view kLoginHint =
    "the SSO session has expired or is otherwise invalid; run `aws sso login` for this profile";

CredentialsError provider_error(std::string message, std::vector<std::string> causes = {}) {
  return CredentialsError{CredentialsErrorKind::ProviderError, std::move(message),
                          std::move(causes)};
}

CredentialsError invalid_configuration(std::string message) {
  return CredentialsError{CredentialsErrorKind::InvalidConfiguration, std::move(message), {}};
}

// Keeps time-outs apart from other transport failures by error kind, so a caller can tell them
// apart without reading the text. The transport detail goes into the single cause as "kind:
// message".
CredentialsError transport_failure(std::string_view what, const TransportError& error) {
  return CredentialsError{
      error.is_timeout() ? CredentialsErrorKind::ProviderTimedOut
                         : CredentialsErrorKind::ProviderError,
      std::string(what) + " failed",
      {std::string(transport_error_kind_name(error.kind)) + ": " + error.message}};
}

std::string trim_slash(std::string url) {
  while (url.size() > 1 && url.back() == '/') url.pop_back();
  return url;
}

// Writes `text` to a temporary file (mode 0600) beside `path`, flushes it and
// moves it over `path`.
bool write_private_file_atomically(const std::filesystem::path& path, std::string_view text) {
  // One generator per thread, so concurrent callers share no generator state and need no lock.
  thread_local std::mt19937_64 random{std::random_device{}()};
  // The temporary name extends the full target path, which keeps both in one directory; rename can
  // replace a file in one step only within a single file system.
  const std::filesystem::path tmp = path.string() + ".tmp-" + std::to_string(random() % 1000000000);
  // O_EXCL makes a name that already exists an error, so two writers that draw the same number
  // cannot share a temporary file. The mode is given at creation, leaving no moment when the
  // tokens are readable by other users.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  // write may accept fewer bytes than it was given, so the loop continues from the first unwritten
  // byte.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so that a crash does not leave the final name pointing
  // at contents that never reached the disk.
  ok = ok && ::fsync(fd) == 0;
  // close stands on the left of && so that the descriptor is released even after an earlier
  // failure.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = std::rename(tmp.c_str(), path.c_str()) == 0;
  // After any failure the temporary file, which may hold part of the tokens, is removed and the
  // target keeps its old contents.
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// Builds one line from the status, the first error code found and the first description found.
// Status 400 with error "invalid_grant" and error_description "expired" gives "HTTP 400,
// invalid_grant: expired". It reads the response body, so callers must call it before wiping that
// body.
std::string service_error_text(const HttpResponse& response) {
  std::string text = "HTTP " + std::to_string(response.status);
  if (auto doc = parse_json(response.body); doc && doc->is_object()) {
    WipedJson wiped(std::move(*doc));
    for (const char* key : {"error", "__type", "Code", "code"}) {
      if (auto value = json_string(*wiped, key)) {
        text += ", " + *value;
        break;
      }
    }
    for (const char* key : {"error_description", "message", "Message"}) {
      if (auto value = json_string(*wiped, key)) {
        text += ": " + *value;
        break;
      }
    }
  } else if (auto type = response.headers.get("x-amzn-ErrorType")) {
    // Keeps what precedes the first colon; with no colon, find returns npos and substr yields the
    // whole value. The header is consulted only when the body is not a JSON object.
    text += ", " + type->substr(0, type->find(':'));
  }
  return text;
}

}  // namespace

// With an sso_session, the start URL and region come from the session section, and copies in the
// profile are merely checked against it. Account and role come from the profile in both forms.
CredentialsResult<SsoProfileSettings> sso_settings_for_profile(const AwsSharedConfig& config,
                                                               const AwsProfile& profile) {
  SsoProfileSettings settings;
  const auto profile_url = profile.get("sso_start_url");
  const auto profile_region = profile.get("sso_region");
  if (auto session = profile.get("sso_session")) {
    const IniSection* section = config.sso_session(*session);
    if (section == nullptr) {
      return std::unexpected(
          invalid_configuration("profile " + profile.name + " names sso_session " + *session +
                                ", but there is no [sso-session " + *session + "] section"));
    }
    // An absent key reads as an empty string, which the completeness check further down reports by
    // name.
    const auto value = [&](std::string_view key) -> std::string {
      auto it = section->find(key);
      return it == section->end() ? std::string() : it->second;
    };
    settings.session_name = *session;
    settings.start_url = value("sso_start_url");
    settings.region = value("sso_region");
    // The comparison is exact, so a trailing slash on one side alone counts as a difference. It
    // also fires when the profile has a start URL and the session section has none, ahead of the
    // check for missing keys.
    if (profile_url && *profile_url != settings.start_url) {
      return std::unexpected(invalid_configuration(
          "profile " + profile.name + " has an sso_start_url that differs from its sso-session's"));
    }
    if (profile_region && *profile_region != settings.region) {
      return std::unexpected(invalid_configuration(
          "profile " + profile.name + " has an sso_region that differs from its sso-session's"));
    }
  } else {
    settings.start_url = profile_url.value_or("");
    settings.region = profile_region.value_or("");
  }
  settings.account_id = profile.get("sso_account_id").value_or("");
  settings.role_name = profile.get("sso_role_name").value_or("");
  // Gathers every missing key before failing, so one error can read "missing sso_region,
  // sso_role_name" and the user can mend them together.
  std::vector<std::string> missing;
  if (settings.start_url.empty()) missing.push_back("sso_start_url");
  if (settings.region.empty()) missing.push_back("sso_region");
  if (settings.account_id.empty()) missing.push_back("sso_account_id");
  if (settings.role_name.empty()) missing.push_back("sso_role_name");
  if (!missing.empty()) {
    std::string list;
    for (const auto& key : missing) list += (list.empty() ? "" : ", ") + key;
    return std::unexpected(invalid_configuration("the SSO configuration of profile " +
                                                 profile.name + " is incomplete (missing " + list +
                                                 ")"));
  }
  return settings;
}

std::string sha1_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high half first: 0xA9 becomes "a9". A SHA-1 digest of 20 bytes
  // thus becomes 40 characters.
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

std::filesystem::path sso_token_cache_path(const Environment& env,
                                           const SsoProfileSettings& settings) {
  // The hashed text must match byte for byte what the login tool hashed, otherwise the lookup ends
  // at a file that does not exist.
  const std::string key = settings.session_name ? *settings.session_name : settings.start_url;
  return env.home() / ".aws" / "sso" / "cache" / (sha1_hex(key) + ".json");
}

// Does not judge whether the token is still valid: an expired one is returned as a success, and
// usable_token decides what to do with it.
CredentialsResult<SsoToken> read_sso_token(const std::filesystem::path& path) {
  auto text = read_optional_file(path);
  // There are three outcomes to separate: a read error, a file that does not exist (an empty
  // optional, answered with the login hint) and the text itself.
  if (!text) {
    return std::unexpected(provider_error("the SSO token cache could not be read",
                                          {path.string() + ": " + text.error().message()}));
  }
  if (!*text)
    return std::unexpected(
        provider_error(std::string(kLoginHint), {"no cached token at " + path.string()}));
  auto parsed = parse_json(**text);
  // The raw text holds the same secrets as the parsed tree, so it is wiped before any of the
  // returns below.
  wipe_string(**text);
  if (!parsed || !parsed->is_object()) {
    if (parsed) wipe_json_strings(*parsed);
    return std::unexpected(
        provider_error("the SSO token cache is not valid JSON", {path.string()}));
  }
  WipedJson doc(std::move(*parsed));
  SsoToken token;
  auto access = json_secret(*doc, "accessToken");
  auto expires = json_string(*doc, "expiresAt");
  // A missing expiresAt and one that does not parse both end as nullopt and are rejected together
  // below.
  auto expires_at = expires ? parse_iso8601(*expires) : std::nullopt;
  if (!access || access->empty() || !expires_at) {
    return std::unexpected(provider_error(
        "the SSO token cache has no valid accessToken and expiresAt", {path.string()}));
  }
  token.access_token = std::move(*access);
  token.expires_at = *expires_at;
  // The refresh token and client fields are optional here; without them the token still works
  // until it expires, but usable_token will not try to refresh it.
  if (auto refresh = json_secret(*doc, "refreshToken")) token.refresh_token = std::move(*refresh);
  token.client_id = json_string(*doc, "clientId").value_or("");
  if (auto secret = json_secret(*doc, "clientSecret")) token.client_secret = std::move(*secret);
  observe_secret(token.access_token);
  observe_secret(token.refresh_token);
  observe_secret(token.client_secret);
  if (auto reg = json_string(*doc, "registrationExpiresAt"))
    token.registration_expires_at = parse_iso8601(*reg);
  return token;
}

SsoCredentialsProvider::SsoCredentialsProvider(SsoProfileSettings settings,
                                               SsoProviderOptions options)
    : settings_(std::move(settings)), options_(std::move(options)) {}

CredentialsResult<SsoToken> SsoCredentialsProvider::usable_token(
    const rt::CancellationToken& cancel) {
  const std::filesystem::path path = sso_token_cache_path(options_.env, settings_);
  auto token = read_sso_token(path);
  if (!token) return token;
  const auto now = std::chrono::system_clock::now();
  // With the default window of five minutes, a token with six minutes left is returned as it is,
  // while one with four minutes left goes on to the refresh attempt.
  if (token->expires_at > now + options_.refresh_window) return token;

  // The legacy form without a session name is never refreshed. A cache file that gives no
  // registration expiry is taken to have a valid registration.
  const bool refreshable =
      settings_.session_name && !token->refresh_token.empty() && !token->client_id.empty() &&
      !token->client_secret.empty() &&
      (!token->registration_expires_at || *token->registration_expires_at > now);
  std::vector<std::string> causes;
  if (refreshable) {
    // The endpoint is chosen in order: the explicit override, the configured URL, then the
    // regional default. An empty override counts as none, and a shared configuration that fails to
    // load simply leads to the default.
    std::string oidc = options_.oidc_endpoint ? *options_.oidc_endpoint : std::string();
    if (oidc.empty()) {
      auto shared = AwsSharedConfig::load(options_.env);
      if (shared)
        oidc = configured_endpoint_url(options_.env, *shared, std::nullopt, kSsoOidcEndpoint)
                   .value_or("");
      if (oidc.empty()) oidc = aws_service_endpoint("oidc", settings_.region);
    }
    nlohmann::json body = {{"clientId", token->client_id},
                           {"clientSecret", token->client_secret.reveal()},
                           {"grantType", "refresh_token"},
                           {"refreshToken", token->refresh_token.reveal()}};
    HttpRequest request;
    request.method = "POST";
    request.url = trim_slash(oidc) + "/token";
    request.headers.set("content-type", "application/json");
    request.body = MemoryBody{body.dump()};
    // dump() has already copied the secrets into the request body, so the JSON tree can be wiped
    // before sending; the body itself is wiped straight after the send, ahead of every return.
    wipe_json_strings(body);
    auto response = options_.http.send(request, cancel);
    wipe_string(std::get<MemoryBody>(request.body).data);
    if (!response) {
      if (response.error().kind == TransportErrorKind::Cancelled) {
        return std::unexpected(provider_error("loading credentials was cancelled"));
      }
      // An expired token leaves nothing to fall back on, so the transport error is returned with
      // its own kind, and a time-out stays recognisable as one. With a token still valid, the
      // failure is just noted as a cause and the code goes on.
      if (token->expires_at <= now || (!options_.retry_timeouts && response.error().is_timeout()))
        return std::unexpected(transport_failure("refreshing the SSO token", response.error()));
      causes.push_back("refreshing the SSO token failed: " + response.error().message);
    } else if (response->status != 200) {
      causes.push_back("refreshing the SSO token failed: " + service_error_text(*response));
      wipe_string(response->body);
    } else {
      auto parsed = parse_json(response->body);
      wipe_string(response->body);
      if (parsed && parsed->is_object()) {
        WipedJson answer(std::move(*parsed));
        auto access = json_secret(*answer, "accessToken");
        auto expires_in = answer->find("expiresIn");
        if (access && !access->empty() && expires_in != answer->end() &&
            expires_in->is_number_integer()) {
          token->access_token = std::move(*access);
          // expiresIn is a number of seconds, counted from the time taken before the request. With
          // now at 12:00:00 and 3600, expiry is set to 13:00:00, slightly early rather than late.
          token->expires_at = now + std::chrono::seconds(expires_in->get<std::int64_t>());
          // The answer may omit the refresh token; the one from the cache then stays in use and is
          // written back.
          if (auto refresh = json_secret(*answer, "refreshToken"); refresh && !refresh->empty()) {
            token->refresh_token = std::move(*refresh);
          }
          observe_secret(token->access_token);
          observe_secret(token->refresh_token);
          // Write the refreshed token back, keeping every other member of the
          // cache file. A failed write only costs a refresh next time.
          if (auto text = read_optional_file(path); text && *text) {
            if (auto cached = parse_json(**text); cached && cached->is_object()) {
              WipedJson file(std::move(*cached));
              (*file)["accessToken"] = token->access_token.reveal();
              (*file)["expiresAt"] = format_iso8601(token->expires_at);
              if (!token->refresh_token.empty())
                (*file)["refreshToken"] = token->refresh_token.reveal();
              std::string out = file->dump(2);
              write_private_file_atomically(path, out);
              wipe_string(out);
            }
            wipe_string(**text);
          }
          return token;
        }
      }
      causes.push_back(
          "refreshing the SSO token failed: the OIDC answer has no accessToken and expiresIn");
    }
  }
  // Reached when no refresh was possible or it failed. A token inside the refresh window but not
  // yet expired is still good for this call, and the collected causes are dropped.
  if (token->expires_at > now) return token;
  // The expiry goes first, so the causes read as the state of the token followed by why refreshing
  // did not help.
  causes.insert(causes.begin(),
                "the cached SSO token expired at " + format_iso8601(token->expires_at));
  return std::unexpected(provider_error(std::string(kLoginHint), std::move(causes)));
}

CredentialsResult<Credentials> SsoCredentialsProvider::credentials(
    const rt::CancellationToken& cancel) {
  auto token = usable_token(cancel);
  if (!token) return std::unexpected(std::move(token.error()));

  std::string portal = options_.portal_endpoint ? *options_.portal_endpoint : std::string();
  if (portal.empty()) {
    auto shared = AwsSharedConfig::load(options_.env);
    if (shared)
      portal =
          configured_endpoint_url(options_.env, *shared, std::nullopt, kSsoEndpoint).value_or("");
    if (portal.empty()) portal = aws_service_endpoint("portal.sso", settings_.region);
  }
  HttpRequest request;
  request.method = "GET";
  // Account and role are percent-encoded, so characters such as "&" or "=" in them cannot alter
  // the query.
  request.url = trim_slash(portal) +
                "/federation/credentials?account_id=" + uri_encode(settings_.account_id) +
                "&role_name=" + uri_encode(settings_.role_name);
  request.headers.set("x-amz-sso_bearer_token", token->access_token.reveal());
  request.headers.set("accept", "application/json");
  auto response = options_.http.send(request, cancel);
  for (auto& [name, value] : request.headers.entries()) {
    // The header list is released with the request; wipe its copy of the token first.
    if (ascii_iequals(name, "x-amz-sso_bearer_token"))
      wipe_bytes(const_cast<char*>(value.data()), value.size());
  }
  if (!response) {
    if (response.error().kind == TransportErrorKind::Cancelled) {
      return std::unexpected(provider_error("loading credentials was cancelled"));
    }
    return std::unexpected(transport_failure("the SSO GetRoleCredentials call", response.error()));
  }
  if (response->status != 200) {
    // The error text is taken from the body before the next line wipes it.
    std::string text = service_error_text(*response);
    wipe_string(response->body);
    std::vector<std::string> causes{"GetRoleCredentials: " + text};
    if (response->status == 401) causes.push_back(std::string(kLoginHint));
    return std::unexpected(provider_error("the SSO portal refused to issue role credentials for " +
                                              settings_.role_name + " in account " +
                                              settings_.account_id,
                                          std::move(causes)));
  }
  auto parsed = parse_json(response->body);
  wipe_string(response->body);
  if (!parsed || !parsed->is_object()) {
    if (parsed) wipe_json_strings(*parsed);
    return std::unexpected(provider_error("the SSO portal answer is not valid JSON"));
  }
  WipedJson doc(std::move(*parsed));
  auto role = doc->find("roleCredentials");
  if (role == doc->end() || !role->is_object()) {
    return std::unexpected(provider_error("the SSO portal answer has no roleCredentials"));
  }
  Credentials credentials;
  credentials.access_key_id = json_string(*role, "accessKeyId").value_or("");
  if (auto secret = json_secret(*role, "secretAccessKey"))
    credentials.secret_access_key = std::move(*secret);
  if (auto session = json_secret(*role, "sessionToken"))
    credentials.session_token = std::move(*session);
  auto expiration = role->find("expiration");
  // The key pair and a numeric expiration are required, whereas a missing session token is let
  // through and leaves that field at its default.
  if (credentials.access_key_id.empty() || credentials.secret_access_key.empty() ||
      expiration == role->end() || !expiration->is_number()) {
    return std::unexpected(provider_error("the SSO portal answer has incomplete roleCredentials"));
  }
  // The portal gives an absolute time in milliseconds since the epoch, unlike the token refresh,
  // which gives a duration in seconds: 1700000000000 here means 1700000000 seconds after the
  // epoch.
  credentials.expiration = from_epoch_millis(expiration->get<std::int64_t>());
  credentials.account_id = settings_.account_id;
  credentials.provider_name = std::string(kProviderName);
  return credentials;
}

}  // namespace orvane::sdk
