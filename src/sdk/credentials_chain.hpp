// The credential and region provider chain: the environment, the profiles of
// the shared config and credentials files (static keys, credential_process,
// SSO, web identity, role assumption through source_profile or
// credential_source), web identity from the environment, a cache that
// refreshes credentials before they expire, and the configuration loader the
// S3 clients are built from. Instance metadata is never used.
//
// Every provider reads its sources when credentials are fetched, not when it
// is built, so their failures surface on the first request that needs them.
//
// Thread-safety: every provider here may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/aws_config.hpp"
#include "sdk/credentials_types.hpp"
#include "sdk/http_client.hpp"
#include "sdk/process_credentials.hpp"
#include "sdk/sts_client.hpp"

namespace orvane::sdk {

// AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN (or the older
// AWS_SECURITY_TOKEN) and AWS_CREDENTIAL_EXPIRATION, read at every call.
// Errors: NotLoaded when AWS_ACCESS_KEY_ID is absent or empty;
// InvalidConfiguration when the secret is missing or the expiration is not
// an RFC 3339 time.
class EnvironmentCredentialsProvider final : public CredentialsProvider {
 public:
  explicit EnvironmentCredentialsProvider(Environment env = Environment::process())
      : env_(std::move(env)) {}
  CredentialsResult<Credentials> credentials(const rt::CancellationToken& cancel) override;

 private:
  Environment env_;
};

struct CachingOptions {
  // Credentials that expire within this window are fetched again.
  std::chrono::seconds refresh_before_expiry{std::chrono::minutes(5)};
  // How long credentials without an expiry are kept; none keeps them for good.
  std::optional<std::chrono::seconds> lifetime_without_expiry;
  // A fetch that takes longer is cancelled and fails with ProviderTimedOut;
  // zero waits for as long as the provider takes.
  std::chrono::milliseconds load_timeout{std::chrono::seconds(30)};
  // The clock; tests move it.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

// Keeps the last credentials of `inner` and fetches new ones when they are
// about to expire, within the load timeout. One fetch at a time: concurrent callers wait for it, or
// get the still valid credentials they would replace. When a refresh fails
// while the cached credentials have not yet expired, those are returned.
class CachingCredentialsProvider final : public CredentialsProvider {
 public:
  explicit CachingCredentialsProvider(CredentialsProviderPtr inner, CachingOptions options = {});
  CredentialsResult<Credentials> credentials(const rt::CancellationToken& cancel) override;
  // Drops the cached credentials; the next call fetches.
  void invalidate();

 private:
  bool fresh(std::chrono::system_clock::time_point now) const;        // REQUIRES: mutex_ held
  bool not_expired(std::chrono::system_clock::time_point now) const;  // REQUIRES: mutex_ held
  CredentialsResult<Credentials> fetch(const rt::CancellationToken& cancel);

  CredentialsProviderPtr inner_;
  CachingOptions options_;
  std::mutex mutex_;
  std::condition_variable loaded_;
  std::optional<Credentials> cached_;                // guarded by mutex_
  std::chrono::system_clock::time_point cached_at_;  // guarded by mutex_
  bool loading_ = false;                             // guarded by mutex_
};

// STS AssumeRole with the credentials of `sts.credentials`, at every call
// (wrap it in a CachingCredentialsProvider). Errors: those of
// credentials_error_from_sts (a source failure keeps its kind).
class AssumeRoleCredentialsProvider final : public CredentialsProvider {
 public:
  AssumeRoleCredentialsProvider(StsClientConfig sts, AssumeRoleRequest request);
  CredentialsResult<Credentials> credentials(const rt::CancellationToken& cancel) override;

 private:
  StsClient sts_;
  AssumeRoleRequest request_;
};

// Tries providers in order; a NotLoaded answer moves on to the next, any
// other answer ends the chain. When none has credentials the error is
// NotLoaded with every provider's reason as causes.
class ChainCredentialsProvider final : public CredentialsProvider {
 public:
  explicit ChainCredentialsProvider(
      std::vector<std::pair<std::string, CredentialsProviderPtr>> providers);
  CredentialsResult<Credentials> credentials(const rt::CancellationToken& cancel) override;

 private:
  std::vector<std::pair<std::string, CredentialsProviderPtr>> providers_;
};

// What the providers built from the shared configuration need.
struct ProviderContext {
  Environment env = Environment::process();
  HttpClient http{HttpOptions{}};
  ProcessCredentialsOptions process;
  // Region for the STS calls of role chains and web identity; when absent,
  // the region chain of the profile, else "us-east-1".
  std::optional<std::string> region;
  // False: a timed-out request of a provider (STS, SSO) ends its call: it is
  // neither tried again nor followed by another request.
  bool retry_timeouts = true;
};

// How one profile obtains its credentials, resolved from the files:
// a base provider and the roles to assume with it, innermost first.
struct ProfileChain {
  struct Role {
    std::string profile;  // the profile that names the role
    AssumeRoleRequest request;
    std::optional<std::string> sts_endpoint;  // the configured STS endpoint of that profile
  };
  std::string base_profile;
  std::string base_kind;  // "static", "environment", "sso", "credential_process", "web_identity"
  CredentialsProviderPtr base;
  std::vector<Role> roles;
};

// Resolves `name` through source_profile links (with cycle detection) as the
// AWS tools do: static keys of a source profile win over its role; a
// role_arn with web_identity_token_file is a web identity; credential_source
// "Environment" uses the environment (instance and container metadata are
// refused); sso_session / sso_start_url is SSO; credential_process runs the
// program; static keys last. `named` tells whether the profile was chosen
// explicitly (a missing one is then an invalid configuration, not
// "nothing loaded").
CredentialsResult<ProfileChain> resolve_profile_chain(const AwsSharedConfig& config,
                                                      const std::string& name, bool named,
                                                      const ProviderContext& context);

// Credentials of one profile of the shared files, read and resolved at every
// call (wrap it in a CachingCredentialsProvider). `profile_name` none selects
// AWS_PROFILE or "default".
class ProfileCredentialsProvider final : public CredentialsProvider {
 public:
  ProfileCredentialsProvider(std::optional<std::string> profile_name, ProviderContext context);
  CredentialsResult<Credentials> credentials(const rt::CancellationToken& cancel) override;

 private:
  std::optional<std::string> profile_name_;
  ProviderContext context_;
};

// The default chain: environment variables, then the selected profile of the
// shared files, then web identity from the environment; cached. Instance and
// container metadata are never asked (whatever AWS_EC2_METADATA_DISABLED says).
CredentialsProviderPtr default_credentials_chain(ProviderContext context,
                                                 CachingOptions caching = {});

// The cached provider of one named profile.
CredentialsProviderPtr profile_credentials_provider(std::string profile_name,
                                                    ProviderContext context,
                                                    CachingOptions caching = {});

// The cached assume-role provider over `source` credentials (for an
// "assume-role" connection): STS in `region`, at `sts_endpoint`
// when given.
CredentialsProviderPtr assume_role_provider(CredentialsProviderPtr source,
                                            AssumeRoleRequest request, std::string region,
                                            std::optional<std::string> sts_endpoint,
                                            HttpClient http, CachingOptions caching = {});

// The configuration loader: what the S3 and STS clients of one connection
// are built from.
struct AwsConfigLoaderOptions {
  Environment env = Environment::process();
  HttpClient http{HttpOptions{}};
  // Credentials and region come from this profile (the default chain is not used).
  std::optional<std::string> profile_name;
  // Replaces the default chain or the profile's credentials.
  CredentialsProviderPtr credentials_provider;
  // Replaces the region chain.
  std::optional<std::string> region;
  ProcessCredentialsOptions process;
  CachingOptions caching;
  // False: the providers' requests (STS, SSO) and the STS clients built from
  // the result give up at their first time-out (see ProviderContext).
  bool retry_timeouts = true;
};

struct LoadedAwsConfig {
  CredentialsProviderPtr credentials;
  std::optional<std::string> region;
  Environment env = Environment::process();
  HttpClient http{HttpOptions{}};
  std::optional<std::string> profile_name;
  // The shared files as read when loading (empty when they could not be read;
  // the credentials provider reports that failure when it is asked).
  AwsSharedConfig shared;
  // As given to the loader; carried to the STS clients built from this.
  bool retry_timeouts = true;

  // The configured endpoint URL of a service (see configured_endpoint_url).
  std::optional<std::string> endpoint_url(ServiceEndpointId service) const;
};

// Never fails: file problems surface through the credentials provider.
LoadedAwsConfig load_aws_config(AwsConfigLoaderOptions options);

// An STS client configuration from a loaded configuration: its credentials,
// HTTP client, time-out retries, region ("us-east-1" when it has none) and configured STS endpoint.
StsClientConfig sts_client_config(const LoadedAwsConfig& config);

// The cached assume-role provider whose source is a loaded configuration
// (its credentials, HTTP client, time-out retries and configured STS endpoint), calling STS
// in `region`.
CredentialsProviderPtr assume_role_provider(const LoadedAwsConfig& source,
                                            AssumeRoleRequest request, std::string region,
                                            CachingOptions caching = {});

}  // namespace orvane::sdk
