// Every way a profile obtains credentials, end to end: the profile row in a
// real database, keys in the real Secret Service (gnome-keyring), AWS CLI
// files in a sandboxed HOME, an SSO token cache with a loopback stand-in of
// the portal, and moto with its signature checks on as S3 and STS. A request
// signed with anything but the right keys is refused by moto, so a listing
// that succeeds proves the keys came from the intended source.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "aws/client_cache.hpp"
#include "aws/tests/aws_test_support.hpp"
#include "credentials/system_credential_store.hpp"
#include "profiles/cli_discovery.hpp"
#include "sdk/credentials_time.hpp"
#include "sdk/sso_credentials.hpp"
#include "sdk/sts_client.hpp"
#include "sdk/tests/credentials_test_support.hpp"

namespace orvane {
namespace {

using awstest::keys;
using awstest::make_profile;
using awstest::TestDatabase;
using sdk::testing::FakeHttpServer;
using sdk::testing::MotoAuth;
using sdk::testing::shared_moto_server;

constexpr std::string_view kRoleArn = "arn:aws:iam::123456789012:role/test";

void write(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class CredentialSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    moto_ = shared_moto_server(MotoAuth::On);
    ASSERT_NE(moto_, nullptr) << "moto_server could not be started";
  }
  void TearDown() override {
    for (const auto& id : saved_) (void)store_->delete_profile_secret(id);
  }

  // The environment every source reads: the sandboxed files, moto as S3 and
  // STS, and whatever a test adds.
  std::map<std::string, std::string> base_env() const {
    return {{"HOME", home_.path().string()},
            {"AWS_CONFIG_FILE", (home_.path() / "aws-config").string()},
            {"AWS_SHARED_CREDENTIALS_FILE", (home_.path() / "aws-credentials").string()},
            {"AWS_ENDPOINT_URL_S3", moto_->endpoint},
            {"AWS_ENDPOINT_URL_STS", moto_->endpoint}};
  }
  void config_file(std::string_view text) { write(home_.path() / "aws-config", text); }
  void credentials_file(std::string_view text) { write(home_.path() / "aws-credentials", text); }
  std::string moto_keys_section(std::string_view header) const {
    return fmt::format("[{}]\naws_access_key_id = {}\naws_secret_access_key = {}\n", header, moto_->access_key_id,
                       moto_->secret_access_key);
  }

  bool keyring_ready() {
    auto ready = init_system_credential_store();
    if (!ready) keyring_error_ = ready.error().message;
    return ready.has_value();
  }
  void save_keys(const Profile& p, const SecretMaterial& secret) {
    auto saved = store_->save_profile_secret(p.id, profiletest::bound(p, secret));
    ASSERT_TRUE(saved) << saved.error().message;
    saved_.push_back(p.id);
  }

  // Lists buckets through the cached client of `profile`; returns the
  // credentials the client signed with.
  sdk::Credentials list_through_cache(Profile profile, std::map<std::string, std::string> extra_env = {}) {
    profile.path_style = true;
    db_.insert(profile);
    auto env = base_env();
    for (auto& [k, v] : extra_env) env[k] = v;
    ClientCache cache(db_.db(), store_, CredentialContext{.env = sdk::Environment::fixed(env)});
    auto client = cache.client_for_profile(profile.id);
    EXPECT_TRUE(client) << (client ? "" : client.error().message);
    if (!client) return {};
    auto listed = client->client.list_buckets({}, {});
    EXPECT_TRUE(listed) << (listed ? "" : listed.error().describe());
    auto config = resolve_profile_config(*store_, profile, nullptr,
                                         CredentialContext{.env = sdk::Environment::fixed(env)});
    EXPECT_TRUE(config);
    if (!config) return {};
    auto credentials = config->credentials->credentials({});
    EXPECT_TRUE(credentials) << (credentials ? "" : credentials.error().message);
    return credentials ? *credentials : sdk::Credentials{};
  }

  // Temporary keys for the moto user, from STS.
  sdk::Credentials temporary_keys() {
    sdk::StsClientConfig sts;
    sts.endpoint = moto_->endpoint;
    sts.credentials = std::make_shared<sdk::StaticCredentialsProvider>(
        sdk::Credentials{moto_->access_key_id, moto_->secret_access_key, {}});
    auto role = sdk::StsClient(sts).assume_role({std::string(kRoleArn), "temporary-keys"}, {});
    EXPECT_TRUE(role) << (role ? "" : role.error().message);
    return role ? role->credentials : sdk::Credentials{};
  }

  const sdk::testing::MotoServer* moto_ = nullptr;
  orvane::testing::TempDir home_;
  TestDatabase db_;
  std::shared_ptr<SystemCredentialStore> store_ = std::make_shared<SystemCredentialStore>(Uuid::new_v4().to_string());
  std::vector<Uuid> saved_;
  std::string keyring_error_;
};

TEST_F(CredentialSourcesTest, StaticKeysFromTheKeyring) {
  if (!keyring_ready()) GTEST_SKIP() << "no Secret Service (run under scripts/with-keyring.sh): " << keyring_error_;
  Profile p = make_profile(auth::Static{});
  save_keys(p, keys(moto_->access_key_id, moto_->secret_access_key));
  auto used = list_through_cache(p);
  EXPECT_EQ(used.access_key_id, moto_->access_key_id);
  EXPECT_EQ(used.provider_name, "orvane");

  // The same key id with a wrong secret is refused: signatures are checked.
  Profile wrong = make_profile(auth::Static{});
  wrong.path_style = true;
  save_keys(wrong, keys(moto_->access_key_id, "not-the-secret"));
  db_.insert(wrong);
  ClientCache cache(db_.db(), store_, CredentialContext{.env = sdk::Environment::fixed(base_env())});
  auto client = cache.client_for_profile(wrong.id);
  ASSERT_TRUE(client);
  auto refused = client->client.list_buckets({}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "SignatureDoesNotMatch");
}

TEST_F(CredentialSourcesTest, TemporaryKeysFromTheKeyring) {
  if (!keyring_ready()) GTEST_SKIP() << "no Secret Service (run under scripts/with-keyring.sh): " << keyring_error_;
  sdk::Credentials temporary = temporary_keys();
  ASSERT_FALSE(temporary.session_token.empty());
  Profile p = make_profile(auth::Temporary{now_utc() + std::chrono::hours(1)});
  save_keys(p, keys(temporary.access_key_id, temporary.secret_access_key.reveal(), temporary.session_token.reveal()));
  auto used = list_through_cache(p);
  EXPECT_EQ(used.access_key_id, temporary.access_key_id);
  EXPECT_EQ(used.session_token.reveal(), temporary.session_token.reveal());
  EXPECT_TRUE(used.expiration.has_value());
}

TEST_F(CredentialSourcesTest, AwsCliProfileGivesTheKeysTheAwsCommandLineReads) {
  config_file("[profile dev]\nregion = eu-west-1\n");
  credentials_file(moto_keys_section("dev"));
  Profile p = make_profile(auth::AwsCliProfile{"dev"});
  auto used = list_through_cache(p);
  EXPECT_EQ(used.access_key_id, moto_->access_key_id);

  // The aws command line, on the same files, reads the same key.
  const std::string cmd = fmt::format(
      "env -i PATH=\"$PATH\" HOME='{}' AWS_CONFIG_FILE='{}' AWS_SHARED_CREDENTIALS_FILE='{}' "
      "aws configure get aws_access_key_id --profile dev 2>/dev/null",
      home_.path().string(), (home_.path() / "aws-config").string(), (home_.path() / "aws-credentials").string());
  std::string out;
  if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  EXPECT_EQ(out, moto_->access_key_id);

  // The discovery sees the profile as static keys, and its region wins
  // unless the connection names its own.
  auto discovered = read_cli_profiles(sdk::Environment::fixed(base_env()));
  ASSERT_TRUE(discovered);
  ASSERT_EQ(discovered->profiles.size(), 1u);
  EXPECT_EQ(discovered->profiles[0].kind, CliProfileKind::StaticKeys);
  auto config = resolve_profile_config(*store_, p, nullptr, {.env = sdk::Environment::fixed(base_env())});
  ASSERT_TRUE(config);
  EXPECT_EQ(config->region, "eu-west-1");
  p.region = "ap-south-1";
  config = resolve_profile_config(*store_, p, nullptr, {.env = sdk::Environment::fixed(base_env())});
  ASSERT_TRUE(config);
  EXPECT_EQ(config->region, "ap-south-1");
}

TEST_F(CredentialSourcesTest, SsoProfileFromTheTokenCacheAndThePortal) {
  FakeHttpServer portal;
  ASSERT_TRUE(portal.ok());
  portal.set_routes({{.method = "GET",
                      .path = "/federation/credentials",
                      .body = fmt::format(R"({{"roleCredentials":{{"accessKeyId":"{}","secretAccessKey":"{}",)"
                                          R"("sessionToken":"","expiration":4102444800000}}}})",
                                          moto_->access_key_id, moto_->secret_access_key)}});
  config_file(
      "[profile corp]\nsso_session = corp\nsso_account_id = 123456789012\nsso_role_name = Dev\n"
      "[sso-session corp]\nsso_start_url = https://d-abc123.awsapps.com/start\nsso_region = eu-west-1\n");
  auto env = base_env();
  env["AWS_ENDPOINT_URL_SSO"] = portal.endpoint();
  sdk::SsoProfileSettings settings{.start_url = "https://d-abc123.awsapps.com/start",
                                   .region = "eu-west-1",
                                   .account_id = "123456789012",
                                   .role_name = "Dev",
                                   .session_name = "corp"};
  write(sdk::sso_token_cache_path(sdk::Environment::fixed(env), settings),
        nlohmann::json({{"startUrl", settings.start_url},
                        {"region", "eu-west-1"},
                        {"accessToken", "cached-access-token"},
                        {"expiresAt", sdk::format_iso8601(std::chrono::system_clock::now() + std::chrono::hours(1))}})
            .dump());
  auto used = list_through_cache(make_profile(auth::Sso{"corp"}), {{"AWS_ENDPOINT_URL_SSO", portal.endpoint()}});
  EXPECT_EQ(used.access_key_id, moto_->access_key_id);
  EXPECT_EQ(used.provider_name, "SSO");
  auto requests = portal.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].headers.at("x-amz-sso_bearer_token"), "cached-access-token");
}

TEST_F(CredentialSourcesTest, EnvironmentAndDefaultChain) {
  auto from_env = list_through_cache(make_profile(auth::Environment{}),
                                     {{"AWS_ACCESS_KEY_ID", moto_->access_key_id},
                                      {"AWS_SECRET_ACCESS_KEY", moto_->secret_access_key}});
  EXPECT_EQ(from_env.access_key_id, moto_->access_key_id);

  credentials_file(moto_keys_section("default"));
  auto from_chain = list_through_cache(make_profile(auth::DefaultChain{}));
  EXPECT_EQ(from_chain.access_key_id, moto_->access_key_id);
}

TEST_F(CredentialSourcesTest, AssumeRoleWithEverySource) {
  const bool keyring = keyring_ready();
  config_file("[profile base]\nregion = us-east-1\n");
  credentials_file(moto_keys_section("base") + moto_keys_section("default"));
  struct Case {
    std::string_view what;
    AssumeRoleSource source;
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {"default chain", role_source::DefaultChain{}, {}},
      {"environment",
       role_source::Environment{},
       {{"AWS_ACCESS_KEY_ID", moto_->access_key_id}, {"AWS_SECRET_ACCESS_KEY", moto_->secret_access_key}}},
      {"aws cli profile", role_source::AwsCliProfile{"base"}, {}},
      {"stored keys", role_source::Static{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::holds_alternative<role_source::Static>(c.source) && !keyring) continue;
    Profile p = make_profile(auth::AssumeRole{std::string(kRoleArn), std::nullopt, std::nullopt, 900, c.source});
    if (std::holds_alternative<role_source::Static>(c.source)) {
      save_keys(p, keys(moto_->access_key_id, moto_->secret_access_key));
    }
    auto used = list_through_cache(p, c.env);
    EXPECT_NE(used.access_key_id, moto_->access_key_id);  // the role's own keys
    EXPECT_FALSE(used.session_token.empty());

    // The role was assumed with the default session name.
    sdk::StsClientConfig sts;
    sts.endpoint = moto_->endpoint;
    sts.credentials = std::make_shared<sdk::StaticCredentialsProvider>(used);
    auto identity = sdk::StsClient(sts).get_caller_identity({});
    ASSERT_TRUE(identity) << identity.error().message;
    EXPECT_EQ(identity->arn, "arn:aws:sts::123456789012:assumed-role/test/orvane");
  }
  if (!keyring) GTEST_SKIP() << "stored-key source skipped: no Secret Service: " << keyring_error_;
}

TEST_F(CredentialSourcesTest, StoredKeyKindsFailBeforeAnyRequest) {
  auto store = std::make_shared<awstest::MemoryStore>();
  CredentialContext context{.env = sdk::Environment::fixed(base_env())};
  struct Case {
    AuthConfig auth;
    ErrorCode code;
    std::string_view message;
  };
  const Case cases[] = {
      {auth::Static{}, ErrorCode::MissingCredentials,
       "No access keys are stored for this connection. Edit the connection and enter them."},
      {auth::Temporary{now_utc() - std::chrono::seconds(1)}, ErrorCode::ExpiredCredentials,
       "The temporary credentials for this connection have expired. Edit the connection and paste new ones."},
      {auth::AssumeRole{std::string(kRoleArn), {}, {}, {}, role_source::Static{}}, ErrorCode::MissingCredentials,
       "No access keys are stored for this connection. Edit the connection and enter them."},
  };
  for (const auto& c : cases) {
    auto r = resolve_profile_config(*store, make_profile(c.auth), nullptr, context);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_FALSE(r.error().retryable);
  }
  EXPECT_EQ(store->loads(), 2);  // the expired keys were never read

  Profile temporary = make_profile(auth::Temporary{});
  auto no_token = keys("AKIAEXAMPLE", "secret");
  auto r = resolve_profile_config(*store, temporary, &no_token, context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Temporary credentials require a session token.");

  // Typed keys stand in for the store.
  auto typed = keys(moto_->access_key_id, moto_->secret_access_key);
  auto resolved = resolve_profile_config(*store, make_profile(auth::Static{}), &typed, context);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(store->loads(), 2);
  EXPECT_EQ(resolved->region, "us-east-1");
}

}  // namespace
}  // namespace orvane
