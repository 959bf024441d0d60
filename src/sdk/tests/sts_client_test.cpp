#include "sdk/sts_client.hpp"

#include <gtest/gtest.h>

#include "credentials_test_support.hpp"

namespace orvane::sdk {
namespace {

using testing::MotoAuth;
using testing::shared_moto_server;

constexpr std::string_view kRoleArn = "arn:aws:iam::123456789012:role/test";

CredentialsProviderPtr static_provider(std::string key, std::string secret,
                                       std::string token = {}) {
  Credentials c;
  c.access_key_id = std::move(key);
  c.secret_access_key = SecretString(std::move(secret));
  c.session_token = SecretString(std::move(token));
  return std::make_shared<StaticCredentialsProvider>(std::move(c));
}

class FailingProvider final : public CredentialsProvider {
 public:
  explicit FailingProvider(CredentialsErrorKind kind) : kind_(kind) {}
  CredentialsResult<Credentials> credentials(const rt::CancellationToken&) override {
    return std::unexpected(CredentialsError{kind_, "nothing here", {"deeper cause"}});
  }

 private:
  CredentialsErrorKind kind_;
};

StsClient client_for(const testing::MotoServer& moto, CredentialsProviderPtr provider) {
  StsClientConfig config;
  config.endpoint = moto.endpoint;
  config.credentials = std::move(provider);
  return StsClient(std::move(config));
}

class StsClientMotoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    moto_ = shared_moto_server(MotoAuth::On);
    if (moto_ == nullptr) GTEST_FAIL() << "moto_server with auth could not be started";
  }
  const testing::MotoServer* moto_ = nullptr;
};

TEST_F(StsClientMotoTest, GetsCallerIdentityWithSignedRequest) {
  const StsClient sts =
      client_for(*moto_, static_provider(moto_->access_key_id, moto_->secret_access_key));
  auto identity = sts.get_caller_identity(rt::CancellationToken());
  ASSERT_TRUE(identity.has_value()) << identity.error().describe();
  EXPECT_EQ(identity->arn, "arn:aws:iam::123456789012:user/orvane");
  EXPECT_EQ(identity->account, "123456789012");
  EXPECT_FALSE(identity->request_id.empty());
}

TEST_F(StsClientMotoTest, ReportsRejectedCredentialsWithCodeAndRequestId) {
  struct Case {
    std::string key;
    std::string secret;
    std::string_view code;
  };
  const Case kCases[] = {
      {moto_->access_key_id, moto_->secret_access_key + "x", "SignatureDoesNotMatch"},
      {"AKIAUNKNOWNKEY000000", "whatever", "InvalidClientTokenId"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    const StsClient sts = client_for(*moto_, static_provider(c.key, c.secret));
    auto identity = sts.get_caller_identity(rt::CancellationToken());
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(identity.error().kind, StsErrorKind::Service);
    EXPECT_EQ(identity.error().status, 403);
    EXPECT_EQ(identity.error().code, c.code);
    EXPECT_FALSE(identity.error().service_message.empty());
    EXPECT_FALSE(identity.error().request_id.empty());
    const S3Error as_s3 = to_s3_error(identity.error());
    EXPECT_EQ(as_s3.kind, S3ErrorKind::Service);
    EXPECT_EQ(as_s3.status, 403);
    EXPECT_EQ(as_s3.code, std::string(c.code));
    EXPECT_EQ(as_s3.request_id, identity.error().request_id);
  }
}

TEST_F(StsClientMotoTest, AssumesRoleAndTheNewCredentialsSign) {
  const StsClient sts =
      client_for(*moto_, static_provider(moto_->access_key_id, moto_->secret_access_key));
  const auto before = std::chrono::system_clock::now();
  auto role = sts.assume_role({.role_arn = std::string(kRoleArn),
                               .role_session_name = "orvane-test",
                               .external_id = "ext-1",
                               .duration_seconds = 900},
                              rt::CancellationToken());
  ASSERT_TRUE(role.has_value()) << role.error().describe();
  EXPECT_EQ(role->arn, "arn:aws:sts::123456789012:assumed-role/test/orvane-test");
  EXPECT_EQ(role->credentials.account_id, "123456789012");
  EXPECT_EQ(role->credentials.provider_name, "AssumeRole");
  EXPECT_FALSE(role->credentials.session_token.empty());
  ASSERT_TRUE(role->credentials.expiration.has_value());
  const auto lifetime = *role->credentials.expiration - before;
  EXPECT_GT(lifetime, std::chrono::seconds(850));
  EXPECT_LT(lifetime, std::chrono::seconds(960));

  // The assumed credentials (with their session token) sign a call of their own.
  const StsClient assumed =
      client_for(*moto_, std::make_shared<StaticCredentialsProvider>(role->credentials));
  auto identity = assumed.get_caller_identity(rt::CancellationToken());
  ASSERT_TRUE(identity.has_value()) << identity.error().describe();
  EXPECT_EQ(identity->arn, role->arn);
}

TEST(StsClientTest, PassesProviderFailuresThroughWithTheirKind) {
  for (auto kind : {CredentialsErrorKind::NotLoaded, CredentialsErrorKind::InvalidConfiguration,
                    CredentialsErrorKind::ProviderTimedOut}) {
    StsClientConfig config;
    config.endpoint = "http://127.0.0.1:9";  // never reached
    config.credentials = std::make_shared<FailingProvider>(kind);
    auto result = StsClient(config).assume_role(
        {.role_arn = "arn:aws:iam::1:role/r", .role_session_name = "s"}, rt::CancellationToken());
    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(result.error().kind, StsErrorKind::Credentials);
    ASSERT_TRUE(result.error().credentials.has_value());
    EXPECT_EQ(result.error().credentials->kind, kind);
    const S3Error as_s3 = to_s3_error(result.error());
    EXPECT_EQ(as_s3.kind, S3ErrorKind::Credentials);
    ASSERT_TRUE(as_s3.credentials.has_value());
    EXPECT_EQ(as_s3.credentials->kind, kind);
    const CredentialsError mapped = credentials_error_from_sts("assuming role r", result.error());
    EXPECT_EQ(mapped.kind, kind);
    EXPECT_EQ(mapped.message, "assuming role r failed");
    EXPECT_EQ(mapped.causes, (std::vector<std::string>{"nothing here", "deeper cause"}));
  }
}

TEST(StsClientTest, AssumesRoleWithWebIdentityUnsigned) {
  const auto* moto = shared_moto_server(MotoAuth::Off);
  ASSERT_NE(moto, nullptr);
  StsClientConfig config;
  config.endpoint = moto->endpoint;
  auto role =
      StsClient(config).assume_role_with_web_identity({.role_arn = std::string(kRoleArn),
                                                       .role_session_name = "web-session",
                                                       .web_identity_token = "jwt-token-value"},
                                                      rt::CancellationToken());
  ASSERT_TRUE(role.has_value()) << role.error().describe();
  EXPECT_EQ(role->credentials.provider_name, "WebIdentity");
  EXPECT_FALSE(role->credentials.access_key_id.empty());
  EXPECT_FALSE(role->credentials.secret_access_key.empty());
  EXPECT_TRUE(role->credentials.expiration.has_value());
}

TEST(StsClientTest, SendsOnlyTheGivenParametersAndRetriesServerErrors) {
  testing::FakeHttpServer server;
  ASSERT_TRUE(server.ok());
  const std::string ok_body =
      "<AssumeRoleResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><AssumeRoleResult>"
      "<Credentials><AccessKeyId>ASIAFAKE</AccessKeyId><SecretAccessKey>sk</SecretAccessKey>"
      "<SessionToken>tok</SessionToken><Expiration>2030-01-01T00:00:00.000Z</Expiration></"
      "Credentials>"
      "<AssumedRoleUser><Arn>arn:aws:sts::111122223333:assumed-role/r/s</"
      "Arn><AssumedRoleId>AROA:s</AssumedRoleId>"
      "</AssumedRoleUser></AssumeRoleResult><ResponseMetadata><RequestId>req-1</RequestId></"
      "ResponseMetadata>"
      "</AssumeRoleResponse>";
  server.set_routes({{.method = "POST", .path = "/", .status = 200, .body = ok_body}});
  StsClientConfig config;
  config.endpoint = server.endpoint();
  config.region = "eu-west-1";
  config.credentials = static_provider("AKIDEXAMPLE", "secret");
  const StsClient sts(config);

  auto role =
      sts.assume_role({.role_arn = "arn:aws:iam::111122223333:role/r", .role_session_name = "s"},
                      rt::CancellationToken());
  ASSERT_TRUE(role.has_value()) << role.error().describe();
  EXPECT_EQ(role->credentials.account_id, "111122223333");
  EXPECT_EQ(role->request_id, "req-1");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(
      requests[0].body,
      "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A111122223333%3Arole%2Fr"
      "&RoleSessionName=s");
  EXPECT_NE(requests[0].headers["authorization"].find("/eu-west-1/sts/aws4_request"),
            std::string::npos);

  server.clear_requests();
  auto with_options = sts.assume_role(
      {.role_arn = "r", .role_session_name = "s", .external_id = "a b&c", .duration_seconds = 1200},
      rt::CancellationToken());
  ASSERT_TRUE(with_options.has_value());
  EXPECT_NE(server.requests().at(0).body.find("&ExternalId=a%20b%26c&DurationSeconds=1200"),
            std::string::npos);

  const std::string error_body =
      "<ErrorResponse><Error><Type>Receiver</Type><Code>InternalFailure</Code><Message>boom</"
      "Message></Error>"
      "<RequestId>req-err</RequestId></ErrorResponse>";
  server.set_routes({{.method = "POST", .path = "/", .status = 500, .body = error_body}});
  server.clear_requests();
  config.initial_backoff = std::chrono::milliseconds(1);
  auto failed = StsClient(config).assume_role({.role_arn = "r", .role_session_name = "s"},
                                              rt::CancellationToken());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, StsErrorKind::Service);
  EXPECT_EQ(failed.error().code, "InternalFailure");
  EXPECT_EQ(failed.error().request_id, "req-err");
  EXPECT_EQ(failed.error().describe(), "HTTP 500, InternalFailure: boom");
  EXPECT_EQ(server.requests().size(), 3u);

  server.set_routes(
      {{.method = "POST", .path = "/", .status = 502, .body = "<html>bad gateway</html>"}});
  config.max_attempts = 1;
  auto unparsable = StsClient(config).assume_role({.role_arn = "r", .role_session_name = "s"},
                                                  rt::CancellationToken());
  ASSERT_FALSE(unparsable.has_value());
  EXPECT_EQ(unparsable.error().kind, StsErrorKind::Response);
  EXPECT_EQ(unparsable.error().status, 502);
}

TEST(StsClientTest, MapsTransportFailuresForProviders) {
  StsClientConfig config;
  config.endpoint = "http://127.0.0.1:" + std::to_string(testing::free_loopback_port());
  config.credentials = static_provider("AKIDEXAMPLE", "secret");
  config.max_attempts = 1;
  auto result = StsClient(config).get_caller_identity(rt::CancellationToken());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, StsErrorKind::Dispatch);
  EXPECT_EQ(credentials_error_from_sts("x", result.error()).kind,
            CredentialsErrorKind::ProviderError);

  EXPECT_EQ(to_s3_error(result.error()).kind, S3ErrorKind::Dispatch);

  StsError timeout;
  timeout.kind = StsErrorKind::Dispatch;
  timeout.transport = TransportError{TransportErrorKind::ConnectTimeout, 28, "timed out"};
  EXPECT_EQ(credentials_error_from_sts("x", timeout).kind, CredentialsErrorKind::ProviderTimedOut);
  EXPECT_EQ(to_s3_error(timeout).kind, S3ErrorKind::Dispatch);
  EXPECT_TRUE(to_s3_error(timeout).is_connector_timeout());
  timeout.transport->kind = TransportErrorKind::StallTimeout;
  EXPECT_EQ(to_s3_error(timeout).kind, S3ErrorKind::Timeout);
}

}  // namespace
}  // namespace orvane::sdk
