// Credential resolution: turns a connection profile into the AWS
// configuration (credentials provider and region) that its S3 clients are
// built from. The one place that reads stored access keys for use and
// applies the expiry of temporary keys.
//
// Credentials are not fetched here: only stored keys are read (for "static",
// "temporary" and a "static" role source). Named AWS CLI and SSO profiles,
// the environment, the default chain and the STS AssumeRole call are read
// by the client when a request needs credentials, and fail there.
//
// Thread-safety: no shared state; any thread may call these. Blocks on the
// credential store and on reading the shared AWS files.
#pragma once

#include <functional>
#include <optional>

#include "credentials/credential_store.hpp"
#include "credentials/secret_material.hpp"
#include "lib/result.hpp"
#include "profiles/profile.hpp"
#include "sdk/credentials_chain.hpp"

namespace orvane {

// The resolved configuration of one profile: its credentials provider, a
// region (always set after resolve_profile_config), the environment and
// shared files it was loaded from, and the HTTP client of its STS calls.
using ResolvedProfileConfig = sdk::LoadedAwsConfig;

// What resolution reads besides the profile: the environment (the process
// environment unless a test fixes one), the HTTP client of the providers'
// own calls (STS, SSO), and the clock of the expiry check.
struct CredentialContext {
  sdk::Environment env = sdk::Environment::process();
  sdk::HttpClient http{sdk::HttpOptions{}};
  std::function<Timestamp()> now = now_utc;
  // False: the providers' own calls, and the STS and S3 clients built from
  // the result, give up at their first timed-out request.
  bool retry_timeouts = true;
};

// The region used when nothing names one.
inline constexpr std::string_view kFallbackRegion = "us-east-1";

// A copy of `override_secret` when given (the store is not asked), else the
// stored keys of the profile, only when they were stored for the profile's
// endpoint (load_signing_keys). Errors: MissingCredentials "No access keys
// are stored for this connection. Edit the connection and enter them.", and
// "The stored keys of this connection belong to another endpoint. Edit the
// connection and enter its keys again."; the store's CredentialStore error
// unchanged.
[[nodiscard]] Result<SecretMaterial> load_secret_material(const SecretMaterial* override_secret,
                                                          CredentialStore& store, const Profile& profile);

// A provider that always returns these keys (provider name "orvane"); the
// caller's SecretMaterial can be released right after.
sdk::CredentialsProviderPtr static_credentials(const SecretMaterial& secret,
                                               std::optional<Timestamp> expires_at);

// The profile's configuration. `override_secret` stands in for the stored
// keys (the connection test's typed keys). The profile's region overrides
// every other source; with none anywhere the region is "us-east-1".
// Errors: MissingCredentials (no stored keys; "Temporary credentials require
// a session token."), ExpiredCredentials ("The temporary credentials for
// this connection have expired. Edit the connection and paste new ones.",
// checked before the keys are read), the store's CredentialStore error.
[[nodiscard]] Result<ResolvedProfileConfig> resolve_profile_config(CredentialStore& store, const Profile& profile,
                                                                   const SecretMaterial* override_secret,
                                                                   const CredentialContext& context = {});

}  // namespace orvane
