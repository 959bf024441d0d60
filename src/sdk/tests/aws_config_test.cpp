/*
 * Checks how AWS shared configuration text becomes profiles and settings, from the bottom up: the
 * line rules of the INI parser, the merging of the config and credentials texts, the search for
 * the files, and the lookup of regions and endpoints. Most tests pass literal text to the parser
 * and a fixed map as the environment, so the variables of the machine do not matter. Only the
 * loading test touches the disk, inside a temporary home folder.
 */
#include "sdk/aws_config.hpp"

#include <gtest/gtest.h>

#include "credentials_test_support.hpp"

namespace orvane::sdk {
namespace {

using testing::TempDir;
using testing::write_file;

// A '#' or ';' starts a comment only after white space, so "eu-west-1#primary" stays whole. A
// value that begins with '#' is kept because nothing precedes it.
TEST(AwsConfigIniTest, StripsInlineComments) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  // The bytes C2 A0 are a no-break space in UTF-8; the row expects it to count as white space and
  // to be trimmed from the value.
  constexpr Case kCases[] = {
      {" eu-west-1 # primary", "eu-west-1"},
      {"eu-west-1#primary", "eu-west-1#primary"},
      {"eu-west-1 ; note", "eu-west-1"},
      {"#starts-with-hash", "#starts-with-hash"},
      {"", ""},
      {"   ", ""},
      {"a\t# tab before hash", "a"},
      {"a\xC2\xA0# nbsp before hash", "a"},
      {"  spaced value  ", "spaced value"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(strip_inline_comment(c.text), c.expected);
  }
}

// Packs many line rules into one text: keys before the first header are dropped, key names are
// lowercased, CRLF endings are accepted, and text after a closing bracket is ignored. A header
// without its bracket opens no section, so "after_broken" lands in the section still open,
// "profile dev".
TEST(AwsConfigIniTest, ParsesSectionsKeysAndNestedKeys) {
  const IniFile file = parse_cli_ini(
      "key_before_header = ignored\n"
      "[default]\r\n"
      "Region = us-west-2 # comment\n"
      "s3 =\n"
      "  endpoint_url = http://localhost:9000\n"
      "  addressing_style=path\n"
      "\n"
      "# comment keeps the parent key\n"
      "\tsignature_version = s3v4\n"
      "no equals sign\n"
      "[ profile dev ] trailing text\n"
      "aws_access_key_id=AKIA\n"
      "[broken header\n"
      "after_broken = goes to dev\n"
      "[default]\n"
      "region = eu-central-1\n"
      "[]\n"
      "empty_name = yes");
  // The three sections are "default", "profile dev" and the one with an empty name that "[]"
  // opens. The repeated "[default]" adds to the first instead of creating another.
  ASSERT_EQ(file.size(), 3u);
  const IniSection& def = file.at("default");
  EXPECT_EQ(def.at("region"), "eu-central-1");  // the last occurrence wins across repeated headers
  // The parent key stays with an empty value next to its dotted children. The blank line and the
  // comment in between do not end the nesting, so `signature_version` still belongs to `s3`.
  EXPECT_EQ(def.at("s3"), "");
  EXPECT_EQ(def.at("s3.endpoint_url"), "http://localhost:9000");
  EXPECT_EQ(def.at("s3.addressing_style"), "path");
  EXPECT_EQ(def.at("s3.signature_version"), "s3v4");
  EXPECT_FALSE(def.contains("key_before_header"));
  const IniSection& dev = file.at("profile dev");
  EXPECT_EQ(dev.at("aws_access_key_id"), "AKIA");
  EXPECT_EQ(dev.at("after_broken"), "goes to dev");
  EXPECT_EQ(file.at("").at("empty_name"), "yes");
}

// An indented line nests only under a key without a value: an all-indented
// credentials file is a list of plain keys.
TEST(AwsConfigIniTest, NestsOnlyUnderKeysWithoutAValue) {
  // In the first section every line is indented but has no valueless key above it. In the second,
  // "stray" follows a key with a value and stays plain, while the lines below the empty "s3 ="
  // become "s3." keys.
  const IniFile file = parse_cli_ini(
      "[default]\n"
      "  aws_access_key_id = AKIDINDENTED\n"
      "  aws_secret_access_key = secret\n"
      "  region = eu-west-1\n"
      "[nested]\n"
      "region = us-east-2\n"
      "  stray = indented after a key with a value\n"
      "s3 =\n"
      "  max_concurrent_requests = 4\n"
      "  addressing_style = path\n");
  const IniSection& def = file.at("default");
  EXPECT_EQ(def.at("aws_access_key_id"), "AKIDINDENTED");
  EXPECT_EQ(def.at("aws_secret_access_key"), "secret");
  EXPECT_EQ(def.at("region"), "eu-west-1");
  // Exactly three keys: no dotted variant was stored beside the plain ones.
  EXPECT_EQ(def.size(), 3u);
  const IniSection& nested = file.at("nested");
  EXPECT_EQ(nested.at("stray"), "indented after a key with a value");
  EXPECT_FALSE(nested.contains("region.stray"));
  EXPECT_EQ(nested.at("s3.max_concurrent_requests"), "4");
  EXPECT_EQ(nested.at("s3.addressing_style"), "path");
}

// The mark's bytes stand in front of the bracket, so the first line is not seen as a header. Its
// "region = a" then comes before any section and is dropped, while the next profile is read
// normally.
TEST(AwsConfigIniTest, IgnoresHeaderAfterByteOrderMark) {
  const IniFile file =
      parse_cli_ini("\xEF\xBB\xBF[default]\nregion = a\n[profile x]\nregion = b\n");
  EXPECT_FALSE(file.contains("default"));
  EXPECT_EQ(file.at("profile x").at("region"), "b");
}

// In the config text a profile other than default needs the "profile " prefix; in the credentials
// text the bare name is enough.
TEST(AwsSharedConfigTest, MergesConfigAndCredentialsProfiles) {
  const AwsSharedConfig config = AwsSharedConfig::from_texts(
      "[default]\nregion = us-east-2\noutput = json\n"
      "[profile default]\noutput = text\n"
      "[profile work]\nregion = eu-west-1\naws_access_key_id = FROMCONFIG\n"
      "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = eu-west-1\n"
      "[services local]\nsts =\n  endpoint_url = http://127.0.0.1:1\n"
      "[Default]\nregion = skipped\n",
      "[work]\naws_access_key_id = FROMCREDS\naws_secret_access_key = secret\n[other]\nx = 1\n");
  const AwsProfile* def = config.profile("default");
  ASSERT_NE(def, nullptr);
  // The two spellings of the default profile are merged key by key: the region comes from
  // "[default]", and "[profile default]" overrides only the output.
  EXPECT_EQ(def->get("region"), "us-east-2");
  EXPECT_EQ(def->get("output"), "text");
  const AwsProfile* work = config.profile("work");
  ASSERT_NE(work, nullptr);
  EXPECT_TRUE(work->in_config);
  EXPECT_TRUE(work->in_credentials);
  // On a conflict the credentials text wins, while keys found only in the config text, like the
  // region, survive.
  EXPECT_EQ(work->get("aws_access_key_id"), "FROMCREDS");
  EXPECT_EQ(work->get("region"), "eu-west-1");
  // Names are case-sensitive, so "[Default]" is neither the default profile nor a prefixed one.
  EXPECT_EQ(config.profile("Default"), nullptr);
  ASSERT_NE(config.sso_session("corp"), nullptr);
  EXPECT_EQ(config.sso_session("corp")->at("sso_region"), "eu-west-1");
  ASSERT_NE(config.services("local"), nullptr);
  // The names come out sorted and include "other", which exists only in the credentials text. The
  // sso-session and services sections are not profiles and do not appear.
  EXPECT_EQ(config.profile_names(), (std::vector<std::string>{"default", "other", "work"}));
}

// The three blocks share one home folder and differ only in the environment.
TEST(AwsSharedConfigTest, LoadsFilesFromEnvironmentAndHome) {
  TempDir home;
  write_file(home.path() / ".aws" / "config", "[profile a]\nregion = ap-south-1\n");
  write_file(home.path() / "elsewhere" / "creds", "[a]\naws_access_key_id = AK\n");
  {
    const Environment env = Environment::fixed({{"HOME", home.path().string()}});
    auto config = AwsSharedConfig::load(env);
    ASSERT_TRUE(config.has_value());
    EXPECT_TRUE(config->config_found());
    EXPECT_FALSE(config->credentials_found());
    EXPECT_EQ(config->profile("a")->get("region"), "ap-south-1");
    // The default path is reported even though no file exists there.
    EXPECT_EQ(config->paths().credentials, home.path() / ".aws" / "credentials");
  }
  {
    // The variable replaces the default location, and loading expands its leading "~" with HOME.
    const Environment env = Environment::fixed(
        {{"HOME", home.path().string()}, {"AWS_SHARED_CREDENTIALS_FILE", "~/elsewhere/creds"}});
    auto config = AwsSharedConfig::load(env);
    ASSERT_TRUE(config.has_value());
    EXPECT_TRUE(config->credentials_found());
    EXPECT_EQ(config->profile("a")->get("aws_access_key_id"), "AK");
    // Discovery keeps the variable as written.
    EXPECT_EQ(aws_config_paths(env).credentials, std::filesystem::path("~/elsewhere/creds"));
  }
  {
    // A folder in place of the file is a configuration error, not "absent".
    std::filesystem::create_directories(home.path() / "dir");
    const Environment env = Environment::fixed(
        {{"HOME", home.path().string()}, {"AWS_CONFIG_FILE", (home.path() / "dir").string()}});
    auto config = AwsSharedConfig::load(env);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().kind, CredentialsErrorKind::InvalidConfiguration);
  }
}

// The variables come before any profile, with AWS_REGION ahead of AWS_DEFAULT_REGION. Among
// profiles, the argument beats AWS_PROFILE, which beats "default".
TEST(AwsSharedConfigTest, ResolvesRegionInChainOrder) {
  const AwsSharedConfig config = AwsSharedConfig::from_texts(
      "[default]\nregion = us-east-2\n[profile eu]\nregion = eu-west-3\n[profile none]\noutput = "
      "json\n",
      std::nullopt);
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string_view> profile;
    std::optional<std::string> expected;
  };
  // An empty AWS_REGION counts as unset, so "sa-east-1" is taken. A selected profile without a
  // region, or one that does not exist, gives nothing and does not fall back to the region of
  // "default".
  const Case kCases[] = {
      {{}, std::nullopt, "us-east-2"},
      {{{"AWS_REGION", "ca-central-1"}, {"AWS_DEFAULT_REGION", "sa-east-1"}},
       std::nullopt,
       "ca-central-1"},
      {{{"AWS_REGION", ""}, {"AWS_DEFAULT_REGION", "sa-east-1"}}, "eu", "sa-east-1"},
      {{{"AWS_PROFILE", "eu"}}, std::nullopt, "eu-west-3"},
      {{{"AWS_PROFILE", "eu"}}, "none", std::nullopt},
      {{}, "missing", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.profile.value_or("<none>"));
    EXPECT_EQ(resolve_region(Environment::fixed(c.env), config, c.profile), c.expected);
  }
}

// The more specific setting wins on each level: the service's own variable over the general one,
// and a nested or services entry over the profile's plain `endpoint_url`. Variables come before
// the profile.
TEST(AwsSharedConfigTest, FindsConfiguredEndpointUrls) {
  const AwsSharedConfig config = AwsSharedConfig::from_texts(
      "[profile plain]\nendpoint_url = http://plain\n"
      "[profile nested]\nendpoint_url = http://plain\ns3 =\n  endpoint_url = http://nested-s3\n"
      "[profile svc]\nservices = local\nendpoint_url = http://plain\n"
      "[profile ignoring]\nendpoint_url = http://plain\nignore_configured_endpoint_urls = true\n"
      "[services local]\nsts =\n  endpoint_url = http://sts-local\n",
      std::nullopt);
  struct Case {
    std::map<std::string, std::string> env;
    std::string_view profile;
    ServiceEndpointId service;
    std::optional<std::string> expected;
  };
  // The "svc" profile refers to a services section that lists only sts, so S3 falls back to the
  // plain URL. A service variable works even when the profile is missing. The ignore switch is
  // read without regard to case and also suppresses the general variable.
  const Case kCases[] = {
      {{}, "plain", kStsEndpoint, "http://plain"},
      {{}, "nested", kS3Endpoint, "http://nested-s3"},
      {{}, "nested", kStsEndpoint, "http://plain"},
      {{}, "svc", kStsEndpoint, "http://sts-local"},
      {{}, "svc", kS3Endpoint, "http://plain"},
      {{}, "ignoring", kStsEndpoint, std::nullopt},
      {{{"AWS_ENDPOINT_URL", "http://env"}}, "plain", kStsEndpoint, "http://env"},
      {{{"AWS_ENDPOINT_URL", "http://env"}, {"AWS_ENDPOINT_URL_STS", "http://env-sts"}},
       "plain",
       kStsEndpoint,
       "http://env-sts"},
      {{{"AWS_ENDPOINT_URL_SSO_OIDC", "http://oidc"}}, "missing", kSsoOidcEndpoint, "http://oidc"},
      {{{"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "TRUE"}, {"AWS_ENDPOINT_URL", "http://env"}},
       "plain",
       kStsEndpoint,
       std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.profile) + "/" + std::string(c.service.config_key));
    EXPECT_EQ(configured_endpoint_url(Environment::fixed(c.env), config, c.profile, c.service),
              c.expected);
  }
}

// Regions in China belong to a separate partition with its own domain suffix.
TEST(AwsSharedConfigTest, BuildsRegionalServiceEndpoints) {
  EXPECT_EQ(aws_service_endpoint("sts", "eu-west-1"), "https://sts.eu-west-1.amazonaws.com");
  EXPECT_EQ(aws_service_endpoint("sts", "cn-north-1"), "https://sts.cn-north-1.amazonaws.com.cn");
}

}  // namespace
}  // namespace orvane::sdk
