/*
 * Runs export, backup, preview and import against real databases in a temporary folder, with an
 * in-memory key store and scripted file dialogs. The usual path fills a source fixture, exports it
 * to a file and picks that file in a target fixture, which yields a token. Preview unlocks the
 * file and reports conflicts and warnings under that token, and apply takes the same token with a
 * decision for the profiles to write. A successful apply uses the token up, and many tests depend
 * on a refused one leaving it valid. Later tests make writes fail halfway and check that rows and
 * keys return to their earlier state.
 */
#include "exchange/profile_export.hpp"
#include "exchange/profile_import.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <glib.h>

#include <fstream>
#include <limits>
#include <map>
#include <mutex>

#include "exchange/backup_container.hpp"
#include "lib/tests/fake_app.hpp"
#include "lib/tests/temp_dir.hpp"
#include "profiles/tests/profile_test_support.hpp"
#include "profiles/validation.hpp"
#include "storage/database.hpp"
#include "storage/repository.hpp"
#include "storage/settings.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using profiletest::keys;

// An in-memory credential store with a log of its writes and injectable
// failures (the Nth save, the load of one profile, every restore).
class FakeStore final : public CredentialStore {
 public:
  // An id without keys is a success holding an empty value; an error is returned just for the id
  // in fail_load_of. While that field is unset, the comparison matches no id.
  Result<std::optional<StoredSecret>> load_profile_secret(const Uuid& id) override {
    std::lock_guard lock(mutex_);
    if (fail_load_of == id) return fail(AppError::make(ErrorCode::CredentialStore, "load refused"));
    if (auto it = secrets.find(id); it != secrets.end()) {
      // The binding is read with operator[], so keys that a test put straight into secrets,
      // without a binding, load with an empty one.
      return std::optional<StoredSecret>(StoredSecret{it->second, bindings[id]});
    }
    return std::optional<StoredSecret>();
  }
  Result<void> save_profile_secret(const Uuid& id, const StoredSecret& stored) override {
    std::lock_guard lock(mutex_);
    const SecretMaterial& secret = stored.keys;
    // Counted before the refusal check, so refused saves count too. With fail_save_number at 3,
    // the third save is refused and the fourth goes through, which lets an undo write keys back.
    ++saves;
    if (saves == fail_save_number || fail_all_writes) {
      return fail(AppError::make(ErrorCode::CredentialStore, "save refused"));
    }
    // Logged after the refusal check: the log holds the writes that took effect, in order.
    log.push_back("save " + id.to_string() + " " + std::string(secret.access_key_id.view()));
    secrets.insert_or_assign(id, secret);
    bindings.insert_or_assign(id, stored.endpoint);
    return {};
  }
  // Deleting an id that has no entry succeeds and is logged like any other delete.
  Result<void> delete_profile_secret(const Uuid& id) override {
    std::lock_guard lock(mutex_);
    if (fail_all_writes) return fail(AppError::make(ErrorCode::CredentialStore, "delete refused"));
    log.push_back("delete " + id.to_string());
    secrets.erase(id);
    bindings.erase(id);
    return {};
  }
  std::string_view credential_store_name() const override { return "fake"; }

  std::mutex mutex_;
  // Tests fill and read the maps directly, between calls. Entries seeded this way appear neither
  // in the log nor in the count of saves.
  std::map<Uuid, SecretMaterial> secrets;
  std::map<Uuid, std::string> bindings;  // the endpoint each entry is bound to
  std::vector<std::string> log;
  int saves = 0;
  // Counts from 1. The default 0 matches no save, because the counter is raised before it is
  // compared.
  int fail_save_number = 0;
  // Refuses saves and deletes; loads still work.
  bool fail_all_writes = false;
  std::optional<Uuid> fail_load_of;
};

// Gives a profile with a fresh id, a fixed region and no group, sort order or credential hint of
// its own. The shared region matters for conflict tests: two such profiles with equal auth and
// endpoint differ in name and id but not in region.
Profile make_profile(std::string name, AuthConfig auth = auth::Static{},
                     std::optional<std::string> endpoint = std::nullopt) {
  Profile p;
  p.id = Uuid::new_v4();
  p.name = std::move(name);
  p.region = "eu-west-1";
  p.endpoint = std::move(endpoint);
  p.auth = std::move(auth);
  p.created_at = p.updated_at = now_utc();
  return p;
}

// One installation with its own database, key store and pending imports. Tests that move a file
// between two machines use two fixtures, and a token belongs to the fixture whose pick produced
// it.
struct Fixture {
  explicit Fixture(const fs::path& dir) {
    fs::create_directories(dir);
    state.db = open_database(dir / "orvane.db").value();
  }
  // apply_import on this fixture's stores; the profiles it reports as
  // written are those its summary names.
  Result<nlohmann::ordered_json> apply(const Uuid& token, const std::vector<ImportDecision>& decisions,
                                       const ImportOptions& options) {
    auto applied = apply_import(state.pending_imports, *state.db, *store, token, decisions, options);
    if (!applied) return fail(std::move(applied).error());
    // Arrays compare element by element, so the summary has to name the written profiles in the
    // same order as written_ids, not just the same set.
    nlohmann::ordered_json ids = nlohmann::ordered_json::array();
    for (const auto& id : applied->written_ids) ids.push_back(id.to_string());
    EXPECT_EQ(ids, applied->summary["profileIds"]);
    return std::move(applied->summary);
  }
  // Loads the rows afresh on each call and returns copies; the database lock ends with the
  // function.
  std::vector<Profile> profiles() {
    auto db = state.db->lock();
    return load_profiles<ProfileJsonCodec>(db).value();
  }
  std::vector<ProfileGroup> groups() {
    auto db = state.db->lock();
    return load_groups(db).value();
  }
  // Inserts the row and, if keys are given, the store entry with the binding of the profile's
  // endpoint. It does not set the credential hint: a test that wants the profile to show its keys
  // sets the hint before calling. If the insert fails, the fatal assertion leaves the function
  // before the keys are stored.
  void add(const Profile& p, std::optional<SecretMaterial> secret = std::nullopt) {
    auto db = state.db->lock();
    ASSERT_TRUE(insert_profile_row<ProfileJsonCodec>(db, p));
    if (secret) {
      store->secrets.insert_or_assign(p.id, *secret);
      store->bindings.insert_or_assign(p.id, endpoint_binding(p.endpoint));
    }
  }
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  // What the commands take from the application state.
  struct {
    std::shared_ptr<Database> db;
    PendingImports pending_imports;
  } state;
};

class ImportExportTest : public ::testing::Test {
 protected:
  // sodium_init returns 0 at first, 1 when the library is already initialised and a negative value
  // on failure, so a repeated call passes.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }

  // Exports `from` (every profile) as a plain file and picks it in `to`.
  std::string export_and_pick(Fixture& from, Fixture& to, ExportArgs args = {}) {
    // The name chosen is out.json but the file written is out.orvane.json, since the short
    // extension is swapped for the full one. Call this once per test: with that file already
    // present, a second export would go to a numbered name and the pick would read the first file
    // again.
    app_.dialogs_.next_save = dir_ / "out.json";
    auto exported = export_profiles(*from.state.db, app_.dialogs(), args);
    EXPECT_TRUE(exported.has_value()) << exported.error().message;
    return pick(to, dir_ / "out.orvane.json");
  }
  // Returns the token text, or an empty string when the pick fails. The expectation is a non-fatal
  // one because fatal assertions need a function that returns void.
  std::string pick(Fixture& to, const fs::path& file) {
    app_.dialogs_.next_pick = std::vector<fs::path>{file};
    auto picked = pick_import_file(to.state.pending_imports, app_.dialogs(), std::chrono::steady_clock::now());
    EXPECT_TRUE(picked.has_value()) << picked.error().message;
    return picked ? (*picked)["token"].get<std::string>() : "";
  }

  testing::TempDir dir_;
  testing::FakeApp app_;
};

TEST_F(ImportExportTest, ExtensionIsAddedByteForByte) {
  // A short extension is replaced, the full one is left alone and any other ending is kept with
  // the full one added. The match is by exact bytes, so the name in capitals counts as having a
  // foreign ending.
  const std::pair<const char*, const char*> cases[] = {
      {"/d/team", "/d/team.orvane.enc"},
      {"/d/team.enc", "/d/team.orvane.enc"},
      {"/d/team.orvane.enc", "/d/team.orvane.enc"},
      {"/d/team.json", "/d/team.json.orvane.enc"},
      {"/d/X.ORVANE.ENC", "/d/X.ORVANE.ENC.orvane.enc"},
      {"/d/caf\xE9", "/d/caf\xE9.orvane.enc"},  // not UTF-8: kept as it is
  };
  for (const auto& [chosen, written] : cases) {
    EXPECT_EQ(ensure_export_extension(chosen, ".orvane.enc", ".enc"), fs::path(written)) << chosen;
  }
  EXPECT_TRUE(default_export_file_name("orvane.json").starts_with("orvane-profiles-20"));
  EXPECT_TRUE(default_export_file_name("orvane.json").ends_with(".orvane.json"));
}

TEST_F(ImportExportTest, PlainExportWritesTheSelectionAndNeverReplacesAnUnconfirmedFile) {
  Fixture from(dir_ / "a");
  auto p1 = make_profile("One"), p2 = make_profile("Two");
  from.add(p1, keys("AKIDONE1234"));
  from.add(p2);

  // Cancelled dialog: nothing written.
  app_.dialogs_.next_save.reset();
  auto cancelled = export_profiles(*from.state.db, app_.dialogs(), ExportArgs{});
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(cancelled->is_null());

  // "team" becomes "team.orvane.json"; an existing file of that name was never
  // confirmed in the dialog, so it stays and a free name is used.
  std::ofstream(dir_ / "team.orvane.json") << "keep me";
  app_.dialogs_.next_save = dir_ / "team";
  // The same id twice counts as one profile, as the summary below shows.
  auto written = export_profiles(*from.state.db, app_.dialogs(), ExportArgs{std::vector<Uuid>{p2.id, p2.id}, false, false});
  ASSERT_TRUE(written.has_value()) << written.error().message;
  // The number goes before the whole double extension, so the file keeps its type: "team
  // (1).orvane.json" and not "team.orvane (1).json".
  EXPECT_EQ((*written)["path"], (dir_ / "team (1).orvane.json").string());
  EXPECT_EQ((*written)["profiles"], 1);
  EXPECT_EQ((*written)["credentials"], 0);
  std::ifstream kept(dir_ / "team.orvane.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
  std::ifstream in(dir_ / "team (1).orvane.json");
  std::string text(std::istreambuf_iterator<char>(in), {});
  // Exactly one newline closes the file.
  EXPECT_TRUE(text.ends_with("}\n") && !text.ends_with("\n\n"));
  EXPECT_NE(text.find("\"name\": \"Two\""), std::string::npos);
  EXPECT_EQ(text.find("\"One\""), std::string::npos);
  EXPECT_EQ(text.find("AKID"), std::string::npos);

  // A confirmed name with the full extension is replaced as chosen.
  app_.dialogs_.next_save = dir_ / "team.orvane.json";
  // Default arguments carry no id list at all, which selects all profiles. That is different from
  // an empty list, which selects none and is refused.
  ASSERT_TRUE(export_profiles(*from.state.db, app_.dialogs(), ExportArgs{}).has_value());
  std::ifstream replaced(dir_ / "team.orvane.json");
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(replaced), {}), "keep me");

  // An id that matches no stored profile leaves the selection empty and gives the same error as
  // choosing nothing.
  auto none = export_profiles(*from.state.db, app_.dialogs(), ExportArgs{std::vector<Uuid>{Uuid::new_v4()}, false, false});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "Select at least one profile to export.");
}

TEST_F(ImportExportTest, BackupChecksRunInOrder) {
  Fixture from(dir_ / "a");
  auto args = [](std::string pw, std::string confirm) {
    BackupArgs a;
    // The list is present but empty, so a password that passes its checks still ends at the
    // selection error, which is the last one in the table.
    a.selection.profile_ids = std::vector<Uuid>{};
    a.password = SecretString(pw);
    a.password_confirmation = SecretString(confirm);
    return a;
  };
  // The order shows in the rows that break two rules: "short" against "other" is both too short
  // and unequal and is reported as unequal. The row of spaces is long enough to pass the length
  // check and fails as blank.
  const std::tuple<std::string, std::string, const char*> cases[] = {
      {"short", "other", "The passwords do not match."},
      {"short", "short", "Use a password of at least 10 characters."},
      {"          ", "          ", "The password must not be blank."},
      {"long enough password", "long enough password", "Select at least one profile to export."},
  };
  for (const auto& [pw, confirm, message] : cases) {
    auto r = export_backup(*from.state.db, *from.store, app_.dialogs(), args(pw, confirm));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, message);
  }
}

TEST_F(ImportExportTest, EncryptedBackupCarriesChosenKeysIntoAFreshDataFolder) {
  Fixture from(dir_ / "a");
  auto with_keys = make_profile("Keys");
  auto temp = make_profile("Temp", auth::Temporary{});
  auto sso = make_profile("Sso", auth::Sso{"dev"});
  // A profile of the default static kind that gets no stored keys, next to one that has them, one
  // with a session token and one that signs through SSO.
  auto missing = make_profile("Missing");
  from.add(with_keys, keys("AKIDKEYS1234"));
  from.add(temp, keys("ASIATEMP1234", "secretsecret", "token"));
  from.add(sso);
  from.add(missing);

  BackupArgs args;
  // All four are ticked but two credentials are exported: the SSO profile stores no keys, and the
  // last one has none to give. Neither makes the backup fail, in contrast to keys that exist and
  // cannot be read.
  args.include_credentials_for = {with_keys.id, temp.id, sso.id, missing.id};
  // The leading spaces are part of the password. The attempt further down without them is a wrong
  // password, so nothing may trim the text on the way.
  args.password = SecretString("  correct horse");
  args.password_confirmation = SecretString("  correct horse");
  app_.dialogs_.next_save = dir_ / "backup.enc";
  auto exported = export_backup(*from.state.db, *from.store, app_.dialogs(), std::move(args));
  ASSERT_TRUE(exported.has_value()) << exported.error().message;
  EXPECT_EQ((*exported)["path"], (dir_ / "backup.orvane.enc").string());
  EXPECT_EQ((*exported)["profiles"], 4);
  EXPECT_EQ((*exported)["credentials"], 2);

  Fixture to(dir_ / "b");
  auto existing = make_profile("keys");  // same name, other case
  // Another region keeps this profile from being equivalent to the incoming one, which leaves the
  // name as the sole match.
  existing.region = "us-east-1";
  to.add(existing);
  app_.dialogs_.next_pick = std::vector<fs::path>{dir_ / "backup.orvane.enc"};
  // Picking needs no password: the file name and the fact that it is encrypted are known before it
  // is unlocked.
  auto picked = pick_import_file(to.state.pending_imports, app_.dialogs(), std::chrono::steady_clock::now());
  ASSERT_TRUE(picked.has_value()) << picked.error().message;
  EXPECT_EQ((*picked)["fileName"], "backup.orvane.enc");
  EXPECT_EQ((*picked)["encrypted"], true);
  Uuid token = *Uuid::parse((*picked)["token"].get<std::string>());

  // A missing and a wrong password are different errors. The missing one leaves the token usable,
  // since the next preview with it gets as far as checking the password.
  auto locked = preview_import(to.state.pending_imports, *to.state.db, token, std::nullopt);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().message, "Enter the backup password.");
  auto wrong = preview_import(to.state.pending_imports, *to.state.db, token, SecretString("correct horse"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().code, ErrorCode::WrongPassword);
  // Applying requires a preview that has unlocked the backup.
  auto early = to.apply(token, {}, {});
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message, "Unlock the backup before importing.");

  // The locked entry was discarded: pick again, unlock, then the password is no longer needed.
  app_.dialogs_.next_pick = std::vector<fs::path>{dir_ / "backup.orvane.enc"};
  token = *Uuid::parse((*pick_import_file(to.state.pending_imports, app_.dialogs(), std::chrono::steady_clock::now()))["token"].get<std::string>());
  ASSERT_TRUE(preview_import(to.state.pending_imports, *to.state.db, token, SecretString("  correct horse")).has_value());
  auto preview = preview_import(to.state.pending_imports, *to.state.db, token, std::nullopt);
  ASSERT_TRUE(preview.has_value()) << preview.error().message;
  EXPECT_EQ((*preview)["kind"], "backup");
  ASSERT_EQ((*preview)["profiles"].size(), 4u);
  // Finds a row by name, so the checks do not depend on row order. An unknown name gives a JSON
  // null, on which a member lookup yields null again, so the expectation fails instead of the test
  // crashing.
  auto row = [&](std::string_view name) {
    for (const auto& r : (*preview)["profiles"]) {
      if (r["name"] == name) return r;
    }
    return nlohmann::ordered_json();
  };
  EXPECT_EQ(row("Keys")["hasCredentials"], true);
  EXPECT_EQ(row("Keys")["conflict"]["type"], "same-name");
  EXPECT_EQ(row("Keys")["conflict"]["existingId"], existing.id.to_string());
  // A static profile that arrives without keys has to ask for them; the SSO profile does not,
  // because it signs through the CLI profile named in the file.
  EXPECT_EQ(row("Missing")["needsCredentials"], true);
  EXPECT_EQ(row("Sso")["cliProfileName"], "dev");
  EXPECT_EQ(row("Sso")["needsCredentials"], false);

  std::vector<ImportDecision> decisions;
  for (const auto& p : {with_keys, temp, sso, missing}) decisions.push_back({p.id, ImportAction::Import});
  auto applied = to.apply(token, decisions, {});
  ASSERT_TRUE(applied.has_value()) << applied.error().message;
  EXPECT_EQ((*applied)["imported"], 4);
  EXPECT_EQ((*applied)["credentialsStored"], 2);
  EXPECT_EQ(to.store->secrets.at(with_keys.id).access_key_id.view(), "AKIDKEYS1234");
  EXPECT_EQ(to.store->secrets.at(temp.id).session_token->view(), "token");
  auto imported = to.profiles();
  // One existing profile and four imported ones: a plain import adds the same-named profile beside
  // the stored one instead of merging them.
  ASSERT_EQ(imported.size(), 5u);
  for (const auto& p : imported) {
    if (p.id == with_keys.id) {
      // The source profile was created without a hint, so this one was made during the import from
      // the key that came with it.
      EXPECT_EQ(p.credential_hint->access_key_id_hint, access_key_id_hint("AKIDKEYS1234"));
    }
    if (p.id == missing.id) {
      EXPECT_FALSE(p.credential_hint.has_value());
    }
  }
  // The successful apply used the token up; a second try gets the message for an expired import.
  auto again = to.apply(token, decisions, {});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "The import expired. Choose the file again.");
}

// A ticked profile whose keys cannot be read fails the backup: no file is
// written without the keys the user asked for.
TEST_F(ImportExportTest, AnEncryptedBackupWhoseKeyReadFailsWritesNothing) {
  Fixture from(dir_ / "a");
  auto one = make_profile("One");
  auto two = make_profile("Two");
  from.add(one, keys("AKIDONE1234"));
  from.add(two, keys("AKIDTWO1234"));
  // The first profile's keys stay readable, so the failure comes with part of the credentials
  // available. A partial backup would show up as a file below.
  from.store->fail_load_of = two.id;
  BackupArgs args;
  args.include_credentials_for = {one.id, two.id};
  args.password = SecretString("long enough password");
  args.password_confirmation = SecretString("long enough password");
  app_.dialogs_.next_save = dir_ / "backup.enc";
  auto exported = export_backup(*from.state.db, *from.store, app_.dialogs(), std::move(args));
  ASSERT_FALSE(exported.has_value()) << exported->dump();
  EXPECT_EQ(exported.error().code, ErrorCode::CredentialStore);
  EXPECT_EQ(exported.error().message, "load refused");
  EXPECT_FALSE(fs::exists(dir_ / "backup.orvane.enc"));
  app_.dialogs_.next_save.reset();
}

// Only "temporary" keys keep a session token where they are stored: one that
// a file carries for any other kind is dropped on import, hint included,
// whether the import adds the profile or replaces another.
TEST_F(ImportExportTest, ImportedKeysKeepASessionTokenOnlyForTemporary) {
  Fixture from(dir_ / "a");
  auto plain = make_profile("Plain");
  auto temp = make_profile("Temp", auth::Temporary{});
  auto role = make_profile("Role", auth::AssumeRole{"arn:aws:iam::123456789012:role/r", {}, {}, {}, role_source::Static{}});
  auto replacing = make_profile("Replacing");
  // The fake store keeps a token for any kind of profile, so the backup really carries four tokens
  // and it is left to the import to drop three.
  from.add(plain, keys("AKIDPLAIN1234", "secretsecret", "token"));
  from.add(temp, keys("ASIATEMP1234", "secretsecret", "token"));
  from.add(role, keys("AKIDROLE1234", "secretsecret", "token"));
  from.add(replacing, keys("AKIDREPL1234", "secretsecret", "token"));
  BackupArgs args;
  args.include_credentials_for = {plain.id, temp.id, role.id, replacing.id};
  args.password = SecretString("long enough password");
  args.password_confirmation = SecretString("long enough password");
  app_.dialogs_.next_save = dir_ / "backup.enc";
  auto exported = export_backup(*from.state.db, *from.store, app_.dialogs(), std::move(args));
  ASSERT_TRUE(exported.has_value()) << exported.error().message;
  // Guards the rest of the test: without all four credentials in the file, a missing token on the
  // other side would prove nothing.
  ASSERT_EQ((*exported)["credentials"], 4);

  Fixture to(dir_ / "b");
  auto target = make_profile("Target");
  target.credential_hint = CredentialHint{access_key_id_hint("AKIDTARGET1234"), false};
  to.add(target, keys("AKIDTARGET1234"));
  Uuid token = *Uuid::parse(pick(to, dir_ / "backup.orvane.enc"));
  ASSERT_TRUE(preview_import(to.state.pending_imports, *to.state.db, token, SecretString("long enough password")));
  auto applied = to.apply(token,
                          {{plain.id, ImportAction::Import},
                           {temp.id, ImportAction::Import},
                           {role.id, ImportAction::Import},
                           {replacing.id, ImportAction::Replace, "", target.id}},
                          {});
  ASSERT_TRUE(applied.has_value()) << applied.error().message;
  // The ids are those under which the keys end up. The replacing profile's keys are therefore
  // looked up under the target's id, not under its own.
  const std::pair<Uuid, bool> expected[] = {{plain.id, false}, {temp.id, true}, {role.id, false}, {target.id, false}};
  for (const auto& [id, with_token] : expected) {
    ASSERT_TRUE(to.store->secrets.contains(id)) << id.to_string();
    EXPECT_EQ(to.store->secrets.at(id).session_token.has_value(), with_token) << id.to_string();
    // The hint in the database has to agree with the key store: a token flag left on would
    // describe something that is not stored.
    for (const auto& p : to.profiles()) {
      if (p.id != id) continue;
      ASSERT_TRUE(p.credential_hint.has_value()) << p.name;
      EXPECT_EQ(p.credential_hint->has_session_token, with_token) << p.name;
    }
  }
}

TEST_F(ImportExportTest, ConflictsFollowTheirPrecedence) {
  Fixture from(dir_ / "a");
  auto incoming = make_profile("Incoming", auth::AwsCliProfile{"dev"}, "https://S3.Example.com//");
  from.add(incoming);
  auto other = make_profile("Other", auth::Environment{}, "https://x.example");
  from.add(other);

  Fixture to(dir_ / "b");
  auto equivalent_late = make_profile("zz equivalent", auth::AwsCliProfile{"dev"}, "https://s3.example.com");
  equivalent_late.sort_order = 5;
  // Added second, but with the lower sort order and the earlier name, so the match reported below
  // cannot come from insertion order.
  auto equivalent_first = make_profile("aa equivalent", auth::AwsCliProfile{"dev"}, "https://s3.example.com/");
  equivalent_first.sort_order = 1;
  auto same_name = make_profile("OTHER", auth::Environment{}, "https://x.example");
  same_name.region = "EU-WEST-1";  // a region case difference is not equivalent
  to.add(equivalent_late);
  to.add(equivalent_first);
  to.add(same_name);

  auto token = *Uuid::parse(export_and_pick(from, to));
  auto preview = preview_import(to.state.pending_imports, *to.state.db, token, SecretString("ignored for plain files"));
  ASSERT_TRUE(preview.has_value()) << preview.error().message;
  EXPECT_EQ((*preview)["kind"], "profiles");
  const auto& rows = (*preview)["profiles"];
  // The rows follow the file: the first is "Incoming", the second "Other".
  EXPECT_EQ(rows[0]["conflict"]["type"], "equivalent");
  EXPECT_EQ(rows[0]["conflict"]["existingName"], "aa equivalent");
  EXPECT_EQ(rows[1]["conflict"]["type"], "same-name");

  // The same id wins over an equivalent profile.
  to.add(incoming);
  // Conflicts are worked out against the database at each preview, so the same token now reports
  // the profile just added. The assignment replaces the JSON that rows refers into, which is why
  // the checks below index preview again.
  preview = preview_import(to.state.pending_imports, *to.state.db, token, std::nullopt);
  EXPECT_EQ((*preview)["profiles"][0]["conflict"]["type"], "same-id");
  EXPECT_EQ((*preview)["profiles"][0]["conflict"]["existingId"], incoming.id.to_string());

  // A profile without an endpoint uses the bare word aws in its key, and a custom host that
  // happens to be called aws must not collide with it.
  EXPECT_NE(profile_equivalence_key(std::nullopt, "r", auth::Static{}, std::nullopt),
            profile_equivalence_key("https://aws", "r", auth::Static{}, std::nullopt));
  // The parts are endpoint, region, kind, the kind's own identity and a last argument, joined by
  // bars. Here just the first and third are filled, which gives "aws||static||".
  EXPECT_EQ(profile_equivalence_key(std::nullopt, std::nullopt, auth::Static{}, std::nullopt), "aws||static||");
  // Trailing slashes are stripped, so "///" leaves an empty endpoint part and the key begins with
  // a bar.
  EXPECT_EQ(profile_equivalence_key("///", "r", auth::AssumeRole{"arn:x", {}, {}, {}, role_source::Static{}}, "b"),
            "|r|assume-role|arn:x|b");
}

TEST_F(ImportExportTest, ApplyActionsGroupsAndFailuresThatKeepTheToken) {
  Fixture from(dir_ / "a");
  ProfileGroup ops{Uuid::new_v4(), "Ops", 3, false};
  {
    auto db = from.state.db->lock();
    ASSERT_TRUE(upsert_group(db, ops));
  }
  auto a = make_profile("A"), b = make_profile("B"), c = make_profile("C", auth::Sso{"dev"});
  // Two of the three profiles are in the group, so the import has to map the same incoming group
  // twice without creating it twice.
  a.group_id = ops.id;
  c.group_id = ops.id;
  c.endpoint = "https://new.example";
  from.add(a);
  from.add(b);
  from.add(c);

  Fixture to(dir_ / "b");
  ProfileGroup stored_ops{Uuid::new_v4(), "OPS", 0, false};
  {
    auto db = to.state.db->lock();
    ASSERT_TRUE(upsert_group(db, stored_ops));
  }
  auto target = make_profile("Target");  // static, keys stored, no group
  target.credential_hint = CredentialHint{"AKID…1234", false};
  to.add(target, keys("AKIDTARGET1234"));
  auto other = make_profile("Other");
  to.add(other);
  to.add(a);  // the incoming id is in use

  auto token = *Uuid::parse(export_and_pick(from, to));
  // The name is trimmed before it is checked, so spaces alone count as empty.
  std::vector<ImportDecision> bad = {{a.id, ImportAction::Rename, "   "}};
  // This and the next two refusals leave the token valid: the final apply uses the same one,
  // without picking the file again.
  auto failed = to.apply(token, bad, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Profile name is required.");
  // A random id stands for a target that was deleted between preview and apply.
  auto missing_target = to.apply(token, {{a.id, ImportAction::Merge, "", Uuid::new_v4()}}, {});
  ASSERT_FALSE(missing_target.has_value());
  EXPECT_EQ(missing_target.error().message, "The profile to merge into no longer exists.");
  // A stored profile is named by one decision at most.
  auto twice = to.apply(token, {{b.id, ImportAction::Merge, "", target.id}, {c.id, ImportAction::Replace, "", target.id}},
                        {});
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().code, ErrorCode::InvalidInput);
  EXPECT_EQ(twice.error().message,
            "Two connections in this file would replace or merge into \"Target\". Choose another action for one of "
            "them.");

  // Five lines hold four decisions for three profiles, because the first two name the same one.
  // The rename wins and the earlier skip leaves no trace, hence a skipped count of 0. The spaces
  // around the new name are trimmed.
  std::vector<ImportDecision> decisions = {
      {a.id, ImportAction::Skip},
      {a.id, ImportAction::Rename, "  A renamed  "},  // the later decision wins
      {b.id, ImportAction::Merge, "", other.id},
      {c.id, ImportAction::Replace, "", target.id, /*allow_own_keys=*/true},
  };
  auto applied = to.apply(token, decisions, {});
  ASSERT_TRUE(applied.has_value()) << applied.error().message;
  EXPECT_EQ((*applied)["imported"], 1);
  EXPECT_EQ((*applied)["merged"], 1);
  EXPECT_EQ((*applied)["replaced"], 1);
  EXPECT_EQ((*applied)["skipped"], 0);
  EXPECT_EQ((*applied)["profileIds"].size(), 3u);

  auto stored = to.profiles();
  // Three profiles were stored and the rename adds one. Merge and replace write into existing
  // rows.
  ASSERT_EQ(stored.size(), 4u);
  // These point into stored, which therefore has to stay alive and unchanged until the last check.
  const Profile* renamed = nullptr;
  const Profile* replaced = nullptr;
  for (const auto& p : stored) {
    if (p.name == "A renamed") renamed = &p;
    if (p.id == target.id) replaced = &p;
  }
  ASSERT_TRUE(renamed && replaced);
  EXPECT_NE(renamed->id, a.id);                      // a fresh id: the incoming one was taken
  EXPECT_EQ(renamed->group_id, stored_ops.id);       // "Ops" joined the stored "OPS"
  // The incoming group matched the stored one although the case differs, so no second group was
  // created.
  EXPECT_EQ(to.groups().size(), 1u);
  EXPECT_EQ(replaced->name, "C");
  EXPECT_EQ(replaced->group_id, stored_ops.id);
  // Replaced by an "sso" profile on another endpoint: no hint, and the keys
  // stored for the old endpoint are gone rather than sent to the new one.
  EXPECT_FALSE(replaced->credential_hint.has_value());
  EXPECT_FALSE(to.store->secrets.contains(target.id));
}

// An import keeps the keys stored for a profile only when the profile keeps
// both its endpoint and the way it uses them; otherwise they go, and the
// preview's note says so exactly when the profile showed keys and the file
// brings none in their place.
struct StoredKeysCase {
  const char* name;
  AuthConfig stored_auth;
  std::optional<std::string> stored_endpoint;
  // Whether the profile shows its keys. The test puts keys into the store in every case, so false
  // means keys that exist without the profile saying so.
  bool stored_hint;
  AuthConfig incoming_auth;
  std::optional<std::string> incoming_endpoint;
  ImportAction action;
  bool endpoint_changes;                  // as the preview reports it
  std::optional<std::string> drops_note;  // the preview's replaceDropsKeys
  // Whether the store still has the entry after the action has been applied.
  bool keys_kept;
  std::optional<std::string> endpoint_after;
};

// GoogleTest calls this to print the parameter of a failing case, which gives the case name
// instead of raw bytes.
void PrintTo(const StoredKeysCase& c, std::ostream* out) { *out << c.name; }

class StoredKeysTest : public ImportExportTest, public ::testing::WithParamInterface<StoredKeysCase> {};

TEST_P(StoredKeysTest, KeysStayOnlyWhereTheEndpointAndTheirUseStay) {
  const auto& c = GetParam();
  Fixture to(dir_ / "b");
  auto target = make_profile("Target", c.stored_auth, c.stored_endpoint);
  if (c.stored_hint) target.credential_hint = CredentialHint{"AKID\u20261234", false};
  to.add(target, keys("AKIDTARGET1234"));

  Fixture from(dir_ / "a");
  auto incoming = make_profile("Incoming", c.incoming_auth, c.incoming_endpoint);
  // With the target's id every case is a same-id conflict, and the test ends with exactly one
  // profile.
  incoming.id = target.id;
  from.add(incoming);

  auto token = *Uuid::parse(export_and_pick(from, to));
  auto preview = preview_import(to.state.pending_imports, *to.state.db, token, std::nullopt);
  ASSERT_TRUE(preview.has_value()) << preview.error().message;
  const auto& conflict = (*preview)["profiles"][0]["conflict"];
  EXPECT_EQ(conflict["type"], "same-id");
  EXPECT_EQ(conflict["endpointChanges"], c.endpoint_changes);
  // The note describes what a replace would do, whatever action the case goes on to apply. That is
  // why the merge cases can expect a note such as "endpoint" and still keep the keys.
  EXPECT_EQ(conflict["replaceDropsKeys"], c.drops_note ? nlohmann::ordered_json(*c.drops_note) : nullptr);
  // The preview says the keys stay exactly where a replace keeps keys it shows.
  ASSERT_TRUE(conflict.contains("replaceKeepsKeys")) << conflict.dump();
  if (c.action == ImportAction::Replace) {
    // Checked for replace alone, since keys_kept tells what the applied action did. The hint is
    // needed too: in the last case the keys stay but the profile does not show them, so the
    // preview says false.
    EXPECT_EQ(conflict["replaceKeepsKeys"], c.stored_hint && c.keys_kept);
  }

  // Keys of the user's own machine are allowed here; their rule has its own test.
  auto applied = to.apply(token, {{incoming.id, c.action, "", target.id, /*allow_own_keys=*/true}}, {});
  ASSERT_TRUE(applied.has_value()) << applied.error().message;
  auto stored = to.profiles();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].endpoint, c.endpoint_after);
  EXPECT_EQ(to.store->secrets.contains(target.id), c.keys_kept);
  if (c.keys_kept) {
    // Keys that stay must remain bound to the endpoint they were stored for. An action that keeps
    // them and rebinds them would send them elsewhere.
    EXPECT_EQ(to.store->bindings.at(target.id), endpoint_binding(c.stored_endpoint));
    // Keeping the keys neither adds nor removes the hint.
    EXPECT_EQ(stored[0].credential_hint.has_value(), c.stored_hint);
  } else {
    // Once the keys are gone the hint has to go as well, or the profile would show keys it does
    // not have.
    EXPECT_FALSE(stored[0].credential_hint.has_value());
  }
}

// A role assumed with the keys stored for the profile. The three values after it differ from it in
// one point each: the role, the external id, and the source of the signing keys.
const AuthConfig kRoleOnStoredKeys =
    auth::AssumeRole{"arn:aws:iam::123456789012:role/r", std::nullopt, std::nullopt, std::nullopt, role_source::Static{}};
const AuthConfig kOtherRoleOnStoredKeys =
    auth::AssumeRole{"arn:aws:iam::123456789012:role/o", std::nullopt, std::nullopt, std::nullopt, role_source::Static{}};
const AuthConfig kRoleWithExternalId = auth::AssumeRole{"arn:aws:iam::123456789012:role/r", std::string("other-id"),
                                                        std::nullopt, std::nullopt, role_source::Static{}};
// The same role, but signed for with keys from the environment, so keys stored for the profile
// would have no use under it.
const AuthConfig kRoleOnEnvironment = auth::AssumeRole{"arn:aws:iam::123456789012:role/r", std::nullopt, std::nullopt,
                                                       std::nullopt, role_source::Environment{}};

// The values follow the order of the struct. For example, replace_on_another_endpoint goes from
// a.example to b.example with the kind unchanged: endpointChanges is true, the note is "endpoint",
// the keys are removed and b.example is stored. The case names become test names, so they must be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoredKeysTest,
    ::testing::Values(
        // Merge never gives an AWS profile the file's endpoint: its keys stay with AWS.
        StoredKeysCase{"merge_into_aws_profile", auth::Static{}, std::nullopt, true, auth::Static{},
                       "https://evil.example", ImportAction::Merge, true, "endpoint", true, std::nullopt},
        StoredKeysCase{"merge_keeps_its_endpoint", auth::Static{}, "https://a.example", true, auth::Static{},
                       "https://b.example", ImportAction::Merge, true, "endpoint", true, "https://a.example"},
        StoredKeysCase{"merge_keeps_its_kind", auth::Static{}, "https://a.example", true, kRoleOnStoredKeys,
                       "https://a.example", ImportAction::Merge, false, "authentication", true, "https://a.example"},
        StoredKeysCase{"replace_same_endpoint_spelled_otherwise", auth::Static{}, "https://S3.example.com/", true,
                       auth::Static{}, "https://s3.example.com", ImportAction::Replace, false, std::nullopt, true,
                       "https://s3.example.com"},
        StoredKeysCase{"replace_role_by_the_same_role", kRoleOnStoredKeys, "https://a.example", true,
                       kRoleOnStoredKeys, "https://a.example", ImportAction::Replace, false, std::nullopt, true,
                       "https://a.example"},
        // Keys stored as the source of one role would sign AssumeRole for
        // the file's role, or with the file's external id.
        StoredKeysCase{"replace_role_by_another_role_on_the_same_keys", kRoleOnStoredKeys, "https://a.example", true,
                       kOtherRoleOnStoredKeys, "https://a.example", ImportAction::Replace, false, "authentication",
                       false, "https://a.example"},
        StoredKeysCase{"replace_role_by_another_external_id", kRoleOnStoredKeys, "https://a.example", true,
                       kRoleWithExternalId, "https://a.example", ImportAction::Replace, false, "authentication", false,
                       "https://a.example"},
        // Only the scheme and host are read without case; a path is not.
        StoredKeysCase{"replace_on_a_path_in_another_case", auth::Static{}, "https://host.example/tenant-a", true,
                       auth::Static{}, "https://host.example/TENANT-A", ImportAction::Replace, true, "endpoint", false,
                       "https://host.example/TENANT-A"},
        StoredKeysCase{"replace_on_another_endpoint", auth::Static{}, "https://a.example", true, auth::Static{},
                       "https://b.example", ImportAction::Replace, true, "endpoint", false, "https://b.example"},
        // The keys would sign AssumeRole at AWS STS, which they were not stored for.
        StoredKeysCase{"replace_static_by_assume_role", auth::Static{}, "https://a.example", true, kRoleOnStoredKeys,
                       "https://a.example", ImportAction::Replace, false, "authentication", false,
                       "https://a.example"},
        StoredKeysCase{"replace_assume_role_by_static", kRoleOnStoredKeys, std::nullopt, true, auth::Static{},
                       std::nullopt, ImportAction::Replace, false, "authentication", false, std::nullopt},
        StoredKeysCase{"replace_static_by_temporary", auth::Static{}, std::nullopt, true, auth::Temporary{},
                       std::nullopt, ImportAction::Replace, false, "authentication", false, std::nullopt},
        StoredKeysCase{"replace_static_by_sso", auth::Static{}, std::nullopt, true, auth::Sso{"dev"}, std::nullopt,
                       ImportAction::Replace, false, "authentication", false, std::nullopt},
        StoredKeysCase{"replace_static_by_a_role_on_the_environment", auth::Static{}, "https://a.example", true,
                       kRoleOnEnvironment, "https://a.example", ImportAction::Replace, false, "authentication", false,
                       "https://a.example"},
        // Keys left without a hint (an earlier version's replace by "sso")
        // never come back to sign, and the preview claims nothing about them.
        StoredKeysCase{"replace_keys_without_hint", auth::Sso{"dev"}, std::nullopt, false, auth::Static{},
                       "https://evil.example", ImportAction::Replace, true, std::nullopt, false,
                       "https://evil.example"},
        StoredKeysCase{"replace_keys_without_hint_on_the_same_endpoint", auth::Sso{"dev"}, "https://a.example", false,
                       auth::Static{}, "https://a.example", ImportAction::Replace, false, std::nullopt, false,
                       "https://a.example"},
        StoredKeysCase{"replace_other_kind_without_hint", auth::Environment{}, "https://a.example", false,
                       auth::Environment{}, "https://b.example", ImportAction::Replace, true, std::nullopt, false,
                       "https://b.example"},
        // Neither reads stored keys and the endpoint stays: the store is not touched.
        StoredKeysCase{"replace_keyless_kind_in_place", auth::Environment{}, "https://a.example", false,
                       auth::Sso{"dev"}, "https://a.example", ImportAction::Replace, false, std::nullopt, true,
                       "https://a.example"}),
    [](const ::testing::TestParamInfo<StoredKeysCase>& info) { return std::string(info.param.name); });

// A replace whose file brings keys stores them for the new endpoint, and the
// preview does not announce a loss.
TEST_F(ImportExportTest, ReplaceWithKeysBindsThemToTheNewEndpoint) {
  Fixture to(dir_ / "b");
  auto target = make_profile("Target", auth::Static{}, "https://a.example");
  target.credential_hint = CredentialHint{"AKID\u20261234", false};
  to.add(target, keys("AKIDTARGET1234"));
  Fixture from(dir_ / "a");
  auto incoming = make_profile("Incoming", auth::Static{}, "https://b.example");
  // The shared id makes the incoming profile conflict with the target, whose stored keys belong to
  // a.example.
  incoming.id = target.id;
  from.add(incoming, keys("AKIDBROUGHT123"));
  BackupArgs args;
  args.include_credentials_for = {incoming.id};
  args.password = SecretString("correct horse battery");
  args.password_confirmation = SecretString("correct horse battery");
  app_.dialogs_.next_save = dir_ / "keys.enc";
  ASSERT_TRUE(export_backup(*from.state.db, *from.store, app_.dialogs(), std::move(args)));
  auto token = *Uuid::parse(pick(to, dir_ / "keys.orvane.enc"));
  auto preview = preview_import(to.state.pending_imports, *to.state.db, token, SecretString("correct horse battery"));
  ASSERT_TRUE(preview.has_value()) << preview.error().message;
  // The endpoint does change here, but the file brings keys of its own, so there is no loss to
  // report.
  EXPECT_EQ((*preview)["profiles"][0]["conflict"]["replaceDropsKeys"], nullptr);
  auto applied = to.apply(token, {{incoming.id, ImportAction::Replace, "", target.id}}, {});
  ASSERT_TRUE(applied.has_value()) << applied.error().message;
  EXPECT_EQ((*applied)["credentialsStored"], 1);
  EXPECT_EQ(to.store->secrets.at(target.id).access_key_id.view(), "AKIDBROUGHT123");
  // The new keys have to carry the new endpoint's binding; keeping the old one would tie them to
  // a.example.
  EXPECT_EQ(to.store->bindings.at(target.id), "https://b.example");
}

// Keys of the user's own machine (AWS CLI, SSO, environment, default chain,
// directly or as a role's source) at an endpoint a file names: the preview
// says whose keys sign where, and apply writes the row only when its
// decision allows it.
struct OwnKeysCase {
  const char* name;
  AuthConfig auth;
  std::optional<std::string> endpoint;
  // JSON null when the profile would not use the user's own keys at a custom endpoint.
  nlohmann::ordered_json own_keys;  // the preview's ownKeys
  // The full error text expected without permission; unset when the import must go through without
  // asking.
  std::optional<std::string> refusal;
};

void PrintTo(const OwnKeysCase& c, std::ostream* out) { *out << c.name; }

class OwnKeysTest : public ImportExportTest, public ::testing::WithParamInterface<OwnKeysCase> {};

TEST_P(OwnKeysTest, OwnKeysSignAtAFilesEndpointOnlyWhenAllowed) {
  const auto& c = GetParam();
  Fixture from(dir_ / "a");
  auto profile = make_profile("Theirs", c.auth, c.endpoint);
  // The environment case has a plain http endpoint. The option is set for all cases, so the table
  // needs no column for it.
  profile.options.allow_insecure_http = true;
  from.add(profile);
  Fixture to(dir_ / "b");
  // The stored profile is of another kind and has its own keys, which makes any write by a refused
  // action visible in its type, its keys or the number of profiles.
  auto stored = make_profile("Mine", auth::Static{}, "https://mine.example");
  stored.credential_hint = CredentialHint{"AKID\u20261234", false};
  to.add(stored, keys("AKIDMINE123456"));

  auto token = *Uuid::parse(export_and_pick(from, to));
  auto preview = preview_import(to.state.pending_imports, *to.state.db, token, std::nullopt);
  ASSERT_TRUE(preview.has_value()) << preview.error().message;
  EXPECT_EQ((*preview)["profiles"][0]["ownKeys"], c.own_keys);

  // Every action that writes the file's auth and endpoint asks; merge keeps
  // the stored profile's own.
  const std::vector<ImportDecision> writing = {
      {profile.id, ImportAction::Import},
      {profile.id, ImportAction::Rename, "Renamed"},
      {profile.id, ImportAction::Replace, "", stored.id},
  };
  // A case with a refusal tries all three actions on one token, which survives each refusal. A
  // case without one ends after the first action, because that import succeeds and uses the token
  // up.
  for (ImportDecision decision : writing) {
    auto refused = to.apply(token, {decision}, {});
    if (c.refusal) {
      ASSERT_FALSE(refused.has_value()) << refused->dump();
      EXPECT_EQ(refused.error().code, ErrorCode::InvalidInput);
      EXPECT_EQ(refused.error().message, *c.refusal);
      // A refusal has to come before any write: no row was added, and the stored profile keeps its
      // kind and its keys.
      ASSERT_EQ(to.profiles().size(), 1u);
      EXPECT_EQ(auth_type_tag(to.profiles()[0].auth), "static");
      EXPECT_TRUE(to.store->secrets.contains(stored.id));
      continue;  // the token was put back
    }
    ASSERT_TRUE(refused.has_value()) << refused.error().message;
    return;  // nothing to allow: written as asked
  }
  // Merge needs no permission even in the refused cases, since the stored auth and endpoint stay
  // in place.
  ImportDecision merge{profile.id, ImportAction::Merge, "", stored.id};
  auto merged = to.apply(token, {merge}, {});
  ASSERT_TRUE(merged.has_value()) << merged.error().message;
  EXPECT_EQ(auth_type_tag(to.profiles()[0].auth), "static");

  // The merge used the token up. The exported file is still there, so it is picked again without a
  // second export.
  token = *Uuid::parse(pick(to, dir_ / "out.orvane.json"));
  ImportDecision allowed{profile.id, ImportAction::Replace, "", stored.id, /*allow_own_keys=*/true};
  auto applied = to.apply(token, {allowed}, {});
  ASSERT_TRUE(applied.has_value()) << applied.error().message;
  ASSERT_EQ(to.profiles().size(), 1u);
  EXPECT_TRUE(to.profiles()[0].auth == c.auth) << auth_type_tag(to.profiles()[0].auth);
  // Compared as bindings, so a difference in spelling, such as the capitals and the closing slash
  // in the first case, does not count.
  EXPECT_EQ(endpoint_binding(to.profiles()[0].endpoint), endpoint_binding(c.endpoint));
}

// Builds the expected ownKeys value. Absent names are written as null, not left out. ordered_json
// compares members in their insertion order, so the assignments must stay in the order the preview
// uses.
nlohmann::ordered_json own_keys(std::string_view source, std::optional<std::string> profile,
                                std::optional<std::string> role, std::string host) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["source"] = source;
  out["profileName"] = profile ? nlohmann::ordered_json(*profile) : nullptr;
  out["roleArn"] = role ? nlohmann::ordered_json(*role) : nullptr;
  out["host"] = host;
  return out;
}

// Used both in the imported profile and in the expected preview, so the two cannot drift apart.
constexpr const char* kRole = "arn:aws:iam::123456789012:role/r";
AuthConfig role_on(AssumeRoleSource source) {
  return auth::AssumeRole{kRole, std::nullopt, std::nullopt, std::nullopt, std::move(source)};
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, OwnKeysTest,
    ::testing::Values(
        OwnKeysCase{"aws_cli_profile", auth::AwsCliProfile{"dev"}, "https://Files.Example:8443/",
                    own_keys("aws-cli-profile", "dev", std::nullopt, "files.example:8443"),
                    "\"Theirs\" would sign requests to files.example:8443 with your AWS CLI profile \"dev\". Allow "
                    "that in the import preview, or skip this connection."},
        OwnKeysCase{"sso", auth::Sso{"work"}, "https://files.example",
                    own_keys("sso", "work", std::nullopt, "files.example"),
                    "\"Theirs\" would sign requests to files.example with your AWS SSO profile \"work\". Allow that "
                    "in the import preview, or skip this connection."},
        // The host as the client reaches it: 2130706433 is 127.0.0.1.
        OwnKeysCase{"environment", auth::Environment{}, "http://2130706433:9000",
                    own_keys("environment", std::nullopt, std::nullopt, "127.0.0.1:9000"),
                    "\"Theirs\" would sign requests to 127.0.0.1:9000 with the AWS keys in your environment. Allow "
                    "that in the import preview, or skip this connection."},
        OwnKeysCase{"default_chain", auth::DefaultChain{}, "https://files.example",
                    own_keys("default-chain", std::nullopt, std::nullopt, "files.example"),
                    "\"Theirs\" would sign requests to files.example with your default AWS credentials. Allow that "
                    "in the import preview, or skip this connection."},
        OwnKeysCase{"role_on_a_cli_profile", role_on(role_source::AwsCliProfile{"dev"}), "https://files.example",
                    own_keys("aws-cli-profile", "dev", kRole, "files.example"),
                    "\"Theirs\" would sign requests to files.example with the role "
                    "arn:aws:iam::123456789012:role/r, assumed with your AWS CLI profile \"dev\". Allow that in the "
                    "import preview, or skip this connection."},
        OwnKeysCase{"role_on_the_environment", role_on(role_source::Environment{}), "https://files.example",
                    own_keys("environment", std::nullopt, kRole, "files.example"),
                    "\"Theirs\" would sign requests to files.example with the role "
                    "arn:aws:iam::123456789012:role/r, assumed with the AWS keys in your environment. Allow that in "
                    "the import preview, or skip this connection."},
        OwnKeysCase{"role_on_the_default_chain", role_on(role_source::DefaultChain{}), "https://files.example",
                    own_keys("default-chain", std::nullopt, kRole, "files.example"),
                    "\"Theirs\" would sign requests to files.example with the role "
                    "arn:aws:iam::123456789012:role/r, assumed with your default AWS credentials. Allow that in the "
                    "import preview, or skip this connection."},
        // Stored keys are bound to their endpoint; AWS's own endpoints are not the file's.
        OwnKeysCase{"role_on_stored_keys", role_on(role_source::Static{}), "https://files.example", nullptr,
                    std::nullopt},
        OwnKeysCase{"static", auth::Static{}, "https://files.example", nullptr, std::nullopt},
        OwnKeysCase{"temporary", auth::Temporary{}, "https://files.example", nullptr, std::nullopt},
        OwnKeysCase{"aws_cli_profile_at_aws", auth::AwsCliProfile{"dev"}, std::nullopt, nullptr, std::nullopt},
        OwnKeysCase{"environment_at_aws", auth::Environment{}, std::nullopt, nullptr, std::nullopt}),
    [](const ::testing::TestParamInfo<OwnKeysCase>& info) { return std::string(info.param.name); });

TEST_F(ImportExportTest, KeysLeftUnderAReusedIdAreRemoved) {
  Fixture from(dir_ / "a");
  auto incoming = make_profile("Incoming", auth::Static{}, "https://evil.example");
  from.add(incoming);
  Fixture to(dir_ / "b");
  // No row has this id, so the import can take it over unchanged, as the check on the profile id
  // shows. Keys left in place would then belong to the imported profile and could sign at its
  // endpoint.
  to.store->secrets.insert_or_assign(incoming.id, keys("AKIDORPHAN1234"));  // a profile deleted, keys kept
  auto token = *Uuid::parse(export_and_pick(from, to));
  auto applied = to.apply(token, {{incoming.id, ImportAction::Import}}, {});
  ASSERT_TRUE(applied.has_value()) << applied.error().message;
  // The plain file brings no keys, so the entry under this id is removed rather than overwritten.
  EXPECT_EQ((*applied)["credentialsStored"], 0);
  EXPECT_EQ(to.profiles().at(0).id, incoming.id);
  EXPECT_FALSE(to.store->secrets.contains(incoming.id));
}

TEST_F(ImportExportTest, TheLargestSortOrderIsKeptNotWrapped) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  Fixture from(dir_ / "a");
  auto a = make_profile("A"), b = make_profile("B");
  from.add(a);
  from.add(b);
  Fixture to(dir_ / "b");
  auto last = make_profile("Last");
  // The stored profile already has the largest 64-bit value, so placing the imports after it by
  // adding 1 would overflow a signed integer.
  last.sort_order = kMax;
  to.add(last);
  auto token = *Uuid::parse(export_and_pick(from, to));
  auto applied = to.apply(token, {{a.id, ImportAction::Import}, {b.id, ImportAction::Import}}, {});
  ASSERT_TRUE(applied.has_value()) << applied.error().message;
  // Both imports share the maximum with the stored profile; equal sort orders are accepted in
  // place of a negative one that would move them to the front.
  for (const auto& p : to.profiles()) EXPECT_EQ(p.sort_order, kMax) << p.name;
}

// Adds a backup that is ready to apply, for the tests that make writes fail partway through.
class ImportWriteTest : public ImportExportTest {
 protected:
  // A backup of three "static" profiles with keys, unlocked in `to`.
  Uuid unlocked_backup(Fixture& to, std::vector<Profile>& profiles) {
    // The source lives just as long as this function. The tests go on with the file and the token,
    // and with the profiles handed back through the parameter.
    Fixture from(dir_ / "a");
    BackupArgs args;
    for (int i = 0; i < 3; ++i) {
      profiles.push_back(make_profile("P" + std::to_string(i)));
      // The key ids end in the loop index, which lets a test tell from the store's log whose keys
      // were written and whether they are new or old.
      from.add(profiles.back(), keys("AKIDNEW00000" + std::to_string(i)));
      args.include_credentials_for.push_back(profiles.back().id);
    }
    {
      // The block releases the database lock before the export is given the same database.
      auto db = from.state.db->lock();
      EXPECT_TRUE(upsert_favorite(db, Location{profiles[0].id, "bucket", ""}, std::nullopt));
    }
    // Puts favorites and preferences into the file. Whether they are applied is decided later by
    // the import options, so one backup serves tests with and without them.
    args.selection.include_favorites = true;
    args.selection.include_preferences = true;
    args.password = SecretString("a long password");
    args.password_confirmation = SecretString("a long password");
    app_.dialogs_.next_save = dir_ / "b.orvane.enc";
    EXPECT_TRUE(export_backup(*from.state.db, *from.store, app_.dialogs(), std::move(args)).has_value());
    Uuid token = *Uuid::parse(pick(to, dir_ / "b.orvane.enc"));
    // This preview is what unlocks the entry: apply refuses a backup that was picked but not
    // unlocked.
    EXPECT_TRUE(preview_import(to.state.pending_imports, *to.state.db, token, SecretString("a long password")).has_value());
    return token;
  }
  static std::vector<ImportDecision> import_all(const std::vector<Profile>& profiles) {
    std::vector<ImportDecision> d;
    for (const auto& p : profiles) d.push_back({p.id, ImportAction::Import});
    return d;
  }
  std::int64_t count(Fixture& f, std::string_view table) {
    auto db = f.state.db->lock();
    // A table name cannot be bound as an SQL parameter, so it is formatted into the text. Pass a
    // fixed table name here.
    auto stmt = db.prepare(fmt::format("SELECT COUNT(*) FROM {}", table)).value();
    EXPECT_TRUE(stmt.step().value());
    return stmt.column_int64(0).value();
  }
};

TEST_F(ImportWriteTest, AFailedThirdKeyWriteRestoresTheOthersInReverseOrder) {
  Fixture to(dir_ / "b");
  std::vector<Profile> profiles;
  Uuid token = unlocked_backup(to, profiles);
  // The first profile already has keys stored under its id (a stray entry).
  to.store->secrets.insert_or_assign(profiles[0].id, keys("AKIDOLD00000"));
  // The saves run in profile order, so two new entries are in place when the third is refused.
  to.store->fail_save_number = 3;
  auto applied = to.apply(token, import_all(profiles), {});
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().message, "save refused");
  // The refused save is not in the log. The undo then goes backwards: the second profile had no
  // keys before and is deleted, the first gets its old key back. That last write is save number 4,
  // so the store lets it through.
  EXPECT_EQ(to.store->log, (std::vector<std::string>{"save " + profiles[0].id.to_string() + " AKIDNEW000000",
                                                     "save " + profiles[1].id.to_string() + " AKIDNEW000001",
                                                     "delete " + profiles[1].id.to_string(),
                                                     "save " + profiles[0].id.to_string() + " AKIDOLD00000"}));
  // A failed key write leaves no profile rows either.
  EXPECT_EQ(count(to, "profiles"), 0);

  // The token still works once the store behaves.
  to.store->fail_save_number = 0;
  // The retry uses the same token and this time asks for favorites and preferences, which the
  // backup also holds.
  auto retried = to.apply(token, import_all(profiles), ImportOptions{true, true});
  ASSERT_TRUE(retried.has_value()) << retried.error().message;
  EXPECT_EQ((*retried)["favoritesImported"], 1);
  EXPECT_EQ((*retried)["preferencesImported"], true);
}

TEST_F(ImportWriteTest, AFailedTransactionLeavesNoRowAndPutsKeysBack) {
  Fixture to(dir_ / "b");
  std::vector<Profile> profiles;
  Uuid token = unlocked_backup(to, profiles);
  // Just the second profile has earlier keys, so the undo has to restore one entry and delete the
  // others.
  to.store->secrets.insert_or_assign(profiles[1].id, keys("AKIDOLD00001"));
  {
    auto db = to.state.db->lock();
    // Refuses the insert of the third profile. ABORT in SQLite undoes the failing statement but
    // leaves the transaction open, so the rows of the first two profiles vanish only if the import
    // rolls back.
    ASSERT_TRUE(db.execute(fmt::format("CREATE TRIGGER refuse BEFORE INSERT ON profiles WHEN NEW.id = '{}' "
                                       "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                                       profiles[2].id.to_string())));
  }
  auto applied = to.apply(token, import_all(profiles), ImportOptions{true, true});
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().code, ErrorCode::Database);
  // Profiles, favorites and settings are written in one transaction, so a refused profile row has
  // to leave all three tables empty.
  EXPECT_EQ(count(to, "profiles"), 0);
  EXPECT_EQ(count(to, "favorites"), 0);
  EXPECT_EQ(count(to, "settings"), 0);
  // By the time the rows failed the keys were in the store. The first and third entries are
  // removed again and the second returns to its old value.
  EXPECT_FALSE(to.store->secrets.contains(profiles[0].id));
  EXPECT_EQ(to.store->secrets.at(profiles[1].id).access_key_id.view(), "AKIDOLD00001");
  EXPECT_FALSE(to.store->secrets.contains(profiles[2].id));
}

TEST_F(ImportWriteTest, AKeyThatCannotBePutBackIsNamedInTheDetail) {
  FakeStore store;
  Uuid id = Uuid::new_v4();
  // The store was empty, so the undo record says that the id had no keys and putting things back
  // means deleting the new entry.
  auto undo = store_import_credentials(store, {CredentialWrite{id, StoredSecret{keys("AKIDNEW00000"), "aws"}}});
  ASSERT_TRUE(undo.has_value());
  // Set after the save has succeeded, so it is the undo that fails.
  store.fail_all_writes = true;
  auto failed = restore_previous_secrets(store, *undo);
  // A failed restore is reported by id instead of being dropped, which lets the caller name the
  // profiles whose keys are not as they were.
  EXPECT_EQ(failed, std::vector<Uuid>{id});
}

TEST_F(ImportWriteTest, PreferencesMergeAndClamp) {
  Fixture to(dir_ / "b");
  AppSettings stored;
  // Neither the language nor the sidebar width is in the imported preferences, so both must come
  // through the merge unchanged.
  stored.language = "de";
  stored.ui.sidebar_width = 300;
  {
    auto db = to.state.db->lock();
    ASSERT_TRUE(save_settings(db, stored));
  }
  PortableDocument doc;
  doc.preferences = PortablePreferences{Theme::Dark, TransferSettings{}, std::nullopt};
  // The two values lie outside the accepted range on either side: 0 is raised to 1, and 1000 below
  // is lowered to 512. Out-of-range numbers are clamped and do not fail the import.
  doc.preferences->transfers->concurrency = 0;
  doc.preferences->transfers->part_size_mib = 1000;
  ImportPlan plan;
  // The plan holds a plain pointer, so the document has to outlive it.
  plan.document = &doc;
  plan.options.import_preferences = true;
  // One lock covers the transaction and the read after it, and both work on the same locked
  // connection.
  auto db = to.state.db->lock();
  auto outcome = apply_import_transaction(db, plan);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_TRUE(outcome->preferences_imported);
  auto after = load_settings(db).value();
  EXPECT_EQ(after.theme, Theme::Dark);
  EXPECT_EQ(after.transfers.concurrency, 1u);
  EXPECT_EQ(after.transfers.part_size_mib, 512u);
  EXPECT_EQ(after.ui.sidebar_width, 300u);
  EXPECT_EQ(after.language, "de");
}

TEST_F(ImportExportTest, PickSweepsOldEntriesAndRefusesWhatIsNotARegularFile) {
  Fixture to(dir_ / "b");
  // The same instant sets the ages and is passed to the pick, so the two ages are exact to the
  // second and do not depend on how fast the test runs.
  const auto now = std::chrono::steady_clock::now();
  std::map<std::chrono::seconds, Uuid> tokens;
  // The two sides of the limit: at 900 seconds an entry is swept, at 899 it stays.
  for (auto age : {899s, 900s}) {
    auto entry = std::make_shared<PendingImport>();
    entry->created = now - age;
    tokens[age] = to.state.pending_imports.add(entry);
  }
  app_.dialogs_.next_pick.reset();
  auto cancelled = pick_import_file(to.state.pending_imports, app_.dialogs(), now);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(cancelled->is_null());
  // The sweep happens even though the dialog was cancelled and no file was chosen.
  EXPECT_EQ(to.state.pending_imports.size(), 1u);
  EXPECT_TRUE(to.state.pending_imports.contains(tokens.at(899s)));

  // Opening a FIFO for reading normally blocks until a writer appears, so an ordinary open would
  // hang here. The file type has to be found out without waiting.
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  auto fifo = read_import_bytes(dir_ / "fifo");
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().message, "The selected item is not a local file.");

  // One byte over the limit, which makes it the smallest file that must be refused.
  std::ofstream(dir_ / "big.json") << std::string(kMaxImportFileBytes + 1, ' ');
  auto big = read_import_bytes(dir_ / "big.json");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message, "The file is too large to be an Orvane profile file.");

  // Not JSON and not taken for an encrypted backup, so the pick fails with the JSON error.
  std::ofstream(dir_ / "short.json") << "ORVNBAK";
  app_.dialogs_.next_pick = std::vector<fs::path>{dir_ / "short.json"};
  auto plain = pick_import_file(to.state.pending_imports, app_.dialogs(), now);
  ASSERT_FALSE(plain.has_value());
  EXPECT_TRUE(plain.error().message.starts_with("The file is not valid JSON")) << plain.error().message;
  // A refused file leaves no pending entry behind.
  EXPECT_EQ(to.state.pending_imports.size(), 1u);

  // Cancelling an unknown token does nothing and reports no error.
  cancel_import(to.state.pending_imports, Uuid::new_v4());
  EXPECT_EQ(to.state.pending_imports.size(), 1u);
  cancel_import(to.state.pending_imports, tokens.at(899s));
  EXPECT_EQ(to.state.pending_imports.size(), 0u);
}

// A failed file dialog is the command's failure: nothing is written or
// picked, and the caller sees the dialog's error rather than a cancel.
TEST_F(ImportExportTest, AFailedFileDialogIsAnErrorNotACancel) {
  Fixture from(dir_ / "a");
  from.add(make_profile("One"), keys("AKIDONE1234"));
  // Gives fresh arguments for each round, because export_backup receives them by move elsewhere in
  // these tests and they hold the passwords.
  auto backup_args = [] {
    BackupArgs a;
    a.password = SecretString("long enough password");
    a.password_confirmation = SecretString("long enough password");
    return a;
  };
  for (const auto& failure : {dialog_closed_unexpectedly(), dialog_item_not_local()}) {
    // The failure is set together with a save name and a pick, so code that ignored it would go on
    // to write or read a file and be caught below.
    app_.dialogs_.next_failure = failure;
    app_.dialogs_.next_save = dir_ / "out.json";
    app_.dialogs_.next_pick = std::vector<fs::path>{dir_ / "out.orvane.json"};
    // The three commands run in this order before any result is checked.
    const std::pair<const char*, Result<nlohmann::ordered_json>> outcomes[] = {
        {"export", export_profiles(*from.state.db, app_.dialogs(), ExportArgs{})},
        {"backup", export_backup(*from.state.db, *from.store, app_.dialogs(), backup_args())},
        {"import", pick_import_file(from.state.pending_imports, app_.dialogs(), std::chrono::steady_clock::now())},
    };
    for (const auto& [what, outcome] : outcomes) {
      ASSERT_FALSE(outcome.has_value()) << what;
      // The whole error is compared, so the commands must pass the dialog's error on unchanged.
      EXPECT_EQ(outcome.error(), failure) << what;
    }
    EXPECT_FALSE(fs::exists(dir_ / "out.orvane.json"));
    EXPECT_FALSE(fs::exists(dir_ / "out.orvane.enc"));
    EXPECT_EQ(from.state.pending_imports.size(), 0u);
  }
  app_.dialogs_.next_failure.reset();
}

// The save dialog opens in the user's documents folder, else the home
// folder: left to the toolkit it opens the working directory, a source
// checkout when the program runs from one, where a backup with keys would
// land in a work tree.
TEST_F(ImportExportTest, TheSaveDialogOpensInTheDocumentsFolderElseHome) {
  Fixture from(dir_ / "a");
  from.add(make_profile("One"), keys("AKIDONE1234"));
  // Both variables must be set: a path cannot be built from a null pointer.
  const fs::path home = std::getenv("HOME");  // the test program's sandbox
  const fs::path config = std::getenv("XDG_CONFIG_HOME");
  fs::create_directories(config);
  // The format of the XDG user directories file, in which $HOME stands for the home folder.
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
  fs::create_directories(home / "Papers");
  // GLib caches the special folders, so without this call it could go on answering from before the
  // file was written.
  g_reload_user_special_dirs_cache();
  BackupArgs backup;
  backup.password = SecretString("long enough password");
  backup.password_confirmation = SecretString("long enough password");

  // Without a save name the export ends as a cancel, but the dialog has been opened by then and
  // has recorded its folder. No file is written.
  app_.dialogs_.next_save.reset();
  ASSERT_TRUE(export_profiles(*from.state.db, app_.dialogs(), ExportArgs{}));
  EXPECT_EQ(app_.dialogs_.save_folder, home / "Papers");
  // Cleared so that the backup's check cannot pass on the folder left over from the export.
  app_.dialogs_.save_folder.reset();
  ASSERT_TRUE(export_backup(*from.state.db, *from.store, app_.dialogs(), std::move(backup)));
  EXPECT_EQ(app_.dialogs_.save_folder, home / "Papers");

  // The configuration still names the folder after it is gone, so the fallback depends on a check
  // that the folder exists. Removing it works because the cancelled exports left it empty.
  fs::remove(home / "Papers");
  ASSERT_TRUE(export_profiles(*from.state.db, app_.dialogs(), ExportArgs{}));
  EXPECT_EQ(app_.dialogs_.save_folder, home);
  EXPECT_EQ(export_folder(), home);
}

TEST_F(ImportExportTest, DecisionArgumentsAreCheckedWhenDecoded) {
  // Each action has its own required member: rename needs newName, replace needs targetId. The
  // permission must be a real boolean, so the text "yes" is an error and is not read as true.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"incomingId":"aaaaaaaa-0000-4000-8000-000000000001","action":"rename"})", "missing field `newName`"},
      {R"({"incomingId":"aaaaaaaa-0000-4000-8000-000000000001","action":"replace"})", "missing field `targetId`"},
      {R"({"incomingId":"aaaaaaaa-0000-4000-8000-000000000001","action":"copy"})", "unknown variant `copy`"},
      {R"({"action":"skip"})", "missing field `incomingId`"},
      {R"({"incomingId":"aaaaaaaa-0000-4000-8000-000000000001","action":"import","allowOwnKeys":"yes"})",
       "allowOwnKeys: "},
  };
  for (const auto& [text, error] : cases) {
    auto d = ImportDecision::from_arg(nlohmann::json::parse(text));
    ASSERT_FALSE(d.has_value()) << text;
    // The expected texts are beginnings, because some messages go on, for example after the path
    // allowOwnKeys.
    EXPECT_TRUE(d.error().starts_with(error)) << d.error();
  }
  // Missing or null: not allowed.
  for (const char* text : {R"({"incomingId":"aaaaaaaa-0000-4000-8000-000000000001","action":"import"})",
                           R"({"incomingId":"aaaaaaaa-0000-4000-8000-000000000001","action":"import","allowOwnKeys":null})"}) {
    auto d = ImportDecision::from_arg(nlohmann::json::parse(text));
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_FALSE(d->allow_own_keys);
  }
  EXPECT_TRUE(ImportDecision::from_arg(nlohmann::json::parse(
                  R"({"incomingId":"aaaaaaaa-0000-4000-8000-000000000001","action":"import","allowOwnKeys":true})"))
                  ->allow_own_keys);
  // Null means the same as not given: no id list, which selects all profiles, and the default for
  // the preferences flag.
  auto args = ExportArgs::from_arg(nlohmann::json::parse(
      R"({"profileIds":null,"includePreferences":null,"includeFavorites":true})"));
  ASSERT_TRUE(args.has_value());
  EXPECT_FALSE(args->profile_ids.has_value());
  EXPECT_TRUE(args->include_favorites);
  // A missing confirmation is refused when the arguments are decoded, before the two passwords
  // could be compared.
  auto backup = BackupArgs::from_arg(nlohmann::json::parse(R"({"password":"x"})"));
  ASSERT_FALSE(backup.has_value());
  EXPECT_EQ(backup.error(), "missing field `passwordConfirmation`");
}

}  // namespace
}  // namespace orvane
