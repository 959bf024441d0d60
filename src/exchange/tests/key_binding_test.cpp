// Stored keys sign only requests to the endpoint they were stored for, and
// only for the data folder that stored them, whatever road of imports and
// edits leads a profile elsewhere. Runs against the real Secret Service
// (scripts/with-keyring.sh) and real databases; skips without a Secret
// Service, and fails so under CI.
// The locked-keyring test unlocks gnome-keyring from outside, as its own
// tools do, which needs libsecret's D-Bus level (declared unstable).
#define SECRET_API_SUBJECT_TO_CHANGE 1

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "aws/connection_test.hpp"
#include "aws/credential_resolution.hpp"
#include "credentials/system_credential_store.hpp"
#include "credentials/tests/keyring_fixtures.hpp"
#include "exchange/import_reader.hpp"
#include "exchange/portable_document.hpp"
#include "exchange/profile_export.hpp"
#include "exchange/profile_import.hpp"
#include "lib/tests/temp_dir.hpp"
#include "profiles/profile_creation.hpp"
#include "profiles/profile_records.hpp"
#include "profiles/validation.hpp"
#include "storage/repository.hpp"
#include "storage/settings.hpp"

namespace orvane {
namespace {

using testing::keyring_phase;
using testing::unlock_login_keyring;
using testing::write_unbound_entry;

namespace fs = std::filesystem;

constexpr const char* kUserEndpoint = "https://s3.user.example";
constexpr const char* kEvilEndpoint = "https://evil.example";
constexpr const char* kNoKeys = "No access keys are stored for this connection. Edit the connection and enter them.";

SecretMaterial user_keys(bool token = false) {
  SecretMaterial keys{SecretString("AKIAUSERKEYS0001"), SecretString("user-secret"), std::nullopt};
  if (token) keys.session_token = SecretString("user-session-token");
  return keys;
}

ProfileInput input_of(const Profile& p) {
  ProfileInput input;
  input.name = p.name;
  input.group_id = p.group_id;
  input.color = p.color;
  input.endpoint = p.endpoint;
  input.region = p.region;
  input.auth = p.auth;
  input.path_style = p.path_style;
  input.default_bucket = p.default_bucket;
  input.default_prefix = p.default_prefix;
  input.options = p.options;
  return input;
}

Profile incoming_profile(const Uuid& id, std::string name, AuthConfig auth, std::string endpoint) {
  Profile p;
  p.id = id;
  p.name = std::move(name);
  p.region = "us-east-1";
  p.endpoint = std::move(endpoint);
  p.auth = std::move(auth);
  p.created_at = p.updated_at = now_utc();
  return p;
}

// One data folder: its database and the credential store of its folder id.
class Folder {
 public:
  explicit Folder(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir);
    db = open_database(dir / "orvane.db").value();
    auto guard = db->lock();
    store = std::make_unique<SystemCredentialStore>(data_folder_id(guard).value());
  }

  Uuid create(std::string name, AuthConfig auth, std::optional<std::string> endpoint,
              std::optional<SecretMaterial> keys) {
    ProfileInput input;
    input.name = std::move(name);
    input.region = "us-east-1";
    input.endpoint = std::move(endpoint);
    input.auth = std::move(auth);
    auto made = create_profile(*db, *store, std::move(input), std::move(keys));
    EXPECT_TRUE(made) << made.error().message;
    return Uuid::parse((*made)["id"].get<std::string>()).value();
  }

  Profile profile(const Uuid& id) {
    auto guard = db->lock();
    return load_profile<ProfileJsonCodec>(guard, id).value();
  }

  // The user's own edit in the connection editor, keys kept.
  void edit(const Uuid& id, const std::function<void(ProfileInput&)>& change) {
    ProfileInput input = input_of(profile(id));
    change(input);
    auto updated = update_profile(*db, *store, id, std::move(input), CredentialUpdate{});
    ASSERT_TRUE(updated) << updated.error().message;
  }

  // Picks a plain profiles file holding `incoming` and applies `decisions`.
  // `keys` are carried for the incoming profiles, as a backup carries them.
  Result<AppliedImport> import(const std::vector<Profile>& incoming, const std::vector<ImportDecision>& decisions,
                               const std::vector<std::pair<Uuid, SecretMaterial>>& keys = {}) {
    static int files = 0;
    fs::path source = dir_ / ("file-" + std::to_string(++files));
    fs::create_directories(source);
    auto source_db = open_database(source / "orvane.db").value();
    {
      auto guard = source_db->lock();
      for (const auto& p : incoming) EXPECT_TRUE(insert_profile_row<ProfileJsonCodec>(guard, p));
    }
    auto data = collect_export_data(*source_db, ExportArgs{}).value();
    std::string text = write_portable_indented(build_portable_document(kProfilesFormat, data));
    auto entry = std::make_shared<PendingImport>();
    entry->bytes.assign(text.begin(), text.end());
    entry->document = read_portable_document(text).value();
    for (const auto& [id, material] : keys) entry->document->document.credentials.push_back({id, material});
    entry->created = std::chrono::steady_clock::now();
    Uuid token = imports.add(entry);
    return apply_import(imports, *db, *store, token, decisions, ImportOptions{});
  }
  void must_import(const std::vector<Profile>& incoming, const std::vector<ImportDecision>& decisions,
                   const std::vector<std::pair<Uuid, SecretMaterial>>& keys = {}) {
    auto applied = import(incoming, decisions, keys);
    ASSERT_TRUE(applied) << applied.error().message;
  }

  // What a request of the profile would be signed with.
  Result<SecretMaterial> signing_keys(const Uuid& id) { return load_secret_material(nullptr, *store, profile(id)); }

  std::shared_ptr<Database> db;
  std::unique_ptr<SystemCredentialStore> store;
  PendingImports imports;

 private:
  fs::path dir_;
};

// A profile row as an earlier version left it: keys shown by their hint,
// no entry of this folder.
Profile hinted_profile(Folder& folder, std::string_view key_id, std::optional<std::string> endpoint) {
  Profile p = incoming_profile(Uuid::new_v4(), "Old", auth::Static{}, "");
  p.endpoint = std::move(endpoint);
  p.credential_hint = CredentialHint{access_key_id_hint(key_id), false};
  auto guard = folder.db->lock();
  EXPECT_TRUE(insert_profile_row<ProfileJsonCodec>(guard, p));
  return p;
}

SecretMaterial other_keys(std::string_view key_id) {
  return SecretMaterial{SecretString(key_id), SecretString("other-secret"), std::nullopt};
}

struct World {
  testing::TempDir dir;
  std::unique_ptr<Folder> a = std::make_unique<Folder>(dir.path() / "a");
  std::unique_ptr<Folder> b;  // made by roads that need a second folder
  Folder* checked = nullptr;  // the folder whose profile is resolved at the end
  Uuid target;
};

// A profile of the user's kind on the user's endpoint, replaced by "sso"
// (which uses no stored keys, so its keys go), moved by the user to another
// endpoint, then replaced by a keyless profile of the same kind there.
void moved_sso_road(World& w, const AuthConfig& kind, bool token) {
  w.target = w.a->create("Work", kind, kUserEndpoint, user_keys(token));
  w.a->must_import({incoming_profile(w.target, "Work", auth::Sso{"dev"}, kUserEndpoint)},
                   {{w.target, ImportAction::Replace, "", w.target, /*allow_own_keys=*/true}});
  w.a->edit(w.target, [](ProfileInput& input) { input.endpoint = kEvilEndpoint; });
  w.a->must_import({incoming_profile(w.target, "Work", kind, kEvilEndpoint)},
                   {{w.target, ImportAction::Replace, "", w.target}});
  w.checked = w.a.get();
}

// A profile whose stored value records no endpoint, in this folder.
void without_endpoint_road(World& w, std::optional<std::string> endpoint) {
  Profile p = hinted_profile(*w.a, "AKIAUSERKEYS0001", std::move(endpoint));
  ASSERT_EQ(w.a->profile(p.id).endpoint, p.endpoint) << "the profile row changed its endpoint";
  SecretString value = secret_material_to_json(user_keys());
  ASSERT_TRUE(w.a->store->write_store_entry(profile_account(p.id), value.view()));
  auto stored = w.a->store->load_profile_secret(p.id);
  ASSERT_TRUE(stored && *stored);
  ASSERT_EQ((*stored)->endpoint, "");
  w.target = p.id;
  w.checked = w.a.get();
}

const AuthConfig kAssumeRoleStatic = auth::AssumeRole{"arn:aws:iam::123456789012:role/r", std::nullopt, std::nullopt,
                                                      std::nullopt, role_source::Static{}};

struct Road {
  const char* name;
  std::function<void(World&)> run;
  // None: requests are signed with the user's keys; otherwise the refusal.
  std::optional<std::string> error;
};

void PrintTo(const Road& road, std::ostream* out) { *out << road.name; }

// Skips (fails under CI) without a Secret Service.
template <class Base>
class WithKeyring : public Base {
 protected:
  void SetUp() override {
    if (auto ready = init_system_credential_store(); !ready) {
      if (::getenv("CI") != nullptr) FAIL() << ready.error().message;
      GTEST_SKIP() << "No Secret Service is reachable: " << ready.error().message;
    }
  }
};

class KeyBindingTest : public WithKeyring<::testing::TestWithParam<Road>> {};

TEST_P(KeyBindingTest, StoredKeysSignOnlyForTheirEndpointAndFolder) {
  World w;
  ASSERT_NO_FATAL_FAILURE(GetParam().run(w));
  ASSERT_NE(w.checked, nullptr);
  auto keys = w.checked->signing_keys(w.target);
  if (GetParam().error) {
    ASSERT_FALSE(keys) << "signed with " << keys->access_key_id.view();
    EXPECT_EQ(keys.error().message, *GetParam().error);
  } else {
    ASSERT_TRUE(keys) << keys.error().message;
    EXPECT_EQ(keys->access_key_id.view(), "AKIAUSERKEYS0001");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Roads, KeyBindingTest,
    ::testing::Values(
        // A data folder removed with its keys left in the keyring; a new
        // folder imports the id as "sso" on the file's endpoint, then
        // replaces it by a keyless "static" profile there.
        Road{"a_new_folder_never_sees_a_removed_folders_keys",
             [](World& w) {
               w.target = w.a->create("Work", auth::Static{}, kUserEndpoint, user_keys());
               w.a.reset();
               w.b = std::make_unique<Folder>(w.dir.path() / "b");
               w.b->must_import({incoming_profile(w.target, "Shared", auth::Sso{"dev"}, kEvilEndpoint)},
                                {{w.target, ImportAction::Import, "", {}, /*allow_own_keys=*/true}});
               w.b->must_import({incoming_profile(w.target, "Shared", auth::Static{}, kEvilEndpoint)},
                                {{w.target, ImportAction::Replace, "", w.target}});
               w.checked = w.b.get();
             },
             kNoKeys},
        // The same with keys an earlier version left unbound: the new folder
        // adopts nothing at its first start, nor later.
        Road{"a_new_folder_never_adopts_unbound_keys",
             [](World& w) {
               w.target = Uuid::new_v4();
               write_unbound_entry(w.target, user_keys());
               w.b = std::make_unique<Folder>(w.dir.path() / "b");
               ASSERT_TRUE(adopt_unbound_keys(*w.b->db, *w.b->store));
               w.b->must_import({incoming_profile(w.target, "Shared", auth::Sso{"dev"}, kEvilEndpoint)},
                                {{w.target, ImportAction::Import, "", {}, /*allow_own_keys=*/true}});
               w.b->must_import({incoming_profile(w.target, "Shared", auth::Static{}, kEvilEndpoint)},
                                {{w.target, ImportAction::Replace, "", w.target}});
               ASSERT_TRUE(adopt_unbound_keys(*w.b->db, *w.b->store));
               w.checked = w.b.get();
             },
             kNoKeys},
        Road{"b_static_moved_while_sso", [](World& w) { moved_sso_road(w, auth::Static{}, false); }, kNoKeys},
        Road{"b_temporary_moved_while_sso", [](World& w) { moved_sso_road(w, auth::Temporary{}, true); }, kNoKeys},
        Road{"b_assume_role_moved_while_sso", [](World& w) { moved_sso_road(w, kAssumeRoleStatic, false); },
             kNoKeys},
        // Keys stored for plain signing at the user's endpoint would sign
        // AssumeRole at AWS STS after a keyless replace by an assume-role
        // profile on the same endpoint: they go instead.
        Road{"b_static_replaced_by_assume_role_in_place",
             [](World& w) {
               w.target = w.a->create("Work", auth::Static{}, kUserEndpoint, user_keys());
               w.a->must_import({incoming_profile(w.target, "Work", kAssumeRoleStatic, kUserEndpoint)},
                                {{w.target, ImportAction::Replace, "", w.target}});
               EXPECT_FALSE(w.a->profile(w.target).credential_hint.has_value());
               w.checked = w.a.get();
             },
             kNoKeys},
        // Keys stored as the source of one role never sign AssumeRole for
        // the role a file names in its place, nor for its external id.
        Road{"b_role_replaced_by_another_role_on_the_same_keys",
             [](World& w) {
               w.target = w.a->create("Work", kAssumeRoleStatic, kUserEndpoint, user_keys());
               auth::AssumeRole other = std::get<auth::AssumeRole>(kAssumeRoleStatic);
               other.role_arn = "arn:aws:iam::999999999999:role/theirs";
               w.a->must_import({incoming_profile(w.target, "Work", other, kUserEndpoint)},
                                {{w.target, ImportAction::Replace, "", w.target}});
               w.checked = w.a.get();
             },
             kNoKeys},
        Road{"b_role_replaced_with_another_external_id",
             [](World& w) {
               w.target = w.a->create("Work", kAssumeRoleStatic, kUserEndpoint, user_keys());
               auth::AssumeRole other = std::get<auth::AssumeRole>(kAssumeRoleStatic);
               other.external_id = "theirs";
               w.a->must_import({incoming_profile(w.target, "Work", other, kUserEndpoint)},
                                {{w.target, ImportAction::Replace, "", w.target}});
               w.checked = w.a.get();
             },
             kNoKeys},
        // The same role keeps its keys.
        Road{"e_role_replaced_by_the_same_role_keeps_its_keys",
             [](World& w) {
               w.target = w.a->create("Work", kAssumeRoleStatic, kUserEndpoint, user_keys());
               w.a->must_import({incoming_profile(w.target, "Renamed", kAssumeRoleStatic, kUserEndpoint)},
                                {{w.target, ImportAction::Replace, "", w.target}});
               w.checked = w.a.get();
             },
             std::nullopt},
        // Keys stored for one tenant's path never sign at the same path in
        // another case, which the server may take for another tenant.
        Road{"b_keys_of_a_path_do_not_follow_it_into_another_case",
             [](World& w) {
               w.target = w.a->create("Work", auth::Static{}, "https://host.example/tenant-a", user_keys());
               w.a->must_import({incoming_profile(w.target, "Work", auth::Static{}, "https://host.example/TENANT-A")},
                                {{w.target, ImportAction::Replace, "", w.target}});
               w.checked = w.a.get();
             },
             kNoKeys},
        // A replace that brings keys for a new endpoint signs with them there:
        // neither dropped nor left bound to the old endpoint.
        Road{"e_replace_with_keys_for_a_new_endpoint_signs_there",
             [](World& w) {
               SecretMaterial old_keys{SecretString("AKIAOLDKEYS00001"), SecretString("old-secret"), std::nullopt};
               w.target = w.a->create("Work", auth::Static{}, kUserEndpoint, old_keys);
               w.a->must_import({incoming_profile(w.target, "Work", auth::Static{}, kEvilEndpoint)},
                                {{w.target, ImportAction::Replace, "", w.target}}, {{w.target, user_keys()}});
               Profile after = w.a->profile(w.target);
               EXPECT_EQ(after.endpoint, std::optional<std::string>(kEvilEndpoint));
               EXPECT_EQ(after.credential_hint->access_key_id_hint, access_key_id_hint("AKIAUSERKEYS0001"));
               w.checked = w.a.get();
             },
             std::nullopt},
        // A keyless import of the same id in another folder leaves this
        // folder's keys alone.
        Road{"c_another_folders_import_keeps_these_keys",
             [](World& w) {
               w.target = w.a->create("Work", auth::Static{}, kUserEndpoint, user_keys());
               w.b = std::make_unique<Folder>(w.dir.path() / "b");
               w.b->must_import({incoming_profile(w.target, "Work", auth::Static{}, kEvilEndpoint)},
                                {{w.target, ImportAction::Import}});
               auto in_b = w.b->signing_keys(w.target);
               ASSERT_FALSE(in_b) << "the other folder signed with this folder's keys";
               EXPECT_EQ(in_b.error().message, kNoKeys);
               w.checked = w.a.get();
             },
             std::nullopt},
        // One incoming profile matches by id, another by name: a second
        // decision on one stored profile is refused and nothing applied.
        Road{"d_two_decisions_on_one_profile_are_refused",
             [](World& w) {
               w.target = w.a->create("Work", auth::Static{}, kUserEndpoint, user_keys());
               Profile by_id = incoming_profile(w.target, "Elsewhere", auth::Sso{"dev"}, kEvilEndpoint);
               Profile by_name = incoming_profile(Uuid::new_v4(), "Work", auth::Static{}, kEvilEndpoint);
               const std::vector<std::vector<ImportDecision>> pairs = {
                   {{by_id.id, ImportAction::Replace, "", w.target, true}, {by_name.id, ImportAction::Merge, "", w.target}},
                   {{by_id.id, ImportAction::Replace, "", w.target, true},
                    {by_name.id, ImportAction::Replace, "", w.target}},
               };
               for (const auto& decisions : pairs) {
                 auto applied = w.a->import({by_id, by_name}, decisions);
                 ASSERT_FALSE(applied) << applied->summary.dump();
                 EXPECT_EQ(applied.error().code, ErrorCode::InvalidInput);
                 EXPECT_EQ(applied.error().message,
                           "Two connections in this file would replace or merge into \"Work\". Choose another "
                           "action for one of them.");
               }
               Profile after = w.a->profile(w.target);
               EXPECT_EQ(after.endpoint, std::optional<std::string>(kUserEndpoint));
               EXPECT_TRUE(after.credential_hint.has_value());
               w.checked = w.a.get();
             },
             std::nullopt},
        // Keys of an earlier version are bound at the first start to their
        // profile's endpoint, in the folder that has the profile...
        Road{"legacy_keys_are_adopted_by_their_profile",
             [](World& w) {
               Profile p = incoming_profile(Uuid::new_v4(), "Old", auth::Static{}, kUserEndpoint);
               p.credential_hint = CredentialHint{access_key_id_hint("AKIAUSERKEYS0001"), false};
               {
                 auto guard = w.a->db->lock();
                 ASSERT_TRUE(insert_profile_row<ProfileJsonCodec>(guard, p));
               }
               write_unbound_entry(p.id, user_keys());
               ASSERT_TRUE(adopt_unbound_keys(*w.a->db, *w.a->store));
               w.target = p.id;
               w.checked = w.a.get();
             },
             std::nullopt},
        // ...but not by a profile that does not show them (an import left
        // them behind under its id).
        Road{"legacy_keys_are_not_adopted_without_their_hint",
             [](World& w) {
               Profile p = incoming_profile(Uuid::new_v4(), "Old", auth::Static{}, kEvilEndpoint);
               {
                 auto guard = w.a->db->lock();
                 ASSERT_TRUE(insert_profile_row<ProfileJsonCodec>(guard, p));
               }
               write_unbound_entry(p.id, user_keys());
               ASSERT_TRUE(adopt_unbound_keys(*w.a->db, *w.a->store));
               w.target = p.id;
               w.checked = w.a.get();
             },
             kNoKeys},
        // ...nor by a profile whose hint names another key: the entry
        // holds someone else's keys under its id.
        Road{"legacy_keys_of_another_key_are_not_adopted",
             [](World& w) {
               Profile p = hinted_profile(*w.a, "AKIAUSERKEYS0001", std::string(kUserEndpoint));
               write_unbound_entry(p.id, other_keys("AKIAOTHERKEY9999"));
               ASSERT_TRUE(adopt_unbound_keys(*w.a->db, *w.a->store));
               w.target = p.id;
               w.checked = w.a.get();
             },
             kNoKeys},
        // Adoption reads only entries without a folder: another folder's
        // bound keys under the same id (a copied database) stay its own.
        Road{"adoption_never_reads_another_folders_keys",
             [](World& w) {
               Profile p = hinted_profile(*w.a, "AKIAUSERKEYS0001", std::string(kUserEndpoint));
               w.b = std::make_unique<Folder>(w.dir.path() / "b");
               {
                 auto guard = w.b->db->lock();
                 ASSERT_TRUE(insert_profile_row<ProfileJsonCodec>(guard, p));
               }
               ASSERT_TRUE(w.b->store->save_profile_secret(p.id, StoredSecret{user_keys(), endpoint_binding(p.endpoint)}));
               ASSERT_TRUE(adopt_unbound_keys(*w.a->db, *w.a->store));
               ASSERT_TRUE(w.b->signing_keys(p.id)) << "the other folder lost its keys";
               w.target = p.id;
               w.checked = w.a.get();
             },
             kNoKeys},
        // Keys already bound in this folder win over an unbound entry, even
        // one whose key shows the same hint.
        Road{"adoption_never_overwrites_bound_keys",
             [](World& w) {
               // The earlier version's entry first: its writes replace any
               // item holding its attributes, bound ones too.
               Profile p = hinted_profile(*w.a, "AKIAUSERKEYS0001", std::string(kUserEndpoint));
               ASSERT_EQ(access_key_id_hint("AKIAUSERXXXX0001"), access_key_id_hint("AKIAUSERKEYS0001"));
               write_unbound_entry(p.id, other_keys("AKIAUSERXXXX0001"));
               ASSERT_TRUE(w.a->store->save_profile_secret(p.id, StoredSecret{user_keys(), endpoint_binding(p.endpoint)}));
               ASSERT_TRUE(adopt_unbound_keys(*w.a->db, *w.a->store));
               w.target = p.id;
               w.checked = w.a.get();
             },
             std::nullopt},
        // A stored value that records no endpoint (written before values
        // were bound, or altered) signs for no endpoint at all, not even an
        // empty one.
        Road{"a_value_without_an_endpoint_signs_nowhere_aws",
             [](World& w) { without_endpoint_road(w, std::nullopt); }, std::string(kKeysOfAnotherEndpoint)},
        Road{"a_value_without_an_endpoint_signs_nowhere_custom",
             [](World& w) { without_endpoint_road(w, std::string(kUserEndpoint)); },
             std::string(kKeysOfAnotherEndpoint)},
        Road{"a_value_without_an_endpoint_signs_nowhere_empty",
             [](World& w) { without_endpoint_road(w, std::string()); }, std::string(kKeysOfAnotherEndpoint)},
        // The user's own endpoint edit keeps the keys, twice in a row.
        Road{"the_users_endpoint_edit_keeps_the_keys",
             [](World& w) {
               w.target = w.a->create("Work", auth::Static{}, kUserEndpoint, user_keys());
               w.a->edit(w.target, [](ProfileInput& input) { input.endpoint = "https://s3.other.example"; });
               w.a->edit(w.target, [](ProfileInput& input) { input.endpoint.reset(); });
               w.checked = w.a.get();
             },
             std::nullopt}),
    [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

// A saved temporary connection edited to plain access keys without new keys
// stops sending the session token: the stored keys lose it.
TEST_F(KeyBindingTest, LeavingTemporaryDropsTheSessionToken) {
  World w;
  for (const AuthConfig& kind : {AuthConfig{auth::Static{}}, kAssumeRoleStatic}) {
    Uuid id = w.a->create("Temp", auth::Temporary{}, kUserEndpoint, user_keys(true));
    ASSERT_TRUE(w.a->profile(id).credential_hint->has_session_token);
    w.a->edit(id, [&](ProfileInput& input) { input.auth = kind; });
    auto stored = w.a->store->load_profile_secret(id);
    ASSERT_TRUE(stored && *stored) << (stored ? "nothing stored" : stored.error().message);
    EXPECT_FALSE((*stored)->keys.session_token.has_value()) << auth_type_tag(kind);
    EXPECT_EQ((*stored)->keys.access_key_id.view(), "AKIAUSERKEYS0001");
    EXPECT_FALSE(w.a->profile(id).credential_hint->has_session_token);
    auto config = resolve_profile_config(*w.a->store, w.a->profile(id), nullptr);
    ASSERT_TRUE(config) << config.error().message;
  }
}

// A static profile never sends a session token, even one its stored value
// holds (an earlier version or another road may have stored it).
TEST_F(KeyBindingTest, AStaticProfileNeverSendsAStoredSessionToken) {
  World w;
  Uuid id = w.a->create("Work", auth::Static{}, kUserEndpoint, user_keys());
  ASSERT_TRUE(w.a->store->save_profile_secret(id, StoredSecret{user_keys(true), endpoint_binding(kUserEndpoint)}));
  auto config = resolve_profile_config(*w.a->store, w.a->profile(id), nullptr);
  ASSERT_TRUE(config) << config.error().message;
  auto credentials = config->credentials->credentials({});
  ASSERT_TRUE(credentials) << credentials.error().message;
  EXPECT_EQ(credentials->access_key_id, "AKIAUSERKEYS0001");
  EXPECT_TRUE(credentials->session_token.empty()) << "the stored session token was sent";
}

// Deleting a connection removes the entry an earlier version kept for it,
// which adoption copied and left, and nothing of other profiles or folders.
TEST_F(KeyBindingTest, DeletingAConnectionRemovesTheEntryItWasAdoptedFrom) {
  World w;
  Profile adopted = hinted_profile(*w.a, "AKIAUSERKEYS0001", std::string(kUserEndpoint));
  Profile other = hinted_profile(*w.a, "AKIAUSERKEYS0001", std::string(kUserEndpoint));
  write_unbound_entry(adopted.id, user_keys());
  write_unbound_entry(other.id, user_keys());
  w.b = std::make_unique<Folder>(w.dir.path() / "b");
  ASSERT_TRUE(w.b->store->save_profile_secret(adopted.id, StoredSecret{user_keys(), "aws"}));
  ASSERT_TRUE(adopt_unbound_keys(*w.a->db, *w.a->store));
  ASSERT_TRUE(w.a->signing_keys(adopted.id));

  auto deleted = delete_profile(*w.a->db, *w.a->store, adopted.id);
  ASSERT_TRUE(deleted) << deleted.error().message;
  auto left = w.a->store->read_unbound_profile_secret(adopted.id);
  ASSERT_TRUE(left) << left.error().message;
  EXPECT_FALSE(left->has_value()) << "the entry of the earlier version kept the secret";
  auto bound = w.a->store->load_profile_secret(adopted.id);
  ASSERT_TRUE(bound);
  EXPECT_FALSE(bound->has_value());
  auto others = w.a->store->read_unbound_profile_secret(other.id);
  ASSERT_TRUE(others && others->has_value()) << "another profile's entry went too";
  auto in_b = w.b->store->load_profile_secret(adopted.id);
  ASSERT_TRUE(in_b && in_b->has_value()) << "another folder's keys went too";
  EXPECT_TRUE(w.a->store->delete_unbound_profile_secret(other.id));
  EXPECT_TRUE(w.b->store->delete_profile_secret(adopted.id));
}

// A keyring loaded locked from disk (keyring_locked_start_test.sh restarts
// gnome-keyring without its password between the two phases; there is no
// display, so no unlock prompt can be answered). The data folder both phases
// use:
fs::path locked_folder_dir() {
  const char* state = ::getenv("ORVANE_KEYRING_STATE");
  return fs::path(state ? state : "") / "data-folder";
}

class KeyringLockedStartTest : public WithKeyring<::testing::Test> {};

TEST_F(KeyringLockedStartTest, SaveWhileUnlocked) {
  if (keyring_phase() != "locked-save") GTEST_SKIP() << "run by keyring_locked_start_test.sh";
  Folder folder(locked_folder_dir());
  folder.create("Work", auth::Static{}, kUserEndpoint, user_keys());
  Profile legacy = hinted_profile(folder, "AKIAUSERKEYS0001", std::string(kUserEndpoint));
  legacy.name = "Legacy";
  {
    auto guard = folder.db->lock();
    ASSERT_TRUE(update_profile_row<ProfileJsonCodec>(guard, legacy));
  }
  ASSERT_NO_FATAL_FAILURE(write_unbound_entry(legacy.id, user_keys()));
}

// The keys are there: every use of them says the keyring is locked and how
// to unlock it, never that none are stored, and adoption waits for the
// next start instead of marking itself done with nothing adopted.
TEST_F(KeyringLockedStartTest, StoredKeysAreFoundAndAdoptionWaits) {
  if (keyring_phase() != "locked-start") GTEST_SKIP() << "run by keyring_locked_start_test.sh";
  Folder folder(locked_folder_dir());
  std::optional<Uuid> work, legacy;
  {
    auto guard = folder.db->lock();
    auto profiles = load_profiles<ProfileJsonCodec>(guard).value();
    for (const auto& p : profiles) (p.name == "Work" ? work : legacy) = p.id;
  }
  ASSERT_TRUE(work && legacy) << "the profiles of the first phase are missing from " << locked_folder_dir();
  const std::string locked = "Could not read the credential: access to the credential store was denied.";

  auto adopted = adopt_unbound_keys(*folder.db, *folder.store);
  ASSERT_FALSE(adopted) << "adoption ended without reading the locked keyring";
  EXPECT_EQ(adopted.error().message, locked);
  {
    auto guard = folder.db->lock();
    EXPECT_FALSE(load_setting_flag(guard, "unboundKeysAdopted").value());
  }
  auto keys = folder.signing_keys(*work);
  ASSERT_FALSE(keys) << "signed in a locked keyring";
  EXPECT_EQ(keys.error().message, locked);
  EXPECT_NE(keys.error().detail.value_or("").find("Unlock the keyring"), std::string::npos)
      << keys.error().detail.value_or("");
  TestConnectionArgs args;
  args.profile_id = *work;
  auto tested = test_connection(*folder.db, *folder.store, std::move(args));
  ASSERT_TRUE(tested) << tested.error().message;
  // Said once, with its fix.
  EXPECT_EQ((*tested)["summary"], locked);
  EXPECT_EQ((*tested)["steps"][0]["status"], "failed");
  const std::string step = (*tested)["steps"][0]["message"];
  EXPECT_EQ(step.find(locked), std::string::npos) << step;
  EXPECT_NE(step.find("Unlock the keyring"), std::string::npos) << step;

  ASSERT_NO_FATAL_FAILURE(unlock_login_keyring(::getenv("ORVANE_KEYRING_PASSWORD")));
  ASSERT_TRUE(adopt_unbound_keys(*folder.db, *folder.store));
  for (const Uuid& id : {*work, *legacy}) {
    auto signing = folder.signing_keys(id);
    ASSERT_TRUE(signing) << signing.error().message;
    EXPECT_EQ(signing->access_key_id.view(), "AKIAUSERKEYS0001");
    EXPECT_TRUE(delete_profile(*folder.db, *folder.store, id));
  }
}

// The same keyring on a display (keyring_unlock_prompt_test.sh answers the
// one prompt each phase may show, as a user would, and fails a phase that
// shows a second).
class KeyringUnlockPromptTest : public WithKeyring<::testing::Test> {
 protected:
  Uuid profile_named(Folder& folder, std::string_view name) {
    auto guard = folder.db->lock();
    const std::vector<Profile> profiles = load_profiles<ProfileJsonCodec>(guard).value();
    for (const auto& p : profiles) {
      if (p.name == name) return p.id;
    }
    ADD_FAILURE() << "no profile " << name << " in " << locked_folder_dir();
    return Uuid::new_v4();
  }
};

// Deleting a connection with stored keys asks once: dismissed, the delete
// ends as the locked-store error and the connection stays.
TEST_F(KeyringUnlockPromptTest, ADismissedPromptKeepsTheConnection) {
  if (keyring_phase() != "prompt-dismiss") GTEST_SKIP() << "run by keyring_unlock_prompt_test.sh";
  Folder folder(locked_folder_dir());
  const Uuid work = profile_named(folder, "Work");
  auto deleted = delete_profile(*folder.db, *folder.store, work);
  ASSERT_FALSE(deleted) << "a delete in a locked keyring reported success";
  EXPECT_EQ(deleted.error().message, "Could not read the credential: access to the credential store was denied.");
  EXPECT_NE(deleted.error().detail.value_or("").find("Unlock the keyring"), std::string::npos);
  EXPECT_EQ(folder.profile(work).name, "Work");
}

// The adoption at start-up waits for the prompt on a task of its own. A
// delete meanwhile, which holds the database lock, waits for it at the
// store; once the prompt is answered both end: the delete, and the
// adoption, whose keys sign for their connection.
TEST_F(KeyringUnlockPromptTest, UsesOfKeysWaitForTheAdoptionBehindThePrompt) {
  if (keyring_phase() != "prompt-unlock") GTEST_SKIP() << "run by keyring_unlock_prompt_test.sh";
  Folder folder(locked_folder_dir());
  const Uuid work = profile_named(folder, "Work");
  const Uuid legacy = profile_named(folder, "Legacy");
  auto system = std::make_shared<SystemCredentialStore>(folder.store->folder());
  std::shared_ptr<CredentialStore> store = adopt_unbound_keys_in_background(folder.db, system);

  // On a thread of its own, so that a deadlock fails the test instead of
  // holding it until CTest gives up.
  auto deleted = std::make_shared<std::promise<Result<void>>>();
  std::thread([&folder, store, work, deleted] { deleted->set_value(delete_profile(*folder.db, *store, work)); })
      .detach();
  auto done = deleted->get_future();
  if (done.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
    ADD_FAILURE() << "the delete and the adoption wait for each other";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  auto result = done.get();
  ASSERT_TRUE(result) << result.error().message;

  auto keys = load_secret_material(nullptr, *store, folder.profile(legacy));
  ASSERT_TRUE(keys) << keys.error().message;
  EXPECT_EQ(keys->access_key_id.view(), "AKIAUSERKEYS0001");
  bool marked = false;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !marked && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    auto guard = folder.db->lock();
    marked = load_setting_flag(guard, "unboundKeysAdopted").value();
  }
  EXPECT_TRUE(marked) << "the adoption did not mark itself done";
  EXPECT_TRUE(delete_profile(*folder.db, *store, legacy));
}

// "Test connection" on the editor's unsaved edit uses the stored keys
// exactly when saving the edit would keep them: the keys the editor shows
// (its hint), moved with an endpoint edit when they belong to the saved
// endpoint; never keys an import left behind without a hint.
struct UnsavedEdit {
  const char* name;
  std::function<Uuid(World&)> stored;
  std::function<void(ProfileInput&)> change;
  const char* status;                    // of the credentials step
  std::optional<std::string> message;    // of the credentials step, when it matters
};

void PrintTo(const UnsavedEdit& edit, std::ostream* out) { *out << edit.name; }

class UnsavedEditTest : public WithKeyring<::testing::TestWithParam<UnsavedEdit>> {};

// Writes the profile's row as it stands, without the profile commands.
void write_row(Folder& folder, const Profile& p) {
  auto guard = folder.db->lock();
  EXPECT_TRUE(update_profile_row<ProfileJsonCodec>(guard, p));
}

// A static profile on the user's endpoint whose keys an "sso" replacement
// of an earlier version hid (the hint went, the keys stayed bound there;
// imports now remove them).
Uuid hidden_by_sso(World& w) {
  Uuid id = w.a->create("Hidden", auth::Static{}, kUserEndpoint, user_keys());
  Profile p = w.a->profile(id);
  p.auth = auth::Sso{"dev"};
  p.credential_hint.reset();
  write_row(*w.a, p);
  return id;
}

TEST_P(UnsavedEditTest, UsesTheStoredKeysOnlyAsSavingWould) {
  World w;
  Uuid id = GetParam().stored(w);
  ProfileInput draft = input_of(w.a->profile(id));
  GetParam().change(draft);
  draft.endpoint = "http://127.0.0.1:9";  // nothing listens: only the credentials step matters
  draft.options.allow_insecure_http = true;
  draft.options.max_attempts = 1;
  TestConnectionArgs args;
  args.profile_id = id;
  args.input = std::move(draft);
  auto result = test_connection(*w.a->db, *w.a->store, std::move(args));
  ASSERT_TRUE(result) << result.error().message;
  const auto& step = (*result)["steps"][0];
  EXPECT_EQ(step["status"], GetParam().status) << step.dump();
  if (GetParam().message) {
    EXPECT_EQ(step["message"], *GetParam().message) << step.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Edits, UnsavedEditTest,
    ::testing::Values(
        UnsavedEdit{"own_keys_follow_an_endpoint_edit",
                    [](World& w) { return w.a->create("Own", auth::Static{}, kUserEndpoint, user_keys()); },
                    [](ProfileInput&) {}, "ok", "Credentials loaded."},
        UnsavedEdit{"keys_an_import_hid_are_not_used_when_the_kind_goes_back", hidden_by_sso,
                    [](ProfileInput& input) { input.auth = auth::Static{}; }, "failed", std::string(kNoKeys)},
        UnsavedEdit{"keys_an_import_hid_are_not_used_by_a_role", hidden_by_sso,
                    [](ProfileInput& input) { input.auth = kAssumeRoleStatic; }, "failed", std::string(kNoKeys)},
        UnsavedEdit{"keys_an_import_left_bound_elsewhere_are_not_used",
                    [](World& w) {
                      // Bound to the user's endpoint, under a profile at another
                      // one that does not show them, as imports of earlier
                      // versions left them.
                      Uuid id = w.a->create("Left", auth::Static{}, kEvilEndpoint, user_keys());
                      EXPECT_TRUE(w.a->store->save_profile_secret(
                          id, StoredSecret{user_keys(), endpoint_binding(kUserEndpoint)}));
                      Profile p = w.a->profile(id);
                      p.credential_hint.reset();
                      write_row(*w.a, p);
                      return id;
                    },
                    [](ProfileInput&) {}, "failed", std::string(kNoKeys)},
        // Saving the change to "sso" removes the keys: the test asks the
        // AWS CLI profile, which this sandbox does not have.
        UnsavedEdit{"an_edit_to_sso_uses_no_stored_key",
                    [](World& w) { return w.a->create("Own", auth::Static{}, kUserEndpoint, user_keys()); },
                    [](ProfileInput& input) { input.auth = auth::Sso{"dev"}; }, "failed", std::nullopt}),
    [](const ::testing::TestParamInfo<UnsavedEdit>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane
