// Credentials of an AWS IAM Identity Center (SSO) profile.
//
// The login itself belongs to the AWS command line (`aws sso login`); it
// leaves an access token in ~/.aws/sso/cache/<sha1>.json, keyed by the SHA-1
// of the sso-session name (or, for the legacy form with sso_start_url in the
// profile, of the start URL). This provider reads that token, refreshes it
// through the OIDC CreateToken call (grant type refresh_token) when it
// expires within the refresh window and the cache holds a refresh token and
// a still valid client registration (sso-session form only, as the AWS tools
// do), writes the refreshed token back, and exchanges the token for role
// credentials with the portal's GetRoleCredentials call.
//
// Thread-safety: SsoCredentialsProvider may be called from any thread. Two
// providers refreshing the same cached token at once both write the file;
// the later write wins and both tokens are valid.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/aws_config.hpp"
#include "sdk/credentials_types.hpp"
#include "sdk/http_client.hpp"

namespace orvane::sdk {

// What an SSO profile names.
struct SsoProfileSettings {
  std::string start_url;
  std::string region;                       // sso_region: where the portal and OIDC endpoints are
  std::string account_id;                   // sso_account_id
  std::string role_name;                    // sso_role_name
  std::optional<std::string> session_name;  // sso_session, absent in the legacy form
};

// Reads the SSO settings of `profile` (with its "[sso-session NAME]"
// section). Errors (InvalidConfiguration): an sso_session that names no
// section, a missing start URL, region, account or role, or a start URL or
// region in the profile that differs from the session's.
CredentialsResult<SsoProfileSettings> sso_settings_for_profile(const AwsSharedConfig& config,
                                                               const AwsProfile& profile);

// Lowercase hex SHA-1 of `text`.
std::string sha1_hex(std::string_view text);

// <home>/.aws/sso/cache/<sha1 of the session name, else of the start URL>.json
std::filesystem::path sso_token_cache_path(const Environment& env,
                                           const SsoProfileSettings& settings);

// One cached token.
struct SsoToken {
  SecretString access_token;
  std::chrono::system_clock::time_point expires_at{};
  SecretString refresh_token;
  std::string client_id;
  SecretString client_secret;
  std::optional<std::chrono::system_clock::time_point> registration_expires_at;
};

// Reads a token cache file. Errors (ProviderError): no file (the user must
// log in), unreadable, not JSON, no accessToken or expiresAt.
CredentialsResult<SsoToken> read_sso_token(const std::filesystem::path& path);

struct SsoProviderOptions {
  Environment env = Environment::process();
  HttpClient http{HttpOptions{}};
  // Endpoint overrides; otherwise the configured endpoint URLs of the
  // services "sso" and "sso_oidc" (AWS_ENDPOINT_URL_SSO, ...), otherwise
  // https://portal.sso.<region>.amazonaws.com and https://oidc.<region>.amazonaws.com.
  std::optional<std::string> portal_endpoint;
  std::optional<std::string> oidc_endpoint;
  // A token that expires within this window is refreshed first.
  std::chrono::seconds refresh_window{std::chrono::minutes(5)};
  // False: a timed-out token refresh ends the call, where it would otherwise
  // go on with the cached token while that is still valid.
  bool retry_timeouts = true;
};

class SsoCredentialsProvider final : public CredentialsProvider {
 public:
  SsoCredentialsProvider(SsoProfileSettings settings, SsoProviderOptions options);

  // Errors: ProviderError when there is no usable token (never logged in,
  // expired and not refreshable), when the portal refuses it, or for any
  // other failure of the portal; ProviderTimedOut for a transport time-out.
  CredentialsResult<Credentials> credentials(const rt::CancellationToken& cancel) override;

 private:
  CredentialsResult<SsoToken> usable_token(const rt::CancellationToken& cancel);

  SsoProfileSettings settings_;
  SsoProviderOptions options_;
};

}  // namespace orvane::sdk
