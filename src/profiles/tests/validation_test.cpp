#include "profiles/validation.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

ProfileInput base_input() {
  ProfileInput input;
  input.name = "Work";
  input.auth = auth::Static{};
  return input;
}

// The message of the first failure, or "" when the input passes.
std::string outcome(ProfileInput input) {
  auto r = normalize_profile_input(std::move(input));
  if (r) return "";
  EXPECT_EQ(r.error().code, ErrorCode::InvalidInput);
  EXPECT_FALSE(r.error().retryable);
  return r.error().message;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(NormalizeProfileInput, TrimsAndDropsEmptyValues) {
  ProfileInput input = base_input();
  input.name = " \u00a0Work\t ";
  input.region = "   ";
  input.endpoint = "  https://s3.example.com///  ";
  input.default_bucket = " b ";
  input.default_prefix = "";
  input.color = " ";
  input.options.allow_insecure_http = false;
  auto r = normalize_profile_input(input);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->name, "Work");
  EXPECT_FALSE(r->region);
  EXPECT_EQ(r->endpoint, "https://s3.example.com");
  EXPECT_EQ(r->default_bucket, "b");
  EXPECT_FALSE(r->default_prefix);
  EXPECT_FALSE(r->color);

  ProfileInput prefix = base_input();
  prefix.default_prefix = " a/ ";
  EXPECT_EQ(normalize_profile_input(prefix)->default_prefix, " a/ ");
}

TEST(NormalizeProfileInput, FieldRules) {
  struct Case {
    std::string_view what;
    void (*edit)(ProfileInput&);
    std::string message;
  };
  static const std::string kName120 = repeat("é", 120);
  static const std::string kName121 = repeat("é", 121);
  const Case cases[] = {
      {"empty name", [](ProfileInput& i) { i.name = "  "; }, "Profile name is required."},
      {"120 two-byte characters", [](ProfileInput& i) { i.name = kName120; }, ""},
      {"121 characters", [](ProfileInput& i) { i.name = kName121; }, "Profile name must be at most 120 characters."},
      {"tab inside", [](ProfileInput& i) { i.name = "a\tb"; }, "Profile name must not contain control characters."},
      {"capital region", [](ProfileInput& i) { i.region = "EU-west-1"; },
       "\"EU-west-1\" is not a valid region. Use lowercase letters, digits and dashes."},
      {"good region", [](ProfileInput& i) { i.region = "eu-west-1"; }, ""},
      {"long region", [](ProfileInput& i) { i.region = std::string(65, 'a'); },
       "\"" + std::string(65, 'a') + "\" is not a valid region. Use lowercase letters, digits and dashes."},
      {"slashes only", [](ProfileInput& i) { i.endpoint = "///"; },
       "The endpoint must be a full URL, e.g. https://s3.example.com"},
      {"ftp", [](ProfileInput& i) { i.endpoint = "ftp://files.example.com"; }, "The endpoint must use https://."},
      {"http not allowed", [](ProfileInput& i) { i.endpoint = "http://localhost:9000"; },
       "Plain HTTP endpoints are disabled. Enable \"Allow insecure HTTP\" in the advanced settings if this is a "
       "local development server."},
      {"http allowed",
       [](ProfileInput& i) {
         i.endpoint = "HTTP://localhost:9000";
         i.options.allow_insecure_http = true;
       },
       ""},
      {"user name", [](ProfileInput& i) { i.endpoint = "https://me@s3.example.com"; },
       "Do not put credentials in the endpoint URL. Use the credential fields instead."},
      {"bare query", [](ProfileInput& i) { i.endpoint = "https://s3.example.com?"; },
       "The endpoint URL must not contain a query or fragment."},
      {"fragment", [](ProfileInput& i) { i.endpoint = "https://s3.example.com/x#"; },
       "The endpoint URL must not contain a query or fragment."},
      {"bad port", [](ProfileInput& i) { i.endpoint = "https://s3.example.com:99999"; },
       "The endpoint must be a full URL, e.g. https://s3.example.com"},
      {"bad bucket", [](ProfileInput& i) { i.default_bucket = "a b"; }, "\"a b\" is not a valid bucket name."},
      {"cli name with blank", [](ProfileInput& i) { i.auth = auth::AwsCliProfile{"my profile"}; },
       "Enter a valid AWS CLI profile name."},
      {"sso name trimmed", [](ProfileInput& i) { i.auth = auth::Sso{" corp "}; }, ""},
      {"role ok", [](ProfileInput& i) { i.auth = auth::AssumeRole{"arn:aws:iam::123456789012:role/RoleName"}; }, ""},
      {"user arn", [](ProfileInput& i) { i.auth = auth::AssumeRole{"arn:aws:iam::123456789012:user/RoleName"}; },
       "The role ARN must look like arn:aws:iam::123456789012:role/RoleName."},
      {"capital arn", [](ProfileInput& i) { i.auth = auth::AssumeRole{"ARN:aws:iam::123456789012:role/R"}; },
       "The role ARN must look like arn:aws:iam::123456789012:role/RoleName."},
      {"four colons", [](ProfileInput& i) { i.auth = auth::AssumeRole{"arn:aws:iam:123456789012:role/R"}; },
       "The role ARN must look like arn:aws:iam::123456789012:role/RoleName."},
      {"session of one",
       [](ProfileInput& i) { i.auth = auth::AssumeRole{"arn:aws:iam::1:role/R", {}, "a"}; },
       "Session names must be 2\u201364 characters of letters, digits and +=,.@-_"},
      {"session of two", [](ProfileInput& i) { i.auth = auth::AssumeRole{"arn:aws:iam::1:role/R", {}, "ab"}; }, ""},
      {"accented session",
       [](ProfileInput& i) { i.auth = auth::AssumeRole{"arn:aws:iam::1:role/R", {}, "caf\u00e9"}; },
       "Session names must be 2\u201364 characters of letters, digits and +=,.@-_"},
      {"duration 899", [](ProfileInput& i) { i.auth = auth::AssumeRole{"arn:aws:iam::1:role/R", {}, {}, 899}; },
       "Session duration must be between 900 and 43200 seconds."},
      {"duration 43200", [](ProfileInput& i) { i.auth = auth::AssumeRole{"arn:aws:iam::1:role/R", {}, {}, 43200}; },
       ""},
      {"duration 43201", [](ProfileInput& i) { i.auth = auth::AssumeRole{"arn:aws:iam::1:role/R", {}, {}, 43201}; },
       "Session duration must be between 900 and 43200 seconds."},
      {"source profile",
       [](ProfileInput& i) {
         i.auth = auth::AssumeRole{"arn:aws:iam::1:role/R", {}, {}, {}, role_source::AwsCliProfile{"a]"}};
       },
       "Enter a valid AWS CLI profile name."},
      {"timeout and attempts",
       [](ProfileInput& i) {
         i.options.connect_timeout_secs = 0;
         i.options.max_attempts = 11;
       },
       "Connect timeout must be between 1 and 300 seconds."},
      {"timeout 301", [](ProfileInput& i) { i.options.connect_timeout_secs = 301; },
       "Connect timeout must be between 1 and 300 seconds."},
      {"attempts 11", [](ProfileInput& i) { i.options.max_attempts = 11; }, "Max attempts must be between 1 and 10."},
  };
  for (const auto& c : cases) {
    ProfileInput input = base_input();
    c.edit(input);
    EXPECT_EQ(outcome(input), c.message) << c.what;
  }
}

TEST(NormalizeProfileInput, BlankSessionNameBecomesAbsent) {
  ProfileInput input = base_input();
  input.auth = auth::AssumeRole{" arn:aws:iam::1:role/R ", "  ", "  "};
  auto r = normalize_profile_input(input);
  ASSERT_TRUE(r);
  const auto& role = std::get<auth::AssumeRole>(r->auth);
  EXPECT_EQ(role.role_arn, "arn:aws:iam::1:role/R");
  EXPECT_FALSE(role.external_id);
  EXPECT_FALSE(role.session_name);
}

TEST(BucketName, Rule) {
  const std::pair<std::string, bool> cases[] = {
      {"b", true},           {"my.bucket-1_x", true}, {"MyBucket", true}, {std::string(255, 'a'), true},
      {"", false},           {std::string(256, 'a'), false}, {"a/b", false}, {"a b", false},
      {".", false},          {"..", false},           {"host.example/#", false}, {"é", false},
  };
  for (const auto& [name, ok] : cases) {
    auto r = validate_bucket_name(name);
    EXPECT_EQ(r.has_value(), ok) << name;
    if (!r) {
      EXPECT_EQ(r.error().message, "\"" + name + "\" is not a valid bucket name.");
    }
  }
}

SecretMaterial keys(std::string id, std::string secret, std::optional<std::string> token = {}) {
  SecretMaterial m{SecretString(id), SecretString(secret), std::nullopt};
  if (token) m.session_token = SecretString(*token);
  return m;
}

TEST(Credentials, SecretMaterialAndStoredKeyPresence) {
  struct Case {
    SecretMaterial secret;
    bool require_token;
    std::string_view message;
  };
  const Case cases[] = {
      {keys("AKIAEXAMPLE", "secret"), false, ""},
      {keys(" AK ", "secret"), false, "Enter a valid access key ID."},
      {keys("AKIA EXAMPLE", "secret"), false, "Enter a valid access key ID."},
      {keys("AKIAEXAMPLE", "  "), false, "Enter a valid secret access key."},
      {keys("AKIAEXAMPLE", "s", " "), true, "Temporary credentials require a session token."},
      {keys("AKIAEXAMPLE", "s", "token"), true, ""},
  };
  for (const auto& c : cases) {
    auto r = validate_secret_material(c.secret, c.require_token);
    EXPECT_EQ(r ? "" : r.error().message, c.message);
  }

  Profile p;
  p.auth = auth::Static{};
  EXPECT_EQ(require_profile_credentials(p, nullptr).error().message,
            "Enter an access key ID and secret access key for this connection.");
  p.credential_hint = CredentialHint{"\u2026", false};
  EXPECT_TRUE(require_profile_credentials(p, nullptr));
  p.auth = auth::Temporary{};
  auto no_token = keys("AKIAEXAMPLE", "s");
  EXPECT_EQ(require_profile_credentials(p, &no_token).error().message,
            "Temporary credentials require a session token.");
  p.credential_hint.reset();
  p.auth = auth::DefaultChain{};
  EXPECT_TRUE(require_profile_credentials(p, nullptr));
  p.auth = auth::AssumeRole{"arn", {}, {}, {}, role_source::Static{}};
  EXPECT_FALSE(require_profile_credentials(p, nullptr));
}

TEST(Credentials, AccessKeyIdHint) {
  EXPECT_EQ(access_key_id_hint("AKIA1234"), "\u2026");
  EXPECT_EQ(access_key_id_hint("AKIAIOSFODNN7EXAMPLE"), "AKIA\u2026MPLE");
  EXPECT_EQ(access_key_id_hint("ééééXéééé"), "éééé\u2026éééé");
}

TEST(ApplyProfileInput, KeepsIdentityOrderAndHint) {
  Profile p;
  p.id = Uuid::new_v4();
  p.sort_order = 7;
  p.credential_hint = CredentialHint{"h", true};
  p.created_at = Timestamp(std::chrono::seconds(1));
  p.region = "old";
  ProfileInput input = base_input();
  input.color = "red";
  Profile before = p;
  apply_profile_input(p, input, Timestamp(std::chrono::seconds(9)));
  EXPECT_EQ(p.id, before.id);
  EXPECT_EQ(p.sort_order, 7);
  EXPECT_EQ(p.credential_hint, before.credential_hint);
  EXPECT_EQ(p.created_at, before.created_at);
  EXPECT_EQ(p.updated_at, Timestamp(std::chrono::seconds(9)));
  EXPECT_FALSE(p.region);
  EXPECT_EQ(p.color, "red");
}

TEST(ProfileInputArgument, DefaultedMembersRefuseNull) {
  auto ok = ProfileInput::from_arg(nlohmann::json::parse(R"({"name":" x ","auth":{"type":"environment"},"region":null,"zzz":1})"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->name, " x ");
  EXPECT_FALSE(ok->region);
  EXPECT_FALSE(ProfileInput::from_arg(nlohmann::json::parse(R"({"name":"x","auth":{"type":"static"},"pathStyle":null})")));
  EXPECT_EQ(ProfileInput::from_arg(nlohmann::json::parse(R"({"name":"x"})")).error(), "missing field `auth`");
  // The argument reader's mark of a key given twice.
  nlohmann::json twice = nlohmann::json::parse(R"({"name":"x","auth":{"type":"static"}})");
  twice["name"] = nlohmann::json(nlohmann::json::value_t::discarded);
  EXPECT_EQ(ProfileInput::from_arg(twice).error(), "duplicate field `name`");
  nlohmann::json auth_twice = nlohmann::json::parse(R"({"type":"sso","profileName":"a"})");
  auth_twice["profileName"] = nlohmann::json(nlohmann::json::value_t::discarded);
  EXPECT_EQ(auth_config_from_value(auth_twice).error(), "duplicate field `profileName`");
}

}  // namespace
}  // namespace orvane
