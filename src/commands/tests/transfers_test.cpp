// The transfer commands over a real TransferManager whose attempts the test
// scripts, real path grants on temporary folders, and moto for the conflict
// checks of an upload.
#include "commands/transfers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "aws/client_cache.hpp"
#include "aws/tests/aws_test_support.hpp"
#include "commands/transfer_args.hpp"
#include "lib/tests/fake_app.hpp"
#include "lib/tests/temp_dir.hpp"
#include "runtime/runtime.hpp"
#include "sdk/tests/credentials_test_support.hpp"
#include "security/path_grants.hpp"
#include "state/app_state.hpp"
#include "transfers/tests/transfer_test_support.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using orvane::testing::eventually;
using orvane::testing::ScriptedExecutor;

// --- Argument readers -------------------------------------------------------------

TEST(TransferArgumentsTest, EnumsItemsAndCopyArgsInTheirAcceptedForms) {
  struct Case {
    const char* json;
    const char* error;  // "" when accepted
  };
  // A choice is accepted as a bare string or as an object with that single key and a null value.
  // Names are case-sensitive, and two keys or a number are refused.
  const Case conflicts[] = {
      {R"("skip")", ""},
      {R"({"overwrite":null})", ""},
      {R"("ask")", "unknown variant `ask`, expected `overwrite` or `skip`"},
      {R"("Skip")", "unknown variant `Skip`, expected `overwrite` or `skip`"},
      {R"({"skip":1})", "invalid type"},
      {R"({"skip":null,"overwrite":null})", "expected enum RemoteConflict"},
      {R"(1)", "expected enum RemoteConflict"},
  };
  for (const auto& c : conflicts) {
    auto read = read_remote_conflict(json::parse(c.json));
    // An empty error text means the form must be accepted. Otherwise the text only has to occur
    // somewhere in the message.
    EXPECT_EQ(read.has_value(), std::string(c.error).empty()) << c.json;
    if (!read) {
      EXPECT_NE(read.error().find(c.error), std::string::npos) << c.json << ": " << read.error();
    }
  }
  EXPECT_EQ(read_local_conflict(json("rename")), LocalConflict::Rename);
  EXPECT_EQ(read_local_conflict(json("ask")).error(),
            "unknown variant `ask`, expected one of `rename`, `overwrite`, `skip`");
  EXPECT_EQ(read_copy_mode(json::parse(R"({"move":null})")), CopyMode::Move);
  // Statuses are read more strictly than the choices above: the object form with a null value is
  // refused here.
  EXPECT_FALSE(read_transfer_status(json("Failed")));
  EXPECT_FALSE(read_transfer_status(json::parse(R"({"failed":null})")));
  EXPECT_EQ(read_transfer_status(json("skipped")), TransferStatus::Skipped);

  // The object form ignores unknown keys, and the array form gives key and size by position. In
  // both, a missing size reads as 0.
  EXPECT_EQ(read_remote_item(json::parse(R"({"key":"a/b","size":7,"other":1})")), (RemoteItem{"a/b", 7}));
  EXPECT_EQ(read_remote_item(json::parse(R"({"key":"a/"})")), (RemoteItem{"a/", 0}));
  EXPECT_EQ(read_remote_item(json::parse(R"(["k", 3])")), (RemoteItem{"k", 3}));
  EXPECT_EQ(read_remote_item(json::parse(R"(["k"])")), (RemoteItem{"k", 0}));
  // The key is required, the size must be a whole number of at least 0, and an array may hold one
  // or two elements.
  for (const char* bad : {R"({"size":1})", R"({"key":"k","size":-1})", R"({"key":"k","size":1.5})", R"([])",
                          R"(["k",1,2])", R"("k")"}) {
    EXPECT_FALSE(read_remote_item(json::parse(bad))) << bad;
  }

  const std::string id = "0b7e6c1a-3f2d-4e5a-9c8b-1d2e3f4a5b6c";
  // The object form may leave out the cross-bucket confirmation, which then reads as false, and
  // the rename target. Its item uses the array form, so both notations can be mixed.
  auto object = read_copy_args(json::parse(R"({"profileId":")" + id +
                                           R"(","srcBucket":"s","items":[["a",1]],"dstBucket":"d",)"
                                           R"("dstPrefix":"","mode":"move","conflict":{"skip":null}})"));
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->mode, CopyMode::Move);
  EXPECT_FALSE(object->confirm_cross_bucket);
  EXPECT_FALSE(object->rename_target);
  // By position the order is profile, source bucket, items, target bucket, target prefix, mode,
  // conflict and confirmation. The next array ends after the mode and is refused because it lacks
  // the conflict choice.
  auto array = read_copy_args(json::parse(R"([")" + id + R"(","s",[{"key":"a"}],"d","p/","copy","overwrite",true])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_TRUE(array->confirm_cross_bucket);
  EXPECT_EQ(array->dst_prefix, "p/");
  EXPECT_FALSE(read_copy_args(json::parse(R"([")" + id + R"(","s",[],"d","p/","copy"])")));
  auto missing = read_copy_args(json::parse(R"({"profileId":")" + id + R"(","srcBucket":"s","items":[]})"));
  EXPECT_EQ(missing.error(), "missing field `dstBucket`");
}

TEST(TransferArgumentsTest, AKeyGivenTwiceIsRefused) {
  // The command-argument reader marks a repeated key's value as discarded.
  json item = json::parse(R"({"key":"a","size":1})");
  // A plain nlohmann parse keeps just one value for a repeated key, so the marker has to be put in
  // by hand.
  item["key"] = json(json::value_t::discarded);
  EXPECT_EQ(read_remote_item(item).error(), "duplicate field `key`");
}

// --- Queue commands ---------------------------------------------------------------

class TransferCommandsTest : public ::testing::Test {
 protected:
  // Builds a real manager around the scripted executor, with no database behind it. executor_ is
  // already set when this body runs, because default member initializers come first.
  TransferCommandsTest() {
    state_.grants = std::make_unique<PathGrants>();
    TransferSettings settings;
    // With one job running at a time, attempts start in queue order. That is what lets a test pair
    // the n-th outcome with the n-th job.
    settings.concurrency = 1;
    TransferManagerOptions options;
    options.executor = executor_;
    options.start_ticker = false;
    state_.transfer_manager =
        TransferManager::create(nullptr, settings, [](TransferDelta) {}, rt::task_pool(), options);
  }
  ~TransferCommandsTest() override {
    // The executor's callback uses mutex_ and outcomes_ through a captured this pointer. Every
    // attempt must have ended before those members are destroyed, hence the shutdown followed by
    // the wait.
    state_.transfer_manager->shutdown();
    EXPECT_TRUE(eventually([&] { return executor_->in_flight() == 0; }));
  }

  TransferManager& manager() { return *state_.transfer_manager; }

  // Enqueues one job per outcome, runs them to their end, and returns ids.
  std::vector<Uuid> finished_jobs(std::vector<JobSpec> specs, std::vector<Result<JobOutcome>> outcomes) {
    {
      // Outcomes are stored before the jobs are enqueued, since an attempt may start at once. One
      // that found the list empty would hold until cancelled, and the wait below would time out.
      // The inner block releases the mutex before that wait, because next_outcome needs it.
      std::lock_guard lock(mutex_);
      for (auto& o : outcomes) outcomes_.push_back(std::move(o));
    }
    auto ids = manager().enqueue(Uuid::new_v4(), std::nullopt, std::move(specs));
    EXPECT_TRUE(eventually([&] { return manager().summary().active() == 0; }));
    return ids;
  }

  // Answers an attempt with the oldest scripted outcome, or holds it until it is cancelled when
  // none is left. Tests use the second case to keep a job running.
  Result<JobOutcome> next_outcome(const JobAttempt& attempt) {
    std::unique_lock lock(mutex_);
    if (outcomes_.empty()) {
      // Unlocked before holding, so that a held attempt does not block other users of the outcome
      // list.
      lock.unlock();
      return orvane::testing::hold_until_cancelled(attempt);
    }
    auto outcome = std::move(outcomes_.front());
    outcomes_.erase(outcomes_.begin());
    return outcome;
  }

  // The object key is "docs/" plus the file name of the target, so a target ending in a.txt gets
  // the key docs/a.txt.
  static JobSpec download(const fs::path& target) {
    return download_job_spec("bucket", "docs/" + target.filename().string(), 10, target, LocalConflict::Rename);
  }

  std::mutex mutex_;
  std::vector<Result<JobOutcome>> outcomes_;
  std::shared_ptr<ScriptedExecutor> executor_ =
      std::make_shared<ScriptedExecutor>([this](const JobAttempt& a) { return next_outcome(a); });
  orvane::testing::FakeApp app_;
  AppState state_;
};

Result<JobOutcome> failed() { return fail(AppError::make(ErrorCode::AccessDenied, "Access denied.")); }

std::vector<std::string> statuses_of(const ojson& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r["status"].get<std::string>());
  return out;
}

TEST_F(TransferCommandsTest, ListAppliesDefaultAndLargestLimitsAndFilters) {
  std::vector<JobSpec> specs;
  // The number of jobs has to stay above kMaxTransferListLimit, or the capped listing below would
  // prove nothing.
  for (int i = 0; i < 5200; ++i) specs.push_back(orvane::testing::upload_spec("k" + std::to_string(i), 1));
  // Keep every job queued: one runs and holds, the rest wait.
  manager().enqueue(Uuid::new_v4(), std::nullopt, std::move(specs));
  ASSERT_TRUE(eventually([&] { return executor_->in_flight() == 1; }));

  EXPECT_EQ(list_transfers(state_, std::nullopt, std::nullopt, std::nullopt)->size(), kDefaultTransferListLimit);
  auto capped = list_transfers(state_, std::nullopt, std::nullopt, 100000);
  ASSERT_EQ(capped->size(), kMaxTransferListLimit);
  EXPECT_EQ((*capped)[0]["key"], "k0");
  EXPECT_EQ((*capped)[4999]["key"], "k4999");
  // The third argument is an offset: skipping 5199 of 5200 records leaves only the last, k5199.
  EXPECT_EQ(list_transfers(state_, std::nullopt, 5199, std::nullopt)->at(0)["key"], "k5199");
  EXPECT_TRUE(list_transfers(state_, std::nullopt, std::nullopt, 0)->empty());
  // An empty status list is a filter that matches nothing, while nullopt means no filter at all.
  EXPECT_TRUE(list_transfers(state_, std::vector<TransferStatus>{}, std::nullopt, std::nullopt)->empty());
  auto running = list_transfers(state_, std::vector{TransferStatus::Running}, std::nullopt, std::nullopt);
  ASSERT_EQ(running->size(), 1u);
  EXPECT_EQ((*running)[0]["key"], "k0");
  manager().cancel_all();
}

TEST_F(TransferCommandsTest, RetryFailedTakesFailedJobsOnlyAndCancelAndRetryKeepTheirRules) {
  std::vector<JobSpec> specs;
  for (const char* k : {"f1", "c1", "f2", "c2", "f3"}) specs.push_back(orvane::testing::upload_spec(k));
  std::vector<Result<JobOutcome>> outcomes;
  // Outcomes are built in the same order as the specs: names starting with "f" fail and the others
  // end as cancelled.
  for (const char* k : {"f1", "c1", "f2", "c2", "f3"}) {
    outcomes.push_back(k[0] == 'f' ? failed()
                                   : Result<JobOutcome>(fail(AppError::make(ErrorCode::Cancelled, "cancelled"))));
  }
  auto ids = finished_jobs(std::move(specs), std::move(outcomes));
  auto failed_only = list_transfers(state_, std::vector{TransferStatus::Failed, TransferStatus::Cancelled},
                                    std::nullopt, std::nullopt);
  EXPECT_EQ(statuses_of(*failed_only),
            (std::vector<std::string>{"failed", "cancelled", "failed", "cancelled", "failed"}));

  // Each retried job now holds in the executor or waits behind it.
  EXPECT_EQ(manager().retry_failed(), 3u);
  ASSERT_TRUE(eventually([&] { return executor_->in_flight() == 1; }));
  auto after = list_transfers(state_, std::nullopt, std::nullopt, std::nullopt);
  // Retried jobs keep their places in the list. f1 runs, f2 and f3 wait behind it, and the two
  // cancelled ones are untouched.
  EXPECT_EQ(statuses_of(*after), (std::vector<std::string>{"running", "cancelled", "queued", "cancelled", "queued"}));

  auto retry_running = manager().retry(ids[0]);
  ASSERT_FALSE(retry_running);
  EXPECT_EQ(retry_running.error().code, ErrorCode::InvalidInput);
  EXPECT_EQ(retry_running.error().message, "Only failed or cancelled transfers can be retried.");

  manager().cancel_all();
  ASSERT_TRUE(eventually([&] { return manager().summary().active() == 0; }));
  // After this call even the cancelled job c1 is forgotten, so cancelling it by its old id answers
  // NotFound.
  manager().clear_finished(true);
  auto gone = manager().cancel(ids[1]);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, ErrorCode::NotFound);
  EXPECT_EQ(gone.error().message, "That transfer no longer exists.");
}

TEST_F(TransferCommandsTest, RevealShowsCompletedDownloadsOnly) {
  orvane::testing::TempDir dir;
  fs::create_directories(dir / "granted");
  // Only this folder is granted. "elsewhere" exists without a grant, and "gone" is never created.
  ASSERT_TRUE(state_.grants->grant_download_folder(dir / "granted"));
  std::ofstream(dir / "granted" / "report.pdf") << "x";
  std::ofstream(dir / "granted" / "a (1).txt") << "x";
  fs::create_directories(dir / "elsewhere");
  std::ofstream(dir / "elsewhere" / "b.txt") << "x";

  // A lambda rather than a shared value, because every use needs its own Result to hand over.
  auto done = [] { return Result<JobOutcome>(JobOutcome{TransferStatus::Completed, std::nullopt}); };
  // Targets and outcomes are matched by position, and the indexes 0 to 6 are used again in the
  // refusals below. The outcomes are scripted, so a job can be completed although its file was
  // never written, as with deleted.txt.
  auto ids = finished_jobs(
      {download(dir / "granted" / "report.pdf"), download(dir / "granted" / "a.txt"),
       orvane::testing::upload_spec("up"), download(dir / "granted" / "skipped.txt"),
       download(dir / "elsewhere" / "b.txt"), download(dir / "granted" / "deleted.txt"),
       download(dir / "gone" / "c.txt")},
      {done(), JobOutcome{TransferStatus::Completed, "Saved as \"a (1).txt\"."}, done(),
       JobOutcome{TransferStatus::Skipped, "A file with this name already exists."}, done(), done(), done()});

  ASSERT_TRUE(reveal_transfer(state_, app_, ids[0]));
  // This job aimed at a.txt, which does not exist on disk. The new name is given only in the
  // outcome's message, so changing the wording "Saved as" affects which file is shown.
  ASSERT_TRUE(reveal_transfer(state_, app_, ids[1]));
  EXPECT_EQ(app_.opener_.opened(), (std::vector<std::string>{"reveal:" + (dir / "granted" / "report.pdf").string(),
                                                              "reveal:" + (dir / "granted" / "a (1).txt").string()}));

  // A folder whose name is not valid UTF-8 is shown by its real name, not
  // by the record's display text.
  const fs::path latin1 = dir / "granted" / "caf\xe9";
  fs::create_directories(latin1);
  std::ofstream(latin1 / "menu.txt") << "x";
  Uuid odd = finished_jobs({download(latin1 / "menu.txt")}, {done()}).at(0);
  // Makes sure the record's text really lost the original byte and holds the replacement
  // character. Without that, the reveal below would not tell the two names apart.
  ASSERT_NE(manager().get(odd)->destination.find("\uFFFD"), std::string::npos);
  ASSERT_TRUE(reveal_transfer(state_, app_, odd));
  EXPECT_EQ(app_.opener_.opened().back(), "reveal:" + (latin1 / "menu.txt").string());

  // job is an index into ids, and message is only the beginning of the expected text.
  struct Refusal {
    std::size_t job;
    ErrorCode code;
    std::string message;
  };
  // In order: an upload, a skipped download, a file outside the granted folder, a missing file
  // inside it, and a file whose folder does not exist. The last folder was not granted either, yet
  // the answer is NotFound and not PathNotPermitted.
  const Refusal refusals[] = {
      {2, ErrorCode::InvalidInput, "Only completed downloads can be shown."},
      {3, ErrorCode::InvalidInput, "Only completed downloads can be shown."},
      {4, ErrorCode::PathNotPermitted, "Orvane was not given access to"},
      {5, ErrorCode::Internal, "Could not show the file: \"" + (dir / "granted" / "deleted.txt").string()},
      {6, ErrorCode::NotFound, "The local path \"" + (dir / "gone").string() + "\" does not exist."},
  };
  for (const auto& r : refusals) {
    auto refused = reveal_transfer(state_, app_, ids[r.job]);
    ASSERT_FALSE(refused) << r.job;
    EXPECT_EQ(refused.error().code, r.code) << r.job;
    EXPECT_TRUE(refused.error().message.starts_with(r.message)) << refused.error().message;
  }
  auto unknown = reveal_transfer(state_, app_, Uuid::new_v4());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "That transfer no longer exists.");
  // The three calls are the successful reveals of jobs 0, 1 and the oddly named one. No refused
  // request reached the opener.
  EXPECT_EQ(app_.opener_.opened().size(), 3u);
}

// --- Conflict checks --------------------------------------------------------------

TEST_F(TransferCommandsTest, LocalConflictsLookAtTheLastSegmentInTheGrantedFolder) {
  orvane::testing::TempDir dir;
  fs::create_directories(dir / "dest" / "photos");
  std::ofstream(dir / "dest" / "report.pdf") << "x";
  // The key docs/CON below is expected to match this file, so the check has to compare the
  // adjusted local name "_CON" and not the raw last segment.
  std::ofstream(dir / "dest" / "_CON") << "x";
  // The folder exists but is not granted yet, so the call fails before saying anything about its
  // contents.
  auto refused = check_local_conflicts(state_, (dir / "dest").string(), {"a"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::PathNotPermitted);

  ASSERT_TRUE(state_.grants->grant_download_folder(dir / "dest"));
  // Each key is reduced to its last segment with a trailing slash ignored, so photos/report.pdf/
  // looks for report.pdf. "/" and "" have no segment and are passed over. Matches come back as the
  // keys were given and in the same order.
  auto found = check_local_conflicts(
      state_, (dir / "dest").string(),
      {"x/report.pdf", "x/photos/", "y/photos", "/", "", "docs/CON", "new.txt", "photos/report.pdf/"});
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, ojson::parse(R"(["x/report.pdf","x/photos/","y/photos","docs/CON","photos/report.pdf/"])"));
  EXPECT_EQ(*check_local_conflicts(state_, (dir / "dest").string(), {}), ojson::array());
}

class RemoteConflictsTest : public TransferCommandsTest {
 protected:
  // Prepared here and not in the constructor because fatal assertions return from the function,
  // which a constructor does not allow. The client cache is built last from the database and
  // secret store, so both must be set in state_ first.
  void SetUp() override {
    moto_ = sdk::testing::shared_moto_server(sdk::testing::MotoAuth::Off);
    ASSERT_NE(moto_, nullptr) << "moto_server could not be started";
    store_ = std::make_shared<awstest::MemoryStore>();
    state_.db = db_.db();
    state_.secret_store = store_;
    state_.clients = new_client_cache(state_.db, state_.secret_store);
    Profile profile = awstest::make_profile(auth::Static{}, moto_->endpoint);
    profile_id_ = profile.id;
    db_.insert(profile);
    ASSERT_TRUE(store_->save_profile_secret(profile.id, awstest::bound(profile, awstest::keys("AKIAEXAMPLE", "secret"))));
    static int n = 0;
    // The server is shared, so the bucket name combines a counter for tests within this process
    // with the process id for other runs.
    bucket_ = "conflicts-" + std::to_string(n++) + "-" + std::to_string(::getpid());
    client_ = state_.clients->client_for_profile(profile_id_).value().client;
    ASSERT_TRUE(client_->create_bucket({bucket_, std::nullopt}, {}));
  }
  void put(const std::string& key) {
    sdk::PutObjectRequest p;
    p.bucket = bucket_;
    p.key = key;
    p.body = sdk::MemoryBody{"x"};
    ASSERT_TRUE(client_->put_object(p, {}));
  }

  const sdk::testing::MotoServer* moto_ = nullptr;
  awstest::TestDatabase db_;
  std::shared_ptr<awstest::MemoryStore> store_;
  Uuid profile_id_;
  std::string bucket_;
  // Optional because the client is only obtained in SetUp, after the profile and its secret are
  // stored.
  std::optional<sdk::S3Client> client_;
};

TEST_F(RemoteConflictsTest, FilesByKeyFoldersByAnyObjectBelowThem) {
  orvane::testing::TempDir dir;
  fs::create_directories(dir / "photos");
  fs::create_directories(dir / "music");
  std::ofstream(dir / "a.txt") << "x";
  std::ofstream(dir / "b.txt") << "x";
  put("backup/photos");          // an object named like the folder is no conflict
  put("backup/music/x/y.mp3");   // any object below the folder is
  put("backup/a.txt");
  put("b.txt");
  // Granting the parent folder covers the four paths below it.
  ASSERT_TRUE(state_.grants->grant_upload_path(dir.path()));
  std::vector<std::string> paths = {(dir / "photos").string(), (dir / "music").string(), (dir / "a.txt").string(),
                                    (dir / "b.txt").string()};
  // The prefix means the same folder with or without its closing slash. Under it, music conflicts
  // through backup/music/x/y.mp3 and a.txt through its exact key, while b.txt exists only at the
  // root of the bucket.
  for (const char* prefix : {"backup", "backup/"}) {
    auto found = check_remote_conflicts(state_, profile_id_, bucket_, prefix, paths);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, ojson({paths[1], paths[2]})) << prefix;
  }
  // An empty prefix checks the root of the bucket, where only b.txt matches. The objects below
  // backup/ do not count.
  EXPECT_EQ(*check_remote_conflicts(state_, profile_id_, bucket_, "", paths), ojson({paths[3]}));

  // One path never granted rejects the whole call.
  orvane::testing::TempDir other;
  std::ofstream(other / "a.txt") << "x";
  paths.push_back((other / "a.txt").string());
  auto refused = check_remote_conflicts(state_, profile_id_, bucket_, "backup", paths);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::PathNotPermitted);

  // The profile is looked up even when there are no paths to check, so an unknown id is an error
  // and not an empty list.
  auto no_profile = check_remote_conflicts(state_, Uuid::new_v4(), bucket_, "", {});
  ASSERT_FALSE(no_profile);
  EXPECT_EQ(no_profile.error().message, "That connection profile no longer exists.");
}

TEST_F(RemoteConflictsTest, EveryPathIsExaminedHoweverManyAreGiven) {
  // Only the last of 520 paths conflicts: a check that stopped early would
  // let that upload overwrite the object without asking.
  orvane::testing::TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 520; ++i) {
    auto path = dir / ("f" + std::to_string(i));
    // The files are created because the check has to find out whether each local path is a file or
    // a folder.
    std::ofstream(path) << "x";
    paths.push_back(path.string());
  }
  // Prefix "in" plus the file name f519 gives this key, which belongs to the last path in the
  // list.
  put("in/f519");
  ASSERT_TRUE(state_.grants->grant_upload_path(dir.path()));
  auto found = check_remote_conflicts(state_, profile_id_, bucket_, "in", paths);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, ojson({paths.back()}));
}

}  // namespace
}  // namespace orvane
