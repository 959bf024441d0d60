/*
 * Exercises the credentials providers in layers: the environment reader, the cache in front of a
 * provider, the resolving of a profile into a base source plus roles, and finally the default
 * chain and the loader that combine them. The cache tests use providers that count or block and,
 * where expiry matters, a clock moved by hand, so hours pass without waiting. Profile resolution
 * works on text alone. Tests that assume roles talk to a shared moto server, reached through an
 * environment variable that redirects STS, with the AWS files in a temporary folder.
 */
#include "sdk/credentials_chain.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "credentials_test_support.hpp"
#include "sdk/credentials_time.hpp"

namespace orvane::sdk {
namespace {

using namespace std::chrono_literals;
using testing::MotoAuth;
using testing::TempDir;
using testing::write_file;

// Counts fetches; answers with credentials that expire `lifetime` after the
// test clock's "now", or fails while `fail` is set.
class CountingProvider final : public CredentialsProvider {
 public:
  // Without a `lifetime` the credentials carry no expiry. A `delay` keeps a fetch in progress long
  // enough for other threads to arrive during it.
  explicit CountingProvider(std::function<std::chrono::system_clock::time_point()> now,
                            std::optional<std::chrono::seconds> lifetime,
                            std::chrono::milliseconds delay = 0ms)
      : now_(std::move(now)), lifetime_(lifetime), delay_(delay) {}
  // The call is counted before the delay and before the failure check, so failed fetches count as
  // well.
  CredentialsResult<Credentials> credentials(const rt::CancellationToken&) override {
    ++calls;
    std::this_thread::sleep_for(delay_);
    if (fail)
      return std::unexpected(
          CredentialsError{CredentialsErrorKind::ProviderError, "refresh failed", {}});
    Credentials c;
    // The counter becomes part of the key id, so "AKID2" proves that the value came from the
    // second fetch and not from the cache.
    c.access_key_id = "AKID" + std::to_string(calls.load());
    c.secret_access_key = "secret";
    if (lifetime_) c.expiration = now_() + *lifetime_;
    return c;
  }
  // Public and atomic, because tests read and change them directly while the provider may be
  // running on other threads.
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};

 private:
  std::function<std::chrono::system_clock::time_point()> now_;
  std::optional<std::chrono::seconds> lifetime_;
  std::chrono::milliseconds delay_;
};

// A clock that moves only when a test says so. The counter sits behind a shared pointer because
// the provider and the cache each keep a copy of the clock; `advance` on the original has to move
// them all.
struct TestClock {
  std::shared_ptr<std::atomic<std::int64_t>> seconds =
      std::make_shared<std::atomic<std::int64_t>>(1'900'000'000);
  std::chrono::system_clock::time_point operator()() const {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds->load()));
  }
  // Can be const because it changes the shared counter, not the pointer. Minutes convert to
  // seconds implicitly.
  void advance(std::chrono::seconds by) const { *seconds += by.count(); }
};

// A row with an `error` expects that kind; otherwise the token and the presence of an expiry are
// compared.
TEST(EnvironmentCredentialsTest, ReadsTheVariables) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<CredentialsErrorKind> error;
    std::string_view token;
    bool has_expiration = false;
  };
  // An empty key id counts as unset and gives NotLoaded, which lets a chain move on. A key id
  // without a secret, or an unreadable expiration, is a configuration error instead.
  // AWS_SECURITY_TOKEN supplies the token when AWS_SESSION_TOKEN is absent.
  const Case kCases[] = {
      {{}, CredentialsErrorKind::NotLoaded},
      {{{"AWS_ACCESS_KEY_ID", ""}}, CredentialsErrorKind::NotLoaded},
      {{{"AWS_ACCESS_KEY_ID", "AKID"}}, CredentialsErrorKind::InvalidConfiguration},
      {{{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "s"}}, std::nullopt, ""},
      {{{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "s"}, {"AWS_SESSION_TOKEN", "t"}},
       std::nullopt,
       "t"},
      {{{"AWS_ACCESS_KEY_ID", "AKID"},
        {"AWS_SECRET_ACCESS_KEY", "s"},
        {"AWS_SECURITY_TOKEN", "old"}},
       std::nullopt,
       "old"},
      {{{"AWS_ACCESS_KEY_ID", "AKID"},
        {"AWS_SECRET_ACCESS_KEY", "s"},
        {"AWS_CREDENTIAL_EXPIRATION", "2030-01-01T00:00:00Z"}},
       std::nullopt,
       "",
       true},
      {{{"AWS_ACCESS_KEY_ID", "AKID"},
        {"AWS_SECRET_ACCESS_KEY", "s"},
        {"AWS_CREDENTIAL_EXPIRATION", "soon"}},
       CredentialsErrorKind::InvalidConfiguration},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.env.size()) + " variables");
    auto result = EnvironmentCredentialsProvider(Environment::fixed(c.env))
                      .credentials(rt::CancellationToken());
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, *c.error);
      // A failed result holds no value, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->access_key_id, "AKID");
    EXPECT_EQ(result->session_token.reveal(), c.token);
    EXPECT_EQ(result->expiration.has_value(), c.has_expiration);
    EXPECT_EQ(result->provider_name, "Environment");
  }
}

// Follows one cache along a time line. The first credentials expire at minute 60, and the refresh
// window opens five minutes earlier.
TEST(CachingCredentialsTest, RefreshesFiveMinutesBeforeExpiry) {
  TestClock clock;
  auto inner = std::make_shared<CountingProvider>(clock, 3600s);
  CachingCredentialsProvider cache(inner, {.now = clock});
  const rt::CancellationToken cancel;
  EXPECT_EQ(cache.credentials(cancel)->access_key_id, "AKID1");
  // Minute 54: six minutes are left, still outside the window, so the cached key is returned.
  clock.advance(54min);
  EXPECT_EQ(cache.credentials(cancel)->access_key_id, "AKID1");
  clock.advance(2min);  // 4 minutes left: inside the refresh window
  EXPECT_EQ(cache.credentials(cancel)->access_key_id, "AKID2");
  EXPECT_EQ(inner->calls, 2);

  // A failed refresh keeps serving credentials that have not expired yet...
  clock.advance(56min);
  // The clock now stands at minute 112. The second credentials were fetched at minute 56 and
  // expire at 116, so the cache tries a refresh but still has something valid to fall back on.
  inner->fail = true;
  auto stale = cache.credentials(cancel);
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(stale->access_key_id, "AKID2");
  // ...and fails once they have.
  clock.advance(5min);
  // Minute 117 is past the expiry at 116, so the provider's error reaches the caller.
  auto expired = cache.credentials(cancel);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().kind, CredentialsErrorKind::ProviderError);
}

// Credentials without an expiry are kept for 15 minutes here: the call at minute 14 is served from
// the cache, the one at minute 16 fetches again.
TEST(CachingCredentialsTest, KeepsCredentialsWithoutExpiryForTheConfiguredLifetime) {
  TestClock clock;
  auto inner = std::make_shared<CountingProvider>(clock, std::nullopt);
  CachingCredentialsProvider cache(inner, {.lifetime_without_expiry = 15min, .now = clock});
  const rt::CancellationToken cancel;
  cache.credentials(cancel);
  clock.advance(14min);
  cache.credentials(cancel);
  EXPECT_EQ(inner->calls, 1);
  clock.advance(2min);
  cache.credentials(cancel);
  EXPECT_EQ(inner->calls, 2);
  // Time stands still for this step, so the third fetch can only come from dropping the cached
  // value.
  cache.invalidate();
  cache.credentials(cancel);
  EXPECT_EQ(inner->calls, 3);
}

// Eight threads ask while the first fetch takes 100 ms. A thread that starts late finds the fresh
// value in the cache, so the count of one does not depend on timing.
TEST(CachingCredentialsTest, ConcurrentCallersShareOneFetch) {
  auto inner = std::make_shared<CountingProvider>([] { return std::chrono::system_clock::now(); },
                                                  3600s, 100ms);
  CachingCredentialsProvider cache(inner);
  std::vector<std::thread> threads;
  // Successes are counted in an atomic and checked on the main thread after all threads have
  // joined.
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (cache.credentials(rt::CancellationToken()).has_value()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(inner->calls, 1);
}

// Waits for cancellation (or ten seconds), like a provider stuck on the network.
class HangingProvider final : public CredentialsProvider {
 public:
  // Returns ProviderError however the wait ends. A ProviderTimedOut seen by a test must therefore
  // come from the cache around it.
  CredentialsResult<Credentials> credentials(const rt::CancellationToken& cancel) override {
    cancel.wait_for(10s);
    return std::unexpected(CredentialsError{CredentialsErrorKind::ProviderError, "cancelled", {}});
  }
};

// The cache has to cancel the token it hands to the provider when `load_timeout` runs out, or the
// call would last the provider's full ten seconds.
TEST(CachingCredentialsTest, TimesOutASlowFetch) {
  CachingCredentialsProvider cache(std::make_shared<HangingProvider>(), {.load_timeout = 100ms});
  const auto start = std::chrono::steady_clock::now();
  auto result = cache.credentials({});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, CredentialsErrorKind::ProviderTimedOut);
  // The bound lies well above the 100 ms limit, to allow for slow machines, and well below ten
  // seconds, to prove that the wait was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // The caller's own cancellation is not a time-out.
  rt::CancellationToken cancel;
  // Cancels from a second thread, because the call below blocks this one.
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel.cancel();
  });
  auto cancelled = CachingCredentialsProvider(std::make_shared<HangingProvider>()).credentials(cancel);
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a thread that
  // is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, CredentialsErrorKind::ProviderError);
}

class ProfileChainTest : public ::testing::Test {
 protected:
  // Parses the texts and resolves one profile under an empty environment, so nothing from the
  // machine leaks in. `named` says whether the profile was asked for explicitly, which decides how
  // a missing one is reported.
  CredentialsResult<ProfileChain> resolve(
      std::string_view config_text, const std::string& name, bool named = true,
      std::optional<std::string_view> credentials_text = std::nullopt) {
    const AwsSharedConfig config = AwsSharedConfig::from_texts(config_text, credentials_text);
    return resolve_profile_chain(config, name, named,
                                 ProviderContext{.env = Environment::fixed({})});
  }
};

// Splits each profile into a base, which supplies the first credentials, and the roles to assume
// from there.
TEST_F(ProfileChainTest, ResolvesEachKindOfProfile) {
  // Three entries look alike but follow different rules. "keys-and-role" is used as a source, so
  // its keys win and its role is ignored. "role-over-keys" is requested directly, so its role wins
  // over its own keys. "self" names itself as its source, which means its own keys.
  const std::string_view config =
      "[profile static]\naws_access_key_id = AKIDSTATIC\naws_secret_access_key = s\n"
      "[profile role]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = static\nexternal_id = "
      "ext\n"
      "duration_seconds = 1800\nrole_session_name = named-session\n"
      "[profile chained]\nrole_arn = arn:aws:iam::1:role/outer\nsource_profile = role\n"
      "[profile source-keys-win]\nrole_arn = arn:aws:iam::1:role/top\nsource_profile = "
      "keys-and-role\n"
      "[profile keys-and-role]\naws_access_key_id = AKIDKR\naws_secret_access_key = s\n"
      "role_arn = arn:aws:iam::1:role/ignored\nsource_profile = static\n"
      "[profile self]\nrole_arn = arn:aws:iam::1:role/self\nsource_profile = self\n"
      "aws_access_key_id = AKIDSELF\naws_secret_access_key = s\n"
      "[profile env-source]\nrole_arn = arn:aws:iam::1:role/e\ncredential_source = Environment\n"
      "[profile web]\nrole_arn = arn:aws:iam::1:role/w\nweb_identity_token_file = /tmp/token\n"
      "[profile sso]\nsso_session = corp\nsso_account_id = 111122223333\nsso_role_name = Dev\n"
      "[sso-session corp]\nsso_start_url = https://d-abc123.awsapps.com/start\nsso_region = "
      "eu-west-1\n"
      "[profile process]\ncredential_process = /bin/true\n"
      "[profile role-over-keys]\nrole_arn = arn:aws:iam::1:role/rk\nsource_profile = static\n"
      "aws_access_key_id = AKIDIGNORED\naws_secret_access_key = s\n";
  struct Case {
    std::string name;
    std::string_view base_kind;
    std::string_view base_profile;
    std::vector<std::string> roles;
  };
  // Roles are listed in the order they are assumed, innermost first: "chained" goes through role/r
  // and then role/outer. The "web" profile has an empty list because its role belongs to the web
  // identity base itself.
  const Case kCases[] = {
      {"static", "static", "static", {}},
      {"role", "static", "static", {"arn:aws:iam::1:role/r"}},
      {"chained", "static", "static", {"arn:aws:iam::1:role/r", "arn:aws:iam::1:role/outer"}},
      {"source-keys-win", "static", "keys-and-role", {"arn:aws:iam::1:role/top"}},
      {"self", "static", "self", {"arn:aws:iam::1:role/self"}},
      {"env-source", "environment", "env-source", {"arn:aws:iam::1:role/e"}},
      {"web", "web_identity", "web", {}},
      {"sso", "sso", "sso", {}},
      {"process", "credential_process", "process", {}},
      {"role-over-keys", "static", "static", {"arn:aws:iam::1:role/rk"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto chain = resolve(config, c.name);
    ASSERT_TRUE(chain.has_value()) << chain.error().message;
    EXPECT_EQ(chain->base_kind, c.base_kind);
    EXPECT_EQ(chain->base_profile, c.base_profile);
    std::vector<std::string> roles;
    // Only the ARNs are compared here; the other request fields are checked after the loop.
    for (const auto& role : chain->roles) roles.push_back(role.request.role_arn);
    EXPECT_EQ(roles, c.roles);
  }
  auto role = resolve(config, "role");
  ASSERT_TRUE(role.has_value());
  EXPECT_EQ(role->roles[0].request.external_id, "ext");
  EXPECT_EQ(role->roles[0].request.duration_seconds, 1800);
  EXPECT_EQ(role->roles[0].request.role_session_name, "named-session");
  // The outer role sets neither a session name nor an external id. It gets a generated name with a
  // fixed prefix and does not inherit "ext" from the profile it builds on.
  auto chained = resolve(config, "chained");
  EXPECT_TRUE(chained->roles[1].request.role_session_name.starts_with("orvane-"));
  EXPECT_FALSE(chained->roles[1].request.external_id.has_value());
}

// Like the AWS command line: keys in the credentials file come before a
// credential_process of the same profile; keys in the config file after it.
TEST_F(ProfileChainTest, CredentialsFileKeysComeBeforeACredentialProcess) {
  struct Case {
    const char* name;
    std::string_view config;
    std::optional<std::string_view> credentials;
    std::string_view base_kind;
  };
  // What counts is the file that holds the keys, not the one that holds the process: keys in the
  // credentials file win in both rows that have them, and keys in the config file lose in both
  // others.
  const Case kCases[] = {
      {"process in config, keys in credentials", "[profile p]\ncredential_process = /bin/true\n",
       "[p]\naws_access_key_id = AKIDFILE\naws_secret_access_key = s\n", "static"},
      {"both in credentials", "",
       "[p]\ncredential_process = /bin/true\naws_access_key_id = AKIDFILE\naws_secret_access_key = s\n", "static"},
      {"both in config",
       "[profile p]\ncredential_process = /bin/true\naws_access_key_id = AKIDCONF\naws_secret_access_key = s\n",
       std::nullopt, "credential_process"},
      {"keys in config, process in credentials", "[profile p]\naws_access_key_id = AKIDCONF\naws_secret_access_key = s\n",
       "[p]\ncredential_process = /bin/true\n", "credential_process"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto chain = resolve(c.config, "p", true, c.credentials);
    ASSERT_TRUE(chain.has_value()) << chain.error().message;
    EXPECT_EQ(chain->base_kind, c.base_kind);
  }
}

// Each profile breaks a rule of its own, and the kind of error matters as much as its text:
// NotLoaded means there is nothing here, the other kinds mean that something is set up wrongly.
TEST_F(ProfileChainTest, ReportsBrokenConfigurations) {
  // The profiles "a" and "b" point at each other to form a cycle. "mfa" has a source with half a
  // key pair, so its row also fixes an order: MFA is reported before the source is examined.
  const std::string_view config =
      "[profile a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = b\n"
      "[profile b]\nrole_arn = arn:aws:iam::1:role/b\nsource_profile = a\n"
      "[profile self-no-keys]\nrole_arn = arn:aws:iam::1:role/s\nsource_profile = self-no-keys\n"
      "[profile both]\nrole_arn = arn:aws:iam::1:role/x\nsource_profile = a\ncredential_source = "
      "Environment\n"
      "[profile imds]\nrole_arn = arn:aws:iam::1:role/x\ncredential_source = Ec2InstanceMetadata\n"
      "[profile odd-source]\nrole_arn = arn:aws:iam::1:role/x\ncredential_source = Somewhere\n"
      "[profile no-source]\nrole_arn = arn:aws:iam::1:role/x\n"
      "[profile dangling]\nrole_arn = arn:aws:iam::1:role/x\nsource_profile = nowhere\n"
      "[profile empty-source]\nrole_arn = arn:aws:iam::1:role/x\nsource_profile = empty\n"
      "[profile empty]\nregion = eu-west-1\n"
      "[profile half-keys]\naws_access_key_id = AKID\n"
      "[profile mfa]\nrole_arn = arn:aws:iam::1:role/x\nsource_profile = half-keys\nmfa_serial = "
      "arn:mfa\n"
      "[profile bad-duration]\nrole_arn = arn:aws:iam::1:role/x\ncredential_source = Environment\n"
      "duration_seconds = soon\n"
      "[profile web-no-role]\nweb_identity_token_file = /tmp/t\n"
      "[profile sso-no-session]\nsso_session = missing\nsso_account_id = 1\nsso_role_name = r\n"
      "[profile sso-incomplete]\nsso_start_url = https://x\nsso_account_id = 1\n"
      "[profile login]\nlogin_session = arn:aws:iam::1:user/u\nregion = eu-west-1\n";
  struct Case {
    std::string name;
    bool named;
    CredentialsErrorKind kind;
    std::string_view message_contains;
  };
  // The fragments pin the useful part of each message, such as the path of the cycle or both
  // missing SSO keys at once. The last two rows differ in `named`: an absent profile that was
  // requested is a configuration error, an absent default is merely NotLoaded.
  const Case kCases[] = {
      {"a", true, CredentialsErrorKind::InvalidConfiguration, "cycle: a -> b -> a"},
      {"self-no-keys", true, CredentialsErrorKind::InvalidConfiguration, "own source_profile"},
      {"both", true, CredentialsErrorKind::InvalidConfiguration, "both"},
      {"imds", true, CredentialsErrorKind::InvalidConfiguration, "metadata"},
      {"odd-source", true, CredentialsErrorKind::InvalidConfiguration, "unknown credential_source"},
      {"no-source", true, CredentialsErrorKind::InvalidConfiguration, "neither"},
      {"dangling", true, CredentialsErrorKind::InvalidConfiguration, "source profile nowhere"},
      {"empty-source", true, CredentialsErrorKind::InvalidConfiguration,
       "source profile empty has no credentials"},
      {"empty", true, CredentialsErrorKind::NotLoaded, "no credentials"},
      {"half-keys", true, CredentialsErrorKind::InvalidConfiguration, "aws_secret_access_key"},
      {"mfa", true, CredentialsErrorKind::InvalidConfiguration, "MFA"},
      {"bad-duration", true, CredentialsErrorKind::InvalidConfiguration, "duration_seconds"},
      {"web-no-role", true, CredentialsErrorKind::InvalidConfiguration, "role_arn"},
      {"sso-no-session", true, CredentialsErrorKind::InvalidConfiguration, "[sso-session missing]"},
      {"sso-incomplete", true, CredentialsErrorKind::InvalidConfiguration,
       "sso_region, sso_role_name"},
      {"login", true, CredentialsErrorKind::ProviderError, "login_session"},
      {"missing", true, CredentialsErrorKind::InvalidConfiguration, "not in the shared"},
      {"default", false, CredentialsErrorKind::NotLoaded, "no profile default"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto chain = resolve(config, c.name, c.named);
    // Must stop the test here, because reading `error()` from a result that holds a value is
    // undefined.
    ASSERT_FALSE(chain.has_value());
    EXPECT_EQ(chain.error().kind, c.kind);
    EXPECT_NE(chain.error().message.find(c.message_contains), std::string::npos)
        << chain.error().message;
  }
}

// A sandboxed HOME with the two AWS files, and the environment pointing at it.
class SandboxedAwsFiles {
 public:
  // The home and path variables are set after the extra ones are taken over, so a test cannot
  // redirect them by accident. The folder goes away with this object, which therefore has to
  // outlive any provider that reads the files.
  SandboxedAwsFiles(std::string_view config, std::string_view credentials,
                    std::map<std::string, std::string> extra_env = {}) {
    write_file(home_.path() / "aws" / "config", config);
    write_file(home_.path() / "aws" / "credentials", credentials);
    extra_env["HOME"] = home_.path().string();
    extra_env["AWS_CONFIG_FILE"] = (home_.path() / "aws" / "config").string();
    extra_env["AWS_SHARED_CREDENTIALS_FILE"] = (home_.path() / "aws" / "credentials").string();
    env_ = Environment::fixed(extra_env);
  }
  const Environment& env() const { return env_; }
  const std::filesystem::path& home() const { return home_.path(); }

 private:
  TempDir home_;
  Environment env_ = Environment::fixed({});
};

// Asks the server whom the credentials belong to, which proves that they work and not just that
// they exist. A failure becomes text, so the comparison in the test prints the reason.
std::string caller_arn(const testing::MotoServer& moto, Credentials credentials) {
  StsClientConfig config;
  config.endpoint = moto.endpoint;
  config.credentials = std::make_shared<StaticCredentialsProvider>(std::move(credentials));
  auto identity = StsClient(config).get_caller_identity(rt::CancellationToken());
  return identity ? identity->arn : "error: " + identity.error().describe();
}

// Resolves three depths of one configuration: plain keys, a role on top of them, and a second role
// assumed with the session of the first.
TEST(ProfileCredentialsMotoTest, AssumesRoleChainsThroughSourceProfiles) {
  const auto* moto = testing::shared_moto_server(MotoAuth::On);
  ASSERT_NE(moto, nullptr);
  // The long-lived keys sit in the credentials file and the roles in the config file, so the chain
  // has to cross both. The STS endpoint variable sends each role request to the local server.
  SandboxedAwsFiles files(
      "[profile outer]\nrole_arn = arn:aws:iam::123456789012:role/test\nsource_profile = inner\n"
      "role_session_name = outer-session\n"
      "[profile inner]\nrole_arn = arn:aws:iam::123456789012:role/test\nsource_profile = keys\n"
      "role_session_name = inner-session\nregion = eu-west-1\n",
      "[keys]\naws_access_key_id = " + moto->access_key_id +
          "\naws_secret_access_key = " + moto->secret_access_key + "\n",
      {{"AWS_ENDPOINT_URL_STS", moto->endpoint}});
  struct Case {
    std::string profile;
    std::string arn;
  };
  // Both roles share one ARN, so only the session name tells them apart. The identity shows the
  // last role assumed, hence "outer-session" for the full chain.
  const Case kCases[] = {
      {"keys", "arn:aws:iam::123456789012:user/orvane"},
      {"inner", "arn:aws:sts::123456789012:assumed-role/test/inner-session"},
      {"outer", "arn:aws:sts::123456789012:assumed-role/test/outer-session"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.profile);
    auto provider = profile_credentials_provider(c.profile, ProviderContext{.env = files.env()});
    auto credentials = provider->credentials(rt::CancellationToken());
    ASSERT_TRUE(credentials.has_value()) << credentials.error().message;
    EXPECT_EQ(caller_arn(*moto, *credentials), c.arn);
  }
}

// The key id is real and the secret is not, so the server recognises the user but rejects the
// signature.
TEST(ProfileCredentialsMotoTest, ReportsARefusedRoleAsProviderError) {
  const auto* moto = testing::shared_moto_server(MotoAuth::On);
  ASSERT_NE(moto, nullptr);
  SandboxedAwsFiles files(
      "[profile r]\nrole_arn = arn:aws:iam::123456789012:role/test\nsource_profile = keys\n",
      "[keys]\naws_access_key_id = " + moto->access_key_id + "\naws_secret_access_key = wrong\n",
      {{"AWS_ENDPOINT_URL_STS", moto->endpoint}});
  auto result = ProfileCredentialsProvider("r", ProviderContext{.env = files.env()})
                    .credentials(rt::CancellationToken());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, CredentialsErrorKind::ProviderError);
  // Guards the index below. The first cause is the STS error's description, which contains the
  // service's code.
  ASSERT_FALSE(result.error().causes.empty());
  EXPECT_NE(result.error().causes[0].find("SignatureDoesNotMatch"), std::string::npos);
}

// Both files are present in every row; the environment alone decides which source answers.
TEST(DefaultChainTest, TakesTheFirstSourceThatHasCredentials) {
  TempDir dir;
  // Prints the JSON document that a `credential_process` has to produce. The mode is needed
  // because the script is run as a program.
  write_file(dir.path() / "process.sh",
             "#!/bin/sh\necho "
             "'{\"Version\":1,\"AccessKeyId\":\"AKIDPROCESS\",\"SecretAccessKey\":\"s\"}'\n",
             0755);
  const std::string config =
      "[default]\naws_access_key_id = AKIDDEFAULT\naws_secret_access_key = s\n"
      "[profile proc]\ncredential_process = \"" +
      (dir.path() / "process.sh").string() + "\"\n";
  struct Case {
    std::map<std::string, std::string> env;
    std::string_view expected;
  };
  // Keys in the environment win over the default profile. AWS_PROFILE selects "proc", and the keys
  // of "default" are then not used.
  const Case kCases[] = {
      {{}, "AKIDDEFAULT"},
      {{{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "s"}}, "AKIDENV"},
      {{{"AWS_PROFILE", "proc"}}, "AKIDPROCESS"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    // Created inside the loop, so each row has its own folder and environment.
    SandboxedAwsFiles files(config, "", c.env);
    auto credentials =
        default_credentials_chain(ProviderContext{.env = files.env()})->credentials({});
    ASSERT_TRUE(credentials.has_value()) << credentials.error().message;
    EXPECT_EQ(credentials->access_key_id, c.expected);
  }
}

// Separates a chain that found nothing from one that met a broken source. The latter has to stop
// with that source's error, or a typing mistake would look like missing credentials.
TEST(DefaultChainTest, ReportsNothingLoadedAndStopsAtRealFailures) {
  {
    SandboxedAwsFiles files("", "");
    auto result = default_credentials_chain(ProviderContext{.env = files.env()})->credentials({});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, CredentialsErrorKind::NotLoaded);
    // Pins the number of reported causes, so it has to follow when the chain's sources change.
    EXPECT_EQ(result.error().causes.size(), 3u);
  }
  {
    // An explicitly selected profile that does not exist is a configuration error.
    SandboxedAwsFiles files("", "", {{"AWS_PROFILE", "gone"}});
    auto result = default_credentials_chain(ProviderContext{.env = files.env()})->credentials({});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, CredentialsErrorKind::InvalidConfiguration);
  }
  {
    // The token variable alone is enough to select web identity, and an incomplete setup then
    // counts as an error, not as an absent source.
    SandboxedAwsFiles files("", "", {{"AWS_WEB_IDENTITY_TOKEN_FILE", "/nonexistent"}});
    auto result = default_credentials_chain(ProviderContext{.env = files.env()})->credentials({});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, CredentialsErrorKind::InvalidConfiguration);  // no AWS_ROLE_ARN
  }
}

// The server runs without authentication here, since this STS request is sent unsigned.
TEST(DefaultChainTest, UsesWebIdentityFromTheEnvironment) {
  const auto* moto = testing::shared_moto_server(MotoAuth::Off);
  ASSERT_NE(moto, nullptr);
  TempDir dir;
  write_file(dir.path() / "token", "eyJhbGciOiJSUzI1NiJ9.payload.signature\n");
  // The AWS files are empty and no key variables are set, so the token is the only source that can
  // answer.
  SandboxedAwsFiles files("", "",
                          {{"AWS_WEB_IDENTITY_TOKEN_FILE", (dir.path() / "token").string()},
                           {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/web"},
                           {"AWS_ROLE_SESSION_NAME", "pod"},
                           {"AWS_ENDPOINT_URL_STS", moto->endpoint}});
  auto credentials =
      default_credentials_chain(ProviderContext{.env = files.env()})->credentials({});
  ASSERT_TRUE(credentials.has_value()) << credentials.error().message;
  // This name is stamped by the STS client's web identity call, so it shows which path produced
  // the credentials.
  EXPECT_EQ(credentials->provider_name, "WebIdentity");
  EXPECT_TRUE(credentials->expiration.has_value());
  EXPECT_FALSE(credentials->session_token.empty());
}

// The blocks go from the weakest setting to the strongest: the default profile, a named profile,
// and explicit values from the caller.
TEST(AwsConfigLoaderTest, ResolvesRegionAndCredentialsSources) {
  SandboxedAwsFiles files(
      "[default]\nregion = us-west-2\n[profile p]\nregion = eu-north-1\n"
      "aws_access_key_id = AKIDP\naws_secret_access_key = s\n",
      "");
  {
    auto loaded = load_aws_config({.env = files.env()});
    EXPECT_EQ(loaded.region, "us-west-2");
  }
  {
    auto loaded = load_aws_config({.env = files.env(), .profile_name = "p"});
    EXPECT_EQ(loaded.region, "eu-north-1");
    EXPECT_EQ(loaded.credentials->credentials({})->access_key_id, "AKIDP");
  }
  {
    // Profile "p" has a region and keys of its own, so seeing the explicit ones proves that they
    // take precedence.
    Credentials fixed;
    fixed.access_key_id = "AKIDFIXED";
    fixed.secret_access_key = "s";
    auto loaded =
        load_aws_config({.env = files.env(),
                         .profile_name = "p",
                         .credentials_provider = std::make_shared<StaticCredentialsProvider>(fixed),
                         .region = "ap-southeast-2"});
    EXPECT_EQ(loaded.region, "ap-southeast-2");
    EXPECT_EQ(loaded.credentials->credentials({})->access_key_id, "AKIDFIXED");
  }
  {
    // With no region anywhere the result stays empty; the loader does not invent a default.
    SandboxedAwsFiles empty("", "");
    EXPECT_EQ(load_aws_config({.env = empty.env()}).region, std::nullopt);
  }
}

// One loaded configuration serves as the source for both a plain identity check and an assumed
// role.
TEST(AwsConfigLoaderTest, AssumeRoleProviderUsesTheSourceConfiguration) {
  const auto* moto = testing::shared_moto_server(MotoAuth::On);
  ASSERT_NE(moto, nullptr);
  // Empty files leave the static provider as the only source of keys, while the variable still
  // directs STS to the local server.
  SandboxedAwsFiles files("", "", {{"AWS_ENDPOINT_URL_STS", moto->endpoint}});
  Credentials keys;
  keys.access_key_id = moto->access_key_id;
  keys.secret_access_key = moto->secret_access_key;
  const LoadedAwsConfig source =
      load_aws_config({.env = files.env(),
                       .credentials_provider = std::make_shared<StaticCredentialsProvider>(keys)});

  // The identity check of a connection test goes through the same configuration.
  auto identity = StsClient(sts_client_config(source)).get_caller_identity({});
  ASSERT_TRUE(identity.has_value()) << identity.error().describe();
  EXPECT_EQ(identity->arn, "arn:aws:iam::123456789012:user/orvane");

  // The region is passed explicitly because the source configuration has none: its files are empty
  // and its environment sets no region.
  auto provider = assume_role_provider(
      source, {.role_arn = "arn:aws:iam::123456789012:role/test", .role_session_name = "orvane"},
      "us-east-1");
  // Kept for two checks: that the server sees the assumed role, and that a later call returns the
  // same key id.
  auto first = provider->credentials({});
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(caller_arn(*moto, *first), "arn:aws:sts::123456789012:assumed-role/test/orvane");
  // Cached: the second call returns the same keys without another AssumeRole.
  EXPECT_EQ(provider->credentials({})->access_key_id, first->access_key_id);
}

}  // namespace
}  // namespace orvane::sdk
