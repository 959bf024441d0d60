/*
 * Tests the storage of profiles, groups, favorites and their damaged rows on a real database file
 * that the fixture opens for each test. The profile functions are templates: TestCodec turns a
 * TestProfile into the stored JSON and back, and hands out the fields needed for ordering and
 * grouping. add_profile takes and releases its own guard, so tests call it before they lock the
 * database for themselves. Raw SQL puts in the rows that the normal functions would not write.
 */
#include "storage/repository.hpp"

#include <gtest/gtest.h>

#include "storage/tests/sandbox.hpp"

namespace orvane {
namespace {

using orvane::testing::TempDir;
using namespace std::chrono;

// A stand-in for the profile record: enough members for the repository's
// ordering and group handling, stored as JSON.
struct TestProfile {
  // The order of the members matters, since tests fill this record by position in braces.
  Uuid id;
  std::string name;
  std::int64_t sort_order = 0;
  std::optional<Uuid> group_id;
  Timestamp updated_at{};
};

struct TestCodec {
  using Record = TestProfile;
  static Result<std::string> to_json(const Record& p) {
    nlohmann::json j{
        {"id", p.id.to_string()},
        {"name", p.name},
        {"sortOrder", p.sort_order},
        {"groupId", p.group_id ? nlohmann::json(p.group_id->to_string()) : nlohmann::json()},
        {"updatedAt", format_json_time(p.updated_at)}};
    return j.dump();
  }
  static Result<Record> from_json(std::string_view text) {
    // The JSON library throws on bad syntax, a missing key or a wrong type. Turning that into an
    // error value lets the caller decide whether to skip the row or report it.
    try {
      auto j = nlohmann::json::parse(text);
      TestProfile p;
      p.id = *Uuid::parse(j.at("id").get<std::string>());
      p.name = j.at("name").get<std::string>();
      p.sort_order = j.at("sortOrder").get<std::int64_t>();
      if (!j.at("groupId").is_null()) p.group_id = Uuid::parse(j.at("groupId").get<std::string>());
      p.updated_at = *parse_rfc3339(j.at("updatedAt").get<std::string>());
      return p;
    } catch (const std::exception& e) {
      return fail(app_error_from_json(e.what()));
    }
  }
  static Uuid id(const Record& p) { return p.id; }
  static Timestamp updated_at(const Record& p) { return p.updated_at; }
  static std::int64_t sort_order(const Record& p) { return p.sort_order; }
  // The view points into the record and is valid only as long as the record lives and its name is
  // unchanged.
  static std::string_view name(const Record& p) { return p.name; }
  static std::optional<Uuid> group_id(const Record& p) { return p.group_id; }
  // Leaves updated_at alone; the test of remove_group relies on the time staying the same.
  static void clear_group(Record& p) { p.group_id.reset(); }
};
// Reports a codec that lacks a required member here, at compile time, and not inside the
// repository templates.
static_assert(ProfileCodec<TestCodec>);

class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(dir_ / "orvane.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    db_ = *opened;
  }

  TestProfile add_profile(std::string name, std::int64_t sort_order = 0,
                          std::optional<Uuid> group = std::nullopt) {
    // The fixed time has a quarter of a second so that the stored fraction can be checked.
    TestProfile p{Uuid::new_v4(), std::move(name), sort_order, group,
                  sys_days{2024y / January / 2} + 3h + 250ms};
    auto guard = db_->lock();
    auto inserted = insert_profile_row<TestCodec>(guard, p);
    EXPECT_TRUE(inserted.has_value()) << inserted.error().message;
    return p;
  }

  // Declared before db_, so it is destroyed after it: the fixture gives up its database before the
  // folder goes.
  TempDir dir_;
  std::shared_ptr<Database> db_;
};

TEST_F(RepositoryTest, ProfilesComeInListOrderAndUnreadableRowsAreSkipped) {
  auto beta = add_profile("beta");
  auto alpha_upper = add_profile("Alpha");
  auto alpha_lower = add_profile("alpha");
  auto first = add_profile("zulu", -1);
  // Full lower-case mapping: "Éb" lowers to "éb", after "éa".
  auto e_acute_b = add_profile(
      "\xC3\x89"
      "b",
      5);
  // The literals are split because a hex escape takes in every hex digit that follows, and both
  // "a" and "b" are hex digits. By raw bytes C3 89 would sort before C3 A9; compared in lower
  // case, the second letter decides and "a" comes first.
  auto e_acute_a = add_profile(
      "\xC3\xA9"
      "a",
      5);
  {
    // Neither the id nor the data of this row can be read. Loading must pass over it, name it in
    // the log and still return the other six.
    auto guard = db_->lock();
    ASSERT_TRUE(guard.execute("INSERT INTO profiles VALUES ('broken-row', 'not json', 'x')"));
  }
  ::testing::internal::CaptureStdout();
  auto guard = db_->lock();
  auto profiles = load_profiles<TestCodec>(guard);
  std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(profiles.has_value());
  std::vector<std::string> names;
  for (const auto& p : *profiles) names.push_back(p.name);
  // Sort order comes first: -1 puts "zulu" ahead of the names with 0, and 5 puts the accented ones
  // last. "Alpha" and "alpha" are equal in lower case and stay in the order they were added.
  EXPECT_EQ(names, (std::vector<std::string>{"zulu", "Alpha", "alpha", "beta",
                                             "\xC3\xA9"
                                             "a",
                                             "\xC3\x89"
                                             "b"}));
  EXPECT_NE(log.find("skipping unreadable profile row"), std::string::npos) << log;
  EXPECT_NE(log.find("broken-row"), std::string::npos) << log;
}

TEST_F(RepositoryTest, LoadAndUpdateReportAMissingProfile) {
  auto guard = db_->lock();
  auto missing = load_profile<TestCodec>(guard, Uuid::new_v4());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
  EXPECT_EQ(missing.error().message, "That connection profile no longer exists.");

  TestProfile ghost{Uuid::new_v4(), "ghost"};
  auto updated = update_profile_row<TestCodec>(guard, ghost);
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().message, "That connection profile no longer exists.");
  // An update of an unknown id must not insert it, so the table is still empty.
  auto rows = load_profile_rows(guard);
  EXPECT_TRUE(rows->empty());
}

TEST_F(RepositoryTest, LoadProfileReportsUnreadableJsonAndInsertRefusesADuplicateId) {
  auto p = add_profile("one");
  auto guard = db_->lock();
  // There is one profile, so no WHERE is needed. The cut-off JSON makes load_profile return an
  // error, whereas load_profiles skips such a row.
  ASSERT_TRUE(guard.execute("UPDATE profiles SET data = '{'"));
  auto loaded = load_profile<TestCodec>(guard, p.id);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().code, ErrorCode::InvalidFormat);

  // The row with this id still exists, although its data is damaged, so the insert fails on the
  // key and does not overwrite it.
  auto again = insert_profile_row<TestCodec>(guard, p);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, ErrorCode::Database);
}

TEST_F(RepositoryTest, UpdateWritesTheProfileTimeInDatabaseForm) {
  auto p = add_profile("one");
  auto guard = db_->lock();
  auto stmt = *guard.prepare("SELECT updated_at FROM profiles");
  ASSERT_TRUE(*stmt.step());
  // The column spells UTC as +00:00 and keeps the milliseconds, unlike the JSON of a favorite,
  // whose time ends in Z.
  EXPECT_EQ(*stmt.column_text(0), "2024-01-02T03:00:00.250+00:00");
}

TEST_F(RepositoryTest, RemoveGroupTakesTheGroupOffItsProfilesOnly) {
  Uuid group = Uuid::new_v4();
  Uuid other = Uuid::new_v4();
  // The group is recorded inside the profile's JSON, so a profile can name it before the group's
  // row exists. Sort orders 0 and 1 fix the positions checked below.
  auto in_group = add_profile("in", 0, group);
  auto elsewhere = add_profile("out", 1, other);
  auto guard = db_->lock();
  ASSERT_TRUE(upsert_group(guard, ProfileGroup{group, "G", 0, false}));
  ASSERT_TRUE(upsert_group(guard, ProfileGroup{other, "H", 1, false}));

  ASSERT_TRUE(remove_group<TestCodec>(guard, group));
  auto profiles = *load_profiles<TestCodec>(guard);
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0].group_id, std::nullopt);
  EXPECT_EQ(profiles[0].updated_at, in_group.updated_at);
  EXPECT_EQ(profiles[1].group_id, other);
  auto groups = *load_groups(guard);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].id, other);

  // Removing an unknown group succeeds and changes nothing.
  EXPECT_TRUE(remove_group<TestCodec>(guard, Uuid::new_v4()));
  EXPECT_EQ(load_groups(guard)->size(), 1u);
}

TEST_F(RepositoryTest, GroupsAreOrderedBySortOrderThenNameBytes) {
  auto guard = db_->lock();
  struct Row {
    const char* name;
    std::int64_t sort;
  };
  // Names are compared as bytes here, not in lower case as for profiles: with sort order 1, "B"
  // (0x42) comes before "a" (0x61).
  const Row kRows[] = {{"b", 0}, {"A", 0}, {"a", 1}, {"B", 1}, {"first", -5}};
  for (const auto& r : kRows)
    ASSERT_TRUE(upsert_group(guard, ProfileGroup{Uuid::new_v4(), r.name, r.sort, false}));
  ASSERT_TRUE(guard.execute("INSERT INTO profile_groups VALUES ('not-a-uuid', 'bad', 0, 0)"));
  // Sort order 9 puts this group last, and any collapsed value other than 0, such as 7, reads as
  // true. The row before it has an unreadable id and is left out.
  ASSERT_TRUE(guard.execute(
      "INSERT INTO profile_groups VALUES ('00000000-0000-4000-8000-000000000001', 'c', 9, 7)"));

  auto groups = load_groups(guard);
  ASSERT_TRUE(groups.has_value());
  std::vector<std::string> names;
  for (const auto& g : *groups) names.push_back(g.name);
  EXPECT_EQ(names, (std::vector<std::string>{"first", "A", "b", "B", "a", "c"}));
  EXPECT_TRUE(load_groups(guard)->back().collapsed);
}

TEST_F(RepositoryTest, UpsertGroupReplacesTheRow) {
  Uuid id = Uuid::new_v4();
  auto guard = db_->lock();
  ASSERT_TRUE(upsert_group(guard, ProfileGroup{id, "old", 0, false}));
  // The same id replaces name, order and collapsed state together, and no second row appears.
  ASSERT_TRUE(upsert_group(guard, ProfileGroup{id, "new", 3, true}));
  EXPECT_EQ(*load_groups(guard), (std::vector<ProfileGroup>{{id, "new", 3, true}}));
}

// The second upsert for a place keeps the stored row's id and creation time;
// the returned favorite must carry those, or the page would later delete an
// id that does not exist.
TEST_F(RepositoryTest, AddingAFavoriteTwiceKeepsOneRowAndReturnsItsStoredId) {
  auto p = add_profile("one");
  Location place{p.id, "bucket", "a/b/"};
  auto guard = db_->lock();
  auto first = upsert_favorite(guard, place, "Label");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // The same profile, bucket and prefix meet the stored row. Passing no label clears the old one
  // and does not keep it.
  auto second = upsert_favorite(guard, place, std::nullopt);
  ASSERT_TRUE(second.has_value());

  auto stored = *load_favorites(guard);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, first->id);
  EXPECT_EQ(stored[0].created_at, first->created_at);
  EXPECT_EQ(stored[0].label, std::nullopt);
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->created_at, first->created_at);
  EXPECT_EQ(second->label, std::nullopt);
  EXPECT_EQ(*second, stored[0]);

  ASSERT_TRUE(delete_favorite_row(guard, second->id));
  EXPECT_TRUE(load_favorites(guard)->empty());
  // Deleting an id that is already gone still counts as success.
  EXPECT_TRUE(delete_favorite_row(guard, second->id));
}

TEST_F(RepositoryTest, FavoritesForAMissingProfileFailTheForeignKey) {
  auto guard = db_->lock();
  // The random profile id has no row in profiles, so the foreign key rejects the favorite.
  auto added = upsert_favorite(guard, Location{Uuid::new_v4(), "bucket", ""}, std::nullopt);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().code, ErrorCode::Database);
}

TEST_F(RepositoryTest, FavoritesWithDamagedRowsAreReadAsFarAsPossible) {
  auto p = add_profile("one");
  auto guard = db_->lock();
  std::string pid = p.id.to_string();
  // The three rows have a damaged time, a damaged id and no damage. Each uses the real profile id,
  // since the foreign key would refuse it otherwise.
  ASSERT_TRUE(guard.execute(
      "INSERT INTO favorites VALUES ('00000000-0000-4000-8000-000000000001', '" + pid +
      "', 'b', '', NULL, 'damaged');"
      "INSERT INTO favorites VALUES ('not-a-uuid', '" +
      pid +
      "', 'c', '', 'x', '2024-01-01T00:00:00+00:00');"
      "INSERT INTO favorites VALUES ('00000000-0000-4000-8000-000000000002', '" +
      pid + "', 'd', 'p/', 'L', '2024-01-01T00:00:00+00:00');"));
  auto favorites = *load_favorites(guard);
  // Only the row with the bad id is dropped, because a favorite cannot be addressed without one.
  // The damaged time falls back to the epoch, and the intact row comes first although it was
  // inserted last.
  ASSERT_EQ(favorites.size(), 2u);
  EXPECT_EQ(favorites[0].location.bucket, "d");
  EXPECT_EQ(favorites[0].label, "L");
  EXPECT_EQ(favorites[1].location.bucket, "b");
  EXPECT_EQ(favorites[1].created_at, Timestamp{});
  EXPECT_EQ(favorite_to_json(favorites[1]).dump(),
            R"({"id":"00000000-0000-4000-8000-000000000001","profileId":")" + pid +
                R"(","bucket":"b","prefix":"","label":null,"createdAt":"1970-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace orvane
