// Favorites and recent locations over a real SQLite file.
#include "commands/locations.hpp"

#include <gtest/gtest.h>

#include "aws/tests/aws_test_support.hpp"
#include "state/app_state.hpp"
#include "storage/repository.hpp"
#include "storage/settings.hpp"

namespace orvane {
namespace {

using ojson = nlohmann::ordered_json;

// Gives each test a database holding two profiles and an AppState that works on that same
// database. The profiles are inserted up front because recents and favorites need an existing
// profile row. The member initializers of alice_ and bob_ have run before the constructor body
// inserts them.
class LocationsTest : public ::testing::Test {
 protected:
  LocationsTest() {
    state_.db = db_.db();
    db_.insert(alice_);
    db_.insert(bob_);
  }

  // Loads the stored settings first so that only the limit changes and a saved last location
  // survives. The guard ends with the function, so the database is not locked when the test makes
  // its next call.
  void set_recent_limit(std::uint32_t limit) {
    auto guard = state_.db->lock();
    auto settings = load_settings(guard).value();
    settings.recent_limit = limit;
    ASSERT_TRUE(save_settings(guard, settings));
  }
  std::optional<Location> last_location() {
    auto guard = state_.db->lock();
    return load_settings(guard).value().last_location;
  }
  // A failed listing is recorded as a test failure and answered as a null value, so helpers built
  // on it can go on.
  ojson list() {
    auto listed = list_locations(state_);
    EXPECT_TRUE(listed) << (listed ? "" : listed.error().message);
    return listed ? *listed : ojson();
  }
  std::vector<std::string> recent_buckets() {
    std::vector<std::string> out;
    // The listing is kept in a named variable because listed["recents"] is a reference into it.
    // After a failed listing, indexing the null value yields another null, the loop runs zero
    // times and the result is empty.
    auto listed = list();
    for (const auto& r : listed["recents"]) out.push_back(r["bucket"]);
    return out;
  }
  void exec(const std::string& sql) {
    auto guard = state_.db->lock();
    ASSERT_TRUE(guard.execute(sql));
  }

  awstest::TestDatabase db_;
  AppState state_;
  Profile alice_ = awstest::make_profile(auth::Static{});
  Profile bob_ = awstest::make_profile(auth::Static{});
};

TEST_F(LocationsTest, VisitsKeepOneRecentPerBucketAndRememberTheFolder) {
  ASSERT_TRUE(record_visit(state_, {alice_.id, "photos", "2023/"}));
  ASSERT_TRUE(record_visit(state_, {alice_.id, "photos", "2024/june/"}));
  auto recents = list()["recents"];
  ASSERT_EQ(recents.size(), 1u);
  // The recent entry stands for the whole bucket, so its prefix is empty even though both visits
  // were to folders. The folder survives only in the last location, which holds the second visit.
  EXPECT_EQ(recents[0]["prefix"], "");
  EXPECT_EQ(recents[0]["profileId"], alice_.id.to_string());
  EXPECT_EQ(last_location(), (Location{alice_.id, "photos", "2024/june/"}));
}

TEST_F(LocationsTest, TheLimitCountsAllProfilesAndZeroStillSavesTheLastLocation) {
  set_recent_limit(3);
  ASSERT_TRUE(record_visit(state_, {alice_.id, "a", ""}));
  ASSERT_TRUE(record_visit(state_, {bob_.id, "b", ""}));
  ASSERT_TRUE(record_visit(state_, {alice_.id, "c", ""}));
  ASSERT_TRUE(record_visit(state_, {bob_.id, "d", ""}));
  // Four visits against a limit of 3 push out the oldest, "a", although each profile made only two
  // of them.
  EXPECT_EQ(recent_buckets(), (std::vector<std::string>{"d", "c", "b"}));

  // Lowering the limit cuts the list at once; visits with limit 0 add nothing.
  set_recent_limit(0);
  EXPECT_TRUE(recent_buckets().empty());
  ASSERT_TRUE(record_visit(state_, {alice_.id, "e", "x/"}));
  EXPECT_EQ(last_location(), (Location{alice_.id, "e", "x/"}));
  // Raising the limit again shows what the table still holds. The three rows were only hidden by
  // the limit of 0, "e" was not added, and "a" does not return because it was deleted when "d" was
  // recorded.
  set_recent_limit(20);
  EXPECT_EQ(recent_buckets(), (std::vector<std::string>{"d", "c", "b"}));
}

TEST_F(LocationsTest, VisitsToTheBucketListTakeNoSlotInTheLimit) {
  set_recent_limit(2);
  ASSERT_TRUE(record_visit(state_, {alice_.id, "a", ""}));
  ASSERT_TRUE(record_visit(state_, {alice_.id, "", ""}));
  ASSERT_TRUE(record_visit(state_, {bob_.id, "b", "x/"}));
  ASSERT_TRUE(record_visit(state_, {bob_.id, "", ""}));
  // Four visits were made with a limit of 2. If the two with an empty bucket name took slots, "a"
  // would have been pushed out.
  EXPECT_EQ(recent_buckets(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(last_location(), (Location{bob_.id, "", ""}));

  // A bucket-list row an earlier version stored is neither listed nor kept.
  exec("INSERT INTO recents (profile_id, bucket, prefix, visited_at) VALUES ('" + alice_.id.to_string() +
       "', '', '', '2999-01-01T00:00:00+00:00')");
  // The inserted row is dated 2999 and so sorts as the newest. Counted against the limit of 2, it
  // would leave room for "b" alone.
  EXPECT_EQ(recent_buckets(), (std::vector<std::string>{"b", "a"}));
  ASSERT_TRUE(record_visit(state_, {alice_.id, "c", ""}));
  EXPECT_EQ(recent_buckets(), (std::vector<std::string>{"c", "b"}));
  // With room for 20, "a" still stays away, so recording "c" deleted it from the table and did not
  // merely hide it.
  set_recent_limit(20);
  EXPECT_EQ(recent_buckets(), (std::vector<std::string>{"c", "b"}));
}

// The visit must not update the settings when its recent row cannot be stored. Otherwise the last
// location would point at a profile that is gone.
TEST_F(LocationsTest, VisitingADeletedProfileFailsAndKeepsTheLastLocation) {
  ASSERT_TRUE(record_visit(state_, {alice_.id, "kept", ""}));
  db_.remove(bob_.id);
  auto visited = record_visit(state_, {bob_.id, "gone", ""});
  ASSERT_FALSE(visited);
  EXPECT_EQ(visited.error().code, ErrorCode::Database);
  EXPECT_EQ(visited.error().message, "Local database error.");
  EXPECT_EQ(last_location(), (Location{alice_.id, "kept", ""}));
}

TEST_F(LocationsTest, AddingAPlaceTwiceAnswersWithTheStoredFavorite) {
  // U+3000 is the ideographic space, so trimming has to cover Unicode white space and not just
  // ASCII blanks.
  auto first = add_favorite(state_, {alice_.id, "docs", "reports/"}, std::string("  Reports \u3000"));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["label"], "Reports");
  // A label of blanks trims to nothing and is stored as null. The second call therefore replaces
  // the label of the existing row while its id and creation time stay.
  auto second = add_favorite(state_, {alice_.id, "docs", "reports/"}, std::string("   "));
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["id"], (*first)["id"]);
  EXPECT_EQ((*second)["createdAt"], (*first)["createdAt"]);
  EXPECT_TRUE((*second)["label"].is_null());

  auto favorites = list()["favorites"];
  ASSERT_EQ(favorites.size(), 1u);
  EXPECT_EQ(favorites[0], *second);

  // The id handed out is one that removal finds.
  ASSERT_TRUE(remove_favorite(state_, Uuid::parse((*second)["id"].get<std::string>()).value()));
  EXPECT_TRUE(list()["favorites"].empty());
  // Removing an id that matches no favorite still succeeds, so a repeated removal is harmless.
  EXPECT_TRUE(remove_favorite(state_, Uuid::new_v4()));
}

TEST_F(LocationsTest, FavoritesNeedAnExistingProfileAndGoWithIt) {
  // Here a missing profile gets its own NotFound error, while record_visit answers the general
  // database error for a deleted one.
  auto missing = add_favorite(state_, {Uuid::new_v4(), "docs", ""}, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
  EXPECT_EQ(missing.error().message, "That connection profile no longer exists.");

  ASSERT_TRUE(add_favorite(state_, {bob_.id, "docs", ""}, std::nullopt));
  ASSERT_TRUE(add_favorite(state_, {alice_.id, "docs", ""}, std::nullopt));
  ASSERT_TRUE(record_visit(state_, {bob_.id, "docs", ""}));
  db_.remove(bob_.id);
  auto listed = list();
  // Both profiles had a favorite for the same bucket name. Only the one belonging to the deleted
  // profile goes, and its recent row goes too.
  ASSERT_EQ(listed["favorites"].size(), 1u);
  EXPECT_EQ(listed["favorites"][0]["profileId"], alice_.id.to_string());
  EXPECT_TRUE(listed["recents"].empty());
}

TEST_F(LocationsTest, UnreadableRecentRowsAreDroppedOrGivenTheEpoch) {
  // The first two rows carry ids that match no stored profile text, so the foreign key check would
  // refuse them. It is switched back on before the listing runs.
  exec("PRAGMA foreign_keys = OFF");
  exec("INSERT INTO recents VALUES ('not-a-uuid', 'x', '', '2030-01-01T00:00:00+00:00')");
  exec("INSERT INTO recents VALUES ('" + alice_.id.to_simple_string() + "', 'plain', '', 'yesterday')");
  exec("INSERT INTO recents VALUES ('" + bob_.id.to_string() + "', 'offset', '', '2024-05-01T14:00:00.5+02:00')");
  exec("PRAGMA foreign_keys = ON");
  auto recents = list()["recents"];
  ASSERT_EQ(recents.size(), 2u);
  // Ordered by the stored text: "yesterday" sorts after the digits.
  EXPECT_EQ(recents[0]["bucket"], "plain");
  // The row was stored with the id in its simple form, and the listing answers it in the usual
  // form.
  EXPECT_EQ(recents[0]["profileId"], alice_.id.to_string());
  // "yesterday" cannot be read as a time, so the row is kept and given the epoch. The other row is
  // converted to UTC: 14:00:00.5 at +02:00 becomes 12:00:00.500Z.
  EXPECT_EQ(recents[0]["visitedAt"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(recents[1]["visitedAt"], "2024-05-01T12:00:00.500Z");
}

}  // namespace
}  // namespace orvane
