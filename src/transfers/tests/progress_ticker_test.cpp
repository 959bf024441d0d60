// The progress ticker: speed sampling, what goes into an event and when an
// event is sent at all.
#include <gtest/gtest.h>

#include <algorithm>

#include "transfers/tests/transfer_test_support.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::completed;
using testing::eventually;
using testing::Gate;
using testing::hold_until_cancelled;
using testing::upload_specs;
using Clock = std::chrono::steady_clock;

// Dereferenced without a check, so the literal has to stay a well-formed UUID.
const Uuid kProfile = *Uuid::parse("0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9");

// Each row starts from a fresh sample and record, runs one step and checks both outputs, so rows
// don't depend on each other or on their order.
TEST(SpeedSampleTest, SamplesSmoothAndEstimate) {
  // A fixed instant instead of the real time keeps the elapsed times in the table exact.
  const auto t0 = Clock::time_point{} + 1000s;
  struct Case {
    const char* name;
    SpeedSample before;
    std::int64_t done;
    std::uint64_t live_total, planned_total;
    Clock::duration elapsed;
    double speed;
    std::optional<double> eta;
    std::uint64_t sample_bytes;
  };
  // The sample is given as bytes, speed, time. In the smoothed row 200 bytes in 1 s mix with the
  // old 100 to 0.3 * 200 + 0.7 * 100 = 130 B/s, and the 9800 bytes left are divided by that. In
  // the 190 ms row speed and sample bytes stay, yet the estimate still uses the new count: (1000 -
  // 300) / 80. When bytes are taken back the rate is 0, not negative, so 100 decays to 70 and the
  // sample moves down to 200.
  const Case cases[] = {
      {"no bytes yet: no speed, no estimate", {0, 0, t0}, 0, 1000, 1000, 1s, 0, std::nullopt, 0},
      {"first progress takes the raw rate", {0, 0, t0}, 500, 1000, 1000, 1s, 500, 1.0, 500},
      {"later rates are smoothed", {0, 100, t0}, 200, 0, 10000, 1s, 0.3 * 200 + 0.7 * 100, 9800 / 130.0, 200},
      {"below 0.2 s the sample stays", {100, 80, t0}, 300, 1000, 1000, 190ms, 80, 700 / 80.0, 100},
      {"exactly 0.2 s samples", {0, 0, t0}, 100, 1000, 1000, 200ms, 500, 900 / 500.0, 100},
      {"bytes taken back give rate 0", {500, 100, t0}, 200, 1000, 1000, 1s, 70, 800 / 70.0, 200},
      {"negative done counts as 0", {0, 0, t0}, -20, 1000, 1000, 1s, 0, std::nullopt, 0},
      {"estimate from the planned total", {0, 0, t0}, 100, 0, 1100, 1s, 100, 10.0, 100},
      {"speed of exactly 1 gives no estimate", {0, 0, t0}, 1, 0, 1000, 1s, 1, std::nullopt, 1},
      {"speed of 1.5 gives one", {0, 0, t0}, 3, 0, 1000, 2s, 1.5, 997 / 1.5, 3},
      {"done reached the total", {0, 0, t0}, 1000, 1000, 1000, 1s, 1000, std::nullopt, 1000},
      {"sample time in the future: dt 0", {0, 0, t0 + 5s}, 100, 1000, 1000, 0s, 0, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpeedSample sample = c.before;
    TransferRecord record;
    // The record holds the planned total and the progress the live one. A live total of 0 means
    // not known yet, so the planned one is used: (1100 - 100) / 100 = 10 s.
    record.bytes_total = c.planned_total;
    JobProgress progress;
    progress.bytes_done = c.done;
    progress.bytes_total = c.live_total;
    advance_speed_sample(sample, record, progress, t0 + c.elapsed);
    EXPECT_DOUBLE_EQ(record.speed_bps, c.speed);
    // The smoothed speed is written to the sample as well as the record, because the next step
    // takes it as the old value to mix in.
    EXPECT_DOUBLE_EQ(sample.speed, c.speed);
    EXPECT_EQ(sample.bytes, c.sample_bytes);
    // Presence is asserted first, so the dereference below can't hit an empty optional. A mismatch
    // ends the whole test, and the rows after it don't run.
    ASSERT_EQ(record.eta_secs.has_value(), c.eta.has_value());
    if (c.eta) {
      EXPECT_NEAR(*record.eta_secs, *c.eta, 1e-9);
    }
  }
}

// Two ways to drive the ticker without real time: with manual() no task runs and the test calls
// tick_now() itself, with manual_ticker() the task runs but goes from one tick to the next only
// when the test steps it.
class ProgressTickerTest : public testing::ManagerFixture {
 protected:
  TransferManagerOptions manual() { return {.start_ticker = false, .clock = clock_.clock()}; }
  // The ticker task itself, on the manual clock.
  TransferManagerOptions manual_ticker() { return {.clock = clock_.clock(), .ticker_wait = ticker_.wait()}; }
  testing::ManualClock clock_;
  // Built from clock_, so it must stay declared after it: members are initialised in order of
  // declaration.
  testing::ManualTicker ticker_{clock_};
};

// Even the first tick is silent: a summary in which nothing has happened yet is not announced.
TEST_F(ProgressTickerTest, IdleQueueSendsNothing) {
  auto& m = make(with_concurrency(1), hold_until_cancelled, manual());
  for (int i = 0; i < 5; ++i) m->tick_now();
  EXPECT_EQ(emitter_.count(), 0u);
}

TEST_F(ProgressTickerTest, QueuedJobsAppearOnlyInTheSummaryUntilStarted) {
  auto& m = make(with_concurrency(3), hold_until_cancelled, manual());
  auto ids = m->enqueue(kProfile, std::nullopt, upload_specs([] {
                          std::vector<std::string> keys;
                          for (int i = 0; i < 100; ++i) keys.push_back("k" + std::to_string(i));
                          return keys;
                        }()));
  // Jobs start on other threads, so the tick has to wait until all three slots are taken; an
  // earlier one could count fewer running jobs.
  ASSERT_TRUE(eventually([&] { return executor_->in_flight() == 3; }));
  m->tick_now();
  auto events = emitter_.take();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.summary.queued, 97u);
  // Each spec is 100 bytes, so the 97 waiting jobs make 9700 and the 3 running ones 300.
  EXPECT_EQ(e.summary.queued_bytes, 9700u);
  EXPECT_EQ(e.summary.running, 3u);
  EXPECT_EQ(e.summary.active_bytes_total, 300u);
  ASSERT_EQ(e.changed.size(), 3u);
  std::vector<Uuid> changed;
  for (const auto& r : e.changed) {
    EXPECT_EQ(r.status, TransferStatus::Running);
    changed.push_back(r.id);
  }
  // Both sides are sorted because only the set of ids matters: jobs start in the order they were
  // enqueued, but the order of records within an event is left open.
  std::sort(changed.begin(), changed.end());
  std::vector<Uuid> first_three(ids.begin(), ids.begin() + 3);
  std::sort(first_three.begin(), first_three.end());
  EXPECT_EQ(changed, first_three);

  // Running jobs are sampled and so sent at every tick.
  clock_.advance(250ms);
  m->tick_now();
  events = emitter_.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].changed.size(), 3u);
}

TEST_F(ProgressTickerTest, SpeedOfAJobThatWaitedIsMeasuredFromItsStart) {
  auto& m = make(with_concurrency(1), hold_until_cancelled, manual());
  // Takes the only slot, so the second job stays queued until this one is cancelled.
  auto holder = m->enqueue(kProfile, std::nullopt, upload_specs({"holder"}));
  auto ids = m->enqueue(kProfile, std::nullopt, upload_specs({"a"}));
  ASSERT_TRUE(wait_status(holder[0], TransferStatus::Running));
  clock_.advance(10s);  // waiting in the queue is no transfer time
  ASSERT_TRUE(m->cancel(holder[0]).has_value());
  ASSERT_TRUE(wait_status(ids[0], TransferStatus::Running));
  // This tick falls at the moment the job starts, and its event is thrown away so that the next
  // take() holds only the event under test.
  m->tick_now();
  emitter_.take();
  clock_.advance(4s);
  // The executor just holds the job, so the test writes the byte count itself. Measured from the
  // enqueue, 80 bytes over 14 s would give about 5.7 B/s instead of 20.
  m->progress_for_testing(ids[0])->bytes_done = 80;
  m->tick_now();
  auto events = emitter_.take();
  ASSERT_EQ(events.size(), 1u);
  auto it = std::find_if(events[0].changed.begin(), events[0].changed.end(),
                         [&](const TransferRecord& c) { return c.id == ids[0]; });
  ASSERT_NE(it, events[0].changed.end());
  const auto& r = *it;
  EXPECT_DOUBLE_EQ(r.speed_bps, 20.0);  // 80 bytes over the 4 s since the start
  ASSERT_TRUE(r.eta_secs.has_value());
  EXPECT_DOUBLE_EQ(*r.eta_secs, 1.0);  // 20 bytes left at 20 B/s
  EXPECT_EQ(r.bytes_done, 80u);
  EXPECT_DOUBLE_EQ(events[0].summary.speed_bps, 20.0);
  EXPECT_EQ(events[0].summary.active_bytes_done, 80u);

  // A tick under 0.2 s later keeps the speed; 0.25 s later samples again.
  clock_.advance(100ms);
  m->progress_for_testing(ids[0])->bytes_done = 90;
  m->tick_now();
  EXPECT_DOUBLE_EQ(emitter_.take()[0].changed[0].speed_bps, 20.0);
  clock_.advance(150ms);
  m->tick_now();
  // The skipped tick left the sample at 80 bytes, so this one sees 10 bytes over the full 250 ms:
  // 40 B/s, smoothed to 0.3 * 40 + 0.7 * 20 = 26.
  EXPECT_DOUBLE_EQ(emitter_.take()[0].changed[0].speed_bps, 0.3 * (10 / 0.25) + 0.7 * 20);
}

TEST_F(ProgressTickerTest, FinishedJobSentOnceWithNoSpeedThenSilence) {
  Gate gate;
  // The attempt uses the gate by reference, so it has to be over before the test body returns; the
  // wait for Completed sees to that.
  auto& m = make(with_concurrency(1),
                 [&](const JobAttempt& a) -> Result<JobOutcome> {
                   a.progress->bytes_done = 50;
                   gate.wait(a.token);
                   return completed();
                 },
                 manual());
  auto ids = m->enqueue(kProfile, std::nullopt, upload_specs({"a"}));
  // Until the attempt has written its bytes: an attempt counted in flight
  // may not have written them yet.
  ASSERT_TRUE(eventually([&] {
    auto progress = m->progress_for_testing(ids[0]);
    // The pointer is tested first, as there may be no progress to read until the attempt has
    // begun.
    return progress && progress->bytes_done.load() == 50;
  }));
  clock_.advance(1s);
  m->tick_now();
  // A speed above 0 here gives the later check for 0 its meaning: the finish has to clear it.
  EXPECT_GT(emitter_.take()[0].changed[0].speed_bps, 0);
  gate.open();
  ASSERT_TRUE(wait_status(ids[0], TransferStatus::Completed));
  clock_.advance(250ms);
  m->tick_now();
  auto events = emitter_.take();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].changed.size(), 1u);
  EXPECT_EQ(events[0].changed[0].status, TransferStatus::Completed);
  EXPECT_EQ(events[0].changed[0].speed_bps, 0);
  EXPECT_FALSE(events[0].changed[0].eta_secs.has_value());
  EXPECT_EQ(events[0].summary.completed, 1u);
  EXPECT_EQ(events[0].summary.running, 0u);
  // The time still moves past the sampling interval, so the silence comes from having nothing to
  // send, not from ticks that follow too closely.
  for (int i = 0; i < 3; ++i) {
    clock_.advance(250ms);
    m->tick_now();
  }
  EXPECT_EQ(emitter_.count(), 0u);
}

TEST_F(ProgressTickerTest, SummaryChangeAloneSendsAnEventWithoutRecords) {
  auto& m = make(with_concurrency(1), hold_until_cancelled, manual());
  auto ids = m->enqueue(kProfile, std::nullopt, upload_specs({"hold", "q1", "q2"}));
  ASSERT_TRUE(wait_status(ids[0], TransferStatus::Running));
  m->tick_now();
  emitter_.take();
  // A new queued job changes only the summary.
  m->enqueue(kProfile, std::nullopt, upload_specs({"q3"}));
  m->tick_now();
  auto events = emitter_.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].summary.queued, 3u);
  // The running job may be in the event; what must not be there is a record of a job that never
  // left the queue.
  for (const auto& r : events[0].changed) EXPECT_NE(r.status, TransferStatus::Queued);
  // A planning that begins changes the summary too.
  Uuid batch = Uuid::new_v4();
  m->begin_planning(batch);
  m->tick_now();
  events = emitter_.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].summary.planning, 1u);
  // Ends the planning under the same id that began it.
  m->end_planning(batch);
}

TEST_F(ProgressTickerTest, CancelledQueuedAndRetriedJobsAreSent) {
  auto& m = make(with_concurrency(1), hold_until_cancelled, manual());
  auto ids = m->enqueue(kProfile, std::nullopt, upload_specs({"hold", "q"}));
  ASSERT_TRUE(wait_status(ids[0], TransferStatus::Running));
  m->tick_now();
  emitter_.take();
  // This job never ran, so the cancel is its first change to be sent as a record.
  ASSERT_TRUE(m->cancel(ids[1]).has_value());
  m->tick_now();
  auto events = emitter_.take();
  ASSERT_EQ(events.size(), 1u);
  auto sent = std::find_if(events[0].changed.begin(), events[0].changed.end(),
                           [&](const TransferRecord& r) { return r.id == ids[1]; });
  ASSERT_NE(sent, events[0].changed.end());
  EXPECT_EQ(sent->status, TransferStatus::Cancelled);

  // Announced once, a job requeued by a retry is sent although queued.
  ASSERT_TRUE(m->retry(ids[1]).has_value());
  // The first job still holds the only slot, so the retried one can't start and is sure to be
  // queued at this tick.
  m->tick_now();
  events = emitter_.take();
  sent = std::find_if(events[0].changed.begin(), events[0].changed.end(),
                      [&](const TransferRecord& r) { return r.id == ids[1]; });
  ASSERT_NE(sent, events[0].changed.end());
  EXPECT_EQ(sent->status, TransferStatus::Queued);
}

TEST_F(ProgressTickerTest, OneEventCarriesAtMostTheCapAndTheRestFollow) {
  auto options = manual();
  options.max_changed_per_event = 10;
  auto& m = make(with_concurrency(1), hold_until_cancelled, options);
  std::vector<std::string> keys;
  for (int i = 0; i < 26; ++i) keys.push_back("k" + std::to_string(i));
  auto ids = m->enqueue(kProfile, std::nullopt, upload_specs(keys));
  ASSERT_TRUE(wait_status(ids[0], TransferStatus::Running));
  m->cancel_all();
  // All 26 jobs must be final before the first tick; a job changing between ticks could be sent
  // twice and upset the 10, 10, 6 split.
  ASSERT_TRUE(m->wait_idle(10s));
  for (int i = 0; i < 5; ++i) m->tick_now();
  auto events = emitter_.take();
  ASSERT_EQ(events.size(), 3u);  // later ticks had nothing left to send
  EXPECT_EQ(events[0].changed.size(), 10u);
  EXPECT_EQ(events[1].changed.size(), 10u);
  EXPECT_EQ(events[2].changed.size(), 6u);
  // The cap limits the records, not the summary: the first event already counts all 26 as
  // cancelled while carrying 10 of them.
  EXPECT_EQ(events[0].summary.cancelled, ids.size());
  std::vector<Uuid> sent;
  for (const auto& e : events)
    for (const auto& r : e.changed) sent.push_back(r.id);
  std::sort(sent.begin(), sent.end());
  // No equal neighbours after sorting means no job was sent twice; with the matching count below,
  // each job was sent once.
  EXPECT_EQ(std::adjacent_find(sent.begin(), sent.end()), sent.end());
  EXPECT_EQ(sent.size(), ids.size());
}

// Runs on the real clock with the default options, so the checks are bounds rather than exact
// counts.
TEST_F(ProgressTickerTest, TickerTaskSendsAtMostFourEventsASecond) {
  auto& m = make(with_concurrency(1), [](const JobAttempt& a) -> Result<JobOutcome> {
    // A busy job: progress changes all the time for about 1.2 s.
    for (int i = 0; i < 120 && !a.token.is_cancelled(); ++i) {
      a.progress->bytes_done += 10;
      std::this_thread::sleep_for(10ms);
    }
    return completed();
  });
  auto start = Clock::now();
  auto ids = m->enqueue(kProfile, std::nullopt, upload_specs({"busy"}));
  ASSERT_TRUE(wait_status(ids[0], TransferStatus::Completed));
  std::vector<TransferDelta> busy_events;
  // Until the event of the finish has gone out.
  ASSERT_TRUE(eventually([&] {
    // take() empties the emitter, so each poll adds to the events gathered so far.
    for (auto& e : emitter_.take()) busy_events.push_back(std::move(e));
    return !busy_events.empty() && busy_events.back().summary.completed == 1;
  }));
  auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(busy_events.size(), 3u);
  // One event per 250 ms, plus two for ticks at the ends of the span: 1.2 s allows 4.8 + 2, so at
  // most 6.
  EXPECT_LE(static_cast<double>(busy_events.size()), elapsed / 0.25 + 2);
  EXPECT_EQ(busy_events.back().summary.completed, 1u);
}

TEST_F(ProgressTickerTest, TickerTaskKeepsToItsGridAndDropsTheTicksALateOneMissed) {
  auto& m = make(with_concurrency(1), hold_until_cancelled, manual_ticker());
  // The manual clock has not moved since the manager was made, so this is also the deadline of the
  // first tick.
  const auto t0 = clock_.now();
  auto ids = m->enqueue(kProfile, std::nullopt, upload_specs({"busy"}));
  ASSERT_TRUE(wait_status(ids[0], TransferStatus::Running));
  ASSERT_TRUE(ticker_.started());
  ASSERT_TRUE(ticker_.step());  // the first tick, at once
  ASSERT_TRUE(ticker_.step());  // 250 ms later
  // The next tick runs 800 ms late: the ticks due meanwhile are dropped and
  // the one after it keeps to the grid.
  clock_.advance(250ms + 800ms);
  ASSERT_TRUE(ticker_.step());
  // The tick due at 500 ms runs at 1300 ms. Those due at 750, 1000 and 1250 ms are skipped, and
  // the next deadline is 1500 ms, a multiple of 250 ms from t0 and not 250 ms after the late run.
  EXPECT_EQ(ticker_.deadlines(), (std::vector<Clock::time_point>{t0, t0 + 250ms, t0 + 500ms, t0 + 1500ms}));
  // One event per tick that ran, the late one included: no burst.
  EXPECT_EQ(emitter_.take().size(), 3u);
}

TEST_F(ProgressTickerTest, TickerTaskSendsNothingWhenIdleAndNoLastEventOnStop) {
  auto& m = make(with_concurrency(1), [](const JobAttempt&) { return completed(); }, manual_ticker());
  ASSERT_TRUE(ticker_.started());
  ASSERT_TRUE(ticker_.step());
  EXPECT_EQ(emitter_.count(), 0u);  // nothing ever happened
  auto ids = m->enqueue(kProfile, std::nullopt, upload_specs({"a"}));
  ASSERT_TRUE(wait_status(ids[0], TransferStatus::Completed));
  ASSERT_TRUE(ticker_.step());
  auto events = emitter_.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].summary.completed, 1u);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ticker_.step());
  EXPECT_EQ(emitter_.count(), 0u);  // idle ticks send nothing

  m->clear_finished(true);  // a change for the next tick, which never comes
  m->shutdown();
  // The count is read only once the task has ended, as an event sent during shutdown could
  // otherwise come after the check.
  ASSERT_TRUE(ticker_.ended());
  EXPECT_EQ(emitter_.count(), 0u);
}

// A job that waits to retry starts its speed afresh: the rate of the failed
// attempt says nothing about the next one.
TEST_F(ProgressTickerTest, ARetryWaitRestartsTheSpeedSample) {
  Gate gate;
  auto options = manual();
  // An hour's delay keeps the job in Retrying while the checks run, so no second attempt can start
  // and write new progress.
  options.retry_delay = [](ErrorCode, std::uint32_t) { return std::chrono::nanoseconds(1h); };
  auto& m = make(with_concurrency(1),
                 [&](const JobAttempt& a) -> Result<JobOutcome> {
                   a.progress->bytes_done = 1000;
                   gate.wait(a.token);
                   return fail(AppError::make(ErrorCode::Network, "Could not reach the storage endpoint."));
                 },
                 options);
  // The 5000 byte size leaves bytes to go at 1000 done, so only the reset can remove the estimate.
  auto ids = m->enqueue(kProfile, std::nullopt, std::vector<JobSpec>{testing::upload_spec("a", 5000)});
  ASSERT_TRUE(eventually([&] {
    auto progress = m->progress_for_testing(ids[0]);
    return progress && progress->bytes_done.load() == 1000;
  }));
  clock_.advance(1s);
  m->tick_now();
  EXPECT_DOUBLE_EQ(emitter_.take()[0].changed[0].speed_bps, 1000.0);

  gate.open();
  ASSERT_TRUE(wait_status(ids[0], TransferStatus::Retrying));
  // Long enough for a new sample: with the old one kept, a rate of 0 would smooth 1000 down to
  // 700, not to the 0 expected below.
  clock_.advance(250ms);
  m->tick_now();
  auto events = emitter_.take();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].changed.size(), 1u);
  EXPECT_EQ(events[0].changed[0].status, TransferStatus::Retrying);
  EXPECT_EQ(events[0].changed[0].speed_bps, 0);
  EXPECT_FALSE(events[0].changed[0].eta_secs.has_value());
  EXPECT_EQ(events[0].summary.speed_bps, 0);
}

}  // namespace
}  // namespace orvane
