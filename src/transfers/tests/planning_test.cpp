// The planners of copies, moves, renames, downloads and deletes, through the
// real TransferManager (with attempts the test holds, so planned jobs stay in
// view) and its client cache, against moto (the server without signature
// checks, which mis-handles the percent-encoded prefixes of listings).
#include "transfers/planning.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "aws/client_cache.hpp"
#include "aws/tests/aws_test_support.hpp"
#include "lib/tests/temp_dir.hpp"
#include "runtime/runtime.hpp"
#include "s3_test_support.hpp"
#include "transfers/tests/transfer_test_support.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace sdk::s3test;
using namespace std::chrono_literals;
using orvane::testing::eventually;
using orvane::testing::RecordingEmitter;
using orvane::testing::ScriptedExecutor;

// Fixture around a manager whose jobs do not finish by themselves, so a test can read back what a
// planner queued. Folders are listed in the background: wait for planning_ended() before checking
// a complete batch, and call notices() for errors found after the planner has returned.
class PlanningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<awstest::MemoryStore>();
    auto clients = new_client_cache(db_.db(), store_);
    Profile profile = awstest::make_profile(auth::Static{}, moto_open().endpoint);
    profile_ = profile.id;
    db_.insert(profile);
    // The planners receive only the profile id. The client cache finds the row and the secret
    // through it, so both must be stored before a folder can be listed.
    ASSERT_TRUE(store_->save_profile_secret(profile_, awstest::bound(profile, awstest::keys("AKIAEXAMPLE", "secret"))));
    executor_ = std::make_shared<ScriptedExecutor>(orvane::testing::hold_until_cancelled);
    TransferSettings settings;
    // One attempt at a time is held by the executor; the other jobs stay queued.
    settings.concurrency = 1;
    TransferManagerOptions options;
    options.executor = executor_;
    // Without the ticker the test decides when events go out, by way of notices().
    options.start_ticker = false;
    manager_ = TransferManager::create(clients, settings, emitter_.emitter(), rt::task_pool(), options);
    bucket_ = unique_bucket("planning");
    other_bucket_ = unique_bucket("planning-other");
    for (const auto& b : {bucket_, other_bucket_}) ASSERT_TRUE(client().create_bucket({b, std::nullopt}, {}));
  }

  void TearDown() override {
    manager_->shutdown();
    // Background tasks share ownership of the manager. Once the fixture lets go of its own
    // pointer, expiry of the weak one shows that they have ended, before the database and the
    // store they may use are destroyed.
    std::weak_ptr<TransferManager> weak = manager_;
    manager_.reset();
    EXPECT_TRUE(eventually([&] { return weak.expired(); }, 20s)) << "planning or job tasks did not end";
  }

  sdk::S3Client client() { return make_client(moto_open().endpoint); }

  // Uploads with eight threads, since some tests need over a thousand objects. All threads are
  // joined before the return, so a listing started afterwards finds every key that was stored.
  void put(const std::vector<std::string>& keys) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&] {
        auto c = client();
        // The atomic counter hands each index to one worker. Each worker stops at its first index
        // past the end, so an empty list uploads nothing.
        for (std::size_t i; (i = next++) < keys.size();) {
          sdk::PutObjectRequest p;
          p.bucket = bucket_;
          p.key = keys[i];
          p.body = sdk::MemoryBody{"body"};
          EXPECT_TRUE(c.put_object(p, {})) << keys[i];
        }
      });
    }
    for (auto& t : workers) t.join();
  }

  bool planning_ended() {
    // Waits for the planning of the whole manager, not of one batch.
    return eventually([&] { return manager_->summary().planning == 0; }, 60s);
  }

  // The records of one batch in creation order.
  std::vector<TransferRecord> batch(const Uuid& id) {
    std::vector<TransferRecord> out;
    // The limit is far above the largest batch used here, 2101 jobs, so no record is cut off.
    for (auto& r : manager_->list(std::nullopt, 0, 100000))
      if (r.batch_id == id) out.push_back(std::move(r));
    return out;
  }

  // The notices of the events sent so far.
  std::vector<TransferNotice> notices() {
    // The tick comes first, as a notice still waiting in the manager would otherwise be missed.
    manager_->tick_now();
    std::vector<TransferNotice> out;
    for (auto& event : emitter_.take())
      for (auto& n : event.notices) out.push_back(std::move(n));
    return out;
  }

  // Describes a copy within one bucket; tests change single fields for the other cases. A key
  // ending in "/" selects a folder, and its size is given as 0.
  CopyArgs copy_args(std::vector<RemoteItem> items, std::string dst_prefix, CopyMode mode = CopyMode::Copy) {
    CopyArgs a;
    a.profile_id = profile_;
    a.src_bucket = bucket_;
    a.items = std::move(items);
    a.dst_bucket = bucket_;
    a.dst_prefix = std::move(dst_prefix);
    a.mode = mode;
    a.conflict = RemoteConflict::Overwrite;
    return a;
  }

  static std::string dst_key(const TransferRecord& r) {
    // The destination reads "bucket/key", and bucket names contain no slash, so the first one is
    // the border. Without a slash, npos + 1 wraps to 0 and the whole string is returned.
    return r.destination.substr(r.destination.find('/') + 1);
  }

  // Members are destroyed in reverse order, so the database, the store and the emitter outlive the
  // manager.
  awstest::TestDatabase db_;
  std::shared_ptr<awstest::MemoryStore> store_;
  Uuid profile_;
  RecordingEmitter emitter_;
  std::shared_ptr<ScriptedExecutor> executor_;
  std::shared_ptr<TransferManager> manager_;
  std::string bucket_, other_bucket_;
};

// --- Delete -------------------------------------------------------------------

TEST_F(PlanningTest, DeleteChecksInOrderAndQueuesOneJobWithoutBatch) {
  const std::string long_key(1025, 'k');
  struct Case {
    std::vector<std::string> keys, prefixes;
    std::string confirmed, error;
  };
  // Several rows break two rules, and the message shows which check runs first: the confirmation
  // comes before the empty selection, and the keys before the prefixes. The bucket name must match
  // exactly, so a trailing space is enough to fail. An empty prefix is reported as an empty key,
  // not as one lacking its slash.
  const Case cases[] = {
      {{"a"}, {}, "Planning", "The delete confirmation does not match the target bucket."},
      {{"a"}, {}, bucket_ + " ", "The delete confirmation does not match the target bucket."},
      {{}, {}, "wrong", "The delete confirmation does not match the target bucket."},
      {{}, {}, bucket_, "Nothing is selected."},
      {{"a"}, {""}, bucket_, "The object key must not be empty."},
      {{long_key}, {"p"}, bucket_, "Object keys are limited to 1024 bytes (this one is 1025)."},
      {{"a"}, {"p/", "q"}, bucket_, "Folder prefixes must end with \"/\"."},
  };
  for (const auto& c : cases) {
    auto refused = plan_delete(*manager_, profile_, bucket_, c.keys, c.prefixes, c.confirmed);
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error().code, ErrorCode::InvalidInput);
    EXPECT_EQ(refused.error().message, c.error);
  }
  // A refusal must come before anything is queued, as a delete job that slipped through would run.
  EXPECT_EQ(manager_->summary().queued + manager_->summary().running, 0u);

  struct Planned {
    std::vector<std::string> keys, prefixes;
    std::string name, key;
    std::uint64_t items;
  };
  // A single item gives the job its last segment as name; several give the count of keys and
  // prefixes together, 3 + 1 = 4. The key is the first key, or the first prefix if there are no
  // keys. The item total counts only the keys, 3 here, because what lies below a prefix is not
  // known yet.
  const Planned planned[] = {
      {{"a/b.txt"}, {}, "b.txt", "a/b.txt", 1},
      {{}, {"photos/2023/", "x/"}, "2 items", "photos/2023/", 0},
      {{"k1", "k2", "k3"}, {"p/"}, "4 items", "k1", 3},
      {{}, {"photos/2023/"}, "2023", "photos/2023/", 0},
  };
  for (const auto& p : planned) {
    auto id = plan_delete(*manager_, profile_, bucket_, p.keys, p.prefixes, bucket_);
    ASSERT_TRUE(id) << id.error().message;
    // The id belongs to the job itself, unlike the one from a copy or download, which names a
    // batch.
    auto r = manager_->get(*id).value();
    EXPECT_EQ(r.kind, TransferKind::Delete);
    EXPECT_EQ(r.name, p.name);
    EXPECT_EQ(r.key, p.key);
    EXPECT_EQ(r.destination, bucket_);
    EXPECT_FALSE(r.batch_id);
    EXPECT_EQ(r.items_total, p.items);
  }
}

// --- Copy, move, rename -------------------------------------------------------

TEST_F(PlanningTest, CopyRefusesBadSelectionsAndQueuesNothing) {
  struct Case {
    CopyArgs args;
    std::string error;
  };
  // This move selects nothing as well, so its message shows that the missing confirmation is
  // reported before the empty selection.
  auto cross_move = copy_args({}, "x", CopyMode::Move);
  cross_move.dst_bucket = other_bucket_;
  auto rename_two = copy_args({{"a", 1}, {"b", 1}}, "");
  rename_two.rename_target = "c";
  // The destination "a" means the same place as "a/". A selected item keeps its last segment below
  // the destination, so "x/photos/" and "y/photos/" would both become "dst/photos/". Two rows
  // start with a valid item: the whole selection has to pass before its first job is queued.
  const Case cases[] = {
      {cross_move, "Moving objects to a different bucket must be confirmed."},
      {copy_args({}, "x"), "Nothing is selected."},
      {rename_two, "Rename works on exactly one item."},
      {copy_args({{"ok", 1}, {"", 1}}, "x"), "The object key must not be empty."},
      {copy_args({{"a/x.txt", 1}}, "a"), "\"x.txt\" is already in that location."},
      {copy_args({{"a/x.txt", 1}}, "a/"), "\"x.txt\" is already in that location."},
      {copy_args({{"a/", 0}}, ""), "\"a\" is already in that location."},
      {copy_args({{"a/", 0}}, "a/sub"), "A folder cannot be copied or moved into itself."},
      {copy_args({{"ok", 1}, {"x/photos/", 0}, {"y/photos/", 0}}, "dst"),
       "Two of the selected items are named \"photos\" and would land in the same place. Choose them separately."},
      {copy_args({{"x/r.pdf", 1}, {"y/r.pdf", 1}}, "", CopyMode::Move),
       "Two of the selected items are named \"r.pdf\" and would land in the same place. Choose them separately."},
  };
  for (const auto& c : cases) {
    auto refused = plan_copy(manager_, c.args);
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error().code, ErrorCode::InvalidInput);
    EXPECT_EQ(refused.error().message, c.error);
  }
  auto s = manager_->summary();
  EXPECT_EQ(s.queued + s.running + s.planning, 0u);

  // Into another bucket the same selections are fine; a copy needs no
  // confirmation there.
  auto across = copy_args({{"a/x.txt", 5}, {"a/", 0}}, "a");
  across.dst_bucket = other_bucket_;
  ASSERT_TRUE(plan_copy(manager_, across));
}

TEST_F(PlanningTest, CopyQueuesObjectsAtOnceAndFolderObjectsFromTheListing) {
  // The key "srcx/not-below.txt" would match a listing for "src" without the slash, so its absence
  // later shows that the full prefix is used. The key "src/" is an object of its own and is moved
  // like the others.
  put({"src/", "src/a/b.txt", "src/c.txt", "srcx/not-below.txt", "single.txt"});
  auto args = copy_args({{"single.txt", 4}, {"src/", 0}}, "dst", CopyMode::Move);
  args.dst_bucket = other_bucket_;
  // Without this the move would be refused, since it leaves the source bucket.
  args.confirm_cross_bucket = true;
  auto id = plan_copy(manager_, args);
  ASSERT_TRUE(id) << id.error().message;
  // The selected object is queued before the call returns.
  auto first = batch(*id);
  // The listing may already have added jobs by now, so only the first record is checked, not the
  // size of the batch.
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0].key, "single.txt");
  EXPECT_EQ(first[0].kind, TransferKind::Move);
  EXPECT_EQ(first[0].destination, other_bucket_ + "/dst/single.txt");
  EXPECT_EQ(first[0].bytes_total, 4u);

  ASSERT_TRUE(planning_ended());
  std::map<std::string, std::string> planned;
  for (const auto& r : batch(*id)) planned[r.key] = dst_key(r);
  // The folder keeps its name below the destination: "src/a/b.txt" becomes "dst/" + "src/a/b.txt".
  EXPECT_EQ(planned, (std::map<std::string, std::string>{{"single.txt", "dst/single.txt"},
                                                         {"src/", "dst/src/"},
                                                         {"src/a/b.txt", "dst/src/a/b.txt"},
                                                         {"src/c.txt", "dst/src/c.txt"}}));
  EXPECT_TRUE(notices().empty());
}

TEST_F(PlanningTest, FolderListingsArePagedAndAKeyTooLongStopsThePlanning) {
  std::vector<std::string> keys;
  // The zero padding makes the byte order of the listing agree with the numbers.
  for (int i = 0; i < 2100; ++i) keys.push_back(fmt::format("big/{:05}", i));
  // Listed first; under a 1000-byte prefix its copy's key would be 1025
  // bytes long.
  const std::string long_name = "big/-" + std::string(19, 'n');
  // The name has 5 + 19 = 24 bytes; with the prefix and a slash that makes 1000 + 1 + 24 = 1025.
  // The numbered keys have 9 bytes and reach only 1010, so this one alone breaks the limit.
  keys.push_back(long_name);
  put(keys);

  auto paged = plan_copy(manager_, copy_args({{"big/", 0}}, "copy"));
  ASSERT_TRUE(paged);
  ASSERT_TRUE(planning_ended());
  auto records = batch(*paged);
  ASSERT_EQ(records.size(), 2101u);
  // One enqueue per page: three creation times, in listing order.
  std::vector<std::size_t> groups;
  // Counts runs of equal creation times. This relies on the jobs of one page sharing a time and on
  // different pages having different ones.
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i == 0 || records[i].created_at != records[i - 1].created_at) groups.push_back(0);
    ++groups.back();
  }
  EXPECT_EQ(groups, (std::vector<std::size_t>{1000, 1000, 101}));
  EXPECT_EQ(records[0].key, long_name);
  EXPECT_EQ(records[1].key, "big/00000");
  EXPECT_TRUE(notices().empty());

  const std::string prefix(1000, 'p');
  auto stopped = plan_copy(manager_, copy_args({{"big/", 0}}, prefix));
  // The call succeeds because the long key only turns up during the listing. The error can then
  // reach the user only through a notice.
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(planning_ended());
  // The rest of the first page is still queued; no later page is listed.
  EXPECT_EQ(batch(*stopped).size(), 999u);
  // The 999 jobs are the first page of 1000 without the key that was too long.
  auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].batch_id, *stopped);
  EXPECT_EQ(n[0].error.message, "Object keys are limited to 1024 bytes (this one is 1025).");
}

TEST_F(PlanningTest, CancellingTheBatchWhileListingQueuesNothingMore) {
  std::vector<std::string> keys;
  for (int i = 0; i < 1500; ++i) keys.push_back(fmt::format("many/{:05}", i));
  put(keys);
  auto id = plan_copy(manager_, copy_args({{"many/", 0}}, "moved", CopyMode::Move));
  ASSERT_TRUE(id);
  // The cancel races with the listing on purpose: it may come before, between or after the two
  // pages, and the checks below must hold in each case.
  manager_->cancel_batch(*id);
  // Planning has to end first. Otherwise the active count could be 0 for a moment while a page is
  // still on its way.
  ASSERT_TRUE(planning_ended());
  ASSERT_TRUE(eventually([&] { return manager_->summary().active() == 0; }));
  // Whatever was listed before the cancel was cancelled with the batch; a
  // page that arrived after it was dropped: no move of this batch is left
  // to run, and a cancelled planning sends no notice.
  for (const auto& r : batch(*id)) EXPECT_EQ(r.status, TransferStatus::Cancelled) << r.key;
  EXPECT_TRUE(notices().empty());
}

TEST_F(PlanningTest, AFolderWhoseProfileIsGoneEndsWithANotice) {
  auto args = copy_args({{"obj", 3}, {"folder/", 0}}, "dst");
  // A fresh id that was never stored stands for a deleted profile. The object is queued without
  // looking the profile up, so only the listing of the folder fails.
  args.profile_id = Uuid::new_v4();
  auto id = plan_copy(manager_, args);
  ASSERT_TRUE(id);
  ASSERT_TRUE(planning_ended());
  // The failed folder does not take the object's job with it.
  ASSERT_EQ(batch(*id).size(), 1u);
  auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].profile_id, args.profile_id);
  EXPECT_EQ(n[0].error.message, "That connection profile no longer exists.");
}

TEST_F(PlanningTest, RenameTrimsChecksAndMovesWithSkip) {
  put({"a/b.txt", "a/photos/1.jpg", "a/taken.txt"});
  // Trimming covers the tab and the wide space U+3000 as well as plain spaces, which leaves
  // "c.txt". The new name replaces the last segment and the parent "a/" stays.
  auto renamed = plan_rename(manager_, profile_, bucket_, "a/b.txt", 4, " \tc.txt\u3000");
  ASSERT_TRUE(renamed) << renamed.error().message;
  auto r = batch(*renamed);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].kind, TransferKind::Move);
  EXPECT_EQ(r[0].destination, bucket_ + "/a/c.txt");

  // The prefix itself is replaced here, so the object lands under "a/pics/" and not under
  // "a/pics/photos/". No object named "a/photos/" was stored, hence a single job.
  auto folder = plan_rename(manager_, profile_, bucket_, "a/photos/", 0, "pics");
  ASSERT_TRUE(folder);
  ASSERT_TRUE(planning_ended());
  auto moved = batch(*folder);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(dst_key(moved[0]), "a/pics/1.jpg");

  struct Case {
    std::string key, name;
    ErrorCode code;
    std::string error;
  };
  // The held executor has not carried out the first rename, so "a/b.txt" still exists and its own
  // name counts as taken. The empty folder passes that check, as nothing is found under its name,
  // and is stopped by the location check instead.
  const Case cases[] = {
      {"a/b.txt", "  ", ErrorCode::InvalidInput, "Enter a name."},
      {"a/b.txt", "c/d", ErrorCode::InvalidInput, "Names cannot contain \"/\"."},
      {"a/b.txt", "b.txt", ErrorCode::AlreadyExists, "\"b.txt\" already exists here."},
      {"a/b.txt", "taken.txt", ErrorCode::AlreadyExists, "\"taken.txt\" already exists here."},
      // A folder prefix that lists nothing, given its own name.
      {"a/empty/", "empty", ErrorCode::InvalidInput, "\"empty\" is already in that location."},
  };
  for (const auto& c : cases) {
    auto refused = plan_rename(manager_, profile_, bucket_, c.key, 1, c.name);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().code, c.code) << c.name;
    EXPECT_EQ(refused.error().message, c.error);
  }
}

// --- Download ------------------------------------------------------------------

TEST_F(PlanningTest, DownloadsLandObjectsDirectlyAndRecreateSelectedFolders) {
  put({"photos/2020/", "photos/2020/x/b.jpg", "photos/2020/a.jpg", "docs/readme.txt"});
  orvane::testing::TempDir dest;
  auto id = plan_downloads(manager_, profile_, bucket_,
                           {{"photos/2020/", 0}, {"photos/2020/a.jpg", 9}, {"docs/", 0}}, dest.path(),
                           LocalConflict::Rename);
  ASSERT_TRUE(id) << id.error().message;
  // The folder is selected first, yet the object's record leads: objects are queued before the
  // call returns, while folders wait for their listing.
  auto first = batch(*id);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0].key, "photos/2020/a.jpg");
  EXPECT_EQ(first[0].destination, (dest / "a.jpg").string());
  EXPECT_EQ(first[0].bytes_total, 9u);
  ASSERT_TRUE(planning_ended());
  // The key "photos/2020/a.jpg" has two records, and the later one, from the folder, overwrites
  // the first in this map. That is why the map has four entries while the batch has five.
  std::map<std::string, std::string> targets;
  for (const auto& r : batch(*id)) targets[r.key] = r.destination;
  // The selected object and the same object below the selected folder land
  // in different places, so both are planned.
  EXPECT_EQ(targets, (std::map<std::string, std::string>{{"photos/2020/a.jpg", (dest / "2020" / "a.jpg").string()},
                                                         {"photos/2020/", (dest / "2020").string()},
                                                         {"photos/2020/x/b.jpg", (dest / "2020/x/b.jpg").string()},
                                                         {"docs/readme.txt", (dest / "docs/readme.txt").string()}}));
  EXPECT_EQ(batch(*id).size(), 5u);

  // An empty selection is accepted here, unlike in a copy or delete: the id names a batch that
  // stays empty, and no planning starts.
  auto nothing = plan_downloads(manager_, profile_, bucket_, {}, dest.path(), LocalConflict::Rename);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(batch(*nothing).empty());
  EXPECT_EQ(manager_->summary().planning, 0u);

  // The bad item comes last, behind a folder and a valid object, and still neither a listing nor a
  // job is started. The five records counted below are those of the first download.
  auto bad = plan_downloads(manager_, profile_, bucket_, {{"docs/", 0}, {"ok.txt", 1}, {"", 1}}, dest.path(),
                            LocalConflict::Rename);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "The object key must not be empty.");
  EXPECT_EQ(manager_->summary().planning, 0u);
  EXPECT_EQ(manager_->list(std::nullopt, 0, 100).size(), 5u);
}

// Two selected items that map to one local path are refused before
// anything is queued, whatever the conflict policy: under "overwrite" one
// would replace the other, under "rename" and "skip" which object ends up
// under which name would depend on timing.
TEST_F(PlanningTest, SelectedItemsThatLandOnOneLocalPathAreRefused) {
  orvane::testing::TempDir dest;
  struct Case {
    std::vector<RemoteItem> items;
    std::string error;
  };
  // What counts is the local name after sanitizing, so "a:b" and "a_b" meet. A folder and an
  // object of one name meet too, because a path cannot be both a directory and a file. The same
  // key twice gets its own message.
  const Case cases[] = {
      {{{"a/report.pdf", 1}, {"b/report.pdf", 1}},
       "\"a/report.pdf\" and \"b/report.pdf\" would both be saved as \"report.pdf\". Download them separately."},
      {{{"a:b", 1}, {"x/a_b", 1}}, "\"a:b\" and \"x/a_b\" would both be saved as \"a_b\". Download them separately."},
      {{{"x/photos/", 0}, {"y/photos/", 0}},
       "\"x/photos/\" and \"y/photos/\" would both be saved as \"photos\". Download them separately."},
      {{{"docs/", 0}, {"old/docs", 1}},
       "\"docs/\" and \"old/docs\" would both be saved as \"docs\". Download them separately."},
      {{{"same.txt", 1}, {"same.txt", 1}}, "\"same.txt\" is selected twice."},
  };
  for (LocalConflict conflict : {LocalConflict::Rename, LocalConflict::Overwrite, LocalConflict::Skip}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.error);
      auto refused = plan_downloads(manager_, profile_, bucket_, c.items, dest.path(), conflict);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().code, ErrorCode::InvalidInput);
      EXPECT_EQ(refused.error().message, c.error);
    }
  }
  EXPECT_EQ(manager_->summary().planning, 0u);
  EXPECT_TRUE(manager_->list(std::nullopt, 0, 100).empty());
}

// Keys inside the selected folders whose local paths collide with an earlier
// key's (names the mapping makes equal; a file and a folder of one name):
// the later one gets no job, and the download goes on with everything else,
// past pages and into the next folder. It ends with one notice naming all
// that was left out, whatever the conflict policy.
TEST_F(PlanningTest, FolderKeysWhoseLocalPathsCollideAreLeftOutAndNamed) {
  // The job count covers the whole batch, whereas the targets are only a sample of it.
  struct Case {
    std::string name;
    std::vector<std::string> folders;
    std::vector<std::string> keys;
    std::size_t jobs;
    std::map<std::string, std::string> targets;  // some planned keys and their paths below the destination
    std::vector<std::string> left_out;
    std::string message;
    std::string detail;  // checked when not empty
  };
  // Listings come in byte order, where ":" precedes "K", "_" and "|". So "g/:q" takes the local
  // name "_q" first and "g/_q" is left out a page later, while "g/_r" comes before "g/|r" and
  // wins.
  std::vector<std::string> paged = {"g/:q", "g/_q", "g/_r", "g/|r", "h/one", "h/t:wo", "h/t_wo"};
  // 1100 keys between "g/:q" and "g/_q", so the two are a page apart.
  for (int i = 0; i < 1100; ++i) paged.push_back(fmt::format("g/K{:04}", i));
  // In each of the seven pairs the key with ":" is listed first and wins. That leaves seven keys
  // out, of which the message names five and counts 2 more.
  std::vector<std::string> many;
  for (int i = 0; i < 7; ++i) {
    many.push_back(fmt::format("m/c{}:", i));
    many.push_back(fmt::format("m/c{}_", i));
  }
  // In the second case "d/dir" is already a file, so nothing can be placed below it. With
  // "d/e:/f.txt" it is the other way round: its folder claims "e_" and the later object "d/e_"
  // gives way, which is why the detail names "d/e:/" and not a full key. The keys "d/y/" and
  // "d/y/z" go together, as the first only stands for the directory. Nine keys less four leave
  // five jobs.
  const Case cases[] = {
      {"names the mapping makes equal",
       {"f/"},
       {"f/a:b", "f/a_b", "f/x.", "f/x_", "f/CON", "f/_CON", "f/ok.txt"},
       4,
       {{"f/a:b", "f/a_b"}, {"f/x.", "f/x_"}, {"f/CON", "f/_CON"}, {"f/ok.txt", "f/ok.txt"}},
       {"f/_CON", "f/a_b", "f/x_"},
       "3 objects were not downloaded because their local names collide with other objects of the download: "
       "\"f/_CON\", \"f/a_b\" and \"f/x_\".",
       "\"f/_CON\" and \"f/CON\" would both use the local name \"f/_CON\"; \"f/a_b\" and \"f/a:b\" would both use "
       "the local name \"f/a_b\"; \"f/x_\" and \"f/x.\" would both use the local name \"f/x_\""},
      {"a file and a folder of one name",
       {"d/"},
       {"d/dir", "d/dir/f.txt", "d/dir/g.txt", "d/e:/f.txt", "d/e_", "d/x", "d/x/", "d/y/", "d/y/z"},
       5,
       {{"d/dir", "d/dir"}, {"d/e:/f.txt", "d/e_/f.txt"}, {"d/x", "d/x"}, {"d/y/", "d/y"}, {"d/y/z", "d/y/z"}},
       {"d/dir/f.txt", "d/dir/g.txt", "d/e_", "d/x/"},
       "4 objects were not downloaded because their local names collide with other objects of the download: "
       "\"d/dir/f.txt\", \"d/dir/g.txt\", \"d/e_\" and \"d/x/\".",
       "\"d/dir/f.txt\" and \"d/dir\" would both use the local name \"d/dir\"; \"d/dir/g.txt\" and \"d/dir\" would "
       "both use the local name \"d/dir\"; \"d/e_\" and \"d/e:/\" would both use the local name \"d/e_\"; \"d/x/\" "
       "and \"d/x\" would both use the local name \"d/x\""},
      {"across pages and into a second folder",
       {"g/", "h/"},
       paged,
       1104,
       {{"g/:q", "g/_q"}, {"g/_r", "g/_r"}, {"g/K1099", "g/K1099"}, {"h/one", "h/one"}, {"h/t:wo", "h/t_wo"}},
       {"g/_q", "g/|r", "h/t_wo"},
       "3 objects were not downloaded because their local names collide with other objects of the download: "
       "\"g/_q\", \"g/|r\" and \"h/t_wo\".",
       ""},
      {"more than five",
       {"m/"},
       many,
       7,
       {{"m/c0:", "m/c0_"}},
       {"m/c0_", "m/c1_", "m/c2_", "m/c3_", "m/c4_", "m/c5_", "m/c6_"},
       "7 objects were not downloaded because their local names collide with other objects of the download: "
       "\"m/c0_\", \"m/c1_\", \"m/c2_\", \"m/c3_\", \"m/c4_\" and 2 more.",
       ""},
  };
  orvane::testing::TempDir dest;
  for (const Case& c : cases) {
    // The objects are stored once per case, and the three policies then plan from the same
    // listing.
    put(c.keys);
    for (LocalConflict conflict : {LocalConflict::Rename, LocalConflict::Overwrite, LocalConflict::Skip}) {
      SCOPED_TRACE(c.name + " " + std::to_string(static_cast<int>(conflict)));
      std::vector<RemoteItem> items;
      for (const auto& f : c.folders) items.push_back({f, 0});
      auto id = plan_downloads(manager_, profile_, bucket_, items, dest.path(), conflict);
      ASSERT_TRUE(id) << id.error().message;
      ASSERT_TRUE(planning_ended());
      std::map<std::string, std::string> planned;  // path below the destination -> key
      for (const auto& r : batch(*id)) {
        const std::string path = fs::path(r.destination).lexically_relative(dest.path()).generic_string();
        // The insertion fails if an earlier job already has this path, so two jobs writing to one
        // file are caught here.
        EXPECT_TRUE(planned.emplace(path, r.key).second) << r.key << " and " << planned[path];
      }
      EXPECT_EQ(planned.size(), c.jobs);
      // No planned path lies below another planned key's file.
      for (const auto& [path, key] : planned) {
        // Looks up each parent of the path: for "d/dir/f.txt" first "d", then "d/dir". A parent
        // that is planned itself must come from a key ending in "/", since any other would be a
        // file there.
        for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
          auto above = planned.find(path.substr(0, slash));
          EXPECT_TRUE(above == planned.end() || above->second.ends_with('/')) << key << " below " << above->second;
        }
      }
      // Indexing adds an empty entry when a path is missing, which fails the comparison. It also
      // changes the map, so the size has to be checked before this.
      for (const auto& [key, path] : c.targets) EXPECT_EQ(planned[path], key) << path;
      for (const auto& key : c.left_out) {
        for (const auto& [path, planned_key] : planned) EXPECT_NE(planned_key, key) << path;
      }
      // Read in each round, so that the single notice expected belongs to the batch just planned.
      auto n = notices();
      ASSERT_EQ(n.size(), 1u);
      EXPECT_EQ(n[0].batch_id, *id);
      EXPECT_EQ(n[0].error.code, ErrorCode::Conflict);
      // Trying again would meet the same keys and the same collisions.
      EXPECT_FALSE(n[0].error.retryable);
      EXPECT_EQ(n[0].error.message, c.message);
      if (!c.detail.empty()) {
        EXPECT_EQ(n[0].error.detail, c.detail);
      }
    }
  }
}

}  // namespace
}  // namespace orvane
