#include "credentials/credential_store.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "credentials/tests/memory_entry_store.hpp"
#include "lib/known_secrets.hpp"
#include "lib/redact.hpp"

namespace orvane {
namespace {

using orvane::testing::MemoryEntryStore;
using Log = std::vector<std::string>;

constexpr std::string_view kAccount = "profile:3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const Uuid kProfile = *Uuid::parse("3f2504e0-4f89-41d3-9a0c-0305e82c3301");

std::string part(int i) { return std::string(kAccount) + ":part" + std::to_string(i); }

TEST(ChunkedSecretTest, SplitsOnlyValuesLongerThan2000Bytes) {
  MemoryEntryStore store;
  ASSERT_TRUE(write_chunked_secret(store, kAccount, std::string(2000, 'a')));
  EXPECT_EQ(store.entries.size(), 1u);
  EXPECT_EQ(store.entries[std::string(kAccount)], std::string(2000, 'a'));

  MemoryEntryStore split;
  std::string value = std::string(2000, 'a') + "b";
  ASSERT_TRUE(write_chunked_secret(split, kAccount, value));
  EXPECT_EQ(split.log,
            (Log{"read " + std::string(kAccount), "write " + part(0) + " (2000)",
                 "write " + part(1) + " (1)", "write " + std::string(kAccount) + " (18)"}));
  EXPECT_EQ(split.entries[std::string(kAccount)], R"({"orvaneChunks":2})");
  EXPECT_EQ(split.entries[part(1)], "b");
  auto back = read_chunked_secret(split, kAccount);
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ((*back)->view(), value);
}

TEST(ChunkedSecretTest, RewritesThenRemovesStaleParts) {
  MemoryEntryStore store;
  ASSERT_TRUE(write_chunked_secret(store, kAccount, std::string(5000, 'x')));  // 3 parts

  store.log.clear();
  ASSERT_TRUE(write_chunked_secret(store, kAccount, std::string(3000, 'y')));  // 2 parts
  EXPECT_EQ(store.log, (Log{"read " + std::string(kAccount), "write " + part(0) + " (2000)",
                            "write " + part(1) + " (1000)",
                            "write " + std::string(kAccount) + " (18)", "delete " + part(2)}));

  ASSERT_TRUE(write_chunked_secret(store, kAccount, std::string(5000, 'x')));
  store.log.clear();
  ASSERT_TRUE(write_chunked_secret(store, kAccount, "short"));
  EXPECT_EQ(store.log,
            (Log{"read " + std::string(kAccount), "write " + std::string(kAccount) + " (5)",
                 "delete " + part(0), "delete " + part(1), "delete " + part(2)}));
  EXPECT_EQ(store.entries, (std::map<std::string, std::string>{{std::string(kAccount), "short"}}));
}

TEST(ChunkedSecretTest, AFailedPartWriteLeavesTheMainEntryUntouched) {
  MemoryEntryStore store;
  ASSERT_TRUE(write_chunked_secret(store, kAccount, "old value"));
  store.fail_on = "write " + part(1);
  auto written = write_chunked_secret(store, kAccount, std::string(4500, 'n'));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, ErrorCode::CredentialStore);
  EXPECT_EQ(written.error().message,
            "Could not save the credential: the credential store reported an error.");
  EXPECT_EQ(store.entries[std::string(kAccount)], "old value");
}

TEST(ChunkedSecretTest, ReadsBrokenLayoutsAsTheirOwnErrors) {
  MemoryEntryStore store;
  store.entries[std::string(kAccount)] = R"({"orvaneChunks":3})";
  store.entries[part(0)] = "a";
  store.entries[part(2)] = "c";
  auto missing = load_profile_secret_from(store, kProfile);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ErrorCode::CredentialStore);
  EXPECT_EQ(missing.error().message,
            "Part of the stored credential is missing. Re-enter the keys for this profile.");
  EXPECT_FALSE(missing.error().detail.has_value());

  store.entries[std::string(kAccount)] = R"({"orvaneChunks":0})";
  auto empty = read_chunked_secret(store, kAccount);
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_TRUE((*empty)->empty());
  auto unreadable = load_profile_secret_from(store, kProfile);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message,
            "The stored credential could not be read. Re-enter the keys for this profile.");
}

TEST(ChunkedSecretTest, AValueMentioningTheHeaderNameIsAnOrdinaryValue) {
  MemoryEntryStore store;
  StoredSecret secret{{SecretString("AKIA"), SecretString("orvaneChunks"), std::nullopt}, "aws"};
  ASSERT_TRUE(save_profile_secret_to(store, kProfile, secret));
  auto back = load_profile_secret_from(store, kProfile);
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(**back, secret);
}

// A main entry that names far more parts than any secret the store keeps
// (planted by another program of the session): no operation follows it past
// the largest secret, and removals stop at the first part that is not there.
TEST(ChunkedSecretTest, APlantedHeaderIsNotFollowedPastTheLargestSecret) {
  const std::string main(kAccount);
  const std::string planted = R"({"orvaneChunks":18446744073709551615})";
  struct Case {
    const char* name;
    std::function<Result<void>(MemoryEntryStore&)> run;
    Log log;
    std::optional<std::string> error;
    std::map<std::string, std::string> left;
  };
  const StoredSecret secret{{SecretString("AKIA"), SecretString("s"), std::nullopt}, "aws"};
  const std::string secret_json = R"({"accessKeyId":"AKIA","secretAccessKey":"s","orvaneEndpoint":"aws"})";
  const Case cases[] = {
      {"load",
       [](MemoryEntryStore& s) -> Result<void> {
         TRY_VOID(load_profile_secret_from(s, kProfile));
         return {};
       },
       {"read " + main},
       "The stored credential could not be read. Re-enter the keys for this profile.",
       {{main, planted}, {part(0), "a"}, {part(1), "b"}}},
      {"save over it",
       [&](MemoryEntryStore& s) { return save_profile_secret_to(s, kProfile, secret); },
       {"read " + main, "write " + main + " (" + std::to_string(secret_json.size()) + ")", "delete " + part(0),
        "delete " + part(1), "delete " + part(2)},
       std::nullopt,
       {{main, secret_json}}},
      {"delete", [](MemoryEntryStore& s) { return delete_profile_secret_from(s, kProfile); },
       {"read " + main, "delete " + part(0), "delete " + part(1), "delete " + part(2), "delete " + main},
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryEntryStore store;
    store.entries = {{main, planted}, {part(0), "a"}, {part(1), "b"}};
    auto result = c.run(store);
    EXPECT_EQ(store.log, c.log);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, *c.error);
    } else {
      EXPECT_TRUE(result.has_value()) << result.error().message;
    }
    EXPECT_EQ(store.entries, c.left);
  }
}

TEST(ChunkedSecretTest, ReadsAndWritesNoMoreThanTheLargestSecret) {
  const std::string main(kAccount);
  const std::string unreadable = "The stored credential could not be read. Re-enter the keys for this profile.";
  // One part more than the largest secret needs.
  MemoryEntryStore too_many;
  too_many.entries[main] = R"({"orvaneChunks":)" + std::to_string(kMaxCredentialParts + 1) + "}";
  for (std::uint64_t i = 0; i <= kMaxCredentialParts; ++i) too_many.entries[part(static_cast<int>(i))] = "x";
  auto read = read_chunked_secret(too_many, kAccount);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, unreadable);
  EXPECT_EQ(too_many.log.size(), 1u);

  // Parts that together hold more than the largest secret.
  MemoryEntryStore oversized;
  oversized.entries[main] = R"({"orvaneChunks":3})";
  for (int i = 0; i < 3; ++i) oversized.entries[part(i)] = std::string(kMaxCredentialBytes / 2, 'p');
  read = read_chunked_secret(oversized, kAccount);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, unreadable);

  // The largest secret itself goes in and comes back; one byte more is refused.
  MemoryEntryStore store;
  ASSERT_TRUE(write_chunked_secret(store, kAccount, std::string(kMaxCredentialBytes, 'v')));
  EXPECT_EQ(store.entries[main], R"({"orvaneChunks":)" + std::to_string(kMaxCredentialParts) + "}");
  read = read_chunked_secret(store, kAccount);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->size(), kMaxCredentialBytes);
  auto written = write_chunked_secret(store, kAccount, std::string(kMaxCredentialBytes + 1, 'v'));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, ErrorCode::CredentialStore);
  EXPECT_EQ(written.error().message, "These keys are too long for the credential store.");
  EXPECT_EQ((*read_chunked_secret(store, kAccount))->size(), kMaxCredentialBytes);
}

TEST(ProfileSecretTest, SavesLoadsAndDeletesEveryPart) {
  MemoryEntryStore store;
  auto none = load_profile_secret_from(store, kProfile);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(delete_profile_secret_from(store, kProfile));

  StoredSecret secret{{SecretString("AKIAIOSFODNN7EXAMPLE"), SecretString("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"),
                       SecretString(std::string(4100, 't'))},
                      "https://s3.example.com"};
  ASSERT_TRUE(save_profile_secret_to(store, kProfile, secret));
  EXPECT_EQ(store.entries.size(), 4u);
  auto back = load_profile_secret_from(store, kProfile);
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(**back, secret);

  store.log.clear();
  ASSERT_TRUE(delete_profile_secret_from(store, kProfile));
  EXPECT_EQ(store.log,
            (Log{"read " + std::string(kAccount), "delete " + part(0), "delete " + part(1),
                 "delete " + part(2), "delete " + std::string(kAccount)}));
  EXPECT_TRUE(store.entries.empty());
}

TEST(ProfileSecretTest, AFailedPartDeletionKeepsTheMainEntry) {
  MemoryEntryStore store;
  StoredSecret secret{{SecretString("A"), SecretString(std::string(3000, 's')), std::nullopt}, "aws"};
  ASSERT_TRUE(save_profile_secret_to(store, kProfile, secret));
  store.fail_on = "delete " + part(1);
  auto deleted = delete_profile_secret_from(store, kProfile);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().message,
            "Could not delete the credential: the credential store reported an error.");
  EXPECT_TRUE(store.entries.contains(std::string(kAccount)));
}

// Keys read from the store are secrets the program holds: from the read
// on, they are masked wherever an error or a log line quotes them, whatever
// their shape (here a service's own key format no pattern knows).
TEST(ProfileSecretTest, ReadKeysAreMaskedFromThenOn) {
  forget_known_secrets();
  MemoryEntryStore store;
  const StoredSecret secret{{SecretString("GK31c2f218a2e44f485b94239e"), SecretString("b892c0665f0ada8a4755dae98baa3b13"),
                             SecretString("garage-session.token-2024")},
                            "http://garage.local:3900"};
  ASSERT_TRUE(save_profile_secret_to(store, kProfile, secret));
  const std::string text = "refused b892c0665f0ada8a4755dae98baa3b13 with garage-session.token-2024";
  EXPECT_EQ(redact_secrets(text), text);
  ASSERT_TRUE(load_profile_secret_from(store, kProfile));
  EXPECT_EQ(redact_secrets(text), "refused [redacted] with [redacted]");
  forget_known_secrets();
}

}  // namespace
}  // namespace orvane
