// The stored profiles and groups over a real SQLite file and an in-memory
// credential store that can fail on demand.
//
// Row writes are made to fail with SQLite triggers that abort the statement,
// so the functions meet a real database error at the exact step.
#include "profiles/profile_records.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "credentials/system_credential_store.hpp"
#include "lib/tests/fake_app.hpp"
#include "profiles/tests/profile_test_support.hpp"
#include "storage/repository.hpp"
#include "storage/settings.hpp"

namespace orvane {
namespace {

using profiletest::keys;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// An in-memory store that counts its calls and fails on demand. A failing
// save first leaves a half-written value behind, as a split value does when
// a part write fails.
class FlakyStore final : public CredentialStore {
 public:
  Result<std::optional<StoredSecret>> load_profile_secret(const Uuid& id) override {
    std::lock_guard lock(mutex_);
    ++loads;
    if (unreadable.contains(id)) {
      return fail(AppError::make(ErrorCode::CredentialStore,
                                 "Part of the stored credential is missing. Re-enter the keys for this profile."));
    }
    if (auto it = secrets.find(id); it != secrets.end()) {
      return std::optional<StoredSecret>(StoredSecret{it->second, bindings[id]});
    }
    return std::optional<StoredSecret>();
  }
  Result<void> save_profile_secret(const Uuid& id, const StoredSecret& stored) override {
    std::lock_guard lock(mutex_);
    const SecretMaterial& secret = stored.keys;
    ++saves;
    if (fail_saves > 0) {
      --fail_saves;
      secrets.insert_or_assign(id, keys("HALF", "WRITTEN"));
      return fail(AppError::make(ErrorCode::CredentialStore, "Could not save the credential: refused."));
    }
    unreadable.erase(id);
    secrets.insert_or_assign(id, secret);
    bindings.insert_or_assign(id, stored.endpoint);
    return {};
  }
  Result<void> delete_profile_secret(const Uuid& id) override {
    std::lock_guard lock(mutex_);
    ++deletes;
    if (fail_deletes) return fail(AppError::make(ErrorCode::CredentialStore, "Could not delete the credential."));
    unreadable.erase(id);
    secrets.erase(id);
    bindings.erase(id);
    return {};
  }
  std::string_view credential_store_name() const override { return "Secret Service"; }

  int calls() const { return loads + saves + deletes; }
  std::optional<SecretMaterial> stored(const Uuid& id) const {
    auto it = secrets.find(id);
    return it == secrets.end() ? std::nullopt : std::optional<SecretMaterial>(it->second);
  }

  std::map<Uuid, SecretMaterial> secrets;
  std::map<Uuid, std::string> bindings;  // the endpoint each entry is bound to
  std::set<Uuid> unreadable;
  int loads = 0, saves = 0, deletes = 0;
  int fail_saves = 0;
  bool fail_deletes = false;

 private:
  std::mutex mutex_;
};

ProfileInput input_of(const std::string& name, AuthConfig auth) {
  ProfileInput input;
  input.name = name;
  input.auth = std::move(auth);
  return input;
}

class ProfileRecordsTest : public ::testing::Test {
 protected:
  ProfileRecordsTest() {
    store_ = std::make_shared<FlakyStore>();
  }

  Profile create(const std::string& name, AuthConfig auth = auth::Static{},
                 std::optional<SecretMaterial> secret = keys("AKIAEXAMPLE0001", "secret-one")) {
    auto made = create_profile(*db_.db(), *store_, input_of(name, std::move(auth)), std::move(secret));
    EXPECT_TRUE(made) << (made ? "" : made.error().message);
    return load(Uuid::parse((*made)["id"].get<std::string>()).value());
  }
  Profile load(const Uuid& id) {
    auto guard = db_.db()->lock();
    auto p = load_profile<ProfileJsonCodec>(guard, id);
    if (!p) throw std::runtime_error(p.error().message);
    return *p;
  }
  std::vector<std::string> names_in_order() {
    std::vector<std::string> names;
    auto guard = db_.db()->lock();
    auto profiles = load_profiles<ProfileJsonCodec>(guard).value();
    for (const auto& p : profiles) names.push_back(p.name);
    return names;
  }
  void sql(std::string_view text) {
    auto guard = db_.db()->lock();
    auto done = guard.execute(text);
    ASSERT_TRUE(done) << done.error().message;
  }
  void block_row_writes(std::string_view op) {
    sql(fmt::format("CREATE TRIGGER blocked BEFORE {} ON profiles BEGIN SELECT RAISE(ABORT, 'blocked'); END;", op));
  }
  AppSettings settings() {
    auto guard = db_.db()->lock();
    return load_settings(guard).value();
  }
  void save(const AppSettings& s) {
    auto guard = db_.db()->lock();
    ASSERT_TRUE(save_settings(guard, s));
  }

  profiletest::TestDatabase db_;
  std::shared_ptr<FlakyStore> store_;
};

// --- Argument readers -------------------------------------------------------------

TEST(ProfileArgumentsTest, CredentialUpdateShapes) {
  struct Case {
    const char* json;
    std::optional<CredentialUpdate::Action> action;
    const char* error;
  };
  const Case cases[] = {
      {R"({"action":"keep","credentials":{"accessKeyId":"A"}})", CredentialUpdate::Action::Keep, ""},
      {R"({"action":"clear"})", CredentialUpdate::Action::Clear, ""},
      {R"({"action":"replace","credentials":{"accessKeyId":"AKID","secretAccessKey":"s"}})",
       CredentialUpdate::Action::Replace, ""},
      {R"({"action":"replace","accessKeyId":"AKID","secretAccessKey":"s"})", std::nullopt,
       "missing field `credentials`"},
      {R"({"action":"Keep"})", std::nullopt, "unknown variant `Keep`, expected one of `keep`, `replace`, `clear`"},
      {R"({"credentials":null})", std::nullopt, "missing field `action`"},
      {R"({"action":"replace","credentials":null})", std::nullopt, "invalid type: null"},
  };
  for (const auto& c : cases) {
    auto read = CredentialUpdate::from_arg(json::parse(c.json));
    if (c.action) {
      ASSERT_TRUE(read) << c.json << ": " << read.error();
      EXPECT_EQ(read->action, *c.action) << c.json;
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_NE(read.error().find(c.error), std::string::npos) << c.json << ": " << read.error();
    }
  }
}

TEST(ProfileArgumentsTest, KeyReaderErrorsNeverEchoTheValue) {
  auto read = SecretArg::from_arg(json::parse(R"({"accessKeyId":"AKIDVISIBLE","secretAccessKey":["hidden-secret"]})"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().find("hidden-secret"), std::string::npos) << read.error();
  auto token = SecretArg::from_arg(json::parse(R"({"accessKeyId":"A","secretAccessKey":"s","sessionToken":null})"));
  ASSERT_TRUE(token);
  EXPECT_FALSE(token->value.session_token);
}

TEST(ProfileArgumentsTest, GroupAndTestArguments) {
  auto group = GroupInput::from_arg(json::parse(R"({"id":null,"name":"G"})"));
  ASSERT_TRUE(group);
  EXPECT_FALSE(group->id);
  EXPECT_FALSE(group->collapsed);
  EXPECT_FALSE(GroupInput::from_arg(json::parse(R"({"name":"G","collapsed":null})")));
  EXPECT_FALSE(GroupInput::from_arg(json::parse(R"({"collapsed":true})")));

  auto empty = TestConnectionArgs::from_arg(json::object());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->profile_id || empty->input || empty->credentials || empty->bucket);
  EXPECT_FALSE(TestConnectionArgs::from_arg(json::parse(R"({"profileId":"nope"})")));
}

// --- Listing -----------------------------------------------------------------------

TEST_F(ProfileRecordsTest, ListingOfAnEmptyDatabase) {
  auto listed = list_profiles(*db_.db(), *store_, {});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->dump(), R"({"profiles":[],"groups":[],"activeIds":[],"credentialStore":"Secret Service"})");
}

TEST_F(ProfileRecordsTest, ListingOrdersByNameWithoutCaseAndMarksOnlyAnExistingDefault) {
  auto beta = create("Beta", auth::Environment{}, std::nullopt);
  auto alpha = create("alpha", auth::Environment{}, std::nullopt);
  alpha.sort_order = beta.sort_order;
  db_.update(alpha);
  auto s = settings();
  s.default_profile_id = beta.id;
  save(s);

  auto listed = list_profiles(*db_.db(), *store_, {}).value();
  ASSERT_EQ(listed["profiles"].size(), 2u);
  EXPECT_EQ(listed["profiles"][0]["name"], "alpha");
  EXPECT_EQ(listed["profiles"][0]["isDefault"], false);
  EXPECT_EQ(listed["profiles"][1]["isDefault"], true);
  EXPECT_TRUE(listed["profiles"][0]["region"].is_null());
  EXPECT_EQ(std::prev(listed["profiles"][0].end()).key(), "isDefault");

  s.default_profile_id = Uuid::new_v4();
  save(s);
  listed = list_profiles(*db_.db(), *store_, {}).value();
  EXPECT_EQ(listed["profiles"][0]["isDefault"], false);
  EXPECT_EQ(listed["profiles"][1]["isDefault"], false);
}

// --- Creation -------------------------------------------------------------------------

TEST_F(ProfileRecordsTest, CreationPlacesProfilesLastAndStoresKeysOnlyForStoredKeyKinds) {
  auto first = create("First");
  EXPECT_EQ(first.sort_order, 0);
  ASSERT_TRUE(first.credential_hint);
  EXPECT_EQ(first.credential_hint->access_key_id_hint, "AKIA…0001");
  EXPECT_EQ(store_->stored(first.id)->secret_access_key.view(), "secret-one");

  auto sso = create("Sso", auth::Sso{"dev"}, keys("AKIAEXAMPLE0002", "unused"));
  EXPECT_EQ(sso.sort_order, 1);
  EXPECT_FALSE(sso.credential_hint);
  EXPECT_FALSE(store_->stored(sso.id));

  int saves = store_->saves;
  auto missing = create_profile(*db_.db(), *store_, input_of("No keys", auth::Static{}), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Enter an access key ID and secret access key for this connection.");
  EXPECT_EQ(store_->saves, saves);
  EXPECT_EQ(names_in_order().size(), 2u);
}

// --- Update ---------------------------------------------------------------------------

TEST_F(ProfileRecordsTest, KeepOnAStaticProfileNeverTouchesTheStore) {
  auto p = create("Static");
  int calls = store_->calls();
  auto updated = update_profile(*db_.db(), *store_, p.id, input_of("Renamed", auth::Static{}), CredentialUpdate{});
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(store_->calls(), calls);
  EXPECT_EQ(load(p.id).name, "Renamed");
  EXPECT_TRUE(load(p.id).credential_hint);
}

TEST_F(ProfileRecordsTest, SwitchingToAKindWithoutKeysRemovesThemAndRestoresThemWhenTheRowFails) {
  auto p = create("Static");
  block_row_writes("UPDATE");
  auto failed = update_profile(*db_.db(), *store_, p.id, input_of("Sso", auth::Sso{"dev"}), CredentialUpdate{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::Database);
  EXPECT_EQ(store_->stored(p.id)->access_key_id.view(), "AKIAEXAMPLE0001");
  EXPECT_EQ(load(p.id), p);

  sql("DROP TRIGGER blocked");
  auto updated = update_profile(*db_.db(), *store_, p.id, input_of("Sso", auth::Sso{"dev"}), CredentialUpdate{});
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_FALSE(store_->stored(p.id));
  EXPECT_TRUE((*updated)["credentialHint"].is_null());
  EXPECT_FALSE(load(p.id).credential_hint);
}

TEST_F(ProfileRecordsTest, ClearingTheKeysOfAStaticProfileFailsAndPutsThemBack) {
  auto p = create("Static");
  auto failed = update_profile(*db_.db(), *store_, p.id, input_of("Static", auth::Static{}),
                               CredentialUpdate{CredentialUpdate::Action::Clear, std::nullopt});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Enter an access key ID and secret access key for this connection.");
  EXPECT_EQ(store_->stored(p.id)->secret_access_key.view(), "secret-one");
  EXPECT_EQ(load(p.id), p);

  auto cleared = update_profile(*db_.db(), *store_, p.id, input_of("Env", auth::Environment{}),
                                CredentialUpdate{CredentialUpdate::Action::Clear, std::nullopt});
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(store_->stored(p.id));
  EXPECT_FALSE(load(p.id).credential_hint);
}

TEST_F(ProfileRecordsTest, ReplacingKeys) {
  auto p = create("Static");
  // Keys for a kind without stored keys are ignored and the old ones removed.
  auto cli = create("Cli", auth::Static{}, keys("AKIAEXAMPLE0003", "s3"));
  auto ignored = update_profile(*db_.db(), *store_, cli.id, input_of("Cli", auth::AwsCliProfile{"dev"}),
                                CredentialUpdate{CredentialUpdate::Action::Replace, keys("AKIANEW00000001", "n")});
  ASSERT_TRUE(ignored);
  EXPECT_FALSE(store_->stored(cli.id));

  // A blank token for temporary keys changes nothing.
  auto blank = update_profile(*db_.db(), *store_, p.id, input_of("Tmp", auth::Temporary{}),
                              CredentialUpdate{CredentialUpdate::Action::Replace, keys("AKIANEW00000001", "n", "  ")});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "Temporary credentials require a session token.");
  EXPECT_EQ(store_->stored(p.id)->access_key_id.view(), "AKIAEXAMPLE0001");

  // A save that fails partway must not leave the old keys mangled.
  store_->fail_saves = 1;
  auto refused = update_profile(*db_.db(), *store_, p.id, input_of("Static", auth::Static{}),
                                CredentialUpdate{CredentialUpdate::Action::Replace, keys("AKIANEW00000001", "n")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::CredentialStore);
  EXPECT_EQ(store_->stored(p.id), keys("AKIAEXAMPLE0001", "secret-one"));

  // New keys on a profile that had none go again when the row write fails.
  auto env = create("Env", auth::Environment{}, std::nullopt);
  block_row_writes("UPDATE");
  auto failed = update_profile(*db_.db(), *store_, env.id, input_of("Env", auth::Static{}),
                               CredentialUpdate{CredentialUpdate::Action::Replace, keys("AKIANEW00000001", "n")});
  ASSERT_FALSE(failed);
  EXPECT_FALSE(store_->stored(env.id));
  sql("DROP TRIGGER blocked");

  auto replaced = update_profile(*db_.db(), *store_, p.id, input_of("Static", auth::Static{}),
                                 CredentialUpdate{CredentialUpdate::Action::Replace, keys(" AKIANEW00000001 ", "n")});
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ((*replaced)["credentialHint"]["accessKeyIdHint"], "AKIA…0001");
  EXPECT_EQ(store_->stored(p.id), keys("AKIANEW00000001", "n"));
}

TEST_F(ProfileRecordsTest, UnreadableKeysCanBeReplacedButNotKept) {
  auto p = create("Static");
  store_->unreadable.insert(p.id);
  auto to_sso = update_profile(*db_.db(), *store_, p.id, input_of("Sso", auth::Sso{"dev"}), CredentialUpdate{});
  ASSERT_FALSE(to_sso);
  EXPECT_EQ(to_sso.error().code, ErrorCode::CredentialStore);
  auto replaced = update_profile(*db_.db(), *store_, p.id, input_of("Static", auth::Static{}),
                                 CredentialUpdate{CredentialUpdate::Action::Replace, keys("AKIANEW00000001", "n")});
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(store_->stored(p.id), keys("AKIANEW00000001", "n"));
}

TEST_F(ProfileRecordsTest, UpdateOfAMissingProfileOrBadInputChangesNothing) {
  auto gone = update_profile(*db_.db(), *store_, Uuid::new_v4(), input_of("X", auth::Environment{}), CredentialUpdate{});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "That connection profile no longer exists.");
  auto p = create("Static");
  auto bad = update_profile(*db_.db(), *store_, p.id, input_of("  ", auth::Static{}),
                            CredentialUpdate{CredentialUpdate::Action::Clear, std::nullopt});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Profile name is required.");
  EXPECT_TRUE(store_->stored(p.id));
}

// --- Deletion ------------------------------------------------------------------------------

TEST_F(ProfileRecordsTest, DeletionClearsTheSettingsThatPointAtTheProfile) {
  auto p = create("Static");
  auto other = create("Other", auth::Environment{}, std::nullopt);
  auto s = settings();
  s.default_profile_id = p.id;
  s.last_location = Location{p.id, "bucket", ""};
  save(s);

  ASSERT_TRUE(delete_profile(*db_.db(), *store_, other.id));
  EXPECT_EQ(settings(), s);
  ASSERT_TRUE(delete_profile(*db_.db(), *store_, p.id));
  EXPECT_FALSE(settings().default_profile_id);
  EXPECT_FALSE(settings().last_location);
  EXPECT_FALSE(store_->stored(p.id));
  EXPECT_TRUE(names_in_order().empty());
  auto again = delete_profile(*db_.db(), *store_, p.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, ErrorCode::NotFound);
}

TEST_F(ProfileRecordsTest, DeletionThatFailsKeepsTheKeysAndSsoWithoutHintNeverTouchesTheStore) {
  auto p = create("Static");
  block_row_writes("DELETE");
  auto failed = delete_profile(*db_.db(), *store_, p.id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::Database);
  EXPECT_EQ(store_->stored(p.id), keys("AKIAEXAMPLE0001", "secret-one"));
  EXPECT_EQ(load(p.id), p);
  sql("DROP TRIGGER blocked");

  store_->fail_deletes = true;
  EXPECT_FALSE(delete_profile(*db_.db(), *store_, p.id));
  EXPECT_EQ(load(p.id), p);

  // A profile without a reason to hold keys is deleted even when the store
  // cannot delete.
  auto sso = create("Sso", auth::Sso{"dev"}, std::nullopt);
  ASSERT_TRUE(delete_profile(*db_.db(), *store_, sso.id));
  store_->fail_deletes = false;
}

// Marks `id` as an import's replace by a kind without stored keys leaves it:
// the kind without keys, the hint cleared, the keys (if any) left stored.
void replace_by_kind_without_keys(Database& db, const Uuid& id) {
  auto guard = db.lock();
  auto done = guard.execute(fmt::format(
      "UPDATE profiles SET data = json_set(data, '$.credentialHint', json('null'), '$.auth', "
      "json('{{\"type\":\"environment\"}}')) WHERE id = '{}'",
      id.to_string()));
  ASSERT_TRUE(done) << done.error().message;
}

// Keys left behind with the hint cleared are deleted with the profile,
// whatever its kind.
TEST_F(ProfileRecordsTest, DeletionRemovesStoredKeysWhateverTheHintOrKind) {
  auto p = create("Left");
  replace_by_kind_without_keys(*db_.db(), p.id);
  ASSERT_FALSE(load(p.id).credential_hint);
  ASSERT_TRUE(std::holds_alternative<auth::Environment>(load(p.id).auth));
  ASSERT_TRUE(store_->stored(p.id));
  ASSERT_TRUE(delete_profile(*db_.db(), *store_, p.id));
  EXPECT_FALSE(store_->stored(p.id));
}

// The same with the real Secret Service (run under scripts/with-keyring.sh;
// skips without one, fails so under CI): no entry of the profile is left.
TEST_F(ProfileRecordsTest, KeyringDeletionLeavesNoEntryWhenTheHintWasCleared) {
  if (auto ready = init_system_credential_store(); !ready) {
    if (::getenv("CI") != nullptr) FAIL() << ready.error().message;
    GTEST_SKIP() << "No Secret Service is reachable: " << ready.error().message;
  }
  SystemCredentialStore keyring(Uuid::new_v4().to_string());
  auto made = create_profile(*db_.db(), keyring, input_of("Replaced", auth::Static{}),
                             keys("AKIAEXAMPLE0001", "secret-one"));
  ASSERT_TRUE(made) << made.error().message;
  auto id = Uuid::parse((*made)["id"].get<std::string>()).value();
  ASSERT_EQ(keyring.load_profile_secret(id).value(), (StoredSecret{keys("AKIAEXAMPLE0001", "secret-one"), "aws"}));
  replace_by_kind_without_keys(*db_.db(), id);
  ASSERT_FALSE(load(id).credential_hint);
  ASSERT_TRUE(delete_profile(*db_.db(), keyring, id));
  auto entry = keyring.read_store_entry(profile_account(id));
  ASSERT_TRUE(entry.has_value()) << entry.error().message;
  EXPECT_FALSE(entry->has_value());
}

// --- Duplication and order ------------------------------------------------------------------

TEST_F(ProfileRecordsTest, DuplicateLandsRightAfterItsSourceWithItsKeys) {
  auto group = save_group(*db_.db(), GroupInput{std::nullopt, "Team", false}).value();
  auto work_input = input_of("Work", auth::Static{});
  work_input.group_id = Uuid::parse(group["id"].get<std::string>());
  work_input.color = "#ff0000";
  auto work = create_profile(*db_.db(), *store_, work_input, keys("AKIAEXAMPLE0009", "work-secret")).value();
  create("Zed", auth::Environment{}, std::nullopt);
  auto copy = duplicate_profile(*db_.db(), *store_, Uuid::parse(work["id"].get<std::string>()).value());
  ASSERT_TRUE(copy) << copy.error().message;
  EXPECT_EQ((*copy)["name"], "Work copy");
  EXPECT_EQ((*copy)["sortOrder"], 1);
  EXPECT_EQ((*copy)["groupId"], group["id"]);
  EXPECT_EQ((*copy)["color"], "#ff0000");
  EXPECT_EQ((*copy)["credentialHint"]["accessKeyIdHint"], "AKIA…0009");
  EXPECT_EQ(store_->stored(Uuid::parse((*copy)["id"].get<std::string>()).value()),
            keys("AKIAEXAMPLE0009", "work-secret"));
  EXPECT_EQ(names_in_order(), (std::vector<std::string>{"Work", "Work copy", "Zed"}));
}

TEST_F(ProfileRecordsTest, DuplicateNamesAreCutAtOneHundredTwentyCharacters) {
  struct Case {
    std::string name;
    std::string expected;
  };
  std::string e116;
  for (int i = 0; i < 116; ++i) e116 += "é";
  std::string e120 = e116 + "éééé";
  for (const auto& c : {Case{e116, e116 + " cop"}, Case{e120, e120}}) {
    auto p = create(c.name, auth::Environment{}, std::nullopt);
    auto copy = duplicate_profile(*db_.db(), *store_, p.id);
    ASSERT_TRUE(copy) << copy.error().message;
    EXPECT_EQ((*copy)["name"], c.expected);
  }
}

TEST_F(ProfileRecordsTest, DuplicateOfAStaticProfileWithoutStoredKeysHasNoHint) {
  auto p = create("Static");
  store_->secrets.clear();
  auto copy = duplicate_profile(*db_.db(), *store_, p.id);
  ASSERT_TRUE(copy);
  EXPECT_TRUE((*copy)["credentialHint"].is_null());
}

TEST_F(ProfileRecordsTest, ReorderIsAllOrNothing) {
  auto a = create("a", auth::Environment{}, std::nullopt);
  auto b = create("b", auth::Environment{}, std::nullopt);
  auto c = create("c", auth::Environment{}, std::nullopt);
  ASSERT_TRUE(reorder_profiles(*db_.db(), {c.id, Uuid::new_v4(), a.id}));
  EXPECT_EQ(names_in_order(), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(load(b.id).sort_order, 2);
  EXPECT_EQ(load(b.id).updated_at, b.updated_at);

  // The second rewrite fails: the first must not stay.
  sql(fmt::format("CREATE TRIGGER blocked BEFORE UPDATE ON profiles WHEN OLD.id = '{}' "
                  "BEGIN SELECT RAISE(ABORT, 'blocked'); END;",
                  c.id.to_string()));
  EXPECT_FALSE(reorder_profiles(*db_.db(), {a.id, b.id, c.id}));
  EXPECT_EQ(names_in_order(), (std::vector<std::string>{"c", "a", "b"}));
  sql("DROP TRIGGER blocked");

  a.sort_order = 7;
  db_.update(a);
  ASSERT_TRUE(reorder_profiles(*db_.db(), {}));
  EXPECT_EQ(names_in_order(), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(load(a.id).sort_order, 2);
}

TEST_F(ProfileRecordsTest, DefaultProfile) {
  auto p = create("P", auth::Environment{}, std::nullopt);
  ASSERT_TRUE(set_default_profile(*db_.db(), p.id));
  EXPECT_EQ(settings().default_profile_id, p.id);
  auto gone = set_default_profile(*db_.db(), Uuid::new_v4());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "That connection profile no longer exists.");
  EXPECT_EQ(settings().default_profile_id, p.id);
  ASSERT_TRUE(set_default_profile(*db_.db(), std::nullopt));
  EXPECT_FALSE(settings().default_profile_id);
}

// --- Reveal ------------------------------------------------------------------------------------

TEST_F(ProfileRecordsTest, RevealAsksFirstAndReadsNothingWhenDeclined) {
  testing::FakeDialogs dialogs;
  auto p = create("Say \"hi\"", auth::Static{}, keys("AKIAEXAMPLE0001", "secret-one"));
  dialogs.next_confirm = false;
  int loads = store_->loads;
  auto declined = reveal_credentials(*db_.db(), *store_, dialogs, p.id);
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().code, ErrorCode::Cancelled);
  EXPECT_EQ(declined.error().message, "The operation was cancelled.");
  EXPECT_EQ(store_->loads, loads);
  ASSERT_EQ(dialogs.warnings.size(), 1u);
  EXPECT_EQ(dialogs.warnings[0],
            (std::vector<std::string>{"Reveal credentials?",
                                      "Orvane will show the secret access key for \"Say \"hi\"\". Make sure nobody "
                                      "can see your screen.",
                                      "Reveal", "Cancel"}));

  dialogs.next_confirm = true;
  auto shown = reveal_credentials(*db_.db(), *store_, dialogs, p.id);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->dump(), R"({"accessKeyId":"AKIAEXAMPLE0001","secretAccessKey":"secret-one"})");

  auto sso = create("Sso", auth::Sso{"dev"}, std::nullopt);
  EXPECT_TRUE(reveal_credentials(*db_.db(), *store_, dialogs, sso.id)->is_null());
  EXPECT_EQ(dialogs.warnings.size(), 3u);

  EXPECT_EQ(reveal_credentials(*db_.db(), *store_, dialogs, Uuid::new_v4()).error().code, ErrorCode::NotFound);
  EXPECT_EQ(dialogs.warnings.size(), 3u);
}

// --- Groups -------------------------------------------------------------------------------------

TEST_F(ProfileRecordsTest, GroupNamesAreTrimmedAndLimited) {
  std::string e120;
  for (int i = 0; i < 120; ++i) e120 += "é";
  struct Case {
    std::string name;
    bool ok;
  };
  for (const auto& c : {Case{"  Team  ", true}, Case{"\tTeam\n", true}, Case{e120, true}, Case{e120 + "é", false},
                        Case{"   ", false}, Case{"Te\tam", false}}) {
    auto saved = save_group(*db_.db(), GroupInput{std::nullopt, c.name, false});
    EXPECT_EQ(saved.has_value(), c.ok) << c.name;
    if (!saved) {
      EXPECT_EQ(saved.error().message, "Enter a group name (up to 120 characters).");
    }
    if (saved && c.name.find("Team") != std::string::npos) {
      EXPECT_EQ((*saved)["name"], "Team");
    }
  }
}

TEST_F(ProfileRecordsTest, GroupSortOrdersAndRenames) {
  auto first = save_group(*db_.db(), GroupInput{std::nullopt, "A", false}).value();
  EXPECT_EQ(first["sortOrder"], 0);
  {
    auto guard = db_.db()->lock();
    ASSERT_TRUE(upsert_group(guard, ProfileGroup{Uuid::new_v4(), "B", 5, false}));
    ASSERT_TRUE(upsert_group(guard, ProfileGroup{Uuid::new_v4(), "C", 2, false}));
  }
  auto next = save_group(*db_.db(), GroupInput{Uuid::new_v4(), "D", false}).value();
  EXPECT_EQ(next["sortOrder"], 6);
  {
    // The largest order (an import file can bring it) is kept, never wrapped to the top.
    auto guard = db_.db()->lock();
    ASSERT_TRUE(upsert_group(guard, ProfileGroup{Uuid::new_v4(), "E", std::numeric_limits<std::int64_t>::max(), false}));
  }
  EXPECT_EQ(save_group(*db_.db(), GroupInput{std::nullopt, "F", false}).value()["sortOrder"],
            std::numeric_limits<std::int64_t>::max());
  auto id = Uuid::parse(first["id"].get<std::string>());
  auto renamed = save_group(*db_.db(), GroupInput{id, "A2", true}).value();
  EXPECT_EQ(renamed.dump(), fmt::format(R"({{"id":"{}","name":"A2","sortOrder":0,"collapsed":true}})", id->to_string()));
}

TEST_F(ProfileRecordsTest, DeletingAGroupReleasesItsProfilesAllOrNothing) {
  auto group = save_group(*db_.db(), GroupInput{std::nullopt, "Team", false}).value();
  auto gid = Uuid::parse(group["id"].get<std::string>()).value();
  std::vector<Profile> members;
  for (const char* name : {"a", "b"}) {
    auto in = input_of(name, auth::Environment{});
    in.group_id = gid;
    members.push_back(load(Uuid::parse(create_profile(*db_.db(), *store_, in, std::nullopt).value()["id"].get<std::string>()).value()));
  }
  sql(fmt::format("CREATE TRIGGER blocked BEFORE UPDATE ON profiles WHEN OLD.id = '{}' "
                  "BEGIN SELECT RAISE(ABORT, 'blocked'); END;",
                  members[1].id.to_string()));
  EXPECT_FALSE(delete_group(*db_.db(), gid));
  EXPECT_EQ(load(members[0].id).group_id, gid);
  sql("DROP TRIGGER blocked");

  ASSERT_TRUE(delete_group(*db_.db(), gid));
  for (const auto& m : members) {
    EXPECT_FALSE(load(m.id).group_id);
    EXPECT_EQ(load(m.id).updated_at, m.updated_at);
  }
  EXPECT_TRUE(list_profiles(*db_.db(), *store_, {}).value()["groups"].empty());
  EXPECT_TRUE(delete_group(*db_.db(), gid));
}

// --- AWS CLI ---------------------------------------------------------------------------------------

TEST_F(ProfileRecordsTest, DiscoveryWithoutFilesAndImport) {
  testing::TempDir home;
  auto env = sdk::Environment::fixed({{"HOME", home.path().string()}});
  auto found = discover_aws_cli_profiles(env);
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["configFound"], false);
  EXPECT_EQ((*found)["credentialsFound"], false);
  EXPECT_TRUE((*found)["profiles"].empty());
  EXPECT_EQ((*found)["configPath"], (home.path() / ".aws" / "config").string());
}

}  // namespace
}  // namespace orvane
