/*
 * Exercises the AWS CLI profile discovery on real files, with a temporary folder standing in as
 * HOME. Tests write config and credentials text there, run read_cli_profiles through a fixed
 * environment, then compare the profiles, paths and found flags it returns. Files must be written
 * before the discovery runs, since each call reads what is on disk at that moment. Together the
 * cases pin how the two files merge, how a profile's kind is chosen, and which input is skipped
 * rather than failing the whole call.
 */
#include "profiles/cli_discovery.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "lib/tests/temp_dir.hpp"

namespace orvane {
namespace {

using orvane::testing::TempDir;

// Replaces any earlier content, so a test can rewrite the same path. Binary mode keeps line ends
// and odd bytes as given, and the temporary stream closes at the end of the statement, before the
// discovery reads the file.
void write(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class CliDiscoveryTest : public ::testing::Test {
 protected:
  // Only HOME is set, so the AWS variables of the machine running the tests cannot redirect the
  // paths.
  sdk::Environment env() const { return sdk::Environment::fixed({{"HOME", home_.path().string()}}); }
  std::filesystem::path config() const { return home_.path() / ".aws" / "config"; }
  std::filesystem::path credentials() const { return home_.path() / ".aws" / "credentials"; }
  // A failed read is recorded and becomes an empty result, so the test goes on to its own checks.
  // Tests that expect a failure call read_cli_profiles directly.
  CliDiscovery discover() {
    auto d = read_cli_profiles(env());
    EXPECT_TRUE(d) << d.error().message;
    return d ? *d : CliDiscovery{};
  }
  // The pointer refers into `d`, which must outlive it. Callers assert it before use because a
  // missing name gives null.
  const CliProfileInfo* find(const CliDiscovery& d, std::string_view name) {
    for (const auto& p : d.profiles)
      if (p.name == name) return &p;
    ADD_FAILURE() << "no profile " << name;
    return nullptr;
  }
  TempDir home_;
};

TEST_F(CliDiscoveryTest, NoFilesStillReportsThePaths) {
  auto d = discover();
  EXPECT_FALSE(d.config_found);
  EXPECT_FALSE(d.credentials_found);
  EXPECT_TRUE(d.profiles.empty());
  // Comparing dumped ordered JSON also fixes the order of the members, which a comparison of plain
  // objects would not.
  EXPECT_EQ(cli_discovery_to_json(d).dump(),
            nlohmann::ordered_json({{"configPath", config().string()},
                                    {"credentialsPath", credentials().string()},
                                    {"configFound", false},
                                    {"credentialsFound", false},
                                    {"profiles", nlohmann::ordered_json::array()}})
                .dump());
}

TEST_F(CliDiscoveryTest, MergesBothFilesByName) {
  // [default] and [profile default] feed one profile, while [Default], [profile] and [sso-session
  // corp] yield none.
  write(config(),
        "[default]\nregion = eu-west-1\nrole_arn = arn:first\n"
        "[profile default]\nregion = us-west-2\nrole_arn = arn:second\n"
        "[profile work]\nregion =\n"
        "[profile role]\nrole_arn = arn:aws:iam::1:role/R\nsource_profile = base\n"
        "[sso-session corp]\nsso_start_url = https://x\n"
        "[Default]\nregion = ap-south-1\n"
        "[profile]\nregion = x\n");
  // Names here are taken whole and are case-sensitive: [profile x] keeps its prefix, and [Work]
  // stays apart from [work].
  write(credentials(),
        "[work]\naws_access_key_id = AKIA\naws_secret_access_key = s\nregion = eu-north-1\n"
        "[role]\naws_access_key_id = AKIA2\n"
        "[Work]\naws_access_key_id = AKIA3\n"
        "[]\naws_access_key_id = e\n"
        "[profile x]\naws_access_key_id = k\n");
  auto d = discover();
  EXPECT_TRUE(d.config_found);
  EXPECT_TRUE(d.credentials_found);
  std::vector<std::string> names;
  for (const auto& p : d.profiles) names.push_back(p.name);
  // The order is by byte, so "Work" comes before "default".
  EXPECT_EQ(names, (std::vector<std::string>{"", "Work", "default", "profile x", "role", "work"}));

  const auto* def = find(d, "default");
  ASSERT_TRUE(def);
  // The two sections merge differently per key: region keeps the first value, role_arn takes the
  // second. A role without a source still counts as ConfigOnly.
  EXPECT_EQ(def->region, "eu-west-1");
  EXPECT_EQ(def->role_arn, "arn:second");
  EXPECT_EQ(def->kind, CliProfileKind::ConfigOnly);

  const auto* work = find(d, "work");
  ASSERT_TRUE(work);
  EXPECT_TRUE(work->in_config);
  EXPECT_TRUE(work->in_credentials);
  EXPECT_EQ(work->region, "eu-north-1");  // the empty config value left it open
  EXPECT_EQ(work->kind, CliProfileKind::StaticKeys);

  const auto* role = find(d, "role");
  ASSERT_TRUE(role);
  EXPECT_EQ(role->kind, CliProfileKind::AssumeRole);  // the keys do not change it
  EXPECT_EQ(role->source_profile, "base");

  const auto* x = find(d, "profile x");
  ASSERT_TRUE(x);
  EXPECT_FALSE(x->in_config);
}

TEST_F(CliDiscoveryTest, SectionKindsAndValues) {
  struct Case {
    std::string_view section;
    CliProfileKind kind;
    std::optional<std::string> region;
    std::optional<std::string> endpoint;
  };
  // The less obvious rows: key names ignore case, an endpoint nested under s3 beats the plain one,
  // and # starts a comment after a space but belongs to the value in "eu-west-1#kept". The broken
  // header is skipped without ending the section, so "region = b" still lands in p and replaces a.
  const Case cases[] = {
      {"region = eu-west-1\n", CliProfileKind::ConfigOnly, "eu-west-1", {}},
      {"region = eu-west-1\nsso_start_url = https://x\n", CliProfileKind::Sso, "eu-west-1", {}},
      {"sso_session = corp\n", CliProfileKind::Sso, {}, {}},
      {"credential_process = /bin/true\n", CliProfileKind::CredentialProcess, {}, {}},
      {"web_identity_token_file = /t\nrole_arn = arn:x\n", CliProfileKind::WebIdentity, {}, {}},
      {"role_arn = arn:x\ncredential_source = Environment\n", CliProfileKind::AssumeRole, {}, {}},
      {"login_session = s\n", CliProfileKind::Login, {}, {}},
      {"AWS_ACCESS_KEY_ID = k\n", CliProfileKind::StaticKeys, {}, {}},
      {"endpoint_url = https://plain\ns3 =\n  endpoint_url = https://nested\n", CliProfileKind::ConfigOnly, {},
       "https://nested"},
      {"endpoint_url = https://plain\n", CliProfileKind::ConfigOnly, {}, "https://plain"},
      {"region = eu-west-1 # comment\n", CliProfileKind::ConfigOnly, "eu-west-1", {}},
      {"region = eu-west-1#kept\n", CliProfileKind::ConfigOnly, "eu-west-1#kept", {}},
      {"region = a\n[broken\nregion = b\n", CliProfileKind::ConfigOnly, "b", {}},
  };
  for (const auto& c : cases) {
    write(config(), std::string("[profile p]\n") + std::string(c.section));
    auto d = discover();
    // Stops before the indexing below if the section gave no profile.
    ASSERT_EQ(d.profiles.size(), 1u) << c.section;
    EXPECT_EQ(d.profiles[0].kind, c.kind) << c.section;
    EXPECT_EQ(d.profiles[0].region, c.region) << c.section;
    EXPECT_EQ(d.profiles[0].endpoint_url, c.endpoint) << c.section;
  }
}

TEST_F(CliDiscoveryTest, ByteOrderMarkHidesTheFirstSection) {
  // The three bytes sit before the bracket, so the first line is no section header and its region
  // belongs to no profile.
  write(config(), "\xEF\xBB\xBF[profile a]\nregion = x\n[profile b]\nregion = y\n");
  auto d = discover();
  ASSERT_EQ(d.profiles.size(), 1u);
  EXPECT_EQ(d.profiles[0].name, "b");
}

TEST_F(CliDiscoveryTest, UnreadableFilesFailTheDiscovery) {
  // The byte 0xFF never occurs in valid UTF-8. The credentials file is readable, yet no partial
  // result comes back.
  write(config(), "[profile a]\nregion = \xff\n");
  write(credentials(), "[b]\n");
  auto d = read_cli_profiles(env());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code, ErrorCode::Io);
  EXPECT_TRUE(d.error().message.starts_with("File system error: ")) << d.error().message;

  // The file has to go first, as a directory cannot be created over it.
  std::filesystem::remove(config());
  std::filesystem::create_directories(config());  // a folder in its place
  EXPECT_FALSE(read_cli_profiles(env()));
}

TEST_F(CliDiscoveryTest, EnvironmentPathsAreUsedAsGiven) {
  auto other = home_.path() / "elsewhere.ini";
  write(other, "[profile from-env]\n");
  // HOME is set too, which shows that the AWS variables take precedence over the paths below it.
  auto d = read_cli_profiles(sdk::Environment::fixed(
      {{"HOME", home_.path().string()}, {"AWS_CONFIG_FILE", other.string()}, {"AWS_SHARED_CREDENTIALS_FILE", ""}}));
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->config_path, other.string());
  EXPECT_EQ(d->credentials_path, "");
  ASSERT_EQ(d->profiles.size(), 1u);
  EXPECT_EQ(d->profiles[0].name, "from-env");
}

}  // namespace
}  // namespace orvane
