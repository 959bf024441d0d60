// The job table: construction, enqueue, snapshots, summary, cancel, retry,
// clear, list, plannings and shutdown.
#include <gtest/gtest.h>

#include <future>

#include "transfers/tests/transfer_test_support.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::completed;
using testing::eventually;
using testing::hold_until_cancelled;
using testing::upload_spec;
using testing::upload_specs;

// Dereferencing the parse result is only valid because the literal is a well-formed UUID. The
// tests here enqueue under this one profile, so records are told apart by job id and batch, not by
// profile.
const Uuid kProfile = *Uuid::parse("0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9");

// Decides each attempt by the job's key: "ok*" completes, "skip*" is skipped,
// "fail*" fails for good, everything else holds its slot until cancelled.
Result<JobOutcome> by_key(const JobAttempt& a) {
  // The key comes from the action, not from the JobSpec, so a spec whose action carries another
  // key is decided by that other key. The match is by prefix, so "ok-first" completes and "fail2"
  // fails.
  auto key = testing::action_key(a.action);
  if (key.starts_with("ok")) return completed();
  if (key.starts_with("skip")) return JobOutcome{TransferStatus::Skipped, "Already there."};
  // AccessDenied ends the job as Failed on its first attempt.
  // RetryAcceptsOnlyFailedOrCancelledJobs uses a Network error instead when it needs a job that
  // goes to Retrying.
  if (key.starts_with("fail")) return fail(AppError::make(ErrorCode::AccessDenied, "Access denied."));
  // Keys such as "queued", "q1" or "c2" also end up here, so if such a job gets a slot it stays
  // Running until a cancel, and does not slip into a finished state by itself.
  return hold_until_cancelled(a);
}

class QueueOperationsTest : public testing::ManagerFixture {};

// Feeds out-of-range settings to the factory and reads back what the manager kept. In the low row
// concurrency 0 becomes 1, threshold 1 becomes 5, part size 1000 becomes 512, part concurrency 40
// becomes 16 and retries 50 become 10. The high row presses on the opposite bounds, and the
// default row must come through unchanged.
TEST_F(QueueOperationsTest, ConstructionClampsTheSettings) {
  struct Case {
    TransferSettings in;
    // Expected values, in the order the rows list them after the input settings: concurrency,
    // threshold, part size, part concurrency, retries.
    std::uint32_t concurrency, threshold, part_size, part_concurrency, retries;
  };
  TransferSettings low;
  low.concurrency = 0;
  low.multipart_threshold_mib = 1;
  low.part_size_mib = 1000;
  low.part_concurrency = 40;
  low.max_retries = 50;
  TransferSettings high;
  high.concurrency = 99;
  high.multipart_threshold_mib = 9000;
  high.part_size_mib = 0;
  high.part_concurrency = 0;
  high.max_retries = 10;
  const Case cases[] = {
      {low, 1, 5, 512, 16, 10},
      {high, 16, 5120, 5, 1, 10},
      {TransferSettings{}, 3, 32, 16, 4, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.concurrency);
    // Builds the manager directly instead of through the fixture's make, since only the stored
    // settings matter and no job is enqueued. That leaves stopping it to this loop.
    auto m = TransferManager::create(nullptr, c.in, nullptr, rt::task_pool(), {.start_ticker = false});
    auto s = m->settings();
    // Shut down before the expectations, using the copy in s, so the manager of this row is
    // already stopped whatever the checks report.
    m->shutdown();
    EXPECT_EQ(s.concurrency, c.concurrency);
    EXPECT_EQ(s.multipart_threshold_mib, c.threshold);
    EXPECT_EQ(s.part_size_mib, c.part_size);
    EXPECT_EQ(s.part_concurrency, c.part_concurrency);
    EXPECT_EQ(s.max_retries, c.retries);
    // Settings without a numeric range must pass through as given, so these two are compared with
    // the input and not with a column of the table.
    EXPECT_EQ(s.local_conflict, c.in.local_conflict);
    EXPECT_EQ(s.ignore_system_files, c.in.ignore_system_files);
  }
}

// Changes the settings of a manager that already exists. Zero concurrencies rise to 1 and a
// threshold of 1 rises to 5, but the part size is also held from above: 600 becomes 512. Retries
// of 7, the conflict choice and the system-files flag are kept.
TEST_F(QueueOperationsTest, ApplySettingsRaisesFloorsAndKeepsTheRestAsGiven) {
  auto& m = make(with_concurrency(2), by_key, {.start_ticker = false});
  TransferSettings s;
  s.concurrency = 0;
  s.part_concurrency = 0;
  s.multipart_threshold_mib = 1;
  s.part_size_mib = 600;
  s.max_retries = 7;
  s.remote_conflict = RemoteConflictSetting::Skip;
  s.ignore_system_files = false;
  m->apply_settings(s);
  auto got = m->settings();
  EXPECT_EQ(got.concurrency, 1u);
  EXPECT_EQ(got.part_concurrency, 1u);
  EXPECT_EQ(got.multipart_threshold_mib, 5u);
  EXPECT_EQ(got.part_size_mib, 512u);
  EXPECT_EQ(got.max_retries, 7u);
  EXPECT_EQ(got.remote_conflict, RemoteConflictSetting::Skip);
  EXPECT_FALSE(got.ignore_system_files);
}

// Enqueues a mix of upload, delete and download in one call and checks that the returned ids, the
// list and the summary all agree on order and content while the first job occupies the only slot.
TEST_F(QueueOperationsTest, EnqueueBuildsQueuedRecordsInSpecOrderWithOneCreationTime) {
  // Concurrency 1 and a holding first job keep the others queued.
  auto& m = make(with_concurrency(1), by_key, {.start_ticker = false});
  Uuid batch = Uuid::new_v4();
  JobSpec del;
  del.name = "3 items";
  del.key = "a/1";
  del.bucket = "bucket";
  del.destination = "bucket";
  // Three keys and one prefix: the planned item count must come out as 3, not 4.
  del.action = Delete{"bucket", {"a/1", "a/2", "a/3"}, {"b/"}};
  del.kind = TransferKind::Delete;
  JobSpec download;
  download.name = "x.bin";
  download.key = "x.bin";
  download.bucket = "bucket";
  download.destination = "/dl/x.bin";
  download.action = Download{"bucket", "x.bin", "/dl/x.bin", LocalConflict::Rename};
  download.bytes_total = 1000;
  download.kind = TransferKind::Download;
  std::vector<JobSpec> specs;
  specs.push_back(upload_spec("hold"));
  specs.push_back(std::move(del));
  specs.push_back(std::move(download));
  // The byte 0xff cannot occur in valid UTF-8, so this name shows how a path that is not valid
  // text is presented in the record.
  specs.push_back(upload_spec(std::string("bad\xff") + "name"));
  auto ids = m->enqueue(kProfile, batch, std::move(specs));
  ASSERT_EQ(ids.size(), 4u);
  // Waiting for the first job to be Running fixes the split at one running and three queued.
  // Without it the summary counts below would depend on how soon the scheduler acts.
  ASSERT_TRUE(wait_status(ids[0], TransferStatus::Running));

  auto all = m->list(std::nullopt, 0, 100);
  ASSERT_EQ(all.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(all[i].id, ids[i]);
    // The four records share one creation time, so the time alone cannot order them; their order
    // in the list is that of the specs.
    EXPECT_EQ(all[i].created_at, all[0].created_at);
    EXPECT_EQ(all[i].batch_id, batch);
    EXPECT_EQ(all[i].profile_id, kProfile);
  }
  EXPECT_EQ(all[1].kind, TransferKind::Delete);
  EXPECT_EQ(all[1].status, TransferStatus::Queued);
  EXPECT_EQ(all[1].items_total, 3u);  // keys only; prefixes are listed while running
  // A delete reads no local file, so its record has no source, rather than an empty one.
  EXPECT_EQ(all[1].source, std::nullopt);
  EXPECT_EQ(all[2].bytes_total, 1000u);
  EXPECT_EQ(all[2].destination, "/dl/x.bin");
  // The invalid byte appears as U+FFFD, whose UTF-8 form is the three bytes ef bf bd; the rest of
  // the path is untouched.
  EXPECT_EQ(all[3].source, "/tmp/src/bad\xef\xbf\xbdname");
  EXPECT_EQ(all[3].attempt, 0u);
  EXPECT_FALSE(all[3].started_at.has_value());

  auto s = m->summary();
  EXPECT_EQ(s.queued, 3u);
  EXPECT_EQ(s.running, 1u);
  // 1000 for the download plus 100 for the second upload. The delete adds no bytes, and the 100
  // bytes of the first upload are left out because it is already running.
  EXPECT_EQ(s.queued_bytes, 1000u + 100u);
  EXPECT_TRUE(m->check_invariants_for_testing());
}

// A waiting upload is kept in a trimmed form; what it does and what the page
// sees of it stay exactly as planned, while it waits, once it runs and after
// a retry, whether or not its parts agree with each other.
TEST_F(QueueOperationsTest, WaitingUploadsKeepExactlyWhatWasPlanned) {
  // Guards executed, which attempts fill on their own threads while the test body reads it at the
  // end.
  std::mutex mutex;
  std::vector<JobAction> executed;
  auto& m = make(with_concurrency(1), [&](const JobAttempt& a) {
    {
      // The lock covers just the push. by_key then blocks for as long as the job holds its slot,
      // and the mutex must not be held over that wait.
      std::lock_guard lock(mutex);
      executed.push_back(a.action);
    }
    return by_key(a);
  }, {.start_ticker = false});
  // Starts from a consistent upload and lets the caller change one part, so that spec and action
  // disagree in a known way. A form that rebuilt one field from another would lose exactly that
  // difference.
  auto spec_with = [](std::string key, auto change) {
    JobSpec spec = upload_spec(std::move(key));
    change(spec);
    return spec;
  };
  std::vector<JobSpec> specs;
  specs.push_back(upload_spec("hold-first"));
  specs.push_back(spec_with("hold-plain", [](JobSpec&) {}));
  // "elsewhere" matches none of the prefixes in by_key either, so this job holds its slot like its
  // neighbours although its action key no longer starts with "hold".
  specs.push_back(spec_with("hold-other-key", [](JobSpec& s) { std::get<UploadFile>(s.action).key = "elsewhere"; }));
  specs.push_back(spec_with("hold-other-bucket", [](JobSpec& s) { std::get<UploadFile>(s.action).bucket = "b2"; }));
  specs.push_back(spec_with("hold-other-source", [](JobSpec& s) { s.source_path = "/somewhere/else"; }));
  specs.push_back(spec_with("hold-no-source", [](JobSpec& s) { s.source_path.reset(); }));
  specs.push_back(spec_with("hold-other-destination", [](JobSpec& s) { s.destination = "bucket/elsewhere"; }));
  specs.push_back(spec_with(std::string("hold-bad\xff"), [](JobSpec& s) {
    std::get<UploadFile>(s.action).conflict = RemoteConflict::Skip;
  }));
  // A copy taken before the specs are moved into enqueue; it is the reference for each later
  // comparison.
  std::vector<JobSpec> planned = specs;
  auto ids = m->enqueue(kProfile, std::nullopt, std::move(specs));
  ASSERT_TRUE(wait_status(ids[0], TransferStatus::Running));

  // Compares both views of a job with its plan: the action that will be executed and the record
  // the page reads. It is called while the job waits, runs and is cancelled, so the answer may not
  // depend on which form is stored at the time.
  auto expect_as_planned = [&](std::size_t i) {
    SCOPED_TRACE(planned[i].key);
    auto action = m->action(ids[i]);
    ASSERT_TRUE(action);
    EXPECT_EQ(*action, planned[i].action);
    TransferRecord r = record(ids[i]);
    EXPECT_EQ(r.key, planned[i].key);
    EXPECT_EQ(r.bucket, planned[i].bucket);
    EXPECT_EQ(r.destination, planned[i].destination);
    // The record holds the source as text, so the planned path goes through the same lossy
    // conversion first. A spec without a source must give no source, even though its action still
    // names one.
    EXPECT_EQ(r.source, planned[i].source_path ? std::optional(lossy_path_text(*planned[i].source_path))
                                               : std::nullopt);
  };
  // Here job 0 is running and the other seven are waiting, so this pass covers the stored form of
  // queued jobs.
  for (std::size_t i = 0; i < ids.size(); ++i) expect_as_planned(i);

  // Each runs in turn (cancelling the one running starts the next), then
  // once more after a retry.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      ASSERT_TRUE(wait_status(ids[i], TransferStatus::Running)) << i;
      expect_as_planned(i);
      ASSERT_TRUE(m->cancel(ids[i]));
      ASSERT_TRUE(wait_status(ids[i], TransferStatus::Cancelled)) << i;
      expect_as_planned(i);
    }
    // Retries start only after the whole round is cancelled, and in index order. The first one
    // takes the free slot and the others queue behind it, so the next round meets them in the same
    // sequence.
    for (const auto& id : ids) ASSERT_TRUE(m->retry(id));
  }
  // The retries after the second round start job 0 a third time. cancel_all then ends it and the
  // seven queued behind it, none of which may start again.
  ASSERT_TRUE(wait_status(ids[0], TransferStatus::Running));
  m->cancel_all();
  for (const auto& id : ids) ASSERT_TRUE(wait_status(id, TransferStatus::Cancelled));
  std::lock_guard lock(mutex);
  // Eight jobs run in each of two rounds, plus the last run of job 0: 2 * 8 + 1 = 17. The modulo
  // below maps entry 16 back to plan 0.
  ASSERT_EQ(executed.size(), 2 * ids.size() + 1);
  for (std::size_t i = 0; i < executed.size(); ++i) EXPECT_EQ(executed[i], planned[i % ids.size()].action) << i;
  EXPECT_TRUE(m->check_invariants_for_testing());
}

// An empty list of specs is valid input: no ids come back and the summary equals a default one, so
// no count moved.
TEST_F(QueueOperationsTest, EnqueueOfNothingReturnsNothing) {
  auto& m = make(with_concurrency(1), by_key, {.start_ticker = false});
  EXPECT_TRUE(m->enqueue(kProfile, std::nullopt, {}).empty());
  EXPECT_EQ(m->summary(), TransferSummary{});
}

// Calls snapshot_record directly, without a manager. Each row gives the planned totals, then the
// live counters, then the expected result. A live total of 0 counts as unknown: a planned 1000
// then caps 1500 done at 1000, and with no total at all the 1500 stands. Only the completed upload
// is lifted from 900 to 1000; the failed one keeps 900.
TEST(SnapshotRecordTest, MergesLiveCountersWithClamps) {
  struct Case {
    const char* name;
    TransferKind kind;
    TransferStatus status;
    std::uint64_t planned_total, planned_items;
    // Signed, unlike the totals, so the counter can drop below zero; a row with -50 checks that
    // the record then shows 0.
    std::int64_t live_done;
    std::uint64_t live_total, live_items_total;
    std::uint64_t bytes_total, bytes_done, items_total;
  };
  const Case cases[] = {
      {"live total wins", TransferKind::Upload, TransferStatus::Running, 1000, 0, 400, 2000, 0, 2000, 400, 0},
      {"done held to live total", TransferKind::Upload, TransferStatus::Running, 0, 0, 3000, 2000, 0, 2000, 2000, 0},
      {"no live total: held to planned", TransferKind::Download, TransferStatus::Running, 1000, 0, 1500, 0, 0, 1000,
       1000, 0},
      {"no totals at all", TransferKind::Download, TransferStatus::Running, 0, 0, 1500, 0, 0, 0, 1500, 0},
      {"negative done reads 0", TransferKind::Upload, TransferStatus::Running, 1000, 0, -50, 1000, 0, 1000, 0, 0},
      {"completed upload shows all bytes", TransferKind::Upload, TransferStatus::Completed, 1000, 0, 900, 1000, 0,
       1000, 1000, 0},
      {"completed delete keeps its counters", TransferKind::Delete, TransferStatus::Completed, 0, 3, 0, 0, 13, 0, 0,
       13},
      {"items: larger of planned and live", TransferKind::Delete, TransferStatus::Running, 0, 3, 0, 0, 2, 0, 0, 3},
      {"failed upload keeps progress", TransferKind::Upload, TransferStatus::Failed, 1000, 0, 900, 1000, 0, 1000,
       900, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransferRecord stored;
    stored.kind = c.kind;
    stored.status = c.status;
    stored.bytes_total = c.planned_total;
    stored.items_total = c.planned_items;
    JobProgress p;
    p.bytes_done = c.live_done;
    p.bytes_total = c.live_total;
    p.items_total = c.live_items_total;
    // items_done and multipart are the same in each row and must come through unchanged. The 7
    // stays 7 even beside an item total of 0 or 3, so item progress is not held to its total as
    // bytes are.
    p.items_done = 7;
    p.multipart = true;
    auto r = snapshot_record(stored, p);
    EXPECT_EQ(r.bytes_total, c.bytes_total);
    EXPECT_EQ(r.bytes_done, c.bytes_done);
    EXPECT_EQ(r.items_total, c.items_total);
    EXPECT_EQ(r.items_done, 7u);
    EXPECT_TRUE(r.multipart);
  }
}

// Takes cancel through a queued job, a job already cancelled, a running job and an unknown id. A
// queued job is settled inside the call, so its record can be read at once; a running one needs
// wait_status because its attempt has to return first.
TEST_F(QueueOperationsTest, CancelFollowsTheStatus) {
  auto& m = make(with_concurrency(1), by_key, {.start_ticker = false});
  auto ids = m->enqueue(kProfile, std::nullopt, upload_specs({"hold", "queued"}));
  ASSERT_TRUE(wait_status(ids[0], TransferStatus::Running));

  // Queued: cancelled at once, finishedAt set, never started.
  ASSERT_TRUE(m->cancel(ids[1]).has_value());
  auto r = record(ids[1]);
  EXPECT_EQ(r.status, TransferStatus::Cancelled);
  EXPECT_TRUE(r.finished_at.has_value());
  EXPECT_FALSE(r.started_at.has_value());
  // A second cancel succeeds and changes nothing.
  ASSERT_TRUE(m->cancel(ids[1]).has_value());
  // Comparing whole records also shows that the second cancel did not move the finish time.
  EXPECT_EQ(record(ids[1]), r);

  // Running: the attempt notices the token and the runner records cancelled.
  ASSERT_TRUE(m->cancel(ids[0]).has_value());
  ASSERT_TRUE(wait_status(ids[0], TransferStatus::Cancelled));
  auto c = record(ids[0]);
  // Cancelling is not a failure: the record carries neither an error nor a message, while the
  // attempt that did start stays counted.
  EXPECT_FALSE(c.error.has_value());
  EXPECT_FALSE(c.message.has_value());
  EXPECT_EQ(c.attempt, 1u);

  auto missing = m->cancel(Uuid::new_v4());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
  EXPECT_EQ(missing.error().message, "That transfer no longer exists.");
  EXPECT_FALSE(missing.error().retryable);
  EXPECT_TRUE(m->check_invariants_for_testing());
}

// For completed, skipped and failed jobs a cancel reports success and leaves the record equal to
// the one read before. Callers therefore need not check the status first, and a job that finishes
// just ahead of the cancel keeps its real outcome.
TEST_F(QueueOperationsTest, CancelOfAFinishedJobChangesNothing) {
  auto& m = make(with_concurrency(2), by_key, {.start_ticker = false});
  auto ids = m->enqueue(kProfile, std::nullopt, upload_specs({"ok", "skip", "fail"}));
  ASSERT_TRUE(wait_status(ids[0], TransferStatus::Completed));
  ASSERT_TRUE(wait_status(ids[1], TransferStatus::Skipped));
  ASSERT_TRUE(wait_status(ids[2], TransferStatus::Failed));
  for (const auto& id : ids) {
    auto before = record(id);
    EXPECT_TRUE(m->cancel(id).has_value());
    EXPECT_EQ(record(id), before);
  }
}

// Collects one job in each of Completed, Skipped, Running, Retrying and Queued and expects the
// same InvalidInput from retry for all five. An unknown id gives NotFound instead, so the two
// refusals can be told apart.
TEST_F(QueueOperationsTest, RetryAcceptsOnlyFailedOrCancelledJobs) {
  // "net" fails with a retryable error and then waits an hour: retrying.
  auto retrying_attempt = [](const JobAttempt& a) -> Result<JobOutcome> {
    if (testing::action_key(a.action) == "net")
      return fail(AppError::make(ErrorCode::Network, "Could not reach the storage endpoint."));
    return by_key(a);
  };
  // The one-hour delay keeps "net" in Retrying for the whole test; with a short one it could be
  // back in Running by the time retry is called.
  make(with_concurrency(4), retrying_attempt,
       {.start_ticker = false, .retry_delay = [](ErrorCode, std::uint32_t) { return std::chrono::nanoseconds(1h); }});
  auto ids = manager_->enqueue(kProfile, std::nullopt, upload_specs({"ok", "skip", "hold", "net", "queued"}));
  ASSERT_TRUE(wait_status(ids[0], TransferStatus::Completed));
  ASSERT_TRUE(wait_status(ids[1], TransferStatus::Skipped));
  ASSERT_TRUE(wait_status(ids[2], TransferStatus::Running));
  ASSERT_TRUE(wait_status(ids[3], TransferStatus::Retrying));
  // The fifth job starts when "ok" and "skip" give back their slots; keep a
  // queued one by lowering the limit first.
  manager_->apply_settings(with_concurrency(1));
  // "hold" still occupies a slot and the limit is now 1, so this job cannot start and is sure to
  // be Queued in the loop.
  auto queued = manager_->enqueue(kProfile, std::nullopt, upload_specs({"queued2"}));
  for (const auto& id : {ids[0], ids[1], ids[2], ids[3], queued[0]}) {
    SCOPED_TRACE(transfer_status_name(status(id)));
    auto r = manager_->retry(id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::InvalidInput);
    EXPECT_EQ(r.error().message, "Only failed or cancelled transfers can be retried.");
  }
  auto missing = manager_->retry(Uuid::new_v4());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
  EXPECT_TRUE(manager_->check_invariants_for_testing());
}

// Cancelling a queued job leaves its entry in the start queue, and the retry adds another: hold,
// ok-first, ok-second, ok-first. The job must run at the earlier entry, and the later one must be
// passed over without starting it again or using up a slot.
TEST_F(QueueOperationsTest, RetriedCancelledJobKeepsItsIdPlaceAndCreationTimeAndStartsOnce) {
  auto& m = make(with_concurrency(1), by_key, {.start_ticker = false});
  auto ids = m->enqueue(kProfile, std::nullopt, upload_specs({"hold", "ok-first", "ok-second"}));
  ASSERT_TRUE(wait_status(ids[0], TransferStatus::Running));
  ASSERT_TRUE(m->cancel(ids[1]).has_value());
  auto before = record(ids[1]);
  ASSERT_TRUE(m->retry(ids[1]).has_value());  // a cancelled job that never started
  auto r = record(ids[1]);
  EXPECT_EQ(r.status, TransferStatus::Queued);
  EXPECT_EQ(r.created_at, before.created_at);
  EXPECT_FALSE(r.finished_at.has_value());
  // Zero because the job had no attempt before it was cancelled, and being queued again does not
  // count as one.
  EXPECT_EQ(r.attempt, 0u);
  auto listed = m->list(std::nullopt, 0, 10);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1].id, ids[1]);  // place in creation order kept

  // The id now stands twice in the start queue; the job starts once, at the
  // first of its places the scheduler reaches.
  ASSERT_TRUE(m->cancel(ids[0]).has_value());
  ASSERT_TRUE(wait_status(ids[2], TransferStatus::Completed));
  ASSERT_TRUE(wait_status(ids[1], TransferStatus::Completed));
  EXPECT_TRUE(m->wait_idle(5s));
  // A second start from the leftover entry would show up here as another "ok-first", and a slot
  // not given back would show in the count below.
  EXPECT_EQ(executor_->started_keys(), (std::vector<std::string>{"hold", "ok-first", "ok-second"}));
  EXPECT_EQ(m->running_slots_for_testing(), 0u);
}

// Contrast with the cancelled job above: this one has already run, so its first entry in the start
// queue is used up and the retry puts it at the end, behind "ok-b". The list goes by creation
// instead and still shows it first.
TEST_F(QueueOperationsTest, RetriedFailedJobRunsAfterEveryJobAlreadyQueued) {
  std::atomic<bool> healed{false};
  auto& m = make(with_concurrency(1),
                 [&](const JobAttempt& a) -> Result<JobOutcome> { return healed ? completed() : by_key(a); },
                 {.start_ticker = false});
  auto failed = m->enqueue(kProfile, std::nullopt, upload_specs({"fail-a"}));
  ASSERT_TRUE(wait_status(failed[0], TransferStatus::Failed));
  auto ids = m->enqueue(kProfile, std::nullopt, upload_specs({"hold", "ok-b"}));
  ASSERT_TRUE(wait_status(ids[0], TransferStatus::Running));
  ASSERT_TRUE(m->retry(failed[0]).has_value());
  EXPECT_EQ(m->list(std::nullopt, 0, 10)[0].id, failed[0]);
  // Set before the cancel frees the slot, so the second run of "fail-a" is certain to see it. It
  // is atomic because attempts read it on other threads.
  healed = true;
  ASSERT_TRUE(m->cancel(ids[0]).has_value());
  ASSERT_TRUE(wait_status(failed[0], TransferStatus::Completed));
  EXPECT_EQ(executor_->started_keys(), (std::vector<std::string>{"fail-a", "hold", "ok-b", "fail-a"}));
}

// The first run leaves traces in the shared progress and fails; the second checks from inside the
// attempt that they are gone. The expectations there run before it returns, so waiting for
// Completed also waits for them.
TEST_F(QueueOperationsTest, RetryResetsProgressTokenAndRecordFields) {
  std::atomic<int> calls{0};
  auto& m = make(with_concurrency(1),
                 [&](const JobAttempt& a) -> Result<JobOutcome> {
                   if (++calls == 1) {
                     // Values that differ from a fresh job in each counter, so that a reset which
                     // misses one is noticed in the second run.
                     a.progress->bytes_done = 70;
                     a.progress->items_total = 5;
                     a.progress->multipart = true;
                     return fail(AppError::make(ErrorCode::Io, "File system error: gone"));
                   }
                   // The second run sees a fresh token and reset counters.
                   EXPECT_FALSE(a.token.is_cancelled());
                   EXPECT_EQ(a.progress->bytes_done.load(), 0);
                   EXPECT_EQ(a.progress->items_total.load(), 0u);
                   EXPECT_FALSE(a.progress->multipart.load());
                   // The byte total goes back to the planned 100, not to 0, unlike the other
                   // counters.
                   EXPECT_EQ(a.progress->bytes_total.load(), 100u);
                   return completed();
                 },
                 {.start_ticker = false});
  auto ids = m->enqueue(kProfile, std::nullopt, upload_specs({"x"}));
  ASSERT_TRUE(wait_status(ids[0], TransferStatus::Failed));
  auto failed = record(ids[0]);
  EXPECT_EQ(failed.error->code, ErrorCode::Io);
  // A failed job keeps the progress it had reached; it is the retry that clears it.
  EXPECT_EQ(failed.bytes_done, 70u);
  ASSERT_TRUE(m->retry(ids[0]).has_value());
  ASSERT_TRUE(wait_status(ids[0], TransferStatus::Completed));
  auto r = record(ids[0]);
  EXPECT_FALSE(r.error.has_value());
  // One, not two: a manual retry starts the count of attempts again.
  EXPECT_EQ(r.attempt, 1u);
  // The second run never touches bytes_done. The 100 comes from the rule that a completed upload
  // shows its full total.
  EXPECT_EQ(r.bytes_done, 100u);
}

// Gives each finished status one record, clears in two steps and then checks that the next tick
// reports the removals and that the one after it does not repeat them.
TEST_F(QueueOperationsTest, ClearFinishedRemovesFinishedRecordsAndReportsThemOnce) {
  auto& m = make(with_concurrency(3), by_key, {.start_ticker = false});
  auto ids = m->enqueue(kProfile, std::nullopt, upload_specs({"hold", "ok", "skip", "fail", "queued"}));
  ASSERT_TRUE(wait_status(ids[1], TransferStatus::Completed));
  ASSERT_TRUE(wait_status(ids[2], TransferStatus::Skipped));
  ASSERT_TRUE(wait_status(ids[3], TransferStatus::Failed));
  m->apply_settings(with_concurrency(1));
  // "queued" may have started in a freed slot: cancel it for a cancelled record.
  ASSERT_TRUE(m->cancel(ids[4]).has_value());
  ASSERT_TRUE(wait_status(ids[4], TransferStatus::Cancelled));
  // Sends and discards what has piled up so far, so that the events taken later cover only what
  // the two clears caused.
  m->tick_now();
  emitter_.take();

  // With false the completed, skipped and cancelled records go and the failed one stays, leaving
  // "hold" and "fail". The call with true further down removes the failed one too, but not the
  // running job.
  m->clear_finished(false);
  auto left = m->list(std::nullopt, 0, 10);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].id, ids[0]);
  EXPECT_EQ(left[1].id, ids[3]);  // failed kept
  m->clear_finished(true);
  left = m->list(std::nullopt, 0, 10);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].status, TransferStatus::Running);

  m->tick_now();
  auto events = emitter_.take();
  ASSERT_FALSE(events.empty());
  std::vector<Uuid> removed;
  // Removed ids are gathered over all events and sorted, so the test depends neither on how they
  // are spread over events nor on their order.
  for (const auto& e : events) removed.insert(removed.end(), e.removed.begin(), e.removed.end());
  std::sort(removed.begin(), removed.end());
  std::vector<Uuid> expected = {ids[1], ids[2], ids[3], ids[4]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  m->tick_now();
  for (const auto& e : emitter_.take()) EXPECT_TRUE(e.removed.empty());
  EXPECT_TRUE(m->check_invariants_for_testing());
}

// Checks the order in which list applies its arguments: filter, then offset, then limit. With
// Queued keeping jobs 1, 2 and 3, an offset of 1 yields 2 and 3. No filter keeps everything,
// whereas an empty filter keeps nothing.
TEST_F(QueueOperationsTest, ListFiltersOffsetsAndLimits) {
  auto& m = make(with_concurrency(1), by_key, {.start_ticker = false});
  auto ids = m->enqueue(kProfile, std::nullopt, upload_specs({"hold", "q1", "q2", "q3"}));
  ASSERT_TRUE(wait_status(ids[0], TransferStatus::Running));
  using S = TransferStatus;
  struct Case {
    const char* name;
    std::optional<std::vector<S>> statuses;
    std::size_t offset, limit;
    // Positions in ids, not ids themselves, since those are known only after the enqueue.
    std::vector<std::size_t> expected;
  };
  const Case cases[] = {
      {"no filter", std::nullopt, 0, 500, {0, 1, 2, 3}},
      {"empty filter keeps none", std::vector<S>{}, 0, 500, {}},
      {"queued only", std::vector<S>{S::Queued}, 0, 500, {1, 2, 3}},
      {"running only", std::vector<S>{S::Running}, 0, 10000, {0}},
      {"two statuses", std::vector<S>{S::Running, S::Queued}, 0, 500, {0, 1, 2, 3}},
      {"offset applies to kept", std::vector<S>{S::Queued}, 1, 500, {2, 3}},
      {"offset and limit", std::nullopt, 1, 2, {1, 2}},
      {"offset past the end", std::nullopt, 4, 500, {}},
      {"limit 0", std::nullopt, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = m->list(c.statuses, c.offset, c.limit);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].id, ids[c.expected[i]]);
  }
}

// wait_idle returns true only when there is neither an open planning nor an unfinished job, and
// false when its time runs out first.
TEST_F(QueueOperationsTest, WaitIdleSeesPlanningsAndActiveJobs) {
  auto& m = make(with_concurrency(1), by_key, {.start_ticker = false});
  EXPECT_TRUE(m->wait_idle(0ms) == false);  // the deadline is tested first
  EXPECT_TRUE(m->wait_idle(1s));

  Uuid batch = Uuid::new_v4();
  auto token = m->begin_planning(batch);
  EXPECT_EQ(m->summary().planning, 1u);
  // No job exists at this point; the open planning alone keeps the manager from being idle, as it
  // may still add jobs.
  EXPECT_FALSE(m->wait_idle(60ms));
  m->end_planning(batch);
  EXPECT_FALSE(token.is_cancelled());  // ending a planning does not cancel it
  EXPECT_TRUE(m->wait_idle(1s));

  auto ids = m->enqueue(kProfile, std::nullopt, upload_specs({"hold"}));
  EXPECT_FALSE(m->wait_idle(60ms));
  // Cancels from a second thread while this one is blocked in wait_idle, to show that the wait
  // ends once the job does and does not lock out the cancel. The short sleep gives the wait time
  // to begin.
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    m->cancel_all();
  });
  EXPECT_TRUE(m->wait_idle(10s));
  // The thread must be joined before it goes out of scope: destroying a joinable std::thread
  // terminates the program.
  canceller.join();
  EXPECT_EQ(status(ids[0]), TransferStatus::Cancelled);
}

// One batch has at most one planning, so a second begin_planning leaves the count at 1. Notices
// wait for the next tick and go out together in the order they were pushed.
TEST_F(QueueOperationsTest, PlanningsAndNotices) {
  auto& m = make(with_concurrency(1), by_key, {.start_ticker = false});
  Uuid batch = Uuid::new_v4();
  auto first = m->begin_planning(batch);
  auto second = m->begin_planning(batch);  // replaces the first, uncancelled
  EXPECT_FALSE(first.is_cancelled());
  EXPECT_EQ(m->summary().planning, 1u);

  // A notice about a cancelled operation is dropped, which is why three pushes give two notices in
  // the event.
  m->push_notice(batch, kProfile, AppError::make(ErrorCode::Cancelled, "The operation was cancelled."));
  m->push_notice(batch, kProfile, AppError::make(ErrorCode::AccessDenied, "first"));
  m->push_notice(batch, kProfile, AppError::make(ErrorCode::Network, "second"));
  m->tick_now();
  auto events = emitter_.take();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].notices.size(), 2u);
  EXPECT_EQ(events[0].notices[0].error.message, "first");
  EXPECT_EQ(events[0].notices[1].error.message, "second");
  EXPECT_EQ(events[0].notices[0].batch_id, batch);
  EXPECT_EQ(events[0].summary.planning, 1u);

  m->cancel_all();
  EXPECT_TRUE(second.is_cancelled());
  // The replaced token is no longer known to the manager, so cancel_all does not reach it. Work
  // still holding it would not be told to stop.
  EXPECT_FALSE(first.is_cancelled());
  EXPECT_EQ(m->summary().planning, 1u);  // until the planning ends itself
  m->end_planning(batch);
  EXPECT_EQ(m->summary().planning, 0u);
}

// With two slots, "hold" and "hold2" can both be Running only after "ok" and "fail" have given
// theirs back. The first two statuses can therefore be read without waiting, and "q1" and "q2" are
// still queued when cancel_all is called.
TEST_F(QueueOperationsTest, CancelAllCancelsUnfinishedJobsOnly) {
  auto& m = make(with_concurrency(2), by_key, {.start_ticker = false});
  auto ids = m->enqueue(kProfile, std::nullopt, upload_specs({"ok", "fail", "hold", "hold2", "q1", "q2"}));
  ASSERT_TRUE(wait_status(ids[2], TransferStatus::Running));
  ASSERT_TRUE(wait_status(ids[3], TransferStatus::Running));
  m->cancel_all();
  EXPECT_EQ(status(ids[0]), TransferStatus::Completed);
  EXPECT_EQ(status(ids[1]), TransferStatus::Failed);
  for (std::size_t i = 2; i < 6; ++i) EXPECT_TRUE(wait_status(ids[i], TransferStatus::Cancelled)) << i;
  EXPECT_TRUE(m->wait_idle(5s));
  // Queued jobs cancelled before a slot freed never started.
  EXPECT_FALSE(record(ids[4]).started_at.has_value());
  EXPECT_TRUE(m->check_invariants_for_testing());
}

// The batch holds an open planning and a completed, a running and a queued job, and another batch
// waits behind them. The cancel must reach the planning and the two unfinished jobs, and leave the
// completed job and the other batch alone.
TEST_F(QueueOperationsTest, CancelBatchStopsItsPlanningAndItsJobs) {
  auto& m = make(with_concurrency(1), by_key, {.start_ticker = false});
  Uuid batch = Uuid::new_v4();
  auto planning = m->begin_planning(batch);
  auto done = m->enqueue(kProfile, batch, upload_specs({"ok"}));
  ASSERT_TRUE(wait_status(done[0], TransferStatus::Completed));
  auto ours = m->enqueue(kProfile, batch, upload_specs({"hold", "q"}));
  auto other = m->enqueue(kProfile, Uuid::new_v4(), upload_specs({"q-other"}));
  ASSERT_TRUE(wait_status(ours[0], TransferStatus::Running));
  m->cancel_batch(batch);
  m->cancel_batch(Uuid::new_v4());  // matches nothing: no error
  EXPECT_TRUE(planning.is_cancelled());
  EXPECT_TRUE(wait_status(ours[0], TransferStatus::Cancelled));
  EXPECT_EQ(status(ours[1]), TransferStatus::Cancelled);
  EXPECT_EQ(status(done[0]), TransferStatus::Completed);
  // Only "not cancelled" can be expected: once "hold" gives up the slot, "q-other" may be queued
  // or already running.
  EXPECT_NE(status(other[0]), TransferStatus::Cancelled);
}

// enqueue_planned is handed the planning's token, and once that is cancelled it adds nothing and
// returns no ids. Otherwise a page already on its way would put new jobs into a batch the user had
// just stopped.
TEST_F(QueueOperationsTest, PlanningPagesAfterACancelAreDropped) {
  auto& m = make(with_concurrency(1), by_key, {.start_ticker = false});
  Uuid batch = Uuid::new_v4();
  auto token = m->begin_planning(batch);
  auto first = m->enqueue_planned(kProfile, batch, token, upload_specs({"hold", "p1"}));
  ASSERT_EQ(first.size(), 2u);
  ASSERT_TRUE(wait_status(first[0], TransferStatus::Running));
  m->cancel_batch(batch);
  // A page that arrived before the planning noticed the cancel.
  auto late = m->enqueue_planned(kProfile, batch, token, upload_specs({"p2", "p3"}));
  EXPECT_TRUE(late.empty());
  // Needed before wait_idle: a cancelled planning still counts as open until it is ended.
  m->end_planning(batch);
  EXPECT_TRUE(m->wait_idle(5s));
  auto all = m->list(std::nullopt, 0, 10);
  ASSERT_EQ(all.size(), 2u);
  for (const auto& r : all) EXPECT_EQ(r.status, TransferStatus::Cancelled);
}

// Three failed and two cancelled jobs: retry_failed must pick only the failed ones and return how
// many it queued again. A second call finds none left and returns 0.
TEST_F(QueueOperationsTest, RetryFailedRequeuesFailedJobsOnly) {
  std::atomic<bool> healed{false};
  auto& m = make(with_concurrency(1),
                 [&](const JobAttempt& a) -> Result<JobOutcome> {
                   if (healed) return completed();
                   return by_key(a);
                 },
                 {.start_ticker = false});
  auto ids = m->enqueue(kProfile, std::nullopt, upload_specs({"fail1", "fail2", "fail3", "hold", "c2"}));
  ASSERT_TRUE(wait_status(ids[3], TransferStatus::Running));
  // Cancelled before "hold", because once the slot is free "c2" could start, and it would then
  // hold the slot itself.
  ASSERT_TRUE(m->cancel(ids[4]).has_value());
  ASSERT_TRUE(m->cancel(ids[3]).has_value());
  ASSERT_TRUE(wait_status(ids[3], TransferStatus::Cancelled));
  healed = true;
  EXPECT_EQ(m->retry_failed(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(wait_status(ids[i], TransferStatus::Completed)) << i;
  EXPECT_EQ(status(ids[3]), TransferStatus::Cancelled);
  EXPECT_EQ(status(ids[4]), TransferStatus::Cancelled);
  EXPECT_EQ(m->retry_failed(), 0u);
}

// After shutdown the running and the queued job end as Cancelled, and a job enqueued later is
// accepted by the call but not started. Manual clock and ticker leave the timing to the test, so
// the end of the ticker can be observed.
TEST_F(QueueOperationsTest, ShutdownStopsStartingJobsAndSendingEvents) {
  testing::ManualClock clock;
  testing::ManualTicker ticker(clock);
  auto& m = make(with_concurrency(1), by_key, {.clock = clock.clock(), .ticker_wait = ticker.wait()});
  auto ids = m->enqueue(kProfile, std::nullopt, upload_specs({"hold", "q"}));
  ASSERT_TRUE(wait_status(ids[0], TransferStatus::Running));
  // Makes sure the ticker is going before the shutdown, so that its end below shows a running
  // ticker being stopped.
  ASSERT_TRUE(ticker.started());
  m->shutdown();
  EXPECT_TRUE(m->root_token().is_cancelled());
  ASSERT_TRUE(wait_status(ids[0], TransferStatus::Cancelled));
  EXPECT_EQ(status(ids[1]), TransferStatus::Cancelled);
  ASSERT_TRUE(ticker.ended());
  m->enqueue(kProfile, std::nullopt, upload_specs({"ok"}));
  // Once every task has let go of the manager, the scheduler and the ticker
  // have ended: the late job was never started and no event went out.
  std::weak_ptr<TransferManager> weak = manager_;
  // Drops the fixture's own reference; as long as it is held, weak cannot expire. Nothing after
  // this may go through the manager.
  manager_.reset();
  ASSERT_TRUE(eventually([&] { return weak.expired(); }));
  EXPECT_EQ(executor_->started_keys(), std::vector<std::string>{"hold"});
  EXPECT_EQ(emitter_.count(), 0u);
}

// One enqueue is one step for every observer: a job of the batch that
// starts and cancels everything finds the whole batch in the table.
TEST_F(QueueOperationsTest, AnEnqueueIsSeenWholeOrNotAtAll) {
  constexpr std::size_t kJobs = 20000;
  std::atomic<std::uint64_t> queued_seen{0};
  auto& m = make(with_concurrency(1),
                 [&](const JobAttempt& a) -> Result<JobOutcome> {
                   if (testing::action_key(a.action) == "first") {
                     // Goes through manager_ because m cannot be named inside its own initializer
                     // while its type is still being deduced.
                     queued_seen = manager_->summary().queued;
                     // This also cancels the job that makes the call, so the hold below ends by
                     // itself and the queue can become idle.
                     manager_->cancel_all();
                   }
                   return hold_until_cancelled(a);
                 },
                 {.start_ticker = false});
  std::vector<JobSpec> specs;
  specs.reserve(kJobs);
  specs.push_back(upload_spec("first"));
  for (std::size_t i = 1; i < kJobs; ++i) specs.push_back(upload_spec("k" + std::to_string(i)));
  auto ids = m->enqueue(kProfile, std::nullopt, std::move(specs));
  ASSERT_TRUE(m->wait_idle(30s));
  EXPECT_EQ(queued_seen.load(), kJobs - 1);
  auto s = m->summary();
  EXPECT_EQ(s.queued, 0u);
  EXPECT_EQ(s.completed, 0u);
  // All 20000 jobs end as cancelled, but the table keeps only this many finished records, so the
  // summary counts what is kept and not what was enqueued.
  EXPECT_EQ(s.cancelled, kMaxFinishedRecords);  // the older cancelled records were pruned
  EXPECT_EQ(executor_->started_keys(), std::vector<std::string>{"first"});
}

// A planning's cancel callbacks run with the queue unlocked, so that they
// may use the manager (here: read its summary from another thread, with a
// time limit, so that a held lock fails the test instead of hanging it).
TEST_F(QueueOperationsTest, PlanningCallbacksRunWithTheQueueUnlocked) {
  auto& m = make(with_concurrency(1), by_key, {.start_ticker = false});
  for (bool whole_queue : {true, false}) {
    SCOPED_TRACE(whole_queue ? "cancel_all" : "cancel_batch");
    Uuid batch = Uuid::new_v4();
    auto token = m->begin_planning(batch);
    std::atomic<bool> manager_answered{false};
    auto registration = token.on_cancel([&] {
      // Shared between the callback and the helper thread, so the promise still exists if the wait
      // times out and the thread gets its answer later.
      auto answered = std::make_shared<std::promise<void>>();
      auto future = answered->get_future();
      // Copies the manager pointer and the promise by value because the thread is detached and may
      // outlive this callback, and the test as well.
      std::thread([manager = manager_, answered] {
        (void)manager->summary();
        answered->set_value();
      }).detach();
      manager_answered = future.wait_for(10s) == std::future_status::ready;
    });
    if (whole_queue) {
      m->cancel_all();
    } else {
      m->cancel_batch(batch);
    }
    EXPECT_TRUE(token.is_cancelled());
    // Read straight after the cancelling call, so the callback must have finished inside that call
    // and not at some later time.
    EXPECT_TRUE(manager_answered.load());
    // Closes the planning, as a cancel alone does not, so the second pass starts with none open.
    m->end_planning(batch);
  }
}

}  // namespace
}  // namespace orvane
