// Endpoint resolution, bucket-name safety and checksum forms (no network).
#include <gtest/gtest.h>

#include "runtime/cancellation.hpp"
#include "sdk/http_client.hpp"
#include "sdk/s3_client.hpp"
#include "sdk/s3_xml.hpp"

namespace orvane::sdk {
namespace {

// Builds a client with fixed credentials. Pass only configurations that S3Client::create accepts,
// because the result is dereferenced.
S3Client client(S3ClientConfig c) {
  auto p = std::make_shared<StaticCredentialsProvider>(Credentials{"AK", "SK", ""});
  auto r = S3Client::create(std::move(c), p);
  EXPECT_TRUE(r) << (r ? "" : r.error().describe());
  return *r;
}

// One row of the addressing table. The name becomes part of the test's name, so it must be unique
// and made of word characters.
struct UrlCase {
  const char* name;
  const char* region;
  // Empty selects the AWS host derived from the region.
  const char* endpoint;
  bool path_style;
  const char* bucket;
  const char* key;
  const char* expected;  // nullptr: refused
};

class AddressingTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(AddressingTest, BuildsTheExpectedUrlOrRefuses) {
  const auto& p = GetParam();
  S3ClientConfig c;
  c.region = p.region;
  c.endpoint_url = p.endpoint;
  c.force_path_style = p.path_style;
  // Lets the rows with an http endpoint through creation, so that they test addressing and not the
  // scheme rule.
  c.allow_insecure_http = true;
  // Region, endpoint and style belong to the client, so each row needs a client of its own; bucket
  // and key are given per call.
  auto url = client(c).object_url(p.bucket, p.key);
  if (p.expected) {
    ASSERT_TRUE(url) << url.error().describe();
    EXPECT_EQ(*url, p.expected);
  } else {
    ASSERT_FALSE(url) << *url;
    // Refused names fail with the same kind as other requests that cannot be built.
    EXPECT_EQ(url.error().kind, S3ErrorKind::Construction);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddressingTest,
    ::testing::Values(
        UrlCase{"aws_virtual_host", "eu-west-1", "", false, "my-bucket", "a b/c.txt",
                "https://my-bucket.s3.eu-west-1.amazonaws.com/a%20b/c.txt"},
        UrlCase{"aws_path_style", "eu-west-1", "", true, "my-bucket", "k", "https://s3.eu-west-1.amazonaws.com/my-bucket/k"},
        UrlCase{"aws_china", "cn-north-1", "", false, "bkt", "k", "https://bkt.s3.cn-north-1.amazonaws.com.cn/k"},
        // Dots would break the wildcard certificate; upper case is no host label.
        UrlCase{"dotted_bucket_over_https_goes_path_style", "us-east-1", "", false, "my.bucket", "k",
                "https://s3.us-east-1.amazonaws.com/my.bucket/k"},
        UrlCase{"legacy_upper_case_goes_path_style", "us-east-1", "", false, "MyBucket", "k",
                "https://s3.us-east-1.amazonaws.com/MyBucket/k"},
        UrlCase{"custom_endpoint_virtual_host", "us-east-1", "https://storage.example.com:8443", false, "bkt", "k",
                "https://bkt.storage.example.com:8443/k"},
        UrlCase{"custom_endpoint_with_base_path", "us-east-1", "https://example.com/s3/", true, "bkt", "k",
                "https://example.com/s3/bkt/k"},
        UrlCase{"ip_endpoint_is_always_path_style", "us-east-1", "http://127.0.0.1:9000", false, "bkt", "k",
                "http://127.0.0.1:9000/bkt/k"},
        UrlCase{"localhost_is_always_path_style", "us-east-1", "http://localhost:9000", false, "bkt", "k",
                "http://localhost:9000/bkt/k"},
        UrlCase{"dot_segments_in_keys_are_kept", "us-east-1", "", false, "bkt", "a/../b/./c",
                "https://bkt.s3.us-east-1.amazonaws.com/a/../b/./c"},
        UrlCase{"key_bytes_are_encoded", "us-east-1", "", false, "bkt", "ü?#&+=%",
                "https://bkt.s3.us-east-1.amazonaws.com/%C3%BC%3F%23%26%2B%3D%25"},
        // A crafted name must never change the host or the path of a signed request.
        UrlCase{"host_injection_refused", "us-east-1", "", false, "evil.com/x", "k", nullptr},
        UrlCase{"userinfo_refused", "us-east-1", "", false, "a@evil.com", "k", nullptr},
        UrlCase{"port_refused", "us-east-1", "", false, "evil.com:80", "k", nullptr},
        UrlCase{"fragment_refused", "us-east-1", "", false, "bkt#", "k", nullptr},
        UrlCase{"query_refused", "us-east-1", "", false, "bkt?x=1", "k", nullptr},
        UrlCase{"dot_dot_refused", "us-east-1", "", false, "..", "k", nullptr},
        UrlCase{"space_refused", "us-east-1", "", false, "my bucket", "k", nullptr},
        UrlCase{"newline_refused", "us-east-1", "", false, "bkt\nHost: x", "k", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientConstruction, RefusesPlainHttpUnlessAllowed) {
  auto p = std::make_shared<StaticCredentialsProvider>(Credentials{"AK", "SK", ""});
  S3ClientConfig c;
  c.endpoint_url = "http://127.0.0.1:9000";
  auto r = S3Client::create(c, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, S3ErrorKind::Construction);
  // The same configuration passes once plain HTTP is allowed, so the refusal above was about the
  // scheme and not the address.
  c.allow_insecure_http = true;
  EXPECT_TRUE(S3Client::create(c, p));
}

TEST(ClientConstruction, RefusesBadEndpointsAndRegions) {
  auto p = std::make_shared<StaticCredentialsProvider>(Credentials{"AK", "SK", ""});
  // In turn: a foreign scheme, no host, user information, a query, and text that is no URL.
  for (const char* e : {"ftp://x", "https://", "https://user@host", "https://host/?q=1", "not a url"}) {
    S3ClientConfig c;
    c.endpoint_url = e;
    EXPECT_FALSE(S3Client::create(c, p)) << e;
  }
  for (const char* r : {"", "us-east-1.evil.com/", "eu west", "a/b"}) {
    S3ClientConfig c;
    c.region = r;
    EXPECT_FALSE(S3Client::create(c, p)) << r;
  }
}

TEST(Checksums, KnownValues) {
  // The digits 1 to 9 are the customary check input for CRCs, with published results for each
  // variant. The first argument is the checksum so far, 0 at the start.
  EXPECT_EQ(crc32_update(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32c_update(0, "123456789", 9), 0xE3069283u);
  EXPECT_EQ(crc64nvme_update(0, "123456789", 9), 0xAE8B14860A799888ull);
  EXPECT_EQ(crc64nvme_base64(""), "AAAAAAAAAAA=");
  // Passing the result for "1234" on as the start value for "56789" must give the same checksum as
  // the nine digits at once.
  std::uint64_t c64 = crc64nvme_update(0, "1234", 4);
  EXPECT_EQ(crc64nvme_update(c64, "56789", 5), 0xAE8B14860A799888ull);
  // Incremental updates equal one pass.
  std::string data(100000, 'x');
  // Because 7 is odd, i * 7 modulo 256 runs through all 256 byte values before it repeats.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  // The cut at 333 is odd, so an implementation that works on whole words has to cope with a
  // leftover tail and an unaligned start.
  std::uint32_t a = crc32c_update(0, data.data(), 333);
  a = crc32c_update(a, data.data() + 333, data.size() - 333);
  EXPECT_EQ(a, crc32c_update(0, data.data(), data.size()));
  std::uint32_t b = crc32_update(0, data.data(), 333);
  b = crc32_update(b, data.data() + 333, data.size() - 333);
  EXPECT_EQ(b, crc32_update(0, data.data(), data.size()));
  EXPECT_EQ(crc32_base64(data), "Dq8BUw==");  // zlib.crc32 of the same bytes
  EXPECT_EQ(crc32_base64(""), "AAAAAA==");
  EXPECT_EQ(md5_base64(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(sha256_base64(""), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
}

TEST(CopySource, EncodesKeyBytesAndKeepsSlashes) {
  // Space becomes %20, not a plus sign, while the unreserved marks ~ _ . - stay as they are.
  EXPECT_EQ(copy_source_value("bkt", "a b/c~d_e.f-g"), "bkt/a%20b/c~d_e.f-g");
  // The é is two bytes in UTF-8, C3 and A9, and each is escaped by itself. A raw question mark
  // would begin the query part of a copy source.
  EXPECT_EQ(copy_source_value("bkt", "é+?"), "bkt/%C3%A9%2B%3F");
}

TEST(Xml, EscapesRequestText) {
  // The five markup characters become named entities; the control byte 0x01 becomes a numeric
  // reference instead of travelling raw.
  EXPECT_EQ(xml_escape("a<b>&\"'\x01"), "a&lt;b&gt;&amp;&quot;&apos;&#x1;");
}

TEST(Xml, ErrorDocumentInASuccessfulResponseIsRecognised) {
  // The XML declaration and the line break before the root element must not hide the error.
  EXPECT_TRUE(is_error_document("<?xml version=\"1.0\"?>\n<Error><Code>InternalError</Code></Error>"));
  EXPECT_FALSE(is_error_document("<CompleteMultipartUploadResult><ETag>x</ETag></CompleteMultipartUploadResult>"));
  auto e = parse_error_document("<Error><Code>NoSuchKey</Code><Message>m</Message><RequestId>r</RequestId></Error>");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "NoSuchKey");
  EXPECT_EQ(e->request_id, "r");
  // Text that is no XML and XML with another root are both refused, so neither can pass for an
  // empty listing.
  EXPECT_FALSE(parse_list_objects_v2("not xml"));
  EXPECT_FALSE(parse_list_objects_v2("<Other/>"));
}

// Sizes never wrap and paging flags are never misread: a malformed field makes
// the listing unreadable instead of quietly wrong.
TEST(Xml, ListingNumbersAndBooleansAreReadStrictly) {
  struct Case {
    const char* size;
    const char* truncated;
    std::optional<std::uint64_t> expected_size;  // nullopt with ok: no Size
    std::optional<bool> expected_truncated;      // nullopt: the document is refused
  };
  // 18446744073709551615 is 2^64 - 1, the largest size the field holds; one more must be refused,
  // as wrapping would give 0. Flags may be words in the letter cases shown or 1 and 0. Sizes are
  // digits only: no sign, space, suffix or empty text.
  const Case kCases[] = {
      {"5", "true", 5, true},
      {"18446744073709551615", "false", 18446744073709551615ull, false},
      {"0", "True", 0, true},
      {"0", "1", 0, true},
      {"0", "FALSE", 0, false},
      {"0", "0", 0, false},
      {"-1", "false", std::nullopt, std::nullopt},
      {"18446744073709551616", "false", std::nullopt, std::nullopt},
      {"+5", "false", std::nullopt, std::nullopt},
      {" 5", "false", std::nullopt, std::nullopt},
      {"5x", "false", std::nullopt, std::nullopt},
      {"", "false", std::nullopt, std::nullopt},
      {"5", "yes", std::nullopt, std::nullopt},
      {"5", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    std::string doc = std::string("<ListBucketResult><IsTruncated>") + c.truncated +
                      "</IsTruncated><Contents><Key>k</Key><Size>" + c.size + "</Size></Contents></ListBucketResult>";
    SCOPED_TRACE(doc);
    auto r = parse_list_objects_v2(doc);
    // One bad size refuses the whole document, not just its entry, so a caller cannot mistake a
    // partial listing for a full one.
    if (!c.expected_truncated) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->is_truncated, *c.expected_truncated);
    ASSERT_EQ(r->contents.size(), 1u);
    EXPECT_EQ(r->contents[0].size, c.expected_size);
  }
  // The listing of uploads follows the same rule for its flag.
  EXPECT_FALSE(parse_list_multipart_uploads("<ListMultipartUploadsResult><IsTruncated>maybe</IsTruncated>"
                                            "</ListMultipartUploadsResult>"));
  auto uploads = parse_list_multipart_uploads(
      "<ListMultipartUploadsResult><IsTruncated>True</IsTruncated></ListMultipartUploadsResult>");
  ASSERT_TRUE(uploads);
  EXPECT_TRUE(uploads->is_truncated);
  // Leading zeros are accepted, a hexadecimal prefix is not.
  EXPECT_EQ(parse_s3_uint("007"), 7u);
  EXPECT_FALSE(parse_s3_uint("0x10"));
}

TEST(HttpDate, ParsesTheThreeFormsAndRefusesOthers) {
  using namespace std::chrono;
  const auto expected = sys_days(year(1994) / November / 6) + 8h + 49min + 37s;
  // These are the three date forms of HTTP: the fixed-length one, the older one with a two-digit
  // year, and the asctime one with a space-padded day and no zone. The last text shows that
  // surrounding spaces are ignored.
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", " Sun, 06 Nov 1994 08:49:37 GMT "}) {
    auto t = parse_http_date(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(*t, expected) << text;
  }
  EXPECT_EQ(parse_http_date("Thu, 01 Jan 1970 00:00:00 GMT"), system_clock::time_point{});
  // One second before the epoch is a valid time. An implementation that used -1 as its error value
  // would refuse it.
  EXPECT_EQ(parse_http_date("Wed, 31 Dec 1969 23:59:59 GMT"), system_clock::time_point{} - 1s);
  // The two-digit year 30 is read as 2030, while 94 above is read as 1994.
  EXPECT_EQ(parse_http_date("Tuesday, 01-Jan-30 00:00:00 GMT"), sys_days(year(2030) / January / 1));
  // The refused texts include a missing or foreign zone, a day February does not have, hour 24, a
  // one-digit day, trailing text and strings cut short. The year 9999 lies beyond a 64-bit
  // nanosecond clock, which ends in 2262.
  for (const char* text : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 UTC",
                           "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Foo 1994 08:49:37 GMT",
                           "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 6 Nov 1994 08:49:37 GMT",
                           "Sun, 06 Nov 1994 08:49:37 GMT x", "1994-11-06T08:49:37Z",
                           "Fri, 31 Dec 9999 23:59:59 GMT", "Sat, 01 Jan 0000 00:00:00 GMT", "Sun, 06 N",
                           "Sun, 06 ", "Sun Nov"}) {
    EXPECT_FALSE(parse_http_date(text)) << text;
  }
}

// The retry waits grow by doubling from the initial backoff and stop at the ceiling.
TEST(Retry, BackoffCeilingDoublesUpToTheMaximum) {
  using std::chrono::milliseconds;
  RetryOptions standard;  // 1 s doubling, 20 s ceiling
  // The ceiling is 1 s times 2^(retry - 1): the fifth retry gets 16 s, the sixth would get 32 s
  // and is cut to 20 s. Retry 40 checks that a high count stays at the ceiling, where plain
  // doubling would ask for 2^39 seconds.
  const std::pair<int, long long> kStandard[] = {{1, 1000}, {2, 2000}, {3, 4000}, {4, 8000},
                                                 {5, 16000}, {6, 20000}, {7, 20000}, {40, 20000}};
  for (auto [retry, ceiling] : kStandard) EXPECT_EQ(backoff_ceiling(standard, retry), milliseconds(ceiling)) << retry;
  RetryOptions quick{5, milliseconds(5), milliseconds(20)};
  // From 5 ms the third retry reaches 20 ms exactly; the fourth would be 40 ms and is held there.
  const std::pair<int, long long> kQuick[] = {{1, 5}, {2, 10}, {3, 20}, {4, 20}};
  for (auto [retry, ceiling] : kQuick) EXPECT_EQ(backoff_ceiling(quick, retry), milliseconds(ceiling)) << retry;
}

// The wait for the answer to a copy or a completion grows with the work the
// server does before it answers, from the client's limit up to a bound.
TEST(Retry, AnswerWaitGrowsWithTheBytesAndPartsUpToABound) {
  using namespace std::chrono_literals;
  using std::chrono::milliseconds;
  constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
  struct Case {
    std::string name;
    milliseconds base;
    std::uint64_t bytes, parts;
    milliseconds least, most;
  };
  // The limits are ranges, so the formula can be tuned without touching the table. Going from 64
  // to 1024 parts for the same 1 GiB must raise the wait from at most 400 s to at least 400 s. The
  // 5 TiB row is pinned to exactly 6 h, the upper bound. A base of 0 means no limit and must stay
  // 0, or an unlimited client would gain one.
  const Case kCases[] = {
      {"nothing to copy", 60s, 0, 1, 60s, 61s},
      // A loaded moto answered the completion of 1 GiB after up to 190 s.
      {"1 GiB in 64 parts", 60s, kGiB, 64, 300s, 400s},
      {"more parts, same bytes", 60s, kGiB, 1024, 400s, 500s},
      {"20 GiB in 1280 parts", 60s, 20 * kGiB, 1280, 80min, 100min},
      {"the largest object", 60s, 5 * 1024 * kGiB, 10000, 6h, 6h},
      {"no limit", 0s, 20 * kGiB, 1280, 0s, 0s},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const milliseconds limit = answer_wait_limit(c.base, c.bytes, c.parts);
    EXPECT_GE(limit, c.least);
    EXPECT_LE(limit, c.most);
  }
  // One MiB more with the same number of parts must already lengthen the wait.
  EXPECT_GT(answer_wait_limit(60s, kGiB + 1048576, 64), answer_wait_limit(60s, kGiB, 64));
}

// An empty key would address the bucket itself (DeleteObject("") is
// DeleteBucket): every object operation refuses it before sending anything.
TEST(ObjectKeys, EmptyKeysAreRefusedBeforeAnyRequest) {
  S3ClientConfig c;
  // Nothing listens here: a request that went out would fail as a dispatch error.
  c.endpoint_url = "http://127.0.0.1:9";
  c.allow_insecure_http = true;
  // A single attempt keeps a request sent by mistake from adding retries and backoff before the
  // test fails.
  c.retry.max_attempts = 1;
  S3Client s = client(c);
  rt::CancellationToken cancel;
  const std::string b = "bucket";
  // The auto parameter takes the differing result types of the operations. A failed ASSERT leaves
  // only this lambda, so the remaining operations are still checked.
  auto check = [&](const char* what, auto result) {
    ASSERT_FALSE(result.has_value()) << what;
    EXPECT_EQ(result.error().kind, S3ErrorKind::Construction) << what << ": " << result.error().describe();
    // Zero attempts shows that the refusal came before the first send.
    EXPECT_EQ(result.error().attempts, 0) << what;
  };
  check("HeadObject", s.head_object({b, ""}, cancel));
  check("GetObject", s.get_object({b, ""}, cancel));
  check("PutObject", s.put_object({b, ""}, cancel));
  // The source is valid, so the empty destination key is the only reason to refuse.
  check("CopyObject", s.copy_object({b, "", copy_source_value(b, "src")}, cancel));
  check("DeleteObject", s.delete_object({b, ""}, cancel));
  check("GetObjectTagging", s.get_object_tagging({b, ""}, cancel));
  check("CreateMultipartUpload", s.create_multipart_upload({b, ""}, cancel));
  check("UploadPart", s.upload_part({b, "", "upload"}, cancel));
  check("UploadPartCopy", s.upload_part_copy({b, "", "upload", 1, copy_source_value(b, "src")}, cancel));
  check("CompleteMultipartUpload", s.complete_multipart_upload({b, "", "upload"}, cancel));
  check("AbortMultipartUpload", s.abort_multipart_upload({b, "", "upload"}, cancel));
  // Presigning sends nothing itself, but it would hand out a signed URL for the bucket, so the
  // same rule applies.
  check("PresignGet", s.presign_get_object({b, ""}, cancel));
  check("PresignPut", s.presign_put_object({b, ""}, cancel));
  check("ObjectUrl", s.object_url(b, ""));
  // An object call without a bucket would address the service root.
  check("GetObject without bucket", s.get_object({"", "key"}, cancel));
}

}  // namespace
}  // namespace orvane::sdk
