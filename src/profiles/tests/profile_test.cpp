#include "profiles/profile.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

constexpr std::string_view kId = "0b6f5a4e-1c2d-4e3f-8a9b-0c1d2e3f4a5b";

// A stored text with only the required keys; `extra` goes in before the end.
std::string minimal(std::string_view extra = "", std::string_view auth = R"({"type":"static"})") {
  return fmt::format(R"({{"id":"{}","name":"Work","auth":{},"createdAt":"2024-05-01T12:00:00Z",)"
                     R"("updatedAt":"2024-05-01T12:00:00Z"{}}})",
                     kId, auth, extra);
}

std::string error_of(std::string_view text) {
  auto read = read_profile_json(text);
  EXPECT_FALSE(read.has_value()) << text;
  return read ? std::string() : read.error().message;
}

TEST(ProfileJson, MissingMembersTakeDefaultsAndAreAllWrittenBack) {
  auto p = read_profile_json(minimal());
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_FALSE(p->path_style);
  EXPECT_EQ(p->options, ConnectionOptions{});
  EXPECT_EQ(p->options.connect_timeout_secs, 10u);
  EXPECT_EQ(p->options.max_attempts, 3u);
  EXPECT_EQ(p->sort_order, 0);
  EXPECT_EQ(profile_to_json(*p),
            std::string(R"({"id":")") + std::string(kId) +
                R"(","name":"Work","region":null,"endpoint":null,"auth":{"type":"static"},"defaultBucket":null,)"
                R"("defaultPrefix":null,"pathStyle":false,"groupId":null,"color":null,"options":{"allowInsecureHttp":)"
                R"(false,"checksumMode":"auto","connectTimeoutSecs":10,"maxAttempts":3,"fixedRegion":false},)"
                R"("sortOrder":0,"credentialHint":null,"createdAt":"2024-05-01T12:00:00Z",)"
                R"("updatedAt":"2024-05-01T12:00:00Z"})");
}

TEST(ProfileJson, FullRecordRoundTrips) {
  Profile p;
  p.id = *Uuid::parse(kId);
  p.name = "Ünïcode \"quoted\" \\ / \t\x01";
  p.region = "eu-west-1";
  p.endpoint = "https://s3.example.com";
  p.auth = auth::AssumeRole{"arn:aws:iam::123456789012:role/R", "ext", "sess", 3600,
                            role_source::AwsCliProfile{"base"}};
  p.default_bucket = "bucket";
  p.default_prefix = "";
  p.path_style = true;
  p.group_id = Uuid::new_v4();
  p.color = "#ff0000";
  p.options = ConnectionOptions{true, ChecksumMode::WhenRequired, 30, 5, true};
  p.sort_order = -1;
  p.credential_hint = CredentialHint{"AKIA…WXYZ", true};
  p.created_at = Timestamp(std::chrono::nanoseconds(1714564800123456789));
  p.updated_at = Timestamp(std::chrono::seconds(1714564800));
  std::string text = profile_to_json(p);
  EXPECT_NE(text.find(R"("name":"Ünïcode \"quoted\" \\ / \t\u0001")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("sortOrder":-1)"), std::string::npos);
  EXPECT_NE(text.find(R"("createdAt":"2024-05-01T12:00:00.123456789Z")"), std::string::npos);
  auto back = read_profile_json(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, p);
  EXPECT_EQ(profile_to_json(*back), text);
}

TEST(ProfileJson, AuthVariantsAreWrittenWithTheirMembersInOrder) {
  struct Case {
    AuthConfig auth;
    std::string_view json;
  };
  const Case cases[] = {
      {auth::Static{}, R"({"type":"static"})"},
      {auth::Temporary{}, R"({"type":"temporary","expiresAt":null})"},
      {auth::Temporary{Timestamp(std::chrono::seconds(0))}, R"({"type":"temporary","expiresAt":"1970-01-01T00:00:00Z"})"},
      {auth::AwsCliProfile{"dev"}, R"({"type":"aws-cli-profile","profileName":"dev"})"},
      {auth::Sso{"sso"}, R"({"type":"sso","profileName":"sso"})"},
      {auth::Environment{}, R"({"type":"environment"})"},
      {auth::AssumeRole{"arn:x", {}, {}, {}, role_source::Static{}},
       R"({"type":"assume-role","roleArn":"arn:x","externalId":null,"sessionName":null,"durationSeconds":null,"source":{"type":"static"}})"},
      {auth::DefaultChain{}, R"({"type":"default-chain"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth_config_json_text(c.auth), c.json);
    auto node = parse_json_node(c.json);
    ASSERT_TRUE(node);
    auto back = read_auth_config(*node);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.auth) << c.json;
  }
}

TEST(ProfileJson, ReaderAcceptsWhatTheSpecialCasesAllow) {
  // `type` after the members; extra keys on a member-less variant; a null
  // hint; options with one member; time with an offset.
  auto late_tag = read_profile_json(minimal("", R"({"profileName":"dev","type":"aws-cli-profile"})"));
  ASSERT_TRUE(late_tag) << late_tag.error().text();
  EXPECT_EQ(late_tag->auth, AuthConfig(auth::AwsCliProfile{"dev"}));

  auto extra = read_profile_json(minimal(R"(,"notes":[1,{"a":2}],"notes":3)", R"({"type":"static","profileName":"x"})"));
  ASSERT_TRUE(extra) << extra.error().text();
  EXPECT_EQ(auth_config_json_text(extra->auth), R"({"type":"static"})");
  EXPECT_EQ(profile_to_json(*extra).find("notes"), std::string::npos);

  auto hint = read_profile_json(minimal(R"(,"credentialHint":null,"options":{"maxAttempts":5})"));
  ASSERT_TRUE(hint) << hint.error().text();
  EXPECT_FALSE(hint->credential_hint);
  EXPECT_EQ(hint->options, (ConnectionOptions{false, ChecksumMode::Auto, 10, 5, false}));

  auto offset = read_profile_json(
      fmt::format(R"({{"id":"{}","name":"n","auth":{{"type":"static"}},"createdAt":"2024-05-01T12:00:00+02:00",)"
                  R"("updatedAt":"2024-05-01T12:00:00.001Z"}})",
                  kId));
  ASSERT_TRUE(offset) << offset.error().text();
  std::string text = profile_to_json(*offset);
  EXPECT_NE(text.find(R"("createdAt":"2024-05-01T10:00:00Z")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("updatedAt":"2024-05-01T12:00:00.001Z")"), std::string::npos) << text;

  auto durations = read_profile_json(minimal(
      "", R"({"type":"assume-role","roleArn":"a","source":{"type":"default-chain"},"durationSeconds":4294967295})"));
  ASSERT_TRUE(durations) << durations.error().text();
  EXPECT_EQ(std::get<auth::AssumeRole>(durations->auth).duration_seconds, 4294967295u);
}

TEST(ProfileJson, ReaderRefusalsNameTheFault) {
  struct Case {
    std::string text;
    std::string_view message;
  };
  const Case cases[] = {
      {minimal(R"(,"options":null)"), "invalid type: null, expected struct ConnectionOptions"},
      {minimal(R"(,"pathStyle":null)"), "invalid type: null, expected a boolean"},
      {minimal(R"(,"credentialHint":{})"), "missing field `accessKeyIdHint`"},
      {minimal(R"(,"name":"again")"), "duplicate field `name`"},
      {minimal("", R"({"type":"Static"})"),
       "unknown variant `Static`, expected one of `static`, `temporary`, `aws-cli-profile`, `sso`, `environment`, "
       "`assume-role`, `default-chain`"},
      {minimal("", R"({"type":"static","type":"static"})"), "duplicate field `type`"},
      {minimal("", R"({"profileName":"x"})"), "missing field `type`"},
      {minimal("", R"({"type":"aws-cli-profile"})"), "missing field `profileName`"},
      {minimal("", R"({"type":"assume-role"})"), "missing field `roleArn`"},
      {minimal("", R"({"type":"assume-role","roleArn":"a"})"), "missing field `source`"},
      {minimal("", R"({"type":"assume-role","roleArn":"a","source":{"type":"sso"}})"),
       "unknown variant `sso`, expected one of `default-chain`, `environment`, `aws-cli-profile`, `static`"},
      {minimal("", R"({"type":"assume-role","roleArn":"a","source":{"type":"static"},"durationSeconds":-1})"),
       "invalid value: integer `-1`, expected u32"},
      {minimal("", R"({"type":"assume-role","roleArn":"a","source":{"type":"static"},"durationSeconds":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {minimal("", R"({"type":"assume-role","roleArn":"a","source":{"type":"static"},"durationSeconds":1.5})"),
       "invalid type: floating point `1.5`, expected u32"},
      {minimal(R"(,"options":{"checksumMode":"always"})"),
       "unknown variant `always`, expected one of `auto`, `when-supported`, `when-required`"},
      {minimal(R"(,"sortOrder":9223372036854775808)"), "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"Name":"x","id":"0b6f5a4e-1c2d-4e3f-8a9b-0c1d2e3f4a5b","auth":{"type":"static"}})", "missing field `name`"},
      {R"({"name":"x"})", "missing field `id`"},
      {"[]", "invalid type: sequence, expected struct Profile"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;

  EXPECT_TRUE(error_of(minimal(R"(,"groupId":"nope")")).starts_with("UUID parsing failed: "));
  EXPECT_EQ(error_of(minimal() + "x"), "trailing characters");
}

TEST(ProfileJson, ErrorsCarryTheirPlaceAndBecomeInvalidFormat) {
  auto read = profile_from_json("{\n  \"id\": 5\n}");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, ErrorCode::InvalidFormat);
  EXPECT_EQ(read.error().message,
            "Invalid data: invalid type: integer `5`, expected UUID parsable string at line 2 column 9");
}

TEST(ProfileJson, SubSecondPartsUseThreeSixOrNineDigits) {
  Profile p;
  p.name = "n";
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "T00:00:00Z"}, {1'000'000, "T00:00:00.001Z"}, {1'000, "T00:00:00.000001Z"}, {100, "T00:00:00.000000100Z"}};
  for (auto [nanos, suffix] : cases) {
    p.created_at = Timestamp(std::chrono::nanoseconds(nanos));
    std::string text = profile_to_json(p);
    EXPECT_NE(text.find(fmt::format("\"createdAt\":\"1970-01-01{}\"", suffix)), std::string::npos) << text;
  }
}

TEST(ProfileOrder, IdListOrder) {
  std::vector<Profile> base(4);
  for (auto& p : base) p.id = Uuid::new_v4();
  const Uuid a = base[0].id, b = base[1].id, c = base[2].id, d = base[3].id, x = Uuid::new_v4();
  struct Case {
    std::vector<Uuid> ids;
    std::vector<Uuid> expected;
  };
  const Case cases[] = {
      {{c, x, a}, {c, a, b, d}},
      {{b, b, a}, {b, a, c, d}},
      {{}, {a, b, c, d}},
  };
  for (const auto& tc : cases) {
    auto profiles = base;
    order_profiles_by_ids(profiles, tc.ids);
    std::vector<Uuid> got;
    for (const auto& p : profiles) got.push_back(p.id);
    EXPECT_EQ(got, tc.expected);
  }
}

TEST(ProfileJson, ArgumentReadersShareTheRules) {
  auto a = auth_config_from_value(nlohmann::json::parse(R"({"profileName":"p","type":"sso"})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, AuthConfig(auth::Sso{"p"}));
  auto bad = connection_options_from_value(nlohmann::json::parse(R"({"connectTimeoutSecs":-3})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid value: integer `-3`, expected u32");
}

}  // namespace
}  // namespace orvane
