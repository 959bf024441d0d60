// These tests use the real Secret Service. CTest runs them inside
// scripts/with-keyring.sh (a private D-Bus session with an unlocked
// gnome-keyring); without a reachable Secret Service they skip, saying so,
// except under CI (the environment variable CI set), where that is a fault
// of the set-up and fails them.
// The keyring tests unlock gnome-keyring from outside, as its own tools do,
// which needs libsecret's D-Bus level (declared unstable).
#define SECRET_API_SUBJECT_TO_CHANGE 1

#include "credentials/system_credential_store.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "credentials/tests/keyring_fixtures.hpp"

namespace orvane {
namespace {

using testing::keyring_phase;
using testing::unlock_login_keyring;
using testing::write_unbound_entry;

// Skips (fails under CI) when no Secret Service answers.
#define REQUIRE_SECRET_SERVICE()                                                                          \
  do {                                                                                                    \
    auto ready = init_system_credential_store();                                                          \
    if (!ready) {                                                                                         \
      std::string why = "No Secret Service is reachable (run under scripts/with-keyring.sh): " +          \
                        ready.error().message + " " + ready.error().detail.value_or("");                  \
      if (::getenv("CI") != nullptr) FAIL() << why;                                                       \
      GTEST_SKIP() << why;                                                                                \
    }                                                                                                     \
  } while (0)

// The data folder the tests' entries belong to.
constexpr const char* kTestFolder = "0a5e7c1d-3b2f-4d6a-8e9c-1f2a3b4c5d6e";

class SystemCredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_SECRET_SERVICE(); }
  void TearDown() override {
    // Ignore: a test that failed half-way may have left nothing to remove.
    (void)store_.delete_profile_secret(profile_);
  }

  std::optional<std::string> entry(std::string_view account) {
    auto read = store_.read_store_entry(account);
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().message);
    if (!read || !*read) return std::nullopt;
    return std::string((*read)->view());
  }

  SystemCredentialStore store_{kTestFolder};
  Uuid profile_ = Uuid::new_v4();
};

TEST_F(SystemCredentialStoreTest, NamesTheStoreAndItsService) {
  EXPECT_EQ(store_.credential_store_name(), "Secret Service");
  EXPECT_EQ(store_.service(), "com.holvern.orvane");
  EXPECT_EQ(profile_account(profile_), "profile:" + profile_.to_string());
}

TEST_F(SystemCredentialStoreTest, AProfileWithoutKeysLoadsAsNoneAndDeletesAsSuccess) {
  auto loaded = store_.load_profile_secret(profile_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_FALSE(loaded->has_value());
  EXPECT_TRUE(store_.delete_profile_secret(profile_));
}

TEST_F(SystemCredentialStoreTest, ShortKeysRoundTripInOneEntry) {
  StoredSecret secret{{SecretString("AKIAIOSFODNN7EXAMPLE"),
                        SecretString("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"), std::nullopt}, "aws"};
  ASSERT_TRUE(store_.save_profile_secret(profile_, secret));
  EXPECT_EQ(
      entry(profile_account(profile_)),
      R"({"accessKeyId":"AKIAIOSFODNN7EXAMPLE","secretAccessKey":"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY","orvaneEndpoint":"aws"})");
  EXPECT_EQ(entry(part_account(profile_account(profile_), 0)), std::nullopt);
  auto loaded = store_.load_profile_secret(profile_);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, secret);
}

// A long session token is split into 2000-byte parts; a cut may fall inside
// a multi-byte character, which the store must keep byte for byte.
TEST_F(SystemCredentialStoreTest, LongKeysAreSplitAndAShorterRewriteRemovesTheParts) {
  std::string token;
  while (token.size() < 4500) token += "\xE2\x82\xAC";  // "€", 3 bytes: cuts land inside it
  StoredSecret long_secret{{SecretString("ASIAEXAMPLE"), SecretString("secret"),
                             SecretString(token)}, "aws"};
  ASSERT_TRUE(store_.save_profile_secret(profile_, long_secret));
  std::string account = profile_account(profile_);
  EXPECT_EQ(entry(account), R"({"orvaneChunks":3})");
  EXPECT_EQ(entry(part_account(account, 0))->size(), 2000u);
  EXPECT_TRUE(entry(part_account(account, 2)).has_value());
  auto loaded = store_.load_profile_secret(profile_);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value()) << (loaded ? "" : loaded.error().message);
  EXPECT_EQ(**loaded, long_secret);

  StoredSecret short_secret{{SecretString("AKIAEXAMPLE"), SecretString("other"), std::nullopt}, "aws"};
  ASSERT_TRUE(store_.save_profile_secret(profile_, short_secret));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(entry(part_account(account, i)), std::nullopt) << i;
  loaded = store_.load_profile_secret(profile_);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, short_secret);
}

TEST_F(SystemCredentialStoreTest, DeleteRemovesEveryPart) {
  StoredSecret secret{{SecretString("A"), SecretString(std::string(2500, 's')), std::nullopt}, "aws"};
  ASSERT_TRUE(store_.save_profile_secret(profile_, secret));
  ASSERT_TRUE(store_.delete_profile_secret(profile_));
  std::string account = profile_account(profile_);
  EXPECT_EQ(entry(account), std::nullopt);
  EXPECT_EQ(entry(part_account(account, 0)), std::nullopt);
  EXPECT_EQ(entry(part_account(account, 1)), std::nullopt);
}

TEST_F(SystemCredentialStoreTest, AnUnreadableStoredValueIsReported) {
  ASSERT_TRUE(store_.write_store_entry(
      profile_account(profile_), R"({"accessKeyId":"A","accessKeyId":"B","secretAccessKey":"C"})"));
  auto loaded = store_.load_profile_secret(profile_);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().code, ErrorCode::CredentialStore);
  EXPECT_EQ(loaded.error().message,
            "The stored credential could not be read. Re-enter the keys for this profile.");
}

TEST_F(SystemCredentialStoreTest, ProfilesDoNotSeeEachOthersKeys) {
  Uuid other = Uuid::new_v4();
  StoredSecret secret{{SecretString("A"), SecretString("B"), std::nullopt}, "aws"};
  ASSERT_TRUE(store_.save_profile_secret(profile_, secret));
  auto loaded = store_.load_profile_secret(other);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(SystemCredentialStoreTest, ThreadsUseOneStoreAtOnce) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      Uuid id = Uuid::new_v4();
      StoredSecret secret{{SecretString("KEY" + std::to_string(t)),
                            SecretString(std::string(2100 + t, 'x')), std::nullopt}, "aws"};
      auto saved = store_.save_profile_secret(id, secret);
      auto loaded = store_.load_profile_secret(id);
      auto deleted = store_.delete_profile_secret(id);
      if (!saved || !loaded || !loaded->has_value() || !(**loaded == secret) || !deleted)
        ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// The keyring is restarted on the same home folder between the two phases
// (see keyring_restart_test.sh, which runs them): the keys must have been
// kept in the keyring's file, not in the session's memory.
const Uuid kPersistedProfile = *Uuid::parse("6b1f0c7e-5a2d-4e8b-9c3f-0d1e2f3a4b5c");

StoredSecret persisted_secret() {
  return {{SecretString("AKIAPERSISTEDEXAMPLE"), SecretString(std::string(2500, 'k')), std::nullopt}, "aws"};
}

TEST(KeyringRestartTest, SaveBeforeTheRestart) {
  if (keyring_phase() != "save") GTEST_SKIP() << "run by keyring_restart_test.sh";
  REQUIRE_SECRET_SERVICE();
  SystemCredentialStore store{kTestFolder};
  ASSERT_TRUE(store.save_profile_secret(kPersistedProfile, persisted_secret()));
}

TEST(KeyringRestartTest, LoadAfterTheRestart) {
  if (keyring_phase() != "load") GTEST_SKIP() << "run by keyring_restart_test.sh";
  REQUIRE_SECRET_SERVICE();
  SystemCredentialStore store{kTestFolder};
  auto loaded = store.load_profile_secret(kPersistedProfile);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  ASSERT_TRUE(loaded->has_value()) << "the keys did not outlive the keyring's restart";
  EXPECT_EQ(**loaded, persisted_secret());
  EXPECT_TRUE(store.delete_profile_secret(kPersistedProfile));
}

// Locks the default collection, so every later test of the session meets a
// locked keyring: it runs alone (ORVANE_KEYRING_PHASE=locked, see
// CMakeLists.txt) in a keyring session of its own.
TEST(KeyringLockedTest, ALockedKeyringIsAStorageAccessError) {
  if (keyring_phase() != "locked") GTEST_SKIP() << "run alone by CTest";
  REQUIRE_SECRET_SERVICE();
  SystemCredentialStore store{kTestFolder};
  Uuid profile = Uuid::new_v4();
  StoredSecret secret{{SecretString("AKIALOCKEDEXAMPLE"), SecretString("s"), std::nullopt}, "aws"};
  ASSERT_TRUE(store.save_profile_secret(profile, secret));

  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << (error ? error->message : "");
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr) << (error ? error->message : "no default collection");
  GList* objects = g_list_append(nullptr, collection);
  gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  ASSERT_EQ(locked, 1) << (error ? error->message : "");
  g_object_unref(collection);
  g_object_unref(service);

  const std::string denied = "access to the credential store was denied.";
  auto saved = store.save_profile_secret(Uuid::new_v4(), secret);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().code, ErrorCode::CredentialStore);
  EXPECT_EQ(saved.error().message, "Could not save the credential: " + denied);
  auto loaded = store.load_profile_secret(profile);
  ASSERT_FALSE(loaded.has_value()) << "a locked keyring answered the keys";
  EXPECT_EQ(loaded.error().message, "Could not read the credential: " + denied);
  // Nor does a delete report success while the keys stay behind.
  auto deleted = store.delete_profile_secret(profile);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().message, "Could not read the credential: " + denied);
  // The detail names the cause and what to do about it.
  for (const auto* failed : {&saved.error(), &loaded.error(), &deleted.error()}) {
    EXPECT_THAT(failed->detail.value_or(""), ::testing::StartsWith("Couldn't access platform storage: "));
    EXPECT_THAT(failed->detail.value_or(""), ::testing::HasSubstr("Unlock the keyring"));
  }
}

// A keyring loaded locked from disk (gnome-keyring restarted without its
// password, see keyring_locked_start_test.sh, which runs both phases).
const Uuid kLockedProfile = *Uuid::parse("2c4e6a8b-1d3f-4a5b-8c7d-9e0f1a2b3c4d");
const Uuid kLockedUnbound = *Uuid::parse("3d5f7b9c-2e4a-4b6c-9d8e-0f1a2b3c4d5e");
constexpr const char* kOtherFolder = "9e8d7c6b-5a4f-4e3d-8c2b-1a0f9e8d7c6b";

StoredSecret locked_secret() {
  return {{SecretString("AKIALOCKEDSTART01"), SecretString(std::string(2500, 'l')), std::nullopt}, "aws"};
}
StoredSecret other_folder_secret() {
  return {{SecretString("AKIAOTHERFOLDER01"), SecretString("o"), std::nullopt}, "aws"};
}

TEST(KeyringLockedStartTest, SaveWhileUnlocked) {
  if (keyring_phase() != "locked-save") GTEST_SKIP() << "run by keyring_locked_start_test.sh";
  REQUIRE_SECRET_SERVICE();
  ASSERT_TRUE(SystemCredentialStore(kTestFolder).save_profile_secret(kLockedProfile, locked_secret()));
  ASSERT_NO_FATAL_FAILURE(write_unbound_entry(kLockedUnbound, persisted_secret().keys));
  ASSERT_TRUE(SystemCredentialStore(kOtherFolder).save_profile_secret(kLockedUnbound, other_folder_secret()));
}

// No display: the unlock prompt that each operation asks for cannot be
// shown, and each ends as the locked-store error (never as "nothing
// stored", never hanging). Once the keyring is unlocked, they all work.
TEST(KeyringLockedStartTest, EveryOperationFindsItsEntryInAKeyringLoadedLocked) {
  if (keyring_phase() != "locked-start") GTEST_SKIP() << "run by keyring_locked_start_test.sh";
  REQUIRE_SECRET_SERVICE();
  SystemCredentialStore store{kTestFolder};
  const std::string denied = "access to the credential store was denied.";
  auto expect_locked = [&](const AppError& error, std::string_view action) {
    EXPECT_EQ(error.code, ErrorCode::CredentialStore);
    EXPECT_EQ(error.message, fmt::format("Could not {}: {}", action, denied));
    EXPECT_THAT(error.detail.value_or(""), ::testing::HasSubstr("Unlock the keyring"));
  };

  auto loaded = store.load_profile_secret(kLockedProfile);
  ASSERT_FALSE(loaded.has_value()) << (*loaded ? "a locked keyring answered the keys" : "the keys were not found");
  expect_locked(loaded.error(), "read the credential");
  auto unbound = store.read_unbound_profile_secret(kLockedUnbound);
  ASSERT_FALSE(unbound.has_value()) << (*unbound ? "answered" : "the earlier version's entry was not found");
  expect_locked(unbound.error(), "read the credential");
  auto saved = store.save_profile_secret(Uuid::new_v4(), locked_secret());
  ASSERT_FALSE(saved.has_value());
  expect_locked(saved.error(), "save the credential");
  auto deleted = store.delete_profile_secret(kLockedProfile);
  ASSERT_FALSE(deleted.has_value()) << "a delete reported success while the keys stayed";
  expect_locked(deleted.error(), "read the credential");
  auto part_deleted = store.delete_store_entry(part_account(profile_account(kLockedProfile), 0));
  ASSERT_FALSE(part_deleted.has_value()) << "a delete reported success while the part stayed";
  expect_locked(part_deleted.error(), "delete the credential");
  auto unbound_deleted = store.delete_unbound_profile_secret(kLockedUnbound);
  ASSERT_FALSE(unbound_deleted.has_value());
  expect_locked(unbound_deleted.error(), "read the credential");

  ASSERT_NO_FATAL_FAILURE(unlock_login_keyring(::getenv("ORVANE_KEYRING_PASSWORD")));
  loaded = store.load_profile_secret(kLockedProfile);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, locked_secret());
  // The earlier version's entry, not the other folder's bound one.
  unbound = store.read_unbound_profile_secret(kLockedUnbound);
  ASSERT_TRUE(unbound.has_value()) << unbound.error().message;
  ASSERT_TRUE(unbound->has_value());
  EXPECT_EQ(**unbound, persisted_secret().keys);
  ASSERT_TRUE(store.delete_unbound_profile_secret(kLockedUnbound));
  unbound = store.read_unbound_profile_secret(kLockedUnbound);
  ASSERT_TRUE(unbound.has_value() && !unbound->has_value());
  SystemCredentialStore other{kOtherFolder};
  auto others = other.load_profile_secret(kLockedUnbound);
  ASSERT_TRUE(others.has_value() && others->has_value()) << "the other folder's keys went with the unbound entry";
  EXPECT_EQ(**others, other_folder_secret());
  ASSERT_TRUE(store.delete_profile_secret(kLockedProfile));
  loaded = store.load_profile_secret(kLockedProfile);
  ASSERT_TRUE(loaded.has_value() && !loaded->has_value());
  EXPECT_EQ(store.read_store_entry(part_account(profile_account(kLockedProfile), 0)).value(), std::nullopt);
  EXPECT_TRUE(other.delete_profile_secret(kLockedUnbound));
}

// The same keyring on a display (keyring_unlock_prompt_test.sh answers the
// prompt each phase shows, as a user would).
TEST(KeyringUnlockPromptTest, ADismissedPromptIsTheLockedStoreError) {
  if (keyring_phase() != "prompt-dismiss") GTEST_SKIP() << "run by keyring_unlock_prompt_test.sh";
  REQUIRE_SECRET_SERVICE();
  auto loaded = SystemCredentialStore(kTestFolder).load_profile_secret(kLockedProfile);
  ASSERT_FALSE(loaded.has_value()) << (*loaded ? "a locked keyring answered the keys" : "the keys were not found");
  EXPECT_EQ(loaded.error().message, "Could not read the credential: access to the credential store was denied.");
  EXPECT_THAT(loaded.error().detail.value_or(""), ::testing::HasSubstr("Unlock the keyring"));
}

TEST(KeyringUnlockPromptTest, TheUnlockPromptUnlocksTheKeyring) {
  if (keyring_phase() != "prompt-unlock") GTEST_SKIP() << "run by keyring_unlock_prompt_test.sh";
  REQUIRE_SECRET_SERVICE();
  SystemCredentialStore store{kTestFolder};
  // The read of an earlier version's entry prompts first: the items it finds
  // locked show only hashed attributes, yet another folder's bound entry
  // under the same id must not pass for the unbound one.
  auto unbound = store.read_unbound_profile_secret(kLockedUnbound);
  ASSERT_TRUE(unbound.has_value()) << unbound.error().message;
  ASSERT_TRUE(unbound->has_value());
  EXPECT_EQ(**unbound, persisted_secret().keys);
  auto loaded = store.load_profile_secret(kLockedProfile);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, locked_secret());
}

// A Secret Service without a default keyring, and no display for the prompt
// that would create one: saving keys fails at once, saying what is missing
// and what to do, instead of "the credential store reported an error".
TEST(KeyringMissingTest, ASecretServiceWithoutAKeyringNamesTheCauseAndTheFix) {
  if (keyring_phase() != "missing") GTEST_SKIP() << "run by keyring_missing_test.sh";
  REQUIRE_SECRET_SERVICE();
  SystemCredentialStore store{kTestFolder};
  StoredSecret secret{{SecretString("AKIAMISSINGEXAMPLE"), SecretString("s"), std::nullopt}, "aws"};
  auto saved = store.save_profile_secret(Uuid::new_v4(), secret);
  ASSERT_FALSE(saved.has_value()) << "a keyring nobody created took the keys";
  EXPECT_EQ(saved.error().code, ErrorCode::CredentialStore);
  EXPECT_EQ(saved.error().message, "Could not save the credential: no credential store is available.");
  EXPECT_THAT(saved.error().detail.value_or(""),
              ::testing::StartsWith("No default store has been set, so cannot search or create entries: "));
  EXPECT_THAT(saved.error().detail.value_or(""), ::testing::HasSubstr("no default keyring"));
  EXPECT_THAT(saved.error().detail.value_or(""), ::testing::HasSubstr("Create or unlock a default keyring"));
}

// Without a session bus the initialisation fails once, and every entry
// operation after it fails as "open the credential entry". Runs in a child
// process of its own, since the outcome is remembered for the process.
TEST(SystemCredentialStoreDeathTest, AFailedInitialisationIsRememberedAndBlocksEveryEntry) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvane-test-bus", 1);
        ::unsetenv("DISPLAY");
        auto first = init_system_credential_store();
        auto second = init_system_credential_store();
        SystemCredentialStore store{kTestFolder};
        auto loaded = store.load_profile_secret(Uuid::new_v4());
        bool ok = !first && !second && first.error() == second.error() &&
                  first.error().code == ErrorCode::CredentialStore &&
                  first.error().message.starts_with(
                      "Could not initialize the system credential store: ") &&
                  !loaded &&
                  loaded.error().message ==
                      "Could not open the credential entry: no credential store is available." &&
                  first.error().detail.value_or("").find("gnome-keyring") != std::string::npos &&
                  loaded.error().detail.value_or("").find("could not be reached when Orvane started") !=
                      std::string::npos &&
                  loaded.error().detail.value_or("").find("gnome-keyring") != std::string::npos;
        if (!ok) {
          fprintf(stderr, "init: %s (%s) / load: %s (%s)\n", first ? "ok" : first.error().message.c_str(),
                  first ? "" : first.error().detail.value_or("").c_str(),
                  loaded ? "ok" : loaded.error().message.c_str(),
                  loaded ? "" : loaded.error().detail.value_or("").c_str());
        }
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvane
