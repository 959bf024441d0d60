#include "sdk/sso_credentials.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "credentials_test_support.hpp"
#include "sdk/credentials_chain.hpp"
#include "sdk/credentials_time.hpp"

namespace orvane::sdk {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::TempDir;
using testing::write_file;

TEST(SsoSettingsTest, ReadsSessionAndLegacyProfiles) {
  const AwsSharedConfig config = AwsSharedConfig::from_texts(
      "[sso-session corp]\nsso_start_url = https://d-abc123.awsapps.com/start\nsso_region = "
      "eu-west-1\n"
      "[profile session]\nsso_session = corp\nsso_account_id = 111122223333\nsso_role_name = Dev\n"
      "[profile legacy]\nsso_start_url = https://d-abc123.awsapps.com/start\nsso_region = "
      "us-east-2\n"
      "sso_account_id = 444455556666\nsso_role_name = Admin\n"
      "[profile matching]\nsso_session = corp\nsso_start_url = https://d-abc123.awsapps.com/start\n"
      "sso_region = eu-west-1\nsso_account_id = 1\nsso_role_name = r\n"
      "[profile mismatch]\nsso_session = corp\nsso_region = us-west-2\nsso_account_id = "
      "1\nsso_role_name = r\n"
      "[profile no-role]\nsso_session = corp\nsso_account_id = 1\n",
      std::nullopt);
  auto session = sso_settings_for_profile(config, *config.profile("session"));
  ASSERT_TRUE(session.has_value()) << session.error().message;
  EXPECT_EQ(session->session_name, "corp");
  EXPECT_EQ(session->region, "eu-west-1");
  EXPECT_EQ(session->account_id, "111122223333");
  auto legacy = sso_settings_for_profile(config, *config.profile("legacy"));
  ASSERT_TRUE(legacy.has_value());
  EXPECT_FALSE(legacy->session_name.has_value());
  EXPECT_EQ(legacy->region, "us-east-2");
  EXPECT_TRUE(sso_settings_for_profile(config, *config.profile("matching")).has_value());
  for (const char* name : {"mismatch", "no-role"}) {
    SCOPED_TRACE(name);
    auto bad = sso_settings_for_profile(config, *config.profile(name));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, CredentialsErrorKind::InvalidConfiguration);
  }

  const Environment env = Environment::fixed({{"HOME", "/home/u"}});
  EXPECT_EQ(sso_token_cache_path(env, *session),
            std::filesystem::path("/home/u/.aws/sso/cache") / (sha1_hex("corp") + ".json"));
  EXPECT_EQ(sha1_hex("my-sso"), "0ad374308c5a4e22f723adf10145eafad7c4031c");
  EXPECT_EQ(sso_token_cache_path(env, *legacy).filename(),
            "40a89917e3175433e361b710a9d43528d7f1890a.json");
}

class SsoProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    env_ = Environment::fixed({{"HOME", home_.path().string()}});
    settings_ = {.start_url = "https://d-abc123.awsapps.com/start",
                 .region = "eu-west-1",
                 .account_id = "111122223333",
                 .role_name = "Dev",
                 .session_name = "corp"};
    role_credentials_ = {
        .method = "GET",
        .path = "/federation/credentials",
        .body = R"({"roleCredentials":{"accessKeyId":"ASIASSO","secretAccessKey":"sso-secret",)"
                R"("sessionToken":"sso-token","expiration":1900000000000}})"};
  }

  std::filesystem::path cache_file() const { return sso_token_cache_path(env_, settings_); }

  void write_token(std::chrono::system_clock::time_point expires_at, bool refreshable = true) {
    nlohmann::json token = {{"startUrl", settings_.start_url},
                            {"region", settings_.region},
                            {"accessToken", "old-access-token"},
                            {"expiresAt", format_iso8601(expires_at)}};
    if (refreshable) {
      token["clientId"] = "client-id";
      token["clientSecret"] = "client-secret";
      token["refreshToken"] = "old-refresh-token";
      token["registrationExpiresAt"] = format_iso8601(std::chrono::system_clock::now() + 24h);
    }
    write_file(cache_file(), token.dump(), 0600);
  }

  SsoCredentialsProvider provider() {
    return SsoCredentialsProvider(
        settings_,
        {.env = env_, .portal_endpoint = server_.endpoint(), .oidc_endpoint = server_.endpoint()});
  }

  TempDir home_;
  FakeHttpServer server_;
  Environment env_ = Environment::fixed({});
  SsoProfileSettings settings_;
  FakeHttpServer::Route role_credentials_;
};

TEST_F(SsoProviderTest, ExchangesAValidTokenForRoleCredentials) {
  write_token(std::chrono::system_clock::now() + 1h);
  server_.set_routes({role_credentials_});
  auto credentials = provider().credentials({});
  ASSERT_TRUE(credentials.has_value()) << credentials.error().message;
  EXPECT_EQ(credentials->access_key_id, "ASIASSO");
  EXPECT_EQ(credentials->secret_access_key.reveal(), "sso-secret");
  EXPECT_EQ(credentials->session_token.reveal(), "sso-token");
  EXPECT_EQ(credentials->account_id, "111122223333");
  EXPECT_EQ(*credentials->expiration, from_epoch_millis(1900000000000));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "account_id=111122223333&role_name=Dev");
  EXPECT_EQ(requests[0].headers.at("x-amz-sso_bearer_token"), "old-access-token");
}

TEST_F(SsoProviderTest, RefreshesAnExpiringTokenAndWritesTheCacheBack) {
  write_token(std::chrono::system_clock::now() + 2min);  // inside the refresh window
  server_.set_routes({role_credentials_,
                      {.method = "POST",
                       .path = "/token",
                       .body = R"({"accessToken":"new-access-token","expiresIn":28800,)"
                               R"("refreshToken":"new-refresh-token","tokenType":"Bearer"})"}});
  auto credentials = provider().credentials({});
  ASSERT_TRUE(credentials.has_value()) << credentials.error().message;

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/token");
  const auto grant = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(grant.at("grantType"), "refresh_token");
  EXPECT_EQ(grant.at("refreshToken"), "old-refresh-token");
  EXPECT_EQ(grant.at("clientId"), "client-id");
  EXPECT_EQ(grant.at("clientSecret"), "client-secret");
  EXPECT_EQ(requests[1].headers.at("x-amz-sso_bearer_token"), "new-access-token");

  const auto cached = nlohmann::json::parse(testing::read_file(cache_file()));
  EXPECT_EQ(cached.at("accessToken"), "new-access-token");
  EXPECT_EQ(cached.at("refreshToken"), "new-refresh-token");
  EXPECT_EQ(cached.at("startUrl"), settings_.start_url);  // other members kept
  const auto expires = parse_iso8601(cached.at("expiresAt").get<std::string>());
  ASSERT_TRUE(expires.has_value());
  EXPECT_GT(*expires, std::chrono::system_clock::now() + 7h);
  struct stat info {};
  ASSERT_EQ(::stat(cache_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SsoProviderTest, FallsBackOrFailsWhenTheTokenCannotBeRefreshed) {
  const FakeHttpServer::Route refused{
      .method = "POST",
      .path = "/token",
      .status = 400,
      .body = R"({"error":"invalid_grant","error_description":"expired"})"};
  struct Case {
    std::string name;
    std::chrono::seconds expires_in;
    bool refreshable;
    bool legacy;
    bool expect_ok;
    std::size_t expected_requests;
  };
  const Case kCases[] = {
      {"expiring soon, refresh refused: old token still used", 2min, true, false, true, 2},
      {"expired, refresh refused", -1min, true, false, false, 1},
      {"expired, nothing to refresh with", -1min, false, false, false, 0},
      {"expired legacy profile never refreshes", -1min, true, true, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    settings_.session_name = c.legacy ? std::nullopt : std::optional<std::string>("corp");
    write_token(std::chrono::system_clock::now() + c.expires_in, c.refreshable);
    server_.set_routes({role_credentials_, refused});
    server_.clear_requests();
    auto credentials = provider().credentials({});
    ASSERT_EQ(credentials.has_value(), c.expect_ok);
    if (!c.expect_ok) {
      EXPECT_EQ(credentials.error().kind, CredentialsErrorKind::ProviderError);
      EXPECT_NE(credentials.error().message.find("aws sso login"), std::string::npos);
    }
    EXPECT_EQ(server_.requests().size(), c.expected_requests);
  }
}

TEST_F(SsoProviderTest, ReportsMissingTokensAndPortalRefusals) {
  auto missing = provider().credentials({});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, CredentialsErrorKind::ProviderError);
  EXPECT_NE(missing.error().message.find("aws sso login"), std::string::npos);

  write_token(std::chrono::system_clock::now() + 1h);
  server_.set_routes(
      {{.method = "GET",
        .path = "/federation/credentials",
        .status = 401,
        .body = R"({"message":"Session token not found or invalid"})",
        .headers = {{"x-amzn-ErrorType", "UnauthorizedException:http://internal"}}}});
  auto refused = provider().credentials({});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, CredentialsErrorKind::ProviderError);
  ASSERT_FALSE(refused.error().causes.empty());
  EXPECT_NE(refused.error().causes[0].find("HTTP 401"), std::string::npos);
  EXPECT_NE(refused.error().causes[0].find("Session token not found"), std::string::npos);

  write_file(cache_file(), "{not json", 0600);
  auto garbled = provider().credentials({});
  ASSERT_FALSE(garbled.has_value());
  EXPECT_EQ(garbled.error().kind, CredentialsErrorKind::ProviderError);
}

TEST_F(SsoProviderTest, WorksThroughAProfileWithConfiguredEndpoints) {
  write_token(std::chrono::system_clock::now() + 1h);
  server_.set_routes({role_credentials_});
  write_file(
      home_.path() / ".aws" / "config",
      "[profile dev]\nsso_session = corp\nsso_account_id = 111122223333\nsso_role_name = Dev\n"
      "[sso-session corp]\nsso_start_url = https://d-abc123.awsapps.com/start\nsso_region = "
      "eu-west-1\n");
  const Environment env = Environment::fixed(
      {{"HOME", home_.path().string()}, {"AWS_ENDPOINT_URL_SSO", server_.endpoint()}});
  auto credentials =
      profile_credentials_provider("dev", ProviderContext{.env = env})->credentials({});
  ASSERT_TRUE(credentials.has_value()) << credentials.error().message;
  EXPECT_EQ(credentials->provider_name, "SSO");
  EXPECT_EQ(credentials->access_key_id, "ASIASSO");
}

}  // namespace
}  // namespace orvane::sdk
