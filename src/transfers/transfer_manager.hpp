// The transfer queue of the process: the job table, the scheduler that starts
// queued jobs first in, first out under the concurrency limit, the job tasks
// that run attempts with retries, and the progress ticker that sends the
// event "orvane://transfers" at most every 250 ms, and only when something
// changed.
//
// Thread-safety: every member may be called from any thread. One mutex guards
// the queue state and is held only for in-memory steps: never across an
// attempt, a wait, a file operation or the sending of the event, and never
// together with the settings lock. Each job and each folder planning has a
// cancellation token of its own, derived from no other token; the root token
// stops only the scheduler and the ticker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"
#include "lib/uuid.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/runtime.hpp"
#include "storage/transfer_settings.hpp"
#include "transfers/job.hpp"
#include "transfers/job_executor.hpp"
#include "transfers/transfer_record.hpp"

namespace orvane {

class ClientCache;

// At most this many finished records stay in the table after a job ends.
inline constexpr std::uint64_t kMaxFinishedRecords = 5000;
// At most this many records go into one event; the rest stay marked as
// changed and follow in the next events.
inline constexpr std::size_t kMaxChangedPerEvent = 2000;
inline constexpr std::chrono::milliseconds kTickPeriod{250};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
using RetryDelayFn = std::function<std::chrono::nanoseconds(ErrorCode code, std::uint32_t attempt)>;
// Waits until `deadline` (a time of the manager's clock) or until `stop`
// fires, whichever comes first; returns true when `stop` fired.
using TickerWait =
    std::function<bool(std::chrono::steady_clock::time_point deadline, const rt::CancellationToken& stop)>;

struct TransferManagerOptions {
  // Null: default_job_executor(clients).
  std::shared_ptr<JobExecutor> executor;
  // False: no ticker task; tests drive ticks with tick_now().
  bool start_ticker = true;
  // Null: std::chrono::steady_clock::now. Used by the speed sampling and
  // by the ticker's grid.
  MonotonicClock clock;
  // Null: the stop token's own wait on the steady clock. Give it together
  // with `clock`, whose times the ticker's deadlines are.
  TickerWait ticker_wait;
  // Null: retry_delay. Tests shorten or lengthen the waits between attempts.
  RetryDelayFn retry_delay;
  // Records per event at most.
  std::size_t max_changed_per_event = kMaxChangedPerEvent;
};

// The ticker's speed sample of one job.
struct SpeedSample {
  std::uint64_t bytes = 0;  // bytes done at the last sample
  double speed = 0;         // smoothed bytes per second; 0 until progress was seen
  std::chrono::steady_clock::time_point at{};
};

// One sampling step of a running or retrying job at `now`: advances `sample`
// when at least 0.2 s passed since the last one (the first rate with progress
// is taken as is, later ones weigh 0.3 against 0.7 of the previous speed) and
// writes `speed_bps` and `eta_secs` into `record`.
void advance_speed_sample(SpeedSample& sample, TransferRecord& record, const JobProgress& progress,
                          std::chrono::steady_clock::time_point now);

// The note a job shows while it waits to retry: "Retrying in {n}s after: "
// and the error's message, n the delay rounded up to whole seconds.
std::string retry_wait_message(std::chrono::nanoseconds delay, std::string_view error_message);

// The public record of a job: the stored record with the live counters of
// `progress` merged in (byte counters clamped so done never exceeds a known
// total; a completed job other than a delete shows all its bytes done).
TransferRecord snapshot_record(const TransferRecord& stored, const JobProgress& progress);

class TransferManager : public std::enable_shared_from_this<TransferManager> {
 public:
  // Clamps `settings`, creates the empty queue and the root token, and starts
  // the scheduler and then the progress ticker on `runtime`. Cannot fail.
  // The setup step passes make_transfer_emitter(app) and rt::task_pool().
  // REQUIRES: `runtime` outlives the manager's tasks (the shared pools do).
  static std::shared_ptr<TransferManager> create(std::shared_ptr<ClientCache> clients, TransferSettings settings,
                                                  TransferEmitter emitter, rt::ThreadPool& runtime,
                                                  TransferManagerOptions options = {});

  ~TransferManager();
  TransferManager(const TransferManager&) = delete;
  TransferManager& operator=(const TransferManager&) = delete;

  // Adds one job per spec, in order, all queued with one "createdAt", and
  // wakes the scheduler (also for an empty list). Returns the new ids.
  std::vector<Uuid> enqueue(const Uuid& profile_id, const std::optional<Uuid>& batch_id,
                            std::vector<JobSpec> specs);

  // enqueue for the jobs a folder planning found: when the planning's token
  // has fired (the batch or everything was cancelled), the jobs are dropped
  // instead. Returns the ids of the jobs that went in (none once cancelled).
  std::vector<Uuid> enqueue_planned(const Uuid& profile_id, const Uuid& batch_id,
                                    const rt::CancellationToken& planning_token, std::vector<JobSpec> specs);

  // The counters, computed under the lock.
  TransferSummary summary() const;
  // A copy of the settings in force.
  TransferSettings settings() const;
  // Stores new settings (concurrency and part concurrency at least 1,
  // threshold and part size held to their ranges, the rest as given) and
  // wakes the scheduler, so a raised concurrency takes effect at once.
  void apply_settings(const TransferSettings& settings);
  const std::shared_ptr<ClientCache>& clients() const { return clients_; }
  // Cancelled only by shutdown().
  const rt::CancellationToken& root_token() const { return root_token_; }

  // Queued: cancelled at once. Running or retrying: its token fires and the
  // job ends as cancelled when it notices. Finished: nothing.
  // Errors: not_found "That transfer no longer exists.".
  Result<void> cancel(const Uuid& id);
  // Fires every folder planning's token and cancels every unfinished job.
  void cancel_all();
  // Fires the token of the batch's planning, then cancels every job of the
  // batch (a batch that matches nothing is no error).
  void cancel_batch(const Uuid& batch_id);
  // Polls the summary every 25 ms; true once nothing is queued, running,
  // retrying or planning, false when `limit` passes first. Blocks the
  // calling thread; holds no lock while it sleeps.
  bool wait_idle(std::chrono::milliseconds limit);
  // Removes completed, cancelled and skipped records (and failed ones when
  // `include_failed`); their ids go out as "removed" in the next event.
  void clear_finished(bool include_failed);
  // Puts a failed or cancelled job back at the end of the start queue with
  // a new token and reset progress; it keeps its id, "createdAt" and place.
  // Errors: not_found "That transfer no longer exists.", invalid_input
  // "Only failed or cancelled transfers can be retried.".
  Result<void> retry(const Uuid& id);
  // Retries every failed job in creation order; returns how many were queued.
  std::uint64_t retry_failed();
  // Records in creation order: with `statuses`, only those in it (an empty
  // list keeps none); the first `offset` kept ones skipped, at most `limit`.
  std::vector<TransferRecord> list(const std::optional<std::vector<TransferStatus>>& statuses, std::size_t offset,
                                   std::size_t limit) const;
  // The public record of one job, or none.
  std::optional<TransferRecord> get(const Uuid& id) const;
  // What one job does, exactly as planned (local paths with their bytes,
  // where the record has display text), or none.
  std::shared_ptr<const JobAction> action(const Uuid& id) const;

  // Registers a folder planning of the batch (replacing an earlier one of
  // the same batch without cancelling it) and returns its fresh token.
  rt::CancellationToken begin_planning(const Uuid& batch_id);
  // Records a failed planning for the next event; a cancelled one is dropped.
  void push_notice(const Uuid& batch_id, const Uuid& profile_id, AppError error);
  void end_planning(const Uuid& batch_id);

  // The quit path: cancel_all(), then the root token, which ends the
  // scheduler and the ticker.
  void shutdown();

  // One tick of the progress ticker, now. The ticker task calls it every
  // 250 ms; tests call it directly.
  void tick_now();

  // Test hooks.
  std::shared_ptr<JobProgress> progress_for_testing(const Uuid& id) const;
  // Recomputes every index of the job table from scratch and compares;
  // returns false when any is out of step.
  bool check_invariants_for_testing() const;
  // Jobs holding a running slot.
  std::uint64_t running_slots_for_testing() const;

 private:
  struct TransferJob;
  struct State;
  struct StartEntry;

  TransferManager(std::shared_ptr<ClientCache> clients, TransferSettings settings, TransferEmitter emitter,
                  rt::ThreadPool& runtime, TransferManagerOptions options);

  std::vector<Uuid> enqueue_impl(const Uuid& profile_id, const std::optional<Uuid>& batch_id,
                                 std::vector<JobSpec> specs, const rt::CancellationToken* planning_token);
  void run_scheduler();
  void run_progress_ticker();
  // Starts queued jobs from the front of the start queue while fewer than
  // `limit` hold a slot, at most `max_count`. REQUIRES: mutex_ held.
  void take_startable_locked(std::uint64_t limit, std::size_t max_count, std::vector<StartEntry>& out);
  std::uint64_t concurrency_limit() const;
  void run_job(StartEntry entry);
  // Runs the attempts of one job to its final status; returns the next job
  // this task goes on with, if any.
  std::optional<StartEntry> run_attempts(const StartEntry& entry);
  std::optional<StartEntry> finish_job(const Uuid& id, TransferStatus status, std::optional<AppError> error,
                                       std::optional<std::string> message);
  std::chrono::steady_clock::time_point monotonic_now() const;

  rt::ThreadPool* runtime_;
  std::shared_ptr<ClientCache> clients_;
  TransferEmitter emitter_;
  std::shared_ptr<JobExecutor> executor_;
  MonotonicClock clock_;
  RetryDelayFn retry_delay_;
  TickerWait ticker_wait_;
  std::size_t max_changed_per_event_;
  rt::CancellationToken root_token_;
  rt::Notify wake_;

  mutable std::mutex mutex_;
  std::unique_ptr<State> state_;  // guarded by mutex_

  mutable std::shared_mutex settings_mutex_;
  TransferSettings settings_;  // guarded by settings_mutex_
};

}  // namespace orvane
