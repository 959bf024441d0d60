#include "aws/credential_resolution.hpp"

#include <chrono>
#include <limits>

#include "lib/known_secrets.hpp"

namespace orvane {
namespace {

constexpr std::string_view kDefaultSessionName = "orvane";

// Hands on what another provider returns, remembering its secret key and
// session token first: every credential a request signs with (stored keys,
// the environment's, a CLI profile's, SSO's, a credential process's, a
// role's) is then masked wherever it appears in a log line or an error.
class RememberingCredentialsProvider final : public sdk::CredentialsProvider {
 public:
  explicit RememberingCredentialsProvider(sdk::CredentialsProviderPtr inner) : inner_(std::move(inner)) {}
  sdk::CredentialsResult<sdk::Credentials> credentials(const rt::CancellationToken& cancel) override {
    auto result = inner_->credentials(cancel);
    if (result) {
      remember_secret(result->secret_access_key.reveal());
      remember_secret(result->session_token.reveal());
    }
    return result;
  }

 private:
  sdk::CredentialsProviderPtr inner_;
};

sdk::CredentialsProviderPtr remembering(sdk::CredentialsProviderPtr provider) {
  if (!provider) return provider;
  return std::make_shared<RememberingCredentialsProvider>(std::move(provider));
}

// The tokens behind the credentials (SSO's access token, refresh token and
// client secret, a web-identity token) are remembered too, as the S3 layer
// reads them. Every provider the program builds comes from
// resolve_profile_config, so installing the observer there, once, covers
// them all.
void remember_tokens_the_sdk_reads() {
  static const bool installed = [] {
    sdk::set_secret_observer(&remember_secret);
    return true;
  }();
  (void)installed;
}

sdk::AwsConfigLoaderOptions loader_options(const CredentialContext& context) {
  sdk::AwsConfigLoaderOptions options;
  options.env = context.env;
  options.http = context.http;
  options.retry_timeouts = context.retry_timeouts;
  return options;
}

// The assume-role provider: a source loader for the role's base
// credentials, then STS AssumeRole in the source's region.
Result<sdk::CredentialsProviderPtr> assume_role_credentials(CredentialStore& store, const Profile& profile,
                                                            const auth::AssumeRole& role,
                                                            const SecretMaterial* override_secret,
                                                            const CredentialContext& context) {
  sdk::AwsConfigLoaderOptions source = loader_options(context);
  if (std::holds_alternative<role_source::Static>(role.source)) {
    SecretMaterial keys = TRY(load_secret_material(override_secret, store, profile));
    keys.session_token.reset();  // only temporary keys carry one
    source.credentials_provider = static_credentials(keys, std::nullopt);
  } else if (std::holds_alternative<role_source::Environment>(role.source)) {
    source.credentials_provider = std::make_shared<sdk::EnvironmentCredentialsProvider>(context.env);
  } else if (const auto* cli = std::get_if<role_source::AwsCliProfile>(&role.source)) {
    source.profile_name = cli->profile_name;
  }
  if (profile.region) source.region = *profile.region;
  sdk::LoadedAwsConfig loaded = sdk::load_aws_config(std::move(source));
  loaded.credentials = remembering(std::move(loaded.credentials));  // the role's base credentials
  std::string sts_region = loaded.region.value_or(std::string(kFallbackRegion));

  sdk::AssumeRoleRequest request;
  request.role_arn = role.role_arn;
  request.role_session_name = role.session_name.value_or(std::string(kDefaultSessionName));
  request.external_id = role.external_id;
  if (role.duration_seconds) {
    request.duration_seconds = static_cast<std::int32_t>(
        std::min<std::uint32_t>(*role.duration_seconds, std::numeric_limits<std::int32_t>::max()));
  }
  return sdk::assume_role_provider(loaded, std::move(request), std::move(sts_region));
}

}  // namespace

Result<SecretMaterial> load_secret_material(const SecretMaterial* override_secret, CredentialStore& store,
                                            const Profile& profile) {
  if (override_secret != nullptr) return *override_secret;
  // The one read of stored keys for signing: keys bound to another endpoint
  // or another data folder never reach a request.
  auto stored = TRY(load_signing_keys(store, profile.id, profile.endpoint));
  if (!stored) {
    return fail(AppError::make(ErrorCode::MissingCredentials,
                               "No access keys are stored for this connection. Edit the connection and enter them."));
  }
  return std::move(*stored);
}

sdk::CredentialsProviderPtr static_credentials(const SecretMaterial& secret, std::optional<Timestamp> expires_at) {
  sdk::Credentials credentials;
  credentials.access_key_id = std::string(secret.access_key_id.view());
  credentials.secret_access_key = sdk::SecretString(secret.secret_access_key.view());
  if (secret.session_token) credentials.session_token = sdk::SecretString(secret.session_token->view());
  if (expires_at) {
    credentials.expiration =
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(*expires_at);
  }
  credentials.provider_name = "orvane";
  return std::make_shared<sdk::StaticCredentialsProvider>(std::move(credentials));
}

Result<ResolvedProfileConfig> resolve_profile_config(CredentialStore& store, const Profile& profile,
                                                     const SecretMaterial* override_secret,
                                                     const CredentialContext& context) {
  remember_tokens_the_sdk_reads();
  sdk::AwsConfigLoaderOptions options = loader_options(context);
  if (std::holds_alternative<auth::Static>(profile.auth)) {
    SecretMaterial keys = TRY(load_secret_material(override_secret, store, profile));
    // Only temporary keys carry a session token: one left from before the
    // connection stopped being temporary is never sent.
    keys.session_token.reset();
    options.credentials_provider = static_credentials(keys, std::nullopt);
  } else if (const auto* temporary = std::get_if<auth::Temporary>(&profile.auth)) {
    if (temporary->expires_at && context.now() >= *temporary->expires_at) {
      return fail(AppError::make(
          ErrorCode::ExpiredCredentials,
          "The temporary credentials for this connection have expired. Edit the connection and paste new ones."));
    }
    SecretMaterial keys = TRY(load_secret_material(override_secret, store, profile));
    if (!keys.session_token) {
      return fail(AppError::make(ErrorCode::MissingCredentials, "Temporary credentials require a session token."));
    }
    options.credentials_provider = static_credentials(keys, temporary->expires_at);
  } else if (const auto* cli = std::get_if<auth::AwsCliProfile>(&profile.auth)) {
    options.profile_name = cli->profile_name;
  } else if (const auto* sso = std::get_if<auth::Sso>(&profile.auth)) {
    options.profile_name = sso->profile_name;
  } else if (std::holds_alternative<auth::Environment>(profile.auth)) {
    options.credentials_provider = std::make_shared<sdk::EnvironmentCredentialsProvider>(context.env);
  } else if (const auto* role = std::get_if<auth::AssumeRole>(&profile.auth)) {
    options.credentials_provider = TRY(assume_role_credentials(store, profile, *role, override_secret, context));
  }
  if (profile.region) options.region = *profile.region;
  ResolvedProfileConfig config = sdk::load_aws_config(std::move(options));
  config.credentials = remembering(std::move(config.credentials));
  if (!config.region) config.region = std::string(kFallbackRegion);
  return config;
}

}  // namespace orvane
