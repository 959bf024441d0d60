// The scheduler and the job runner: the concurrency limit, first-in first-out
// starts, retries with the credentials retry, cancellation and the prune.
#include <gtest/gtest.h>

#include "transfers/tests/transfer_test_support.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::completed;
using testing::eventually;
using testing::Gate;
using testing::hold_until_cancelled;
using testing::upload_specs;

const Uuid kProfile = *Uuid::parse("0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9");

// Builds keys that count from zero, so numbered("j", 8) gives j0 to j7; the tests rely on that
// order when they match keys to ids.
std::vector<std::string> numbered(const std::string& prefix, int n) {
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) keys.push_back(prefix + std::to_string(i));
  return keys;
}

// Replaces the real backoff with 2ms, whatever the error and attempt, so that cases with several
// retries finish quickly.
RetryDelayFn short_delays() {
  return [](ErrorCode, std::uint32_t) { return std::chrono::nanoseconds(2ms); };
}

class SchedulerTest : public testing::ManagerFixture {};

// A configured concurrency of 0 is expected to behave as 1. The peak must equal the limit exactly,
// so the test fails both when too many jobs run and when slots stay unused.
TEST_F(SchedulerTest, StartsInOrderAndNeverRunsMoreThanTheLimit) {
  struct Case {
    std::uint32_t concurrency;
    int expected_limit;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {3, 3}, {16, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.concurrency);
    // The first jobs wait until the limit is reached, so that all slots are
    // seen busy at once however slowly threads start.
    std::atomic<int> started{0};
    // With a limit of 3, the first two jobs block here until the third has started, which makes
    // the peak of 3 certain. Later jobs only sleep for 1ms. The 5s bound keeps a scheduler that
    // starts too few jobs from hanging the test; the peak check below then fails instead.
    auto& m = make(with_concurrency(c.concurrency), [&](const JobAttempt&) -> Result<JobOutcome> {
      if (++started <= c.expected_limit)
        eventually([&] { return started.load() >= c.expected_limit; }, 5s);
      else
        std::this_thread::sleep_for(1ms);
      return completed();
    });
    auto keys = numbered("job", 40);
    auto ids = m->enqueue(kProfile, std::nullopt, upload_specs(keys));
    ASSERT_TRUE(m->wait_idle(20s));
    EXPECT_EQ(executor_->max_in_flight(), c.expected_limit);
    for (const auto& id : ids) EXPECT_EQ(status(id), TransferStatus::Completed);
    // Start order is compared only for a single slot, because with several slots the job threads
    // may reach the executor in a different order than they were started.
    if (c.expected_limit == 1) {
      EXPECT_EQ(executor_->started_keys(), keys);
    }
    EXPECT_EQ(m->running_slots_for_testing(), 0u);
    EXPECT_TRUE(m->check_invariants_for_testing());
    // Called by hand so that each case gets a fresh manager and executor. The framework calls it
    // again after the test body, so TearDown has to tolerate being run twice.
    TearDown();
  }
}

TEST_F(SchedulerTest, LoweringConcurrencyStopsNoJobAndRaisingItStartsMoreAtOnce) {
  // Job j0 has a gate of its own, so exactly one slot can be freed while the other two running
  // jobs stay blocked.
  Gate first_gate, gate;
  auto& m = make(with_concurrency(3), [&](const JobAttempt& a) -> Result<JobOutcome> {
    Gate& mine = testing::action_key(a.action) == "j0" ? first_gate : gate;
    if (!mine.wait(a.token)) return fail(AppError::make(ErrorCode::Cancelled, "The operation was cancelled."));
    return completed();
  });
  auto ids = m->enqueue(kProfile, std::nullopt, upload_specs(numbered("j", 8)));
  // All three slots must be busy before the limit drops; otherwise the counts below would depend
  // on how quickly the threads start.
  ASSERT_TRUE(eventually([&] { return executor_->in_flight() == 3; }));

  m->apply_settings(with_concurrency(1));
  // A slot freed under the lower limit is not used: the job's end decides
  // that under the same lock that records its status.
  first_gate.open();
  ASSERT_TRUE(wait_status(ids[0], TransferStatus::Completed));
  // Of the 8 jobs, j0 is done and two still run, which is above the new limit of 1, so the freed
  // slot stays empty and 5 remain queued.
  EXPECT_EQ(m->summary().running, 2u);  // nobody was stopped, nobody started
  EXPECT_EQ(m->summary().queued, 5u);

  m->apply_settings(with_concurrency(6));
  // Four of the five queued jobs join the two that are running, which makes six and leaves one
  // queued. The gate is still closed, so the new starts can come only from the settings change,
  // not from a job ending.
  ASSERT_TRUE(eventually([&] { return executor_->in_flight() == 6; }));
  EXPECT_EQ(m->summary().queued, 1u);
  gate.open();
  ASSERT_TRUE(m->wait_idle(10s));
  EXPECT_LE(executor_->max_in_flight(), 6);
  for (const auto& id : ids) EXPECT_EQ(status(id), TransferStatus::Completed);
}

TEST_F(SchedulerTest, JobCancelledWhileQueuedTakesNoSlot) {
  Gate gate;
  auto& m = make(with_concurrency(1), [&](const JobAttempt& a) -> Result<JobOutcome> {
    gate.wait(a.token);
    return completed();
  });
  auto ids = m->enqueue(kProfile, std::nullopt, upload_specs({"a", "b", "c"}));
  ASSERT_TRUE(wait_status(ids[0], TransferStatus::Running));
  // Job a holds the only slot behind the gate, so b is certain to be still queued when it is
  // cancelled. The executor must never see it, which is why the started keys are just a and c.
  ASSERT_TRUE(m->cancel(ids[1]).has_value());
  gate.open();
  ASSERT_TRUE(m->wait_idle(10s));
  EXPECT_EQ(executor_->started_keys(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(status(ids[1]), TransferStatus::Cancelled);
  EXPECT_EQ(m->running_slots_for_testing(), 0u);
}

// One scripted run of a job: the errors of its attempts in order (an absent
// entry completes), and what the record shows at the end.
struct RetryCase {
  const char* name;
  // Retries come on top of the first attempt, so 3 allows four attempts in all.
  std::uint32_t max_retries;
  std::vector<std::optional<AppError>> attempts;
  TransferStatus final_status;
  // Counts from 1 and must also equal the number of times the executor was called.
  std::uint32_t final_attempt;
  std::optional<ErrorCode> final_error;
  // How often the executor was told to evict the profile. Each credentials error counts, including
  // one that ends the job, so two expired errors in a row give 2.
  std::size_t evictions;
};

AppError net() { return AppError::make(ErrorCode::Network, "Could not reach the storage endpoint."); }
AppError creds() { return AppError::make(ErrorCode::InvalidCredentials, "The credentials were rejected."); }
AppError expired() { return AppError::make(ErrorCode::ExpiredCredentials, "The credentials have expired."); }

// A credentials error earns one extra attempt even when retries are 0, but that attempt still
// advances the count the limit is compared with. With a limit of 1, creds then net fails at
// attempt 2, since 2 is past the limit; with a limit of 2 the same errors leave room for attempt
// 3, which completes.
TEST_F(SchedulerTest, RetryDecisionsFollowTheErrorAndTheLimit) {
  const std::optional<AppError> ok;
  const RetryCase cases[] = {
      {"retries 0: a retryable error fails at once", 0, {net()}, TransferStatus::Failed, 1, ErrorCode::Network, 0},
      {"retries 3: four attempts, then failed", 3, {net(), net(), net(), net(), ok}, TransferStatus::Failed, 4,
       ErrorCode::Network, 0},
      {"retries 3: recovers on the third", 3, {net(), net(), ok}, TransferStatus::Completed, 3, std::nullopt, 0},
      {"non-retryable error fails at once", 3,
       {AppError::make(ErrorCode::AccessDenied, "Access denied."), ok}, TransferStatus::Failed, 1,
       ErrorCode::AccessDenied, 0},
      {"retries 0: credentials get one more attempt", 0, {creds(), ok}, TransferStatus::Completed, 2, std::nullopt,
       1},
      {"credentials retry only once per run", 0, {expired(), expired(), ok}, TransferStatus::Failed, 2,
       ErrorCode::ExpiredCredentials, 2},
      {"credentials retry, then the limit", 1, {creds(), net(), ok}, TransferStatus::Failed, 2, ErrorCode::Network,
       1},
      {"credentials then retryable within the limit", 2, {creds(), net(), ok}, TransferStatus::Completed, 3,
       std::nullopt, 1},
      {"cancelled error ends as cancelled", 3,
       {AppError::make(ErrorCode::Cancelled, "The operation was cancelled.")}, TransferStatus::Cancelled, 1,
       std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::size_t> calls{0};
    auto& m = make(
        with_concurrency(1, c.max_retries),
        [&](const JobAttempt&) -> Result<JobOutcome> {
          // The call number selects the scripted error: the first call reads entry 0. An empty
          // entry, or running past the end of the list, completes the job.
          std::size_t i = calls++;
          if (i < c.attempts.size() && c.attempts[i]) return fail(*c.attempts[i]);
          return completed();
        },
        {.start_ticker = false, .retry_delay = short_delays()});
    auto ids = m->enqueue(kProfile, std::nullopt, upload_specs({"x"}));
    ASSERT_TRUE(m->wait_idle(10s));
    auto r = record(ids[0]);
    EXPECT_EQ(r.status, c.final_status);
    EXPECT_EQ(r.attempt, c.final_attempt);
    EXPECT_EQ(calls.load(), c.final_attempt);
    EXPECT_EQ(r.error ? std::optional(r.error->code) : std::nullopt, c.final_error);
    // The retry note must not outlive the run, so the message is empty at the end even for jobs
    // that went through a retry wait. Speed and remaining time are cleared in the same way.
    EXPECT_FALSE(r.message.has_value());
    EXPECT_TRUE(r.finished_at.has_value());
    EXPECT_EQ(r.speed_bps, 0);
    EXPECT_FALSE(r.eta_secs.has_value());
    EXPECT_EQ(executor_->evicted().size(), c.evictions);
    for (const auto& p : executor_->evicted()) EXPECT_EQ(p, kProfile);
    TearDown();
  }
}

TEST_F(SchedulerTest, OutcomeStatusAndMessageBecomeTheRecords) {
  using S = TransferStatus;
  struct Case {
    const char* key;
    JobOutcome outcome;
    S status;
    std::optional<ErrorCode> error;
    std::optional<std::string> message;
  };
  const std::string unexpected = "The transfer ended in an unexpected state.";
  // Only completed and skipped end a job; any other status an attempt
  // answers is a fault of the attempt, and the job fails with it.
  const Case cases[] = {
      {"skip", {S::Skipped, "Already there."}, S::Skipped, std::nullopt, "Already there."},
      {"done", {S::Completed, std::nullopt}, S::Completed, std::nullopt, std::nullopt},
      {"queued", {S::Queued, std::nullopt}, S::Failed, ErrorCode::Internal, std::nullopt},
      {"running", {S::Running, "still going"}, S::Failed, ErrorCode::Internal, std::nullopt},
      {"retrying", {S::Retrying, std::nullopt}, S::Failed, ErrorCode::Internal, std::nullopt},
      {"failed", {S::Failed, std::nullopt}, S::Failed, ErrorCode::Internal, std::nullopt},
      {"cancelled", {S::Cancelled, std::nullopt}, S::Failed, ErrorCode::Internal, std::nullopt},
  };
  // Each job finds its scripted outcome by key, so the two slots may run the jobs in any order
  // without mixing up the results.
  auto& m = make(with_concurrency(2), [&](const JobAttempt& a) -> Result<JobOutcome> {
    for (const auto& c : cases)
      if (testing::action_key(a.action) == c.key) return c.outcome;
    return completed();
  });
  std::vector<std::string> keys;
  for (const auto& c : cases) keys.push_back(c.key);
  auto ids = m->enqueue(kProfile, std::nullopt, upload_specs(keys));
  ASSERT_TRUE(m->wait_idle(10s));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.key);
    auto r = record(ids[i]);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.error ? std::optional(r.error->code) : std::nullopt, c.error);
    if (r.error) {
      EXPECT_EQ(r.error->message, unexpected);
    }
    EXPECT_TRUE(r.finished_at.has_value());
    // None of these outcomes is retried, including those turned into an Internal error.
    EXPECT_EQ(r.attempt, 1u);
  }
  // The attempt above never touches its progress, yet the completed job must show its full 100
  // bytes.
  EXPECT_EQ(record(ids[1]).bytes_done, 100u);
  EXPECT_EQ(m->running_slots_for_testing(), 0u);
}

// With a single slot, the second job can complete only if the exception released the slot of the
// first.
TEST_F(SchedulerTest, AnExceptionFromAnAttemptFailsTheJobAndFreesItsSlot) {
  auto& m = make(with_concurrency(1), [](const JobAttempt& a) -> Result<JobOutcome> {
    if (testing::action_key(a.action) == "throw") throw std::runtime_error("std::bad_variant_access at 0x7f00");
    return completed();
  });
  auto ids = m->enqueue(kProfile, std::nullopt, upload_specs({"throw", "next"}));
  ASSERT_TRUE(m->wait_idle(10s));
  EXPECT_EQ(record(ids[0]).status, TransferStatus::Failed);
  EXPECT_EQ(record(ids[0]).error->code, ErrorCode::Internal);
  // The user reads a short message; the exception's text is the detail.
  EXPECT_EQ(record(ids[0]).error->message, "Unexpected failure.");
  EXPECT_EQ(record(ids[0]).error->detail, "std::bad_variant_access at 0x7f00");
  EXPECT_EQ(record(ids[1]).status, TransferStatus::Completed);
}

TEST_F(SchedulerTest, RetryWaitShowsTheNoteAndCancellingItEndsTheJobAtOnce) {
  std::atomic<int> calls{0};
  auto& m = make(
      with_concurrency(1, 5),
      [&](const JobAttempt& a) -> Result<JobOutcome> {
        ++calls;
        // Progress is set to values other than the defaults so that the reset checked during the
        // retry wait is visible.
        a.progress->bytes_done = 40;
        a.progress->multipart = true;
        return fail(AppError::make(ErrorCode::Throttled, "Slow down."));
      },
      {.start_ticker = false, .retry_delay = [](ErrorCode, std::uint32_t) { return std::chrono::nanoseconds(1h); }});
  auto ids = m->enqueue(kProfile, std::nullopt, upload_specs({"x"}));
  ASSERT_TRUE(wait_status(ids[0], TransferStatus::Retrying));
  auto r = record(ids[0]);
  EXPECT_EQ(r.message, "Retrying in 3600s after: Slow down.");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->code, ErrorCode::Throttled);
  EXPECT_EQ(r.attempt, 1u);
  EXPECT_EQ(r.bytes_done, 0u);  // progress reset for the next attempt
  EXPECT_FALSE(r.multipart);
  auto s = m->summary();
  EXPECT_EQ(s.running, 1u);  // retrying counts as running
  // A job waiting to retry keeps its slot, so with a limit of 1 nothing else could start during
  // the wait.
  EXPECT_EQ(m->running_slots_for_testing(), 1u);

  ASSERT_TRUE(m->cancel(ids[0]).has_value());
  // The 2s limit is far below the one-hour delay, so a cancel that failed to wake the wait would
  // be caught here.
  ASSERT_TRUE(wait_status(ids[0], TransferStatus::Cancelled, 2s));
  r = record(ids[0]);
  // Cancelling drops the Throttled error and the retry note that the record showed a moment ago.
  EXPECT_FALSE(r.error.has_value());
  EXPECT_FALSE(r.message.has_value());
  EXPECT_EQ(r.attempt, 1u);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(m->running_slots_for_testing(), 0u);
}

// Any started second counts as a whole one: 100ms shows as 1s rather than 0s, and one nanosecond
// over 1s already shows as 2s, while exact seconds stay as they are.
TEST(RetryWaitMessageTest, RoundsTheDelayUpToWholeSeconds) {
  struct Case {
    std::chrono::nanoseconds delay;
    const char* text;
  };
  const Case cases[] = {
      {100ms, "Retrying in 1s after: Slow down."},
      {1s, "Retrying in 1s after: Slow down."},
      {std::chrono::nanoseconds(1'000'000'001), "Retrying in 2s after: Slow down."},
      {29'500ms, "Retrying in 30s after: Slow down."},
      {30s, "Retrying in 30s after: Slow down."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(retry_wait_message(c.delay, "Slow down."), c.text);
  }
}

TEST_F(SchedulerTest, ErrorAfterTheTokenFiredEndsAsCancelledNotFailed) {
  auto& m = make(with_concurrency(1), [](const JobAttempt& a) -> Result<JobOutcome> {
    // Returns as soon as the job's token is cancelled; the 30s deadline only bounds the wait if
    // that never happens.
    a.token.wait_until(std::chrono::steady_clock::now() + 30s);
    // Whatever the attempt says once cancelled, the job is cancelled.
    return fail(AppError::make(ErrorCode::Io, "File system error: interrupted"));
  });
  auto ids = m->enqueue(kProfile, std::nullopt, upload_specs({"slow"}));
  // Waiting for Running makes the cancel hit an attempt in progress, not a job that is still
  // queued, which takes another path.
  ASSERT_TRUE(wait_status(ids[0], TransferStatus::Running));
  ASSERT_TRUE(m->cancel(ids[0]).has_value());
  ASSERT_TRUE(wait_status(ids[0], TransferStatus::Cancelled));
  EXPECT_FALSE(record(ids[0]).error.has_value());
}

TEST_F(SchedulerTest, CancellingTheRootTokenLeavesRunningJobsAlone) {
  Gate gate;
  std::atomic<bool> job_token_fired{false};
  auto& m = make(with_concurrency(1), [&](const JobAttempt& a) -> Result<JobOutcome> {
    gate.wait(a.token);
    job_token_fired = a.token.is_cancelled();  // job tokens are no children of the root
    return completed();
  });
  auto ids = m->enqueue(kProfile, std::nullopt, upload_specs({"a", "b"}));
  ASSERT_TRUE(wait_status(ids[0], TransferStatus::Running));
  // The root must be cancelled before the gate opens, so that the end of job a already sees it and
  // does not start b.
  m->root_token().cancel();
  gate.open();
  ASSERT_TRUE(wait_status(ids[0], TransferStatus::Completed));
  EXPECT_FALSE(job_token_fired.load());
  // The job's end found the root cancelled under the lock that recorded it,
  // and the scheduler starts nothing more: once every task has let go of
  // the manager, the next job is still queued and was never started.
  std::weak_ptr<TransferManager> weak = manager_;
  EXPECT_EQ(status(ids[1]), TransferStatus::Queued);
  // Drops the fixture's own reference. The weak pointer then expires only once the remaining
  // holders have let go, after which nobody is left to start b.
  manager_.reset();
  ASSERT_TRUE(eventually([&] { return weak.expired(); }));
  EXPECT_EQ(executor_->started_keys(), std::vector<std::string>{"a"});
}

// One slot is taken for good by old-running, so the ok jobs pass one at a time through the other
// and finish in order. This makes ids[0] the oldest finished record when the 5001st completion
// goes over the limit of 5000.
TEST_F(SchedulerTest, PruneKeepsFiveThousandFinishedRecordsRemovingTheOldestFirst) {
  Gate gate;
  std::atomic<bool> healed{false};
  auto& m = make(with_concurrency(2), [&](const JobAttempt& a) -> Result<JobOutcome> {
    auto key = testing::action_key(a.action);
    // Fails on the first run only. Once healed is set, the retried job holds its slot instead, so
    // it stays unfinished and must not be pruned.
    if (key == "old-failed" && !healed) return fail(AppError::make(ErrorCode::AccessDenied, "Access denied."));
    if (key == "old-failed" || key == "old-running") return hold_until_cancelled(a);
    if (key == "ok0") gate.wait(a.token);
    return completed();
  }, {.start_ticker = false});
  auto old_failed = m->enqueue(kProfile, std::nullopt, upload_specs({"old-failed"}))[0];
  ASSERT_TRUE(wait_status(old_failed, TransferStatus::Failed));
  auto old_running = m->enqueue(kProfile, std::nullopt, upload_specs({"old-running"}))[0];
  ASSERT_TRUE(wait_status(old_running, TransferStatus::Running));
  // 5001 jobs through the other slot; the first waits at the gate so that
  // the old failed job can be queued again (behind them) meanwhile.
  auto ids = m->enqueue(kProfile, std::nullopt, upload_specs(numbered("ok", 5001)));
  // Set before the retry, so that the second run of old-failed cannot read the old value and fail
  // again.
  healed = true;
  ASSERT_TRUE(m->retry(old_failed).has_value());
  gate.open();
  ASSERT_TRUE(wait_status(ids.back(), TransferStatus::Completed, 60s));
  ASSERT_TRUE(eventually([&] { return m->summary().completed == 5000; }));

  // Exactly the oldest finished record went; the older unfinished ones stay.
  EXPECT_FALSE(m->get(ids[0]).has_value());
  EXPECT_TRUE(m->get(ids[1]).has_value());
  EXPECT_TRUE(m->get(old_failed).has_value());
  EXPECT_TRUE(m->get(old_running).has_value());
  // The 5000 completed records that were kept, plus the two old jobs that are unfinished.
  EXPECT_EQ(m->list(std::nullopt, 0, 10000).size(), 5002u);
  // The ticker is off, so this one manual tick gathers all changes so far into a single event, and
  // the removed list can be compared as a whole.
  m->tick_now();
  auto events = emitter_.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].removed, std::vector<Uuid>{ids[0]});
  EXPECT_TRUE(m->check_invariants_for_testing());
}

}  // namespace
}  // namespace orvane
