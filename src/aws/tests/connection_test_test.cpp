// The connection test against moto with its signature and IAM policy checks
// on.
#include "aws/connection_test.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "aws/tests/aws_test_support.hpp"
#include "lib/tests/temp_dir.hpp"
#include "lib/tests/time_zone.hpp"
#include "sdk/credentials_time.hpp"
#include "sdk/http_client.hpp"
#include "sdk/sso_credentials.hpp"
#include "sdk/tests/credentials_test_support.hpp"
#include "storage/time_text.hpp"

namespace orvane {
namespace {

using awstest::keys;
using ojson = nlohmann::ordered_json;

ProfileInput input_of(const std::string& name, AuthConfig auth) {
  ProfileInput input;
  input.name = name;
  input.auth = std::move(auth);
  return input;
}

class ConnectionArgsTest : public ::testing::Test {
 protected:
  awstest::TestDatabase db_;
  std::shared_ptr<awstest::MemoryStore> store_ = std::make_shared<awstest::MemoryStore>();
};

// --- Connection test -------------------------------------------------------------------------------

TEST_F(ConnectionArgsTest, NothingToTestAndMissingKeys) {
  auto nothing = test_connection(*db_.db(), *store_, TestConnectionArgs{});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message, "Nothing to test.");

  TestConnectionArgs args;
  args.input = input_of("New", auth::Static{});
  auto result = test_connection(*db_.db(), *store_, std::move(args));
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ((*result)["steps"].size(), 1u);
  EXPECT_EQ((*result)["steps"][0]["id"], "credentials");
  EXPECT_EQ((*result)["steps"][0]["status"], "failed");
  EXPECT_EQ((*result)["summary"], "No access keys are stored for this connection. Edit the connection and enter them.");
  EXPECT_EQ((*result)["ok"], false);
}

// A failing credential_process's error output is shown in the first step;
// whatever secrets it printed reach the page only masked: those the program
// holds exactly, whatever their shape, and the others by their patterns,
// while the identifiers and names among them stay readable.
TEST_F(ConnectionArgsTest, SecretsInACredentialProcessErrorAreMasked) {
  testing::TempDir home;
  // A key of an S3-compatible service that no pattern knows, resolved
  // once for signing: from then on the program masks it exactly.
  const SecretMaterial held{SecretString("minio-admin"), SecretString("minio-Secret.value_2024"), std::nullopt};
  Profile keyed = awstest::make_profile(auth::Static{});
  keyed.region = "us-east-1";
  auto resolved = resolve_profile_config(*store_, keyed, &held);
  ASSERT_TRUE(resolved) << resolved.error().message;
  ASSERT_TRUE(resolved->credentials->credentials(rt::CancellationToken()));

  // The process's error output is shown up to 1000 bytes: two processes.
  auto step_message = [&](const std::string& name, std::initializer_list<std::string_view> lines) {
    const auto script = home / (name + ".sh");
    std::ofstream out(script);
    out << "#!/bin/sh\n";
    for (auto line : lines) out << "echo '" << line << "' >&2\n";
    out << "exit 3\n";
    out.close();
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::ofstream(home / "config") << "[profile proc]\ncredential_process = " << script.string() << "\n";
    CredentialContext context{.env = sdk::Environment::fixed({{"HOME", home.path().string()},
                                                              {"AWS_CONFIG_FILE", (home / "config").string()},
                                                              {"AWS_SHARED_CREDENTIALS_FILE", (home / "none").string()},
                                                              {"AWS_EC2_METADATA_DISABLED", "true"}})};
    Profile profile = awstest::make_profile(auth::AwsCliProfile{"proc"});
    profile.region = "us-east-1";
    auto result = run_connection_test(profile, std::nullopt, nullptr, *store_, context);
    EXPECT_TRUE(result) << result.error().message;
    if (!result) return std::string();
    EXPECT_EQ((*result)["steps"].size(), 1u) << result->dump();
    EXPECT_EQ((*result)["steps"][0]["status"], "failed");
    return result->dump();
  };
  const std::string secrets = step_message(
      "secrets",
      {"refused AKIAIOSFODNN7EXAMPLE wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
       "aws_session_token=FwoGZXIvYXdzEB4aDOpZ Password: letmein",
       "held minio-Secret.value_2024 password=#Summer2024 client_secret=(Xy7pQ2zz) done",
       "password=Tr0ub#4dor&3xyz db_password=alpha,beta,gamma42 end", "Password: Sunshine was rejected",
       "Credential=AKIAI44QH8DHBEXAMPLE/20130524/us-east-1/s3/aws4_request", "https://ann:p/w:x@y@minio.local:9000/b",
       "Authorization: \"Bearer mF_9.B5f-4.1JqM\" sent Bearer \"c3VwZXJzZWNyZXQ\" and Bearer zyxwvutsrqponmlkji",
       "GET /b/k?AWSAccessKeyId=AKIAIOSFODNN7EXAMPLE&Expires=1141889120&Signature=vjbyPxybdZaNmGa%2ByT272YEAiv4%3D",
       "<Password>Tr0ub4dor3</Password>"});
  const std::string readable = step_message(
      "readable", {"VersionId: 3/L4kqtJlcpXroDTDmJ+rmSpXd3dIbrHY+MTRCxf3vjVBH40Nr8X8gdRQBpUMLUo",
                   "upload 0a2xxkVxKHV0extkueHqt8ZD5CbjAj0PAMUEiNFhpM60fV7b4p1ASIaWg",
                   "x-amz-id-2: Uuag1LuByRx9e6j5Onimru9pO4ZVKnJ2Qz7/C1NPcfTWAtRPfTaOFg==",
                   "x-amz-checksum-sha256: MV9b23bQeMQ7isAGTkoBZGErH853yGk0W/yUx1iU7dM=",
                   "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                   "QuarterlyFinancialReportForBoardMeeting2 /Backups/Server01/Disk02/Part03/Vol00045"});
  EXPECT_NE(secrets.find("exited with status 3"), std::string::npos) << secrets;
  for (auto shown : {
           "refused AKIA**************** [redacted]",
           "aws_session_token=[redacted] Password: [redacted]",
           "held [redacted] password=[redacted] client_secret=[redacted] done",
           "password=[redacted] db_password=[redacted] end",
           "Password: [redacted] was rejected",
           "Credential=AKIA****************/20130524/us-east-1/s3/aws4_request",
           "https://ann:[redacted]@minio.local:9000/b",
           "Authorization: \\\"Bearer [redacted]\\\" sent Bearer \\\"[redacted]\\\" and Bearer [redacted]",
           "AWSAccessKeyId=AKIA****************&Expires=1141889120&Signature=[redacted]",
           "<Password>[redacted]</Password>",
       }) {
    EXPECT_NE(secrets.find(shown), std::string::npos) << shown << "\nnot in: " << secrets;
  }
  for (auto shown : {
           "VersionId: 3/L4kqtJlcpXroDTDmJ+rmSpXd3dIbrHY+MTRCxf3vjVBH40Nr8X8gdRQBpUMLUo",
           "upload 0a2xxkVxKHV0extkueHqt8ZD5CbjAj0PAMUEiNFhpM60fV7b4p1ASIaWg",
           "x-amz-id-2: Uuag1LuByRx9e6j5Onimru9pO4ZVKnJ2Qz7/C1NPcfTWAtRPfTaOFg==",
           "x-amz-checksum-sha256: MV9b23bQeMQ7isAGTkoBZGErH853yGk0W/yUx1iU7dM=",
           "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
           "QuarterlyFinancialReportForBoardMeeting2 /Backups/Server01/Disk02/Part03/Vol00045",
       }) {
    EXPECT_NE(readable.find(shown), std::string::npos) << shown << "\nnot in: " << readable;
  }
  const std::string& page = secrets;
  for (auto secret : {"IOSFODNN7EXAMPLE", "I44QH8DHBEXAMPLE", "bPxRfiCYEXAMPLEKEY", "FwoGZXIvYXdzEB4aDOpZ", "letmein",
                      "value_2024", "Summer2024", "Xy7pQ2zz", "4dor", "3xyz", "gamma42", "Sunshine", "p/w", "x@y",
                      "B5f-4", "c3VwZXJzZWNyZXQ", "zyxwvutsrqponmlkji", "vjbyPxyb", "Tr0ub4dor3"}) {
    EXPECT_EQ(page.find(secret), std::string::npos) << secret << " reached the page: " << page;
  }
}

// The tokens behind SSO and web-identity credentials are the program's own
// secrets as soon as they are read: a server that quotes one back in its
// refusal shows it to nobody, whatever its shape.
TEST_F(ConnectionArgsTest, TokensAServerQuotesAreMasked) {
  using Route = sdk::testing::FakeHttpServer::Route;
  const std::string sso_token = "sso-Zq9.portal_access";
  const std::string web_token = "wit-Kx7.cluster_issued";
  struct Case {
    std::string what;
    AuthConfig auth;
    std::string config;
    Route refusal;
    std::string token;
  };
  const Case cases[] = {
      {"SSO access token", auth::Sso{"corp"},
       "[profile corp]\nsso_session = corp\nsso_account_id = 123456789012\nsso_role_name = Dev\n"
       "[sso-session corp]\nsso_start_url = https://d-abc123.awsapps.com/start\nsso_region = eu-west-1\n",
       Route{"GET", "/federation/credentials", 403,
             R"({"message":"Session )" + sso_token + R"( may not use role Dev"})",
             {{"x-amzn-ErrorType", "ForbiddenException"}}},
       sso_token},
      {"web identity token", auth::AwsCliProfile{"cluster"},
       "[profile cluster]\nrole_arn = arn:aws:iam::123456789012:role/pod\nweb_identity_token_file = {token}\n",
       Route{"POST", "/", 400,
             "<ErrorResponse><Error><Type>Sender</Type><Code>InvalidIdentityToken</Code><Message>Token " +
                 web_token + " was not issued by a trusted provider</Message></Error></ErrorResponse>"},
       web_token},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sdk::testing::FakeHttpServer server;
    ASSERT_TRUE(server.ok());
    server.set_routes({c.refusal});
    testing::TempDir home;
    std::ofstream(home / "token") << web_token << "\n";
    std::string config = c.config;
    if (auto at = config.find("{token}"); at != std::string::npos) config.replace(at, 7, (home / "token").string());
    std::ofstream(home / "config") << config;
    std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                           {"AWS_CONFIG_FILE", (home / "config").string()},
                                           {"AWS_SHARED_CREDENTIALS_FILE", (home / "none").string()},
                                           {"AWS_ENDPOINT_URL_STS", server.endpoint()},
                                           {"AWS_ENDPOINT_URL_SSO", server.endpoint()},
                                           {"AWS_EC2_METADATA_DISABLED", "true"}};
    const sdk::SsoProfileSettings settings{.start_url = "https://d-abc123.awsapps.com/start",
                                           .region = "eu-west-1",
                                           .account_id = "123456789012",
                                           .role_name = "Dev",
                                           .session_name = "corp"};
    const auto cache = sdk::sso_token_cache_path(sdk::Environment::fixed(env), settings);
    std::filesystem::create_directories(cache.parent_path());
    std::ofstream(cache) << nlohmann::json(
                                {{"startUrl", settings.start_url},
                                 {"region", "eu-west-1"},
                                 {"accessToken", sso_token},
                                 {"expiresAt", sdk::format_iso8601(std::chrono::system_clock::now() +
                                                                   std::chrono::hours(1))}})
                                .dump();
    Profile profile = awstest::make_profile(c.auth);
    profile.region = "us-east-1";
    profile.options.max_attempts = 1;
    auto result = run_connection_test(profile, std::nullopt, nullptr, *store_,
                                      CredentialContext{.env = sdk::Environment::fixed(env)});
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_FALSE(server.requests().empty()) << "the refusal was never asked for";
    EXPECT_EQ((*result)["steps"][0]["status"], "failed") << result->dump();
    const std::string page = result->dump();
    EXPECT_EQ(page.find(c.token), std::string::npos) << page;
    EXPECT_NE(page.find("[redacted]"), std::string::npos) << page;
  }
}

// The result's steps as "id:status", in order.
std::vector<std::string> statuses(const ojson& result) {
  std::vector<std::string> out;
  for (const auto& s : result["steps"]) out.push_back(s["id"].get<std::string>() + ":" + s["status"].get<std::string>());
  return out;
}

class ConnectionTest : public ConnectionArgsTest {
 protected:
  void SetUp() override {
    moto_ = sdk::testing::shared_moto_server(sdk::testing::MotoAuth::On);
    ASSERT_NE(moto_, nullptr) << "moto_server could not be started";
    static std::once_flag once;
    static std::string denied_keys;
    std::call_once(once, [&] {
      std::string command = fmt::format("python3 {}/moto_setup.py {} {} {} {} orvane-no-list", ORVANE_AWS_TEST_DIR,
                                        moto_->endpoint, moto_->access_key_id, moto_->secret_access_key, kBucket);
      FILE* out = ::popen(command.c_str(), "r");
      char line[512] = {};
      if (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) denied_keys = line;
      if (out != nullptr) ::pclose(out);
    });
    auto space = denied_keys.find(' ');
    ASSERT_NE(space, std::string::npos) << "IAM setup failed";
    denied_id_ = denied_keys.substr(0, space);
    denied_secret_ = denied_keys.substr(space + 1);
    while (!denied_secret_.empty() && std::isspace(static_cast<unsigned char>(denied_secret_.back()))) {
      denied_secret_.pop_back();
    }
  }
  CredentialContext context() const {
    return CredentialContext{.env = sdk::Environment::fixed({{"AWS_ENDPOINT_URL_S3", moto_->endpoint},
                                                              {"AWS_ENDPOINT_URL_STS", moto_->endpoint},
                                                              {"AWS_EC2_METADATA_DISABLED", "true"}})};
  }
  Profile aws_profile(AuthConfig auth = auth::Static{}) {
    Profile p = awstest::make_profile(std::move(auth));
    p.region = "us-east-1";
    p.path_style = true;
    return p;
  }
  ojson run(const Profile& p, const SecretMaterial& k, std::optional<std::string> bucket = kBucket) {
    auto result = run_connection_test(p, bucket, &k, *store_, context());
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    return result ? *result : ojson();
  }
  static constexpr const char* kBucket = "orvane-connection-test";
  const sdk::testing::MotoServer* moto_ = nullptr;
  std::string denied_id_, denied_secret_;
};

TEST_F(ConnectionTest, AllStepsPassWithGoodKeys) {
  auto result = run(aws_profile(), keys(moto_->access_key_id, moto_->secret_access_key));
  EXPECT_EQ(statuses(result), (std::vector<std::string>{"credentials:ok", "identity:ok", "list-buckets:ok", "bucket:ok"}))
      << result.dump();
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["summary"], "Connection works.");
  EXPECT_EQ(result["region"], "us-east-1");
  EXPECT_NE(result["identityArn"].get<std::string>().find("arn:aws:"), std::string::npos);
  EXPECT_GE(result["bucketCount"].get<int>(), 1);
  EXPECT_EQ(result["steps"][3]["label"], fmt::format("Open bucket \"{}\"", kBucket));
  EXPECT_EQ(result["steps"][3]["message"], "Objects can be listed.");
}

TEST_F(ConnectionTest, ADeniedBucketListStillWorksForTheBucket) {
  auto result = run(aws_profile(), keys(denied_id_, denied_secret_));
  EXPECT_EQ(statuses(result),
            (std::vector<std::string>{"credentials:ok", "identity:ok", "list-buckets:denied", "bucket:ok"}))
      << result.dump();
  EXPECT_EQ(result["steps"][2]["message"],
            "Not permitted. That's fine if this connection is limited to specific buckets.");
  EXPECT_EQ(result["summary"], "Connection works for the specified bucket.");
  EXPECT_EQ(result["ok"], true);
  EXPECT_TRUE(result["bucketCount"].is_null());

  auto no_bucket = run(aws_profile(), keys(denied_id_, denied_secret_), "   ");
  EXPECT_EQ(no_bucket["steps"][3]["label"], "Open a bucket");
  EXPECT_EQ(no_bucket["steps"][3]["status"], "skipped");
  EXPECT_EQ(no_bucket["summary"], "Could not list buckets. Enter a bucket you have access to and test again.");
  EXPECT_EQ(no_bucket["ok"], false);
}

TEST_F(ConnectionTest, RejectedKeysAndCustomEndpoints) {
  auto rejected = run(aws_profile(), keys("AKIAUNKNOWNKEY000000", "wrong-secret"));
  EXPECT_EQ(rejected["steps"][1]["status"], "failed") << rejected.dump();
  EXPECT_EQ(rejected["steps"].size(), 4u);
  EXPECT_EQ(rejected["summary"], "The credentials were rejected.");
  EXPECT_EQ(rejected["ok"], false);

  Profile custom = aws_profile();
  custom.endpoint = moto_->endpoint;
  custom.options.allow_insecure_http = true;
  auto wrong = run(custom, keys(moto_->access_key_id, "wrong-secret"));
  EXPECT_EQ(statuses(wrong),
            (std::vector<std::string>{"credentials:ok", "identity:skipped", "list-buckets:failed", "bucket:failed"}))
      << wrong.dump();
  EXPECT_EQ(wrong["steps"][1]["message"], "Skipped for custom endpoints.");
  EXPECT_EQ(wrong["summary"], "Could not access the bucket.");
  EXPECT_TRUE(wrong["bucketRegion"].is_null());
}

TEST_F(ConnectionTest, TemporaryKeysNameTheirExpiryAndBadBucketNamesSendNothing) {
  // The expiry is written in UTC, as the text says, whatever the machine's zone.
  testing::ScopedTimeZone tokyo;
  auth::Temporary temporary;
  temporary.expires_at = parse_rfc3339("2099-01-31T17:05:59Z");
  ASSERT_TRUE(temporary.expires_at);
  auto result = run(aws_profile(temporary), keys(moto_->access_key_id, moto_->secret_access_key, "token"),
                    "Bad/Name");
  EXPECT_EQ(result["steps"][0]["message"], "Credentials loaded. Valid until 2099-01-31 17:05 UTC.") << result.dump();
  EXPECT_EQ(result["steps"][3]["status"], "failed");
  EXPECT_EQ(result["steps"][3]["message"], "\"Bad/Name\" is not a valid bucket name.");
}

// --- A server that never answers ------------------------------------------------------------

// Shortens the wait for a response's first byte for one test.
class FirstByteLimit {
 public:
  explicit FirstByteLimit(std::chrono::milliseconds limit) : saved_(sdk::default_first_byte_timeout()) {
    sdk::set_default_first_byte_timeout(limit);
  }
  ~FirstByteLimit() { sdk::set_default_first_byte_timeout(saved_); }

 private:
  std::chrono::milliseconds saved_;
};

// A silent server used to hold the test for every attempt of every step. The
// test stops at the first request that timed out, without trying it again,
// and its summary names the step. That holds for the requests the
// credential providers make themselves (AssumeRole, SSO) as well.
TEST(ConnectionTimeoutTest, TheFirstTimedOutRequestEndsTheTest) {
  using Route = sdk::testing::FakeHttpServer::Route;
  const Route buckets{"GET", "/", 200,
                      "<ListAllMyBucketsResult><Buckets><Bucket><Name>bkt</Name>"
                      "<CreationDate>2024-01-01T00:00:00.000Z</CreationDate></Bucket></Buckets>"
                      "</ListAllMyBucketsResult>"};
  const Route identity{"POST", "/", 200,
                       "<GetCallerIdentityResponse><GetCallerIdentityResult>"
                       "<Arn>arn:aws:iam::123456789012:user/tester</Arn><UserId>AIDTEST</UserId>"
                       "<Account>123456789012</Account></GetCallerIdentityResult></GetCallerIdentityResponse>"};
  const Route sso_role{"GET", "/federation/credentials", 200,
                       R"({"roleCredentials":{"accessKeyId":"AKIASSOKEY0000000000","secretAccessKey":"s",)"
                       R"("sessionToken":"t","expiration":4102444800000}})"};
  auto silent = [](std::string method, std::string path) { return Route{method, path, 200, "", {}, 30000}; };
  auth::AssumeRole role{.role_arn = "arn:aws:iam::123456789012:role/tester", .source = role_source::Static{}};
  const std::string role_chain =
      "[profile chain]\nrole_arn = arn:aws:iam::123456789012:role/tester\nsource_profile = base\n"
      "[profile base]\naws_access_key_id = AKIAEXAMPLEKEY000000\naws_secret_access_key = secret\n";
  const std::string sso =
      "[profile corp]\nsso_session = corp\nsso_account_id = 123456789012\nsso_role_name = Dev\n"
      "[sso-session corp]\nsso_start_url = https://d-abc123.awsapps.com/start\nsso_region = eu-west-1\n";
  const std::vector<std::string> credentials_failed{"credentials:failed"};
  const std::string credentials_timed_out = "Load credentials timed out. The test stopped there.";
  struct Case {
    std::string name;
    bool custom_endpoint;
    std::vector<Route> routes;
    std::vector<std::string> statuses;
    std::string summary;
    Route silent;  // the one request that got no answer
    AuthConfig auth = auth::Static{};
    std::string aws_config = {};  // the shared config file
    // An SSO token in the cache, valid for this long (refreshable when that is
    // within the refresh window).
    std::optional<std::chrono::minutes> sso_token = std::nullopt;
  };
  const Case cases[] = {
      {"bucket list", true, {silent("GET", "/")},
       {"credentials:ok", "identity:skipped", "list-buckets:failed"},
       "List buckets timed out. The test stopped there.", silent("GET", "/")},
      {"bucket listing", true, {buckets, silent("GET", "/bkt/")},
       {"credentials:ok", "identity:skipped", "list-buckets:ok", "bucket:failed"},
       "Open bucket \"bkt\" timed out. The test stopped there.", silent("GET", "/bkt/")},
      {"identity", false, {silent("POST", "/")},
       {"credentials:ok", "identity:failed"},
       "Verify identity (STS) timed out. The test stopped there.", silent("POST", "/")},
      {"bucket region", false, {identity, buckets, silent("HEAD", "/bkt/")},
       {"credentials:ok", "identity:ok", "list-buckets:ok", "bucket:failed"},
       "Open bucket \"bkt\" timed out. The test stopped there.", silent("HEAD", "/bkt/")},
      {"assume role", false, {silent("POST", "/")}, credentials_failed, credentials_timed_out,
       silent("POST", "/"), role},
      {"role of a shared profile", false, {silent("POST", "/")}, credentials_failed, credentials_timed_out,
       silent("POST", "/"), auth::AwsCliProfile{"chain"}, role_chain},
      {"SSO role credentials", false, {silent("GET", "/federation/credentials")}, credentials_failed,
       credentials_timed_out, silent("GET", "/federation/credentials"), auth::Sso{"corp"}, sso,
       std::chrono::minutes(60)},
      // A token near its end is refreshed first; a refresh that got no
      // answer is not followed by a call with the old token.
      {"SSO token refresh", false, {silent("POST", "/token"), sso_role}, credentials_failed,
       credentials_timed_out, silent("POST", "/token"), auth::Sso{"corp"}, sso, std::chrono::minutes(2)},
  };
  FirstByteLimit limit(std::chrono::seconds(1));
  awstest::MemoryStore store;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdk::testing::FakeHttpServer server;
    ASSERT_TRUE(server.ok());
    server.set_routes(c.routes);
    testing::TempDir home;
    std::ofstream(home / "config") << c.aws_config;
    std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                           {"AWS_CONFIG_FILE", (home / "config").string()},
                                           {"AWS_SHARED_CREDENTIALS_FILE", (home / "none").string()},
                                           {"AWS_ENDPOINT_URL_S3", server.endpoint()},
                                           {"AWS_ENDPOINT_URL_STS", server.endpoint()},
                                           {"AWS_ENDPOINT_URL_SSO", server.endpoint()},
                                           {"AWS_ENDPOINT_URL_SSO_OIDC", server.endpoint()},
                                           {"AWS_EC2_METADATA_DISABLED", "true"}};
    if (c.sso_token) {
      const sdk::SsoProfileSettings settings{.start_url = "https://d-abc123.awsapps.com/start",
                                             .region = "eu-west-1",
                                             .account_id = "123456789012",
                                             .role_name = "Dev",
                                             .session_name = "corp"};
      const auto cache = sdk::sso_token_cache_path(sdk::Environment::fixed(env), settings);
      std::filesystem::create_directories(cache.parent_path());
      std::ofstream(cache) << nlohmann::json(
                                  {{"startUrl", settings.start_url},
                                   {"region", "eu-west-1"},
                                   {"accessToken", "cached-access-token"},
                                   {"expiresAt", sdk::format_iso8601(std::chrono::system_clock::now() + *c.sso_token)},
                                   {"refreshToken", "refresh"},
                                   {"clientId", "client"},
                                   {"clientSecret", "client-secret"}})
                                  .dump();
    }
    Profile p = awstest::make_profile(c.auth,
                                      c.custom_endpoint ? std::optional(server.endpoint()) : std::nullopt);
    p.region = "us-east-1";
    p.path_style = true;
    p.options.max_attempts = 3;
    CredentialContext context{.env = sdk::Environment::fixed(env)};
    auto k = keys("AKIAEXAMPLEKEY000000", "secret");
    auto result = run_connection_test(p, std::string("bkt"), &k, store, context);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(statuses(*result), c.statuses) << result->dump();
    EXPECT_EQ((*result)["summary"], c.summary);
    EXPECT_EQ((*result)["ok"], false);
    const std::string message = (*result)["steps"].size() == 1 ? "Timed out while loading credentials."
                                                                : "The request timed out.";
    EXPECT_EQ((*result)["steps"].back()["message"], message);
    std::size_t sent = 0;
    for (const auto& request : server.requests()) {
      sent += request.method == c.silent.method && request.path == c.silent.path;
    }
    EXPECT_EQ(sent, 1u) << "the silent request was tried again";
  }
}

// A server that never takes the connection ends the test at its first
// request, as a silent one does: the connect timeout is a time-out like the
// first-byte limit, and the step is not tried again or followed by others.
TEST(ConnectionTimeoutTest, AConnectTimeoutEndsTheTestLikeASilentServer) {
  sdk::testing::UnacceptingServer server;
  ASSERT_TRUE(server.ok());
  awstest::MemoryStore store;
  testing::TempDir home;
  Profile p = awstest::make_profile(auth::Static{}, server.endpoint());
  p.region = "us-east-1";
  p.options.max_attempts = 3;
  p.options.connect_timeout_secs = 1;
  CredentialContext context{.env = sdk::Environment::fixed({{"HOME", home.path().string()},
                                                            {"AWS_CONFIG_FILE", (home / "none").string()},
                                                            {"AWS_SHARED_CREDENTIALS_FILE", (home / "none").string()},
                                                            {"AWS_EC2_METADATA_DISABLED", "true"}})};
  auto k = keys("AKIAEXAMPLEKEY000000", "secret");
  auto result = run_connection_test(p, std::string("bkt"), &k, store, context);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(statuses(*result), (std::vector<std::string>{"credentials:ok", "identity:skipped", "list-buckets:failed"}))
      << result->dump();
  EXPECT_EQ((*result)["summary"], "List buckets timed out. The test stopped there.");
  EXPECT_EQ((*result)["steps"].back()["message"], "The connection timed out.");
  EXPECT_EQ((*result)["ok"], false);
}

}  // namespace
}  // namespace orvane
