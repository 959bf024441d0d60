// These tests use the real Secret Service. CTest runs them inside
// scripts/with-keyring.sh (a private D-Bus session with an unlocked
// gnome-keyring); without a reachable Secret Service they skip, saying so.
#include "credentials/system_credential_store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

namespace orvane {
namespace {

class SystemCredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ready = init_system_credential_store();
    if (!ready) {
      GTEST_SKIP() << "No Secret Service is reachable (run under scripts/with-keyring.sh): "
                   << ready.error().message << " " << ready.error().detail.value_or("");
    }
  }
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

  SystemCredentialStore store_;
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
  SecretMaterial secret{SecretString("AKIAIOSFODNN7EXAMPLE"),
                        SecretString("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"), std::nullopt};
  ASSERT_TRUE(store_.save_profile_secret(profile_, secret));
  EXPECT_EQ(
      entry(profile_account(profile_)),
      R"({"accessKeyId":"AKIAIOSFODNN7EXAMPLE","secretAccessKey":"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"})");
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
  SecretMaterial long_secret{SecretString("ASIAEXAMPLE"), SecretString("secret"),
                             SecretString(token)};
  ASSERT_TRUE(store_.save_profile_secret(profile_, long_secret));
  std::string account = profile_account(profile_);
  EXPECT_EQ(entry(account), R"({"orvaneChunks":3})");
  EXPECT_EQ(entry(part_account(account, 0))->size(), 2000u);
  EXPECT_TRUE(entry(part_account(account, 2)).has_value());
  auto loaded = store_.load_profile_secret(profile_);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value()) << (loaded ? "" : loaded.error().message);
  EXPECT_EQ(**loaded, long_secret);

  SecretMaterial short_secret{SecretString("AKIAEXAMPLE"), SecretString("other"), std::nullopt};
  ASSERT_TRUE(store_.save_profile_secret(profile_, short_secret));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(entry(part_account(account, i)), std::nullopt) << i;
  loaded = store_.load_profile_secret(profile_);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, short_secret);
}

TEST_F(SystemCredentialStoreTest, DeleteRemovesEveryPart) {
  SecretMaterial secret{SecretString("A"), SecretString(std::string(2500, 's')), std::nullopt};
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
  SecretMaterial secret{SecretString("A"), SecretString("B"), std::nullopt};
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
      SecretMaterial secret{SecretString("KEY" + std::to_string(t)),
                            SecretString(std::string(2100 + t, 'x')), std::nullopt};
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
        SystemCredentialStore store;
        auto loaded = store.load_profile_secret(Uuid::new_v4());
        bool ok = !first && !second && first.error() == second.error() &&
                  first.error().code == ErrorCode::CredentialStore &&
                  first.error().message.starts_with(
                      "Could not initialize the system credential store: ") &&
                  !loaded &&
                  loaded.error().message ==
                      "Could not open the credential entry: no credential store is available.";
        if (!ok) {
          fprintf(stderr, "init: %s / load: %s\n", first ? "ok" : first.error().message.c_str(),
                  loaded ? "ok" : loaded.error().message.c_str());
        }
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvane
