#include "credentials/secret_material.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

SecretMaterial make(std::string_view key, std::string_view secret,
                    std::optional<std::string_view> token) {
  SecretMaterial m{SecretString(key), SecretString(secret), std::nullopt};
  if (token) m.session_token = SecretString(*token);
  return m;
}

TEST(SecretMaterialTest, WritesTheCompactStoredForm) {
  EXPECT_EQ(secret_material_to_json(make("AKIAEXAMPLE", "s3cr/t", std::nullopt)).view(),
            R"({"accessKeyId":"AKIAEXAMPLE","secretAccessKey":"s3cr/t"})");
  EXPECT_EQ(secret_material_to_json(make("A", "B", "T")).view(),
            R"({"accessKeyId":"A","secretAccessKey":"B","sessionToken":"T"})");
}

TEST(SecretMaterialTest, RoundTripsEscapesAndUnicode) {
  auto original =
      make("quote\" back\\ tab\t nl\n", "ctl\x01 caf\xC3\xA9 \xF0\x9F\x94\x91", "/slash");
  auto back = secret_material_from_json(secret_material_to_json(original).view());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, original);
}

TEST(SecretMaterialTest, ReaderCases) {
  struct Case {
    const char* text;
    bool readable;
    const char* token;  // expected session token, nullptr for none
  };
  const Case kCases[] = {
      {R"({"accessKeyId":"A","secretAccessKey":"B"})", true, nullptr},
      {" \n{\"accessKeyId\" : \"A\" , \"secretAccessKey\":\"B\"}\t", true, nullptr},
      {R"({"accessKeyId":"A","secretAccessKey":"B","sessionToken":null})", true, nullptr},
      {R"({"accessKeyId":"A","secretAccessKey":"B","sessionToken":"T"})", true, "T"},
      {R"({"extra":{"deep":[1,-2.5e3,true,null,"x"]},"accessKeyId":"A","secretAccessKey":"B"})",
       true, nullptr},
      {R"({"accessKeyId":"\u0041","secretAccessKey":"\ud83d\udd11"})", true, nullptr},
      {R"({"accessKeyId":"A","accessKeyId":"A","secretAccessKey":"B"})", false, nullptr},
      {R"({"x":1,"x":2,"accessKeyId":"A","secretAccessKey":"B"})", false, nullptr},
      {R"({"accessKeyId":"A"})", false, nullptr},
      {R"({"accessKeyId":1,"secretAccessKey":"B"})", false, nullptr},
      {R"({"accessKeyId":"A","secretAccessKey":"B","sessionToken":5})", false, nullptr},
      {R"({"accessKeyId":"A","secretAccessKey":"B"} x)", false, nullptr},
      {R"({"accessKeyId":"A","secretAccessKey":"B",})", false, nullptr},
      {R"({"accessKeyId":"\ud800","secretAccessKey":"B"})", false, nullptr},
      {"{\"accessKeyId\":\"\xFF\",\"secretAccessKey\":\"B\"}", false, nullptr},
      {R"(["A","B"])", false, nullptr},
      {"", false, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto read = secret_material_from_json(c.text);
    ASSERT_EQ(read.has_value(), c.readable);
    if (!read) continue;
    if (c.token == nullptr) {
      EXPECT_FALSE(read->session_token.has_value());
    } else {
      ASSERT_TRUE(read->session_token.has_value());
      EXPECT_EQ(read->session_token->view(), c.token);
    }
  }
}

TEST(ChunkHeaderTest, RecognisesOnlyAWellFormedHeader) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> count;
  };
  const Case kCases[] = {
      {R"({"orvaneChunks":2})", 2},
      {R"( { "orvaneChunks" : 0 , "other": [1] } )", 0},
      {R"({"orvaneChunks":18446744073709551615})", 18446744073709551615ull},
      {R"({"orvaneChunks":18446744073709551616})", std::nullopt},
      {R"({"orvaneChunks":-1})", std::nullopt},
      {R"({"orvaneChunks":2.0})", std::nullopt},
      {R"({"orvaneChunks":2e0})", std::nullopt},
      {R"({"orvaneChunks":"2"})", std::nullopt},
      {R"({"orvaneChunks":1,"orvaneChunks":1})", std::nullopt},
      {R"({"orvaneChunks":1} trailing)", std::nullopt},
      {R"({"other":1})", std::nullopt},
      {R"({"accessKeyId":"A","secretAccessKey":"orvaneChunks"})", std::nullopt},
      {"plain secret", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_chunk_header(c.text), c.count);
  }
}

// Keys are bound to an endpoint as a client reaches it: the scheme and
// host in any case, the path exactly.
TEST(EndpointBindingTest, OnlyTheSchemeAndHostIgnoreCase) {
  struct Case {
    std::optional<std::string> endpoint;
    const char* binding;
  };
  const Case kCases[] = {
      {std::nullopt, "aws"},
      {"HTTPS://S3.Example.COM:9000//", "https://s3.example.com:9000"},
      {"http://Host.example/Tenant-A/", "http://host.example/Tenant-A"},
      {"http://HOST.example?X=Y", "http://host.example?X=Y"},
      {"http://HOST.example#Frag", "http://host.example#Frag"},
      {"Host.Example/Path", "host.example/Path"},
      {"", ""},
      {"///", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.endpoint.value_or("(none)"));
    EXPECT_EQ(endpoint_binding(c.endpoint), c.binding);
  }
  EXPECT_NE(endpoint_binding("http://host/tenant-a"), endpoint_binding("http://host/TENANT-A"));
}

TEST(SecretStringTest, CopiesAndMovesKeepTheBytes) {
  SecretString a("secret bytes");
  SecretString b = a;
  SecretString c = std::move(a);
  EXPECT_EQ(b.view(), "secret bytes");
  EXPECT_EQ(c.view(), "secret bytes");
  b.clear();
  EXPECT_TRUE(b.empty());
  b = c;
  EXPECT_EQ(b, c);
  for (int i = 0; i < 100; ++i) b.append("grow");
  EXPECT_EQ(b.size(), 12u + 400u);
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// Random secrets round-trip through the stored form, and random damage to
// that form is either read back as some secret or refused, never a crash.
TEST(SecretMaterialTest, RandomSecretsRoundTripAndDamageIsRefusedSafely) {
  std::uint32_t state = 777;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  auto random_text = [&](std::size_t max) {
    std::string s;
    std::size_t n = next() % max;
    for (std::size_t i = 0; i < n; ++i) {
      switch (next() % 4) {
        case 0:
          s.push_back(static_cast<char>(next() % 0x20));
          break;
        case 1:
          s += "\xC3\xA9";
          break;
        case 2:
          s += "\xF0\x9F\x94\x91";
          break;
        default:
          s.push_back(static_cast<char>(0x20 + next() % 0x5F));
      }
    }
    return s;
  };
  for (int round = 0; round < 2000; ++round) {
    SecretMaterial secret{SecretString(random_text(40)), SecretString(random_text(60)),
                          std::nullopt};
    if (next() % 2) secret.session_token = SecretString(random_text(80));
    SecretString json = secret_material_to_json(secret);
    auto back = secret_material_from_json(json.view());
    ASSERT_TRUE(back.has_value()) << json.view();
    EXPECT_EQ(*back, secret);

    std::string damaged(json.view());
    std::size_t at = next() % damaged.size();
    if (next() % 2) {
      damaged.erase(at, 1 + next() % 5);
    } else {
      damaged.insert(at, 1, "{}[],:\"\\u0-e"[next() % 13]);
    }
    (void)secret_material_from_json(damaged);
    (void)parse_chunk_header(damaged + "orvaneChunks");
  }
}

}  // namespace
}  // namespace orvane
