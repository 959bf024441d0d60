/*
 * Finds AWS credentials in the environment, the shared AWS files or a web identity token, and
 * assumes roles on top of them where a profile asks for it. A profile is first resolved into a
 * base provider and a list of roles; the credentials of the base then sign the first STS call, and
 * each result signs the next. The error kind steers the search: NotLoaded lets the chain try its
 * next provider, while other kinds end it. The factory functions put a cache around these
 * providers, so that threads share one fetch. The loader at the end ties region, endpoints and
 * credentials into one configuration.
 */
#include "sdk/credentials_chain.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <thread>

#include "sdk/credentials_time.hpp"
#include "sdk/sso_credentials.hpp"
#include "sdk/web_identity_credentials.hpp"

namespace orvane::sdk {
namespace {

CredentialsError make_error(CredentialsErrorKind kind, std::string message,
                            std::vector<std::string> causes = {}) {
  return CredentialsError{kind, std::move(message), std::move(causes)};
}

CredentialsError invalid_configuration(std::string message) {
  return make_error(CredentialsErrorKind::InvalidConfiguration, std::move(message));
}

// Used for profiles that set no role_session_name. The name has a resolution of one second, so it
// is not unique.
std::string default_session_name() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  return "orvane-" + std::to_string(seconds);
}

// Static keys of a profile; InvalidConfiguration when the secret is missing.
CredentialsResult<Credentials> static_profile_credentials(const AwsProfile& profile) {
  // Callers check that aws_access_key_id is present before they come here, so the empty default is
  // not what they get.
  Credentials credentials;
  credentials.access_key_id = profile.get("aws_access_key_id").value_or("");
  auto secret = profile.get("aws_secret_access_key");
  if (!secret) {
    return std::unexpected(invalid_configuration(
        "profile " + profile.name + " has aws_access_key_id but no aws_secret_access_key"));
  }
  credentials.secret_access_key = SecretString(std::move(*secret));
  if (auto token = profile.get("aws_session_token"))
    credentials.session_token = SecretString(std::move(*token));
  credentials.provider_name = "Profile";
  return credentials;
}

// %g drops trailing zeros: 5.0 prints as "5 seconds" and 2.5 as "2.5 seconds".
std::string fmt_seconds(double seconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g seconds", seconds);
  return buffer;
}

// Shows a cycle with its repeated name at the end: visited a and b, then a again, gives "a -> b ->
// a".
std::string join_path(const std::vector<std::string>& names, const std::string& last) {
  std::string text;
  for (const auto& name : names) text += name + " -> ";
  return text + last;
}

}  // namespace

// A missing key ID is NotLoaded, so a chain goes on to its next provider. A key ID without its
// secret is InvalidConfiguration, which stops the chain rather than silently using another
// identity.
CredentialsResult<Credentials> EnvironmentCredentialsProvider::credentials(
    const rt::CancellationToken&) {
  auto key = env_.get_nonempty("AWS_ACCESS_KEY_ID");
  if (!key) {
    return std::unexpected(
        make_error(CredentialsErrorKind::NotLoaded, "AWS_ACCESS_KEY_ID is not set"));
  }
  auto secret = env_.get_nonempty("AWS_SECRET_ACCESS_KEY");
  if (!secret) {
    return std::unexpected(
        invalid_configuration("AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not"));
  }
  Credentials credentials;
  credentials.access_key_id = std::move(*key);
  credentials.secret_access_key = SecretString(std::move(*secret));
  // The older AWS_SECURITY_TOKEN is read only when AWS_SESSION_TOKEN is missing or empty.
  if (auto token = env_.get_nonempty("AWS_SESSION_TOKEN")) {
    credentials.session_token = SecretString(std::move(*token));
  } else if (auto legacy = env_.get_nonempty("AWS_SECURITY_TOKEN")) {
    credentials.session_token = SecretString(std::move(*legacy));
  }
  // A time that cannot be parsed is an error; ignoring it would make the cache treat temporary
  // keys as if they had no expiry.
  if (auto expiration = env_.get_nonempty("AWS_CREDENTIAL_EXPIRATION")) {
    auto parsed = parse_iso8601(*expiration);
    if (!parsed)
      return std::unexpected(
          invalid_configuration("AWS_CREDENTIAL_EXPIRATION is not an RFC 3339 time"));
    credentials.expiration = parsed;
  }
  credentials.provider_name = "Environment";
  return credentials;
}

CachingCredentialsProvider::CachingCredentialsProvider(CredentialsProviderPtr inner,
                                                       CachingOptions options)
    : inner_(std::move(inner)), options_(std::move(options)) {}

// Decides whether the cache can answer without a fetch; mutex_ must be held. With an expiry at
// 12:00 and a margin of 5 minutes, the entry is fresh until just before 11:55. Without an expiry,
// the optional lifetime counts from cached_at_; with neither, the entry stays fresh until
// invalidate.
bool CachingCredentialsProvider::fresh(std::chrono::system_clock::time_point now) const {
  if (!cached_) return false;
  if (cached_->expiration) return now + options_.refresh_before_expiry < *cached_->expiration;
  if (options_.lifetime_without_expiry) return now < cached_at_ + *options_.lifetime_without_expiry;
  return true;
}

// Weaker than fresh: it ignores the refresh margin and the lifetime, and so tells whether old
// credentials can still serve while a refresh runs or after it fails. Needs mutex_ held too.
bool CachingCredentialsProvider::not_expired(std::chrono::system_clock::time_point now) const {
  if (!cached_) return false;
  if (cached_->expiration) return now < *cached_->expiration;
  return true;
}

// Lets one caller at a time fetch, marked by loading_. Others get the old credentials while these
// are unexpired and otherwise wait. mutex_ guards cached_, cached_at_ and loading_.
CredentialsResult<Credentials> CachingCredentialsProvider::credentials(
    const rt::CancellationToken& cancel) {
  {
    std::unique_lock lock(mutex_);
    while (true) {
      // Read again on each turn, because time passes in the wait below.
      const auto now = options_.now();
      if (fresh(now)) return *cached_;
      // Leaves the loop with the lock still held, so no second caller can get here before loading_
      // is set.
      if (!loading_) break;
      // Another caller is fetching: what it replaces is still good enough.
      if (not_expired(now)) return *cached_;
      if (cancel.is_cancelled()) {
        return std::unexpected(
            make_error(CredentialsErrorKind::ProviderError, "loading credentials was cancelled"));
      }
      // A cancelled token does not signal loaded_, so the short timeout is what lets a waiter
      // notice its own cancellation.
      loaded_.wait_for(lock, std::chrono::milliseconds(50));
    }
    loading_ = true;
  }
  // Runs without the lock; otherwise callers that could use the old credentials would block for
  // the whole fetch.
  auto result = fetch(cancel);
  std::lock_guard lock(mutex_);
  // Cleared on success and failure alike, or waiters would never get past the loop. After a
  // failure with nothing usable cached, one of them becomes the next to fetch.
  loading_ = false;
  loaded_.notify_all();
  // Taken after the fetch, which may have been slow enough for the old credentials to expire
  // meanwhile.
  const auto now = options_.now();
  if (result) {
    cached_ = *result;
    cached_at_ = now;
    return result;
  }
  // A failed refresh is hidden while the old credentials still work. cached_at_ is left alone, so
  // the entry stays stale and the next call tries again.
  if (not_expired(now)) return *cached_;
  return result;
}

CredentialsResult<Credentials> CachingCredentialsProvider::fetch(const rt::CancellationToken& cancel) {
  // A timeout of zero or less turns the deadline off, and no watchdog thread is started.
  if (options_.load_timeout.count() <= 0) return inner_->credentials(cancel);
  // The fetch runs on this thread with a child token that a watchdog cancels
  // at the deadline; every provider here stops on cancellation.
  const rt::CancellationToken child = cancel.child();
  // Separate from child: done tells the watchdog that the fetch has ended, child tells the fetch
  // to stop.
  const rt::CancellationToken done;
  std::atomic<bool> timed_out{false};
  std::thread watchdog([&] {
    if (!done.wait_for(options_.load_timeout)) {
      timed_out = true;
      // Cancels only the child, so the caller's own token still shows below whether the caller
      // gave up.
      child.cancel();
    }
  });
  auto result = inner_->credentials(child);
  // Wakes the watchdog at once; without this, join would last until the deadline even after a
  // quick fetch. The join must come before timed_out is read and before the locals that the thread
  // refers to go away.
  done.cancel();
  watchdog.join();
  // A result that arrives after the deadline counts as timed out even if it succeeded. When the
  // caller cancelled, the inner result is passed on unchanged.
  if (timed_out && !cancel.is_cancelled()) {
    const auto seconds = std::chrono::duration<double>(options_.load_timeout).count();
    return std::unexpected(make_error(
        CredentialsErrorKind::ProviderTimedOut,
        "loading credentials took longer than " + fmt_seconds(seconds),
        result ? std::vector<std::string>{} : std::vector<std::string>{result.error().message}));
  }
  return result;
}

// Leaves loading_ alone, as it belongs to the caller that is fetching. With no entry left, the
// next caller cannot be served old credentials.
void CachingCredentialsProvider::invalidate() {
  std::lock_guard lock(mutex_);
  cached_.reset();
}

AssumeRoleCredentialsProvider::AssumeRoleCredentialsProvider(StsClientConfig sts,
                                                             AssumeRoleRequest request)
    : sts_(std::move(sts)), request_(std::move(request)) {}

CredentialsResult<Credentials> AssumeRoleCredentialsProvider::credentials(
    const rt::CancellationToken& cancel) {
  // Makes an STS call each time; the factory functions below add the cache.
  auto role = sts_.assume_role(request_, cancel);
  if (!role)
    return std::unexpected(
        credentials_error_from_sts("assuming role " + request_.role_arn, role.error()));
  return std::move(role->credentials);
}

ChainCredentialsProvider::ChainCredentialsProvider(
    std::vector<std::pair<std::string, CredentialsProviderPtr>> providers)
    : providers_(std::move(providers)) {}

// Asks the providers in order and returns the first success. Failures other than NotLoaded are
// returned at once, so a broken source is reported instead of being skipped.
CredentialsResult<Credentials> ChainCredentialsProvider::credentials(
    const rt::CancellationToken& cancel) {
  std::vector<std::string> reasons;
  for (const auto& [name, provider] : providers_) {
    auto result = provider->credentials(cancel);
    if (result) return result;
    if (result.error().kind != CredentialsErrorKind::NotLoaded) return result;
    // Kept per provider, so that the final error lists why each one had nothing to offer.
    reasons.push_back(name + ": " + result.error().message);
  }
  return std::unexpected(
      make_error(CredentialsErrorKind::NotLoaded,
                 "no credentials were found in the environment or the shared AWS files "
                 "(instance metadata is not used)",
                 std::move(reasons)));
}

// Follows source_profile links from the given profile to one that yields credentials, collecting
// roles on the way. It only builds the base provider and does not ask it for credentials. For
// example, if dev has a role_arn and source_profile main, and main has static keys, the result is
// a static base from main and one role from dev.
CredentialsResult<ProfileChain> resolve_profile_chain(const AwsSharedConfig& config,
                                                      const std::string& name, bool named,
                                                      const ProviderContext& context) {
  ProfileChain chain;
  std::vector<std::string> visited;
  std::string current = name;
  // Makes the profile's own keys the base of the chain. Call it only when has_static holds.
  const auto use_static = [&](const AwsProfile& profile) -> CredentialsResult<void> {
    auto credentials = static_profile_credentials(profile);
    if (!credentials) return std::unexpected(std::move(credentials.error()));
    chain.base_kind = "static";
    chain.base = std::make_shared<StaticCredentialsProvider>(std::move(*credentials));
    return {};
  };
  // Taken from the starting profile, not from the source profiles that the walk reaches later.
  const std::string region = context.region
                                 ? *context.region
                                 : resolve_region(context.env, config, name).value_or("us-east-1");

  while (true) {
    const AwsProfile* profile = config.profile(current);
    if (profile == nullptr) {
      // A missing profile is NotLoaded when nobody asked for it by name, so the default chain can
      // go on. A profile asked for by name must exist.
      if (visited.empty() && !named) {
        return std::unexpected(make_error(CredentialsErrorKind::NotLoaded,
                                          "the shared AWS files have no profile " + current));
      }
      if (visited.empty()) {
        return std::unexpected(invalid_configuration(
            "the profile " + current + " is not in the shared AWS config or credentials file"));
      }
      return std::unexpected(invalid_configuration(
          "the source profile " + current + " of profile " + visited.back() + " does not exist"));
    }
    // Without this check, profiles that name each other would keep the loop running forever. A
    // profile naming itself is handled further down and does not come back here.
    if (std::find(visited.begin(), visited.end(), current) != visited.end()) {
      return std::unexpected(invalid_configuration("the source_profile links form a cycle: " +
                                                   join_path(visited, current)));
    }
    visited.push_back(current);
    // Overwritten on each turn, so it ends as the profile that supplies the base, which error
    // messages then name.
    chain.base_profile = current;
    const bool is_source = visited.size() > 1;
    const bool has_static = profile->get("aws_access_key_id").has_value();

    // The static keys of a source profile win over a role it names itself.
    if (is_source && has_static) {
      if (auto ok = use_static(*profile); !ok) return std::unexpected(std::move(ok.error()));
      break;
    }
    if (auto role_arn = profile->get("role_arn")) {
      // Exchanging the token already yields the role's credentials, so this role becomes the base
      // and is not added to chain.roles.
      if (auto token_file = profile->get("web_identity_token_file")) {
        StsClientConfig sts;
        sts.region = region;
        sts.endpoint = configured_endpoint_url(context.env, config, current, kStsEndpoint);
        sts.http = context.http;
        sts.retry_timeouts = context.retry_timeouts;
        chain.base_kind = "web_identity";
        chain.base = std::make_shared<WebIdentityCredentialsProvider>(
            WebIdentitySettings{*token_file, *role_arn, profile->get("role_session_name")},
            std::move(sts));
        break;
      }
      if (profile->get("mfa_serial")) {
        return std::unexpected(invalid_configuration(
            "profile " + current +
            " needs an MFA code (mfa_serial), which cannot be asked for here"));
      }
      ProfileChain::Role role;
      role.profile = current;
      role.request.role_arn = *role_arn;
      role.request.role_session_name =
          profile->get("role_session_name").value_or(default_session_name());
      role.request.external_id = profile->get("external_id");
      if (auto duration = profile->get("duration_seconds")) {
        std::int32_t seconds = 0;
        // The whole text must be a positive number that fits 32 bits: "3600s" is refused because
        // parsing stops at the s, and so are an empty value and "0".
        const auto [end, ec] =
            std::from_chars(duration->data(), duration->data() + duration->size(), seconds);
        if (ec != std::errc() || end != duration->data() + duration->size() || seconds <= 0) {
          return std::unexpected(
              invalid_configuration("profile " + current + " has an invalid duration_seconds"));
        }
        role.request.duration_seconds = seconds;
      }
      // Looked up for the profile that holds the role, so each role in a chain can have its own
      // STS endpoint.
      role.sts_endpoint = configured_endpoint_url(context.env, config, current, kStsEndpoint);
      // Added before the source is looked at, so the list runs from the starting profile inwards
      // until it is reversed at the end.
      chain.roles.push_back(std::move(role));

      auto source = profile->get("source_profile");
      auto credential_source = profile->get("credential_source");
      // Either key would settle where the base credentials come from, so having both is refused
      // rather than ranked.
      if (source && credential_source) {
        return std::unexpected(invalid_configuration(
            "profile " + current + " names both source_profile and credential_source"));
      }
      if (credential_source) {
        if (*credential_source == "Environment") {
          chain.base_kind = "environment";
          chain.base = std::make_shared<EnvironmentCredentialsProvider>(context.env);
          break;
        }
        if (*credential_source == "Ec2InstanceMetadata" || *credential_source == "EcsContainer") {
          return std::unexpected(invalid_configuration(
              "profile " + current + " uses credential_source " + *credential_source +
              ", but instance and container metadata are not used"));
        }
        return std::unexpected(invalid_configuration(
            "profile " + current + " has an unknown credential_source " + *credential_source));
      }
      if (source) {
        // Must be handled before current is changed, because the next turn would report the self
        // link as a cycle. The role is already in the list, so the profile's keys become the base
        // that assumes it.
        if (*source == current) {
          // A profile may be its own source when it holds the keys that assume its role.
          if (!has_static) {
            return std::unexpected(invalid_configuration(
                "profile " + current + " is its own source_profile but has no static keys"));
          }
          if (auto ok = use_static(*profile); !ok) return std::unexpected(std::move(ok.error()));
          break;
        }
        // The next turn treats this profile as a source: its static keys then win over its own
        // role_arn, and a missing profile is a configuration error.
        current = *source;
        continue;
      }
      return std::unexpected(invalid_configuration(
          "profile " + current + " has role_arn but neither source_profile nor credential_source"));
    }
    // Reached only without a role_arn, as the branch above returns, breaks or continues in each
    // case.
    if (profile->has("sso_session") || profile->has("sso_start_url")) {
      auto settings = sso_settings_for_profile(config, *profile);
      if (!settings) return std::unexpected(std::move(settings.error()));
      SsoProviderOptions options;
      options.env = context.env;
      options.http = context.http;
      options.retry_timeouts = context.retry_timeouts;
      options.portal_endpoint = configured_endpoint_url(context.env, config, current, kSsoEndpoint);
      options.oidc_endpoint =
          configured_endpoint_url(context.env, config, current, kSsoOidcEndpoint);
      chain.base_kind = "sso";
      chain.base =
          std::make_shared<SsoCredentialsProvider>(std::move(*settings), std::move(options));
      break;
    }
    // Like the AWS command line: keys in the credentials file, then a
    // credential process, then keys in the config file.
    if (has_static && profile->keys_in_credentials) {
      if (auto ok = use_static(*profile); !ok) return std::unexpected(std::move(ok.error()));
      break;
    }
    if (auto command = profile->get("credential_process")) {
      chain.base_kind = "credential_process";
      chain.base = std::make_shared<ProcessCredentialsProvider>(*command, context.process);
      break;
    }
    // Keys found only in the config file; those from the credentials file were taken before
    // credential_process.
    if (has_static) {
      if (auto ok = use_static(*profile); !ok) return std::unexpected(std::move(ok.error()));
      break;
    }
    // Reported as ProviderError and not NotLoaded, so a chain stops here and the user sees the
    // advice.
    if (profile->has("login_session")) {
      return std::unexpected(
          make_error(CredentialsErrorKind::ProviderError,
                     "profile " + current +
                         " signs in with login_session (aws login), which is not supported; "
                         "use SSO, a credential process or access keys"));
    }
    if (profile->has("web_identity_token_file")) {
      return std::unexpected(invalid_configuration("profile " + current +
                                                   " has web_identity_token_file but no role_arn"));
    }
    // A profile named as a source must deliver, so this is a configuration error. Below, a
    // starting profile without credentials is only NotLoaded, and a chain may try its next
    // provider.
    if (is_source) {
      return std::unexpected(
          invalid_configuration("the source profile " + current + " has no credentials"));
    }
    return std::unexpected(
        make_error(CredentialsErrorKind::NotLoaded, "profile " + current + " has no credentials"));
  }
  // Roles were collected from the named profile inwards; they are assumed from the base outwards.
  std::reverse(chain.roles.begin(), chain.roles.end());
  return chain;
}

ProfileCredentialsProvider::ProfileCredentialsProvider(std::optional<std::string> profile_name,
                                                       ProviderContext context)
    : profile_name_(std::move(profile_name)), context_(std::move(context)) {}

// Resolves the profile and then runs the resulting chain, from the base through each role in turn.
CredentialsResult<Credentials> ProfileCredentialsProvider::credentials(
    const rt::CancellationToken& cancel) {
  // The files are read on each call, so edits take effect at the next fetch; a surrounding cache
  // decides how often that is.
  auto config = AwsSharedConfig::load(context_.env);
  if (!config) return std::unexpected(std::move(config.error()));
  const SelectedProfile selected = select_profile(context_.env, profile_name_);
  auto chain = resolve_profile_chain(*config, selected.name, selected.named, context_);
  if (!chain) return std::unexpected(std::move(chain.error()));

  auto credentials = chain->base->credentials(cancel);
  if (!credentials) {
    CredentialsError error = std::move(credentials.error());
    // For other bases the message names the profile and kind, and the original text moves to the
    // front of the causes. The error kind is untouched, since ChainCredentialsProvider decides by
    // it.
    if (chain->base_kind != "static") {
      // Say which profile failed, keeping the kind the classification needs.
      error.causes.insert(error.causes.begin(), error.message);
      error.message = "profile " + chain->base_profile + " (" + chain->base_kind + ")";
    }
    return std::unexpected(std::move(error));
  }
  const std::string region =
      context_.region ? *context_.region
                      : resolve_region(context_.env, *config, selected.name).value_or("us-east-1");
  // Each pass signs with the credentials of the pass before and replaces them with the role's.
  // With no roles, the base credentials are returned as they are.
  for (const auto& role : chain->roles) {
    StsClientConfig sts;
    sts.region = region;
    sts.endpoint = role.sts_endpoint;
    sts.http = context_.http;
    sts.retry_timeouts = context_.retry_timeouts;
    sts.credentials = std::make_shared<StaticCredentialsProvider>(std::move(*credentials));
    auto assumed = StsClient(std::move(sts)).assume_role(role.request, cancel);
    if (!assumed) {
      return std::unexpected(credentials_error_from_sts(
          "profile " + role.profile + ": assuming role " + role.request.role_arn, assumed.error()));
    }
    credentials = std::move(assumed->credentials);
  }
  return credentials;
}

// Tries the environment, then the shared files, then web identity, all behind one cache. Keys set
// in the environment therefore win over a profile.
CredentialsProviderPtr default_credentials_chain(ProviderContext context, CachingOptions caching) {
  // Credentials without an expiry would otherwise stay cached until invalidate; the limit makes
  // changed keys visible after 15 minutes. A lifetime set by the caller is kept.
  if (!caching.lifetime_without_expiry) caching.lifetime_without_expiry = std::chrono::minutes(15);
  const Environment env = context.env;
  std::vector<std::pair<std::string, CredentialsProviderPtr>> providers;
  providers.emplace_back("environment", std::make_shared<EnvironmentCredentialsProvider>(env));
  providers.emplace_back("shared files",
                         std::make_shared<ProfileCredentialsProvider>(std::nullopt, context));

  // Web identity from the environment, set up at fetch time so a later change
  // of the variables is seen.
  class EnvWebIdentity final : public CredentialsProvider {
   public:
    explicit EnvWebIdentity(ProviderContext context) : context_(std::move(context)) {}
    CredentialsResult<Credentials> credentials(const rt::CancellationToken& cancel) override {
      auto settings = web_identity_settings_from_env(context_.env);
      // There are two levels here: an empty optional means that web identity is not configured, so
      // the chain may go on. An error inside it means that it is configured but unusable, and that
      // error is returned.
      if (!settings) {
        return std::unexpected(
            make_error(CredentialsErrorKind::NotLoaded, "AWS_WEB_IDENTITY_TOKEN_FILE is not set"));
      }
      if (!*settings) return std::unexpected(std::move(settings->error()));
      StsClientConfig sts;
      // Only the region and endpoint come from the files here, so a failed load falls back to an
      // empty configuration.
      AwsSharedConfig shared = AwsSharedConfig::load(context_.env).value_or(AwsSharedConfig());
      sts.region = context_.region
                       ? *context_.region
                       : resolve_region(context_.env, shared, std::nullopt).value_or("us-east-1");
      sts.endpoint = configured_endpoint_url(context_.env, shared, std::nullopt, kStsEndpoint);
      sts.http = context_.http;
      sts.retry_timeouts = context_.retry_timeouts;
      return WebIdentityCredentialsProvider(std::move(**settings), std::move(sts))
          .credentials(cancel);
    }

   private:
    ProviderContext context_;
  };
  // The context is moved here, in its last use; the profile provider above needed its own copy.
  providers.emplace_back("web identity", std::make_shared<EnvWebIdentity>(std::move(context)));
  return std::make_shared<CachingCredentialsProvider>(
      std::make_shared<ChainCredentialsProvider>(std::move(providers)), std::move(caching));
}

// Asks this one profile, without the environment and web identity steps of the default chain, so
// other sources do not stand in for a broken profile.
CredentialsProviderPtr profile_credentials_provider(std::string profile_name,
                                                    ProviderContext context,
                                                    CachingOptions caching) {
  if (!caching.lifetime_without_expiry) caching.lifetime_without_expiry = std::chrono::minutes(15);
  return std::make_shared<CachingCredentialsProvider>(
      std::make_shared<ProfileCredentialsProvider>(std::move(profile_name), std::move(context)),
      std::move(caching));
}

// The source provider signs the STS call and is asked again at each refresh, so it can rotate its
// own keys. The caching options are used as given, as STS credentials carry an expiry.
CredentialsProviderPtr assume_role_provider(CredentialsProviderPtr source,
                                            AssumeRoleRequest request, std::string region,
                                            std::optional<std::string> sts_endpoint,
                                            HttpClient http, CachingOptions caching) {
  StsClientConfig sts;
  sts.region = std::move(region);
  sts.endpoint = std::move(sts_endpoint);
  sts.credentials = std::move(source);
  sts.http = std::move(http);
  return std::make_shared<CachingCredentialsProvider>(
      std::make_shared<AssumeRoleCredentialsProvider>(std::move(sts), std::move(request)),
      std::move(caching));
}

std::optional<std::string> LoadedAwsConfig::endpoint_url(ServiceEndpointId service) const {
  return configured_endpoint_url(env, shared, profile_name, service);
}

// The region is settled before the credentials, because the providers built below use it for their
// STS calls.
LoadedAwsConfig load_aws_config(AwsConfigLoaderOptions options) {
  LoadedAwsConfig loaded;
  loaded.env = options.env;
  loaded.http = options.http;
  loaded.profile_name = options.profile_name;
  loaded.retry_timeouts = options.retry_timeouts;
  // A file that cannot be read leaves the configuration empty here; the
  // profile provider reports the failure when credentials are fetched.
  loaded.shared = AwsSharedConfig::load(options.env).value_or(AwsSharedConfig());
  // An explicit region wins over the environment and the files. It can stay empty, in which case
  // users of the configuration such as sts_client_config fall back to us-east-1.
  loaded.region = options.region ? options.region
                                 : resolve_region(options.env, loaded.shared, options.profile_name);

  ProviderContext context;
  context.env = options.env;
  context.http = options.http;
  context.process = options.process;
  context.region = loaded.region;
  context.retry_timeouts = options.retry_timeouts;
  // A provider passed in is used as it is, without a cache around it. Otherwise a profile name
  // selects that profile alone, and without one the default chain is built.
  if (options.credentials_provider) {
    loaded.credentials = std::move(options.credentials_provider);
  } else if (options.profile_name) {
    loaded.credentials =
        profile_credentials_provider(*options.profile_name, std::move(context), options.caching);
  } else {
    loaded.credentials = default_credentials_chain(std::move(context), options.caching);
  }
  return loaded;
}

StsClientConfig sts_client_config(const LoadedAwsConfig& config) {
  StsClientConfig sts;
  sts.region = config.region.value_or("us-east-1");
  sts.endpoint = config.endpoint_url(kStsEndpoint);
  sts.credentials = config.credentials;
  sts.http = config.http;
  sts.retry_timeouts = config.retry_timeouts;
  return sts;
}

// Keeps the source's endpoint, HTTP client, retry timeouts and signing credentials, and replaces
// only the region.
CredentialsProviderPtr assume_role_provider(const LoadedAwsConfig& source,
                                            AssumeRoleRequest request, std::string region,
                                            CachingOptions caching) {
  StsClientConfig sts = sts_client_config(source);
  sts.region = std::move(region);
  return std::make_shared<CachingCredentialsProvider>(
      std::make_shared<AssumeRoleCredentialsProvider>(std::move(sts), std::move(request)),
      std::move(caching));
}

}  // namespace orvane::sdk
