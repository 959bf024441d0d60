// SigV4 against the public test vectors: the generic Signature Version 4 test
// suite (service "service", us-east-1, 20150830T123600Z) and the worked S3
// examples of the S3 API reference (header signing and a presigned GET).
#include "sdk/sigv4.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace orvane::sdk {
namespace {

using namespace std::chrono;

system_clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

const Credentials kSuite{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};

struct Vector {
  const char* name;
  const char* method;
  const char* url;
  std::vector<std::pair<std::string, std::string>> headers;
  const char* canonical;
  const char* authorization;
};

class SuiteVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(SuiteVectors, MatchesPublishedSignature) {
  const Vector& v = GetParam();
  HttpHeaders headers;
  for (auto& [n, val] : v.headers) headers.add(n, val);
  SigningOptions o;
  o.service = "service";
  o.region = "us-east-1";
  o.time = at(2015, 8, 30, 12, 36, 0);
  o.s3_path_rules = false;
  o.add_content_sha256_header = false;
  Credentials creds = kSuite;
  if (auto tok = headers.get("X-Amz-Security-Token")) creds.session_token = *tok;
  auto d = sign_request_debug(v.method, v.url, headers, kEmptyPayloadHash, creds, o);
  ASSERT_TRUE(d.has_value()) << d.error().message;
  if (v.canonical) {
    EXPECT_EQ(d->canonical_request, v.canonical);
  }
  EXPECT_EQ(d->authorization, v.authorization);
  EXPECT_EQ(headers.get("authorization"), v.authorization);
}

const std::string kH = "host:example.amazonaws.com\n";
const std::string kE = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
#define AUTH(signed, sig) \
  "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, SignedHeaders=" signed \
  ", Signature=" sig

const std::vector<std::pair<std::string, std::string>> kBase = {{"Host", "example.amazonaws.com"},
                                                                 {"X-Amz-Date", "20150830T123600Z"}};
std::vector<std::pair<std::string, std::string>> with(std::vector<std::pair<std::string, std::string>> extra) {
  auto h = kBase;
  h.insert(h.begin() + 1, extra.begin(), extra.end());
  return h;
}

INSTANTIATE_TEST_SUITE_P(
    Sigv4TestSuite, SuiteVectors,
    ::testing::Values(
        Vector{"get_vanilla", "GET", "https://example.amazonaws.com/", kBase, nullptr,
               AUTH("host;x-amz-date", "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31")},
        Vector{"get_header_key_duplicate", "GET", "https://example.amazonaws.com/",
               with({{"My-Header1", "value2"}, {"My-Header1", "value2"}, {"My-Header1", "value1"}}), nullptr,
               AUTH("host;my-header1;x-amz-date", "c9d5ea9f3f72853aea855b47ea873832890dbdd183b4468f858259531a5138ea")},
        Vector{"get_header_value_order", "GET", "https://example.amazonaws.com/",
               with({{"My-Header1", "value4"}, {"My-Header1", "value1"}, {"My-Header1", "value3"},
                     {"My-Header1", "value2"}}),
               nullptr,
               AUTH("host;my-header1;x-amz-date", "08c7e5a9acfcfeb3ab6b2185e75ce8b1deb5e634ec47601a50643f830c755c01")},
        Vector{"get_header_value_trim", "GET", "https://example.amazonaws.com/",
               with({{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}}),
               "GET\n/\n\nhost:example.amazonaws.com\nmy-header1:value1\nmy-header2:\"a b c\"\n"
               "x-amz-date:20150830T123600Z\n\nhost;my-header1;my-header2;x-amz-date\n"
               "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
               AUTH("host;my-header1;my-header2;x-amz-date",
                    "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736")},
        Vector{"get_unreserved", "GET",
               "https://example.amazonaws.com/-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
               kBase, nullptr,
               AUTH("host;x-amz-date", "07ef7494c76fa4850883e2b006601f940f8a34d404d0cfa977f52a65bbf5f24f")},
        Vector{"get_utf8", "GET", "https://example.amazonaws.com/%E1%88%B4", kBase, nullptr,
               AUTH("host;x-amz-date", "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85")},
        Vector{"get_vanilla_empty_query_key", "GET", "https://example.amazonaws.com/?Param1=value1", kBase, nullptr,
               AUTH("host;x-amz-date", "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb")},
        Vector{"get_vanilla_query_order_encoded", "GET",
               "https://example.amazonaws.com/?Param-3=Value3&Param=Value2&%E1%88%B4=Value1", kBase,
               "GET\n/\n%E1%88%B4=Value1&Param=Value2&Param-3=Value3\nhost:example.amazonaws.com\n"
               "x-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
               "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
               AUTH("host;x-amz-date", "371d3713e185cc334048618a97f809c9ffe339c62934c032af5a0e595648fcac")},
        Vector{"get_vanilla_query_order_key", "GET", "https://example.amazonaws.com/?Param1=value2&Param1=Value1",
               kBase, nullptr,
               AUTH("host;x-amz-date", "eedbc4e291e521cf13422ffca22be7d2eb8146eecf653089df300a15b2382bd1")},
        Vector{"get_vanilla_query_order_key_case", "GET",
               "https://example.amazonaws.com/?Param2=value2&Param1=value1", kBase, nullptr,
               AUTH("host;x-amz-date", "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500")},
        Vector{"get_vanilla_query_order_value", "GET", "https://example.amazonaws.com/?Param1=value2&Param1=value1",
               kBase, nullptr,
               AUTH("host;x-amz-date", "5772eed61e12b33fae39ee5e7012498b51d56abc0abb7c60486157bd471c4694")},
        Vector{"get_vanilla_query_unreserved", "GET",
               "https://example.amazonaws.com/?-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz="
               "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
               kBase, nullptr,
               AUTH("host;x-amz-date", "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197")},
        Vector{"get_vanilla_utf8_query", "GET", "https://example.amazonaws.com/?%E1%88%B4=bar", kBase, nullptr,
               AUTH("host;x-amz-date", "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04")},
        Vector{"get_vanilla_with_session_token", "GET", "https://example.amazonaws.com/",
               {{"Host", "example.amazonaws.com"},
                {"X-Amz-Date", "20150830T123600Z"},
                {"X-Amz-Security-Token", "6e86291e8372ff2a2260956d9b8aae1d763fbf315fa00fa31553b73ebf194267"}},
               nullptr,
               AUTH("host;x-amz-date;x-amz-security-token",
                    "07ec1639c89043aa0e3e2de82b96708f198cceab042d4a97044c66dd9f74e7f8")},
        Vector{"post_header_key_sort", "POST", "https://example.amazonaws.com/", with({{"My-Header1", "value1"}}),
               nullptr,
               AUTH("host;my-header1;x-amz-date", "c5410059b04c1ee005303aed430f6e6645f61f4dc9e1461ec8f8916fdf18852c")},
        Vector{"post_header_value_case", "POST", "https://example.amazonaws.com/", with({{"My-Header1", "VALUE1"}}),
               nullptr,
               AUTH("host;my-header1;x-amz-date", "cdbc9802e29d2942e5e10b5bccfdd67c5f22c7c4e8ae67b53629efa58b974b7d")},
        Vector{"post_vanilla", "POST", "https://example.amazonaws.com/", kBase, nullptr,
               AUTH("host;x-amz-date", "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b")}),
    [](const auto& info) { return std::string(info.param.name); });

const Credentials kS3Example{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};

SigningOptions s3_example_options() {
  SigningOptions o;
  o.time = at(2013, 5, 24, 0, 0, 0);
  return o;
}

TEST(S3Examples, GetObjectWithRange) {
  HttpHeaders h{{"Range", "bytes=0-9"}};
  auto d = sign_request_debug("GET", "https://examplebucket.s3.amazonaws.com/test.txt", h, kEmptyPayloadHash,
                              kS3Example, s3_example_options());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->canonical_request,
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(d->signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(S3Examples, PutObjectWithSignedPayload) {
  std::string body = "Welcome to Amazon S3.";
  HttpHeaders h{{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}};
  auto d = sign_request_debug("PUT", "https://examplebucket.s3.amazonaws.com/test%24file.text", h, sha256_hex(body),
                              kS3Example, s3_example_options());
  ASSERT_TRUE(d);
  EXPECT_EQ(sha256_hex(body), "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  EXPECT_EQ(d->signature, "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
}

// The published example of a body sent in signed chunks: 64 KiB and 1 KiB of
// 'a', then the empty last chunk.
TEST(S3Examples, ChunkSignaturesChainFromTheSeed) {
  HttpHeaders h{{"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                {"Content-Encoding", "aws-chunked"},
                {"x-amz-decoded-content-length", "66560"},
                {"Content-Length", "66824"}};
  auto signer = sign_request_streaming("PUT", "https://s3.amazonaws.com/examplebucket/chunkObject.txt", h,
                                       kStreamingSignedPayload, kS3Example, s3_example_options());
  ASSERT_TRUE(signer);
  EXPECT_NE(h.get("Authorization")->find("Signature=4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9"),
            std::string::npos)
      << *h.get("Authorization");
  const std::string first(65536, 'a'), second(1024, 'a');
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(signer->sign_chunk(first), "ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648");
    EXPECT_EQ(signer->sign_chunk(second), "0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497");
    EXPECT_EQ(signer->sign_chunk(""), "b6c6ea8a5354eaf15b3cb7646744f4275b71ea724fed81ceb9323e279d449df9");
    signer->restart();  // a resent body signs the same chain again
  }
  // The encoded length of that body is the published Content-Length.
  AwsChunkedEncoding enc;
  enc.chunk_size = 65536;
  enc.extension_length = 81;
  EXPECT_EQ(enc.encoded_length(66560), 66824u);
}

TEST(S3Examples, PresignedGet) {
  auto url = presign_url("GET", "https://examplebucket.s3.amazonaws.com/test.txt", seconds(86400), kS3Example,
                         s3_example_options());
  ASSERT_TRUE(url);
  EXPECT_EQ(*url,
            "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(Presign, LifetimeMustBeOneSecondToSevenDays) {
  for (long s : {0L, -1L, 604801L}) {
    EXPECT_FALSE(presign_url("GET", "https://b.s3.amazonaws.com/k", seconds(s), kS3Example, {}));
  }
  for (long s : {1L, 604800L}) {
    EXPECT_TRUE(presign_url("GET", "https://b.s3.amazonaws.com/k", seconds(s), kS3Example, {}));
  }
}

TEST(Presign, SessionTokenIsSignedInTheQuery) {
  Credentials c = kS3Example;
  c.session_token = "tok/en+=";
  auto url = presign_url("PUT", "http://127.0.0.1:9000/b/k", seconds(60), c, s3_example_options());
  ASSERT_TRUE(url);
  EXPECT_NE(url->find("X-Amz-Security-Token=tok%2Fen%2B%3D"), std::string::npos);
  EXPECT_NE(url->find("http://127.0.0.1:9000/b/k?"), std::string::npos);
}

TEST(SecretStringTest, MovedFromIsEmptyAndCopiesAreIndependent) {
  SecretString a("secret-value");
  SecretString b = a;
  SecretString c = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.reveal(), "secret-value");
  EXPECT_EQ(c.reveal(), "secret-value");
  b = SecretString("other");
  EXPECT_EQ(b.reveal(), "other");
}

// The signature computed from first principles: the four HMACs of the key
// derivation, then the string to sign.
std::string expected_signature(const std::string& secret, const SigningDebug& d, std::string_view date,
                               std::string_view region, std::string_view service) {
  std::string k = hmac_sha256("AWS4" + secret, date);
  for (std::string_view part : {region, service, std::string_view("aws4_request")}) k = hmac_sha256(k, part);
  return hex_encode(hmac_sha256(k, d.string_to_sign));
}

// The kept signing key is used only for the secret, day, region and service
// it was derived for: the signatures equal the ones derived afresh across a
// change of day, of secret (also under the same access key id), of region
// and of service, and a repeat derives nothing.
TEST(SigningKeyCache, KeptKeysSignLikeFreshOnesAcrossDateAndKeyChanges) {
  struct Step {
    const char* what;
    std::string secret;
    system_clock::time_point time;
    std::string region;
    std::string service;
    bool derives;
  };
  const auto day1 = at(2031, 3, 4, 23, 59, 58);
  const auto day1_later = at(2031, 3, 4, 23, 59, 59);
  const auto day2 = at(2031, 3, 5, 0, 0, 1);
  const std::vector<Step> steps = {
      {"first use", "cache-test-secret-one", day1, "eu-west-3", "s3", true},
      {"same day, same key", "cache-test-secret-one", day1_later, "eu-west-3", "s3", false},
      {"next day", "cache-test-secret-one", day2, "eu-west-3", "s3", true},
      {"new secret, same access key id", "cache-test-secret-two", day2, "eu-west-3", "s3", true},
      {"secret differing in its last byte", "cache-test-secret-twp", day2, "eu-west-3", "s3", true},
      {"other region", "cache-test-secret-two", day2, "ap-south-2", "s3", true},
      {"other service", "cache-test-secret-two", day2, "ap-south-2", "sts", true},
      {"back to the first day's key", "cache-test-secret-one", day1, "eu-west-3", "s3", false},
      {"the new secret again", "cache-test-secret-two", day2, "eu-west-3", "s3", false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    Credentials creds{"AKIDCACHETEST", step.secret, ""};
    SigningOptions o;
    o.region = step.region;
    o.service = step.service;
    o.time = step.time;
    HttpHeaders headers;
    auto before = signing_key_derivations();
    auto d = sign_request_debug("GET", "https://bucket.example.com/key", headers, kUnsignedPayload, creds, o);
    ASSERT_TRUE(d) << d.error().message;
    std::string date = to_amz_date(step.time).substr(0, 8);
    EXPECT_EQ(d->signature, expected_signature(step.secret, *d, date, step.region, step.service));
    EXPECT_EQ(signing_key_derivations() - before, step.derives ? 1u : 0u);

    // A presigned URL and a chunk signer draw on the same keys.
    auto url = presign_url("GET", "https://bucket.example.com/key", seconds(60), creds, o);
    ASSERT_TRUE(url) << url.error().message;
    HttpHeaders streamed;
    auto signer = sign_request_streaming("PUT", "https://bucket.example.com/key", streamed,
                                         kStreamingSignedPayload, creds, o);
    ASSERT_TRUE(signer) << signer.error().message;
  }
}

// More keys in use than the cache holds: every signature stays right.
TEST(SigningKeyCache, ManyKeysAtOnceStillSignCorrectly) {
  SigningOptions o;
  o.time = at(2031, 6, 1, 12, 0, 0);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 40; ++i) {
      std::string secret = "many-keys-secret-" + std::to_string(i);
      Credentials creds{"AKIDMANY", secret, ""};
      HttpHeaders headers;
      auto d = sign_request_debug("GET", "https://bucket.example.com/k", headers, kUnsignedPayload, creds, o);
      ASSERT_TRUE(d);
      ASSERT_EQ(d->signature, expected_signature(secret, *d, "20310601", o.region, o.service)) << i;
    }
  }
}

}  // namespace
}  // namespace orvane::sdk
