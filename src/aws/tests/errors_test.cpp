#include "aws/errors.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "aws/objects.hpp"
#include "s3_operations_peer.hpp"

namespace orvane::aws {
namespace {

using namespace std::chrono_literals;

sdk::S3Error service(int status, std::optional<std::string> code, std::optional<std::string> message = std::nullopt,
                     std::optional<std::string> region = std::nullopt) {
  sdk::S3Error e;
  e.kind = sdk::S3ErrorKind::Service;
  e.message = "the service returned an error";
  e.status = status;
  e.code = std::move(code);
  e.service_message = std::move(message);
  if (region) e.headers.set("x-amz-bucket-region", *region);
  return e;
}

TEST(ClassifyS3ErrorTest, ServiceErrors) {
  struct Case {
    sdk::S3Error error;
    ErrorCode code;
    std::string message;
    std::string detail;
    bool retryable;
  };
  const std::string kDenied =
      "Access denied. The credentials for this connection are not permitted to perform this action.";
  const Case kCases[] = {
      {service(403, "AccessDenied", "Access Denied"), ErrorCode::AccessDenied, kDenied,
       "HTTP 403, AccessDenied: Access Denied", false},
      {service(301, "PermanentRedirect", std::nullopt, "eu-west-1"), ErrorCode::WrongRegion,
       "The bucket is in a different region than the one requested.",
       "HTTP 301, PermanentRedirect (bucket region: eu-west-1)", false},
      // The region suffix follows the classified code, not the error code.
      {service(301, std::nullopt, std::nullopt, "eu-west-1"), ErrorCode::WrongRegion,
       "The bucket is in a different region.", "HTTP 301 (bucket region: eu-west-1)", false},
      {service(403, "AccessDenied", std::nullopt, "eu-west-1"), ErrorCode::AccessDenied, kDenied,
       "HTTP 403, AccessDenied", false},
      {service(400, "RequestTimeout"), ErrorCode::Timeout, "The request timed out.", "HTTP 400, RequestTimeout", true},
      {service(408, "RequestTimeout"), ErrorCode::Service, "The storage service returned an unexpected error.",
       "HTTP 408, RequestTimeout", true},
      {service(400, "InvalidArgument"), ErrorCode::InvalidInput,
       "The storage provider does not accept this object name or argument.", "HTTP 400, InvalidArgument", false},
      {service(403, "InvalidArgument"), ErrorCode::AccessDenied, kDenied, "HTTP 403, InvalidArgument", false},
      {service(400, "RequestTimeTooSkewed"), ErrorCode::InvalidCredentials,
       "The request was rejected because this computer's clock is out of sync.", "HTTP 400, RequestTimeTooSkewed",
       false},
      {service(403, "accessdenied"), ErrorCode::AccessDenied, kDenied, "HTTP 403, accessdenied", false},
      {service(500, std::nullopt), ErrorCode::Service, "The storage service reported an error. Try again shortly.",
       "HTTP 500", true},
      {service(418, std::nullopt), ErrorCode::Service, "The storage service returned an unexpected error.",
       "HTTP 418", true},
      {service(418, ""), ErrorCode::Service, "The storage service returned an unexpected error.", "HTTP 418", true},
      {service(503, "SlowDown"), ErrorCode::Throttled,
       "The storage service is throttling requests. Orvane will back off and retry.", "HTTP 503, SlowDown", true},
      {service(503, std::nullopt), ErrorCode::Throttled,
       "The storage service is busy. Orvane will back off and retry.", "HTTP 503", true},
      {service(404, "NoSuchUpload"), ErrorCode::NotFound,
       "The multipart upload no longer exists (it may have been aborted or completed).", "HTTP 404, NoSuchUpload",
       false},
      {service(409, "BucketNotEmpty", "The bucket you tried to delete is not empty"), ErrorCode::BucketNotEmpty,
       "The bucket is not empty. Delete all objects (and versions) first.",
       "HTTP 409, BucketNotEmpty: The bucket you tried to delete is not empty", false},
      {service(409, std::nullopt), ErrorCode::Conflict, "The request conflicts with the current state of the resource.",
       "HTTP 409", false},
      {service(501, "NotImplemented"), ErrorCode::Unsupported, "This storage provider does not support that operation.",
       "HTTP 501, NotImplemented", false},
      {service(500, "InternalError"), ErrorCode::Service,
       "The storage service reported an internal error. Try again shortly.", "HTTP 500, InternalError", true},
      {service(403, "InvalidObjectState"), ErrorCode::ArchivedObject,
       "The object is archived (e.g. Glacier). Restore it before downloading or copying.",
       "HTTP 403, InvalidObjectState", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.detail);
    AppError e = app_error_from_sdk(c.error);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.detail, c.detail);
    EXPECT_EQ(e.retryable, c.retryable);
  }
}

TEST(ClassifyS3ErrorTest, ResponseErrorsFollowTheStatusAndRetryFrom500) {
  struct Case {
    int status;
    ErrorCode code;
    bool retryable;
  };
  const Case kCases[] = {{501, ErrorCode::Unsupported, true},
                         {404, ErrorCode::NotFound, false},
                         {429, ErrorCode::Throttled, true},
                         {200, ErrorCode::Service, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    sdk::S3Error r;
    r.kind = sdk::S3ErrorKind::Response;
    r.status = c.status;
    r.code = "NoSuchKey";  // never consulted for an unparsable response
    AppError e = app_error_from_sdk(r);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.retryable, c.retryable);
    EXPECT_EQ(e.detail, "HTTP " + std::to_string(c.status) + "; the response could not be parsed");
  }
}

TEST(ClassifyS3ErrorTest, TransportAndConstructionFailures) {
  auto transport = [](sdk::S3ErrorKind kind, sdk::TransportErrorKind t, bool sent = false) {
    sdk::S3Error e;
    e.kind = kind;
    e.message = "the request could not be sent";
    e.causes = {"Connect: refused"};
    e.transport = sdk::TransportError{t, 7, "refused"};
    e.transport->request_sent = sent;
    return e;
  };
  struct Case {
    sdk::S3Error error;
    ErrorCode code;
    std::string message;
    bool retryable;
  };
  sdk::S3Error construction;
  construction.kind = sdk::S3ErrorKind::Construction;
  construction.message = "invalid bucket name";
  const Case kCases[] = {
      {construction, ErrorCode::InvalidInput, "The request could not be built.", false},
      {transport(sdk::S3ErrorKind::Timeout, sdk::TransportErrorKind::StallTimeout), ErrorCode::Timeout,
       "The request timed out.", true},
      {transport(sdk::S3ErrorKind::Dispatch, sdk::TransportErrorKind::ConnectTimeout), ErrorCode::Timeout,
       "The connection timed out.", true},
      {transport(sdk::S3ErrorKind::Dispatch, sdk::TransportErrorKind::Connect), ErrorCode::Network,
       "Could not reach the storage endpoint. Check the network connection and endpoint URL.", true},
      // The endpoint was reached: the connection broke once the request was out.
      {transport(sdk::S3ErrorKind::Dispatch, sdk::TransportErrorKind::Receive, true), ErrorCode::Network,
       "The connection to the storage endpoint was lost after the request was sent.", true},
      {transport(sdk::S3ErrorKind::Dispatch, sdk::TransportErrorKind::Send, true), ErrorCode::Network,
       "The connection to the storage endpoint was lost after the request was sent.", true},
      {transport(sdk::S3ErrorKind::Dispatch, sdk::TransportErrorKind::Cancelled), ErrorCode::Cancelled,
       "The operation was cancelled.", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    AppError e = app_error_from_sdk(c.error);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.retryable, c.retryable);
  }
}

TEST(ClassifyS3ErrorTest, CredentialFailureInTheChainDecides) {
  sdk::S3Error e;
  e.kind = sdk::S3ErrorKind::Dispatch;
  e.message = "the request could not be sent";
  e.transport = sdk::TransportError{sdk::TransportErrorKind::Connect, 7, "refused"};
  e.credentials = sdk::CredentialsError{sdk::CredentialsErrorKind::NotLoaded, "no providers in chain", {"env: unset"}};
  AppError a = app_error_from_sdk(e);
  EXPECT_EQ(a.code, ErrorCode::MissingCredentials);
  EXPECT_EQ(a.message, "No credentials could be found for this connection.");
  EXPECT_EQ(a.detail, "no providers in chain: env: unset");
  EXPECT_FALSE(a.retryable);
}

TEST(ClassifyS3ErrorTest, CredentialProviderKinds) {
  struct Case {
    sdk::CredentialsErrorKind kind;
    ErrorCode code;
    std::string message;
    bool has_detail;
    bool retryable;
  };
  const Case kCases[] = {
      {sdk::CredentialsErrorKind::NotLoaded, ErrorCode::MissingCredentials,
       "No credentials could be found for this connection.", true, false},
      {sdk::CredentialsErrorKind::ProviderTimedOut, ErrorCode::Timeout, "Timed out while loading credentials.", false,
       true},
      {sdk::CredentialsErrorKind::InvalidConfiguration, ErrorCode::InvalidCredentials,
       "The credential configuration is invalid.", true, false},
      {sdk::CredentialsErrorKind::ProviderError, ErrorCode::InvalidCredentials,
       "Credentials could not be loaded. For SSO profiles, run `aws sso login` and try again.", true, false},
      {sdk::CredentialsErrorKind::Unhandled, ErrorCode::InvalidCredentials,
       "Credentials could not be loaded. For SSO profiles, run `aws sso login` and try again.", true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    AppError e = app_error_from_credentials(sdk::CredentialsError{c.kind, "provider failed", {}});
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.detail.has_value(), c.has_detail);
    EXPECT_EQ(e.retryable, c.retryable);
  }
}

TEST(ErrorChainDetailTest, SkipsRepeatsAndKeepsSeven) {
  std::vector<std::string> ten = {"B", "C", "D", "E", "F", "G", "H", "I", "J"};
  EXPECT_EQ(error_chain_detail("A", ten), "A: B: C: D: E: F: G");
  std::vector<std::string> repeats = {"B", "B", "C"};
  EXPECT_EQ(error_chain_detail("A", repeats), "A: B: C");
  EXPECT_EQ(error_chain_detail("A", {}), "A");
}

TEST(ClassifyS3ErrorTest, SecretsInDetailsAreRedacted) {
  AppError e = app_error_from_sdk(service(403, "InvalidAccessKeyId", "The key AKIAIOSFODNN7EXAMPLE does not exist"));
  EXPECT_EQ(e.code, ErrorCode::InvalidCredentials);
  ASSERT_TRUE(e.detail);
  EXPECT_EQ(e.detail->find("IOSFODNN7EXAMPLE"), std::string::npos) << *e.detail;
}

// Each class, as the real client reports it from the wire.
class WireErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bucket_ = testing::new_bucket("errors");
    testing::put_text(testing::moto_client(), bucket_, "obj", "hello");
  }
  std::string bucket_;
};

TEST_F(WireErrorTest, ServiceAnswersThroughTheProxy) {
  struct Case {
    std::string plan;
    ErrorCode code;
    bool retryable;
    std::string detail;
  };
  const Case kCases[] = {
      {"err=403:AccessDenied", ErrorCode::AccessDenied, false, "HTTP 403, AccessDenied: Injected AccessDenied."},
      {"err=301:PermanentRedirect:x-amz-bucket-region=eu-west-1", ErrorCode::WrongRegion, false,
       "HTTP 301, PermanentRedirect: Injected PermanentRedirect. (bucket region: eu-west-1)"},
      {"err=501:NotImplemented", ErrorCode::Unsupported, false, "HTTP 501, NotImplemented: Injected NotImplemented."},
      {"503", ErrorCode::Throttled, true, "HTTP 503, SlowDown: Please reduce your request rate."},
      {"err=429", ErrorCode::Throttled, true, "HTTP 429"},
      {"500", ErrorCode::Service, true, "HTTP 500, InternalError: We encountered an internal error. Please try again."},
      {"400", ErrorCode::InvalidInput, false, "HTTP 400, InvalidArgument: Injected invalid argument."},
      {"err=409", ErrorCode::Conflict, false, "HTTP 409"},
      {"garbage", ErrorCode::Service, false, "HTTP 200; the response could not be parsed"},
      // A proxy or load balancer in front of the server answers with its own
      // HTML page: no S3 code, and still worth another try.
      {"html=500", ErrorCode::Service, true, "HTTP 500"},
      {"html=502", ErrorCode::Service, true, "HTTP 502"},
      {"html=503", ErrorCode::Throttled, true, "HTTP 503"},
      {"html=504", ErrorCode::Service, true, "HTTP 504"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.plan);
    testing::FaultProxy proxy(c.plan);
    sdk::ListObjectsV2Request list;
    list.bucket = bucket_;
    auto r = testing::moto_client(proxy.endpoint).list_objects_v2(list, rt::CancellationToken());
    ASSERT_FALSE(r);
    AppError e = app_error_from_sdk(r.error());
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.retryable, c.retryable);
    EXPECT_EQ(e.detail, c.detail);
  }
}

TEST_F(WireErrorTest, MotoAnswers) {
  rt::CancellationToken cancel;
  sdk::GetObjectRequest get;
  get.bucket = bucket_;
  get.key = "missing";
  auto missing = testing::moto_client().get_object(get, cancel);
  ASSERT_FALSE(missing);
  EXPECT_EQ(app_error_from_sdk(missing.error()).code, ErrorCode::NoSuchKey);

  get.bucket = bucket_ + "-gone";
  auto no_bucket = testing::moto_client().get_object(get, cancel);
  ASSERT_FALSE(no_bucket);
  EXPECT_EQ(app_error_from_sdk(no_bucket.error()).code, ErrorCode::NoSuchBucket);

  auto not_empty = testing::moto_client().delete_bucket(bucket_, cancel);
  ASSERT_FALSE(not_empty);
  EXPECT_EQ(app_error_from_sdk(not_empty.error()).code, ErrorCode::BucketNotEmpty);

  // A wrong secret is refused by moto's signature check.
  sdk::s3test::MotoServer wrong;
  wrong.access_key = sdk::s3test::moto().access_key;
  wrong.secret_key = "not-the-secret-key";
  sdk::S3Client bad = sdk::s3test::make_client(sdk::s3test::moto().endpoint, sdk::s3test::moto_config(), &wrong);
  sdk::ListObjectsV2Request list;
  list.bucket = bucket_;
  auto rejected = bad.list_objects_v2(list, cancel);
  ASSERT_FALSE(rejected);
  AppError e = app_error_from_sdk(rejected.error());
  EXPECT_EQ(e.code, ErrorCode::InvalidCredentials);
  EXPECT_FALSE(e.retryable);
}

class FailingProvider final : public sdk::CredentialsProvider {
 public:
  sdk::CredentialsResult<sdk::Credentials> credentials(const rt::CancellationToken&) override {
    return std::unexpected(sdk::CredentialsError{sdk::CredentialsErrorKind::NotLoaded, "no credentials", {}});
  }
};

TEST_F(WireErrorTest, TransportConstructionAndCredentialFailures) {
  rt::CancellationToken cancel;
  sdk::ListObjectsV2Request list;
  list.bucket = bucket_;

  // Nothing listens on a port just freed.
  int closed = sdk::s3test::free_loopback_port();
  auto refused = testing::moto_client("http://127.0.0.1:" + std::to_string(closed)).list_objects_v2(list, cancel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(app_error_from_sdk(refused.error()).code, ErrorCode::Network);

  {
    testing::FaultProxy proxy("cut");
    auto cut = testing::moto_client(proxy.endpoint).list_objects_v2(list, cancel);
    ASSERT_FALSE(cut);
    AppError e = app_error_from_sdk(cut.error());
    EXPECT_EQ(e.code, ErrorCode::Network);
    EXPECT_TRUE(e.retryable);
  }
  {
    testing::FaultProxy proxy("stall");
    sdk::S3ClientConfig c = sdk::s3test::moto_config();
    c.retry.max_attempts = 1;
    c.http.stall_timeout = 1s;
    c.http.total_timeout = 2s;
    auto stalled = sdk::s3test::make_client(proxy.endpoint, c).list_objects_v2(list, cancel);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(app_error_from_sdk(stalled.error()).code, ErrorCode::Timeout);
  }

  sdk::ListObjectsV2Request bad_name;
  bad_name.bucket = "bad/name";
  auto construction = testing::moto_client().list_objects_v2(bad_name, cancel);
  ASSERT_FALSE(construction);
  EXPECT_EQ(app_error_from_sdk(construction.error()).code, ErrorCode::InvalidInput);

  sdk::S3ClientConfig c = sdk::s3test::moto_config();
  auto no_keys = sdk::S3Client::create(c, std::make_shared<FailingProvider>());
  ASSERT_TRUE(no_keys);
  auto denied = no_keys->list_objects_v2(list, cancel);
  ASSERT_FALSE(denied);
  EXPECT_EQ(app_error_from_sdk(denied.error()).code, ErrorCode::MissingCredentials);

  rt::CancellationToken stopped;
  stopped.cancel();
  auto cancelled = testing::moto_client().list_objects_v2(list, stopped);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(app_error_from_sdk(cancelled.error()).code, ErrorCode::Cancelled);
}

// A listening socket whose accept queue is full leaves further connection
// attempts unanswered, so the client's connect timeout fires.
TEST_F(WireErrorTest, ConnectTimeout) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(s);
  }
  sdk::S3ClientConfig c = sdk::s3test::moto_config();
  c.retry.max_attempts = 1;
  c.http.connect_timeout = 1s;
  sdk::S3Client client = sdk::s3test::make_client("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), c);
  sdk::ListObjectsV2Request list;
  list.bucket = bucket_;
  auto r = client.list_objects_v2(list, rt::CancellationToken());
  for (int s : fillers) ::close(s);
  ::close(listener);
  ASSERT_FALSE(r);
  AppError e = app_error_from_sdk(r.error());
  EXPECT_EQ(e.code, ErrorCode::Timeout);
  EXPECT_EQ(e.message, "The connection timed out.");
}

}  // namespace
}  // namespace orvane::aws
