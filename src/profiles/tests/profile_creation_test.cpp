#include "profiles/profile_creation.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <fstream>
#include <map>

#include "lib/tests/temp_dir.hpp"
#include "storage/repository.hpp"

namespace orvane {
namespace {

using orvane::testing::TempDir;

class MapStore final : public CredentialStore {
 public:
  Result<std::optional<StoredSecret>> load_profile_secret(const Uuid& id) override {
    auto it = secrets.find(id);
    if (it == secrets.end()) return std::optional<StoredSecret>();
    return std::optional<StoredSecret>(StoredSecret{it->second, bindings[id]});
  }
  Result<void> save_profile_secret(const Uuid& id, const StoredSecret& s) override {
    if (fail_saves) return fail(AppError::make(ErrorCode::CredentialStore, "store down"));
    secrets.insert_or_assign(id, s.keys);
    bindings.insert_or_assign(id, s.endpoint);
    return {};
  }
  Result<void> delete_profile_secret(const Uuid& id) override {
    secrets.erase(id);
    bindings.erase(id);
    return {};
  }
  std::string_view credential_store_name() const override { return "map"; }

  std::map<Uuid, SecretMaterial> secrets;
  std::map<Uuid, std::string> bindings;  // the endpoint each entry is bound to
  bool fail_saves = false;
};

SecretMaterial keys(std::string_view id, std::string_view secret, std::optional<std::string_view> token = {}) {
  SecretMaterial m{SecretString(id), SecretString(secret), std::nullopt};
  if (token) m.session_token = SecretString(*token);
  return m;
}

class ProfileCreationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(dir_ / "orvane.db");
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = *opened;
  }
  ProfileInput input(AuthConfig auth = auth::DefaultChain{}) {
    ProfileInput i;
    i.name = "Work";
    i.auth = std::move(auth);
    return i;
  }
  std::vector<Profile> stored() {
    auto guard = db_->lock();
    return load_profiles<ProfileJsonCodec>(guard).value();
  }
  void write_aws(std::string_view name, std::string_view text) {
    std::filesystem::create_directories(dir_.path() / ".aws");
    std::ofstream(dir_.path() / ".aws" / name) << text;
  }
  sdk::Environment env() { return sdk::Environment::fixed({{"HOME", dir_.path().string()}}); }

  TempDir dir_;
  std::shared_ptr<Database> db_;
  MapStore store_;
};

TEST_F(ProfileCreationTest, StoresTrimmedKeysWithAHintAndSortsAfterTheOthers) {
  auto first = create_profile_record(*db_, store_, input(auth::Temporary{}),
                                     keys(" AKIAIOSFODNN7EXAMPLE ", " secret\n", " token "));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->sort_order, 0);
  EXPECT_EQ(first->created_at, first->updated_at);
  ASSERT_TRUE(first->credential_hint);
  EXPECT_EQ(first->credential_hint->access_key_id_hint, "AKIA\u2026MPLE");
  EXPECT_TRUE(first->credential_hint->has_session_token);
  EXPECT_EQ(store_.secrets.at(first->id), keys("AKIAIOSFODNN7EXAMPLE", "secret", "token"));

  auto second = create_profile_record(*db_, store_, input(), std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->sort_order, 1);

  Profile seven = *second;
  seven.sort_order = 7;
  {
    auto guard = db_->lock();
    ASSERT_TRUE(update_profile_row<ProfileJsonCodec>(guard, seven));
  }
  EXPECT_EQ(create_profile_record(*db_, store_, input(), std::nullopt)->sort_order, 8);
  EXPECT_EQ(stored().size(), 3u);

  // The largest order (an import file can bring it) is kept, never wrapped.
  seven.sort_order = std::numeric_limits<std::int64_t>::max();
  {
    auto guard = db_->lock();
    ASSERT_TRUE(update_profile_row<ProfileJsonCodec>(guard, seven));
  }
  EXPECT_EQ(create_profile_record(*db_, store_, input(), std::nullopt)->sort_order,
            std::numeric_limits<std::int64_t>::max());
}

TEST_F(ProfileCreationTest, KeysForOtherKindsAreNotStored) {
  auto p = create_profile_record(*db_, store_, input(auth::DefaultChain{}), keys("AKIAEXAMPLE", "s"));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->credential_hint);
  EXPECT_TRUE(store_.secrets.empty());
}

TEST_F(ProfileCreationTest, RefusalsLeaveNothingBehind) {
  auto no_keys = create_profile_record(*db_, store_, input(auth::Static{}), std::nullopt);
  ASSERT_FALSE(no_keys);
  EXPECT_EQ(no_keys.error().message, "Enter an access key ID and secret access key for this connection.");

  auto blank_token = create_profile_record(*db_, store_, input(auth::Temporary{}), keys("AKIAEXAMPLE", "s", "  "));
  ASSERT_FALSE(blank_token);
  EXPECT_EQ(blank_token.error().message, "Temporary credentials require a session token.");

  store_.fail_saves = true;
  auto store_down = create_profile_record(*db_, store_, input(auth::Static{}), keys("AKIAEXAMPLE", "s"));
  ASSERT_FALSE(store_down);
  EXPECT_EQ(store_down.error().code, ErrorCode::CredentialStore);
  store_.fail_saves = false;
  EXPECT_TRUE(stored().empty());

  {
    auto guard = db_->lock();
    ASSERT_TRUE(guard.execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON profiles BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  }
  auto refused = create_profile_record(*db_, store_, input(auth::Static{}), keys("AKIAEXAMPLE", "s"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::Database);
  EXPECT_TRUE(store_.secrets.empty());  // the saved keys were taken back
}

TEST_F(ProfileCreationTest, ImportBuildsProfilesFromTheDiscovery) {
  write_aws("config",
            "[profile corp]\nsso_session = corp\nregion = eu-west-1\n"
            "[profile local]\nendpoint_url = http://127.0.0.1:9000\nregion = us-west-2\n"
            "[profile tls]\nendpoint_url = https://s3.example.com\n"
            "[profile caps]\nendpoint_url = HTTPS://s3.example.com\n"
            "[profile role]\nrole_arn = arn:aws:iam::1:role/R\nsource_profile = keys\n");
  write_aws("credentials", "[keys]\naws_access_key_id = AKIA\naws_secret_access_key = s\n");
  std::vector<CliImportItem> items = {{"corp", std::nullopt}, {"local", "  "},        {"tls", "Mine"},
                                      {"caps", std::nullopt}, {"role", std::nullopt}, {"keys", std::nullopt}};
  auto created = import_aws_cli_profiles(*db_, store_, items, env());
  ASSERT_TRUE(created) << created.error().message;
  ASSERT_EQ(created->size(), 6u);
  const auto& c = *created;
  EXPECT_EQ(c[0].name, "AWS \u00b7 corp");
  EXPECT_EQ(c[0].auth, AuthConfig(auth::Sso{"corp"}));
  EXPECT_FALSE(c[0].region);
  EXPECT_EQ(c[1].name, "AWS \u00b7 local");
  EXPECT_EQ(c[1].endpoint, "http://127.0.0.1:9000");
  EXPECT_TRUE(c[1].path_style);
  EXPECT_TRUE(c[1].options.allow_insecure_http);
  EXPECT_EQ(c[2].name, "Mine");
  EXPECT_TRUE(c[2].path_style);
  EXPECT_FALSE(c[2].options.allow_insecure_http);
  EXPECT_FALSE(c[3].endpoint);
  EXPECT_FALSE(c[3].path_style);
  EXPECT_EQ(c[4].auth, AuthConfig(auth::AwsCliProfile{"role"}));
  EXPECT_EQ(c[5].auth, AuthConfig(auth::AwsCliProfile{"keys"}));
  for (std::size_t i = 0; i < c.size(); ++i) EXPECT_EQ(c[i].sort_order, static_cast<std::int64_t>(i));
  EXPECT_EQ(stored().size(), 6u);
}

TEST_F(ProfileCreationTest, ImportStopsAtTheFirstMissingName) {
  write_aws("config", "[profile a]\n[profile c]\n[profile with space]\n");
  auto r = import_aws_cli_profiles(*db_, store_, {{"a", {}}, {"B", {}}, {"c", {}}}, env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::NotFound);
  EXPECT_EQ(r.error().message, "AWS CLI profile \"B\" was not found.");
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].name, "AWS \u00b7 a");

  auto invalid = import_aws_cli_profiles(*db_, store_, {{"with space", {}}}, env());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "Enter a valid AWS CLI profile name.");

  EXPECT_TRUE(import_aws_cli_profiles(*db_, store_, {}, env())->empty());
  write_aws("config", "\xff");
  EXPECT_EQ(import_aws_cli_profiles(*db_, store_, {}, env()).error().code, ErrorCode::Io);
}

TEST_F(ProfileCreationTest, ReorderRewritesOnlyMovedRowsAndKeepsTheirUpdateTime) {
  std::vector<Profile> made;
  for (const char* name : {"A", "B", "C"}) {
    ProfileInput i = input();
    i.name = name;
    made.push_back(create_profile_record(*db_, store_, i, std::nullopt).value());
  }
  {
    auto guard = db_->lock();
    ASSERT_TRUE(apply_profile_order(guard, {made[2].id, Uuid::new_v4(), made[0].id}));
  }
  auto after = stored();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].name, "C");
  EXPECT_EQ(after[1].name, "A");
  EXPECT_EQ(after[2].name, "B");
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].sort_order, static_cast<std::int64_t>(i));
    auto original = std::find_if(made.begin(), made.end(), [&](const Profile& p) { return p.id == after[i].id; });
    EXPECT_EQ(after[i].updated_at, original->updated_at);
  }
}

TEST(CliImportItemArgument, Reader) {
  auto ok = CliImportItem::from_arg(nlohmann::json::parse(R"({"name":"a","displayName":null,"x":1})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->name, "a");
  EXPECT_FALSE(ok->display_name);
  EXPECT_FALSE(CliImportItem::from_arg(nlohmann::json::parse(R"({"displayName":"a"})")));
  EXPECT_FALSE(CliImportItem::from_arg(nlohmann::json::parse(R"({"name":1})")));
}

}  // namespace
}  // namespace orvane
