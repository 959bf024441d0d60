// Endpoint resolution, bucket-name safety and checksum forms (no network).
#include <gtest/gtest.h>

#include "sdk/s3_client.hpp"
#include "sdk/s3_xml.hpp"

namespace orvane::sdk {
namespace {

S3Client client(S3ClientConfig c) {
  auto p = std::make_shared<StaticCredentialsProvider>(Credentials{"AK", "SK", ""});
  auto r = S3Client::create(std::move(c), p);
  EXPECT_TRUE(r) << (r ? "" : r.error().describe());
  return *r;
}

struct UrlCase {
  const char* name;
  const char* region;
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
  c.allow_insecure_http = true;
  auto url = client(c).object_url(p.bucket, p.key);
  if (p.expected) {
    ASSERT_TRUE(url) << url.error().describe();
    EXPECT_EQ(*url, p.expected);
  } else {
    ASSERT_FALSE(url) << *url;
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
  c.allow_insecure_http = true;
  EXPECT_TRUE(S3Client::create(c, p));
}

TEST(ClientConstruction, RefusesBadEndpointsAndRegions) {
  auto p = std::make_shared<StaticCredentialsProvider>(Credentials{"AK", "SK", ""});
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
  EXPECT_EQ(crc32_update(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32c_update(0, "123456789", 9), 0xE3069283u);
  // Incremental updates equal one pass.
  std::string data(100000, 'x');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::uint32_t a = crc32c_update(0, data.data(), 333);
  a = crc32c_update(a, data.data() + 333, data.size() - 333);
  EXPECT_EQ(a, crc32c_update(0, data.data(), data.size()));
  EXPECT_EQ(crc32_base64(""), "AAAAAA==");
  EXPECT_EQ(md5_base64(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(sha256_base64(""), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
}

TEST(CopySource, EncodesKeyBytesAndKeepsSlashes) {
  EXPECT_EQ(copy_source_value("bkt", "a b/c~d_e.f-g"), "bkt/a%20b/c~d_e.f-g");
  EXPECT_EQ(copy_source_value("bkt", "é+?"), "bkt/%C3%A9%2B%3F");
}

TEST(Xml, EscapesRequestText) {
  EXPECT_EQ(xml_escape("a<b>&\"'\x01"), "a&lt;b&gt;&amp;&quot;&apos;&#x1;");
}

TEST(Xml, ErrorDocumentInASuccessfulResponseIsRecognised) {
  EXPECT_TRUE(is_error_document("<?xml version=\"1.0\"?>\n<Error><Code>InternalError</Code></Error>"));
  EXPECT_FALSE(is_error_document("<CompleteMultipartUploadResult><ETag>x</ETag></CompleteMultipartUploadResult>"));
  auto e = parse_error_document("<Error><Code>NoSuchKey</Code><Message>m</Message><RequestId>r</RequestId></Error>");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "NoSuchKey");
  EXPECT_EQ(e->request_id, "r");
  EXPECT_FALSE(parse_list_objects_v2("not xml"));
  EXPECT_FALSE(parse_list_objects_v2("<Other/>"));
}

}  // namespace
}  // namespace orvane::sdk
