#include "transfers/transfer_manager.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <exception>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "lib/log.hpp"
#include "transfers/retry_policy.hpp"

namespace orvane {

namespace {

constexpr std::size_t kStatusCount = 7;
constexpr double kMinSampleSecs = 0.2;
constexpr double kNewRateWeight = 0.3;
constexpr double kOldSpeedWeight = 0.7;
constexpr auto kIdlePoll = std::chrono::milliseconds(25);
// The scheduler re-reads the queue at least this often even without a
// wake-up; a wake-up is never lost, this only bounds a wait on a far deadline.
constexpr auto kSchedulerMaxWait = std::chrono::seconds(60);

UtcTime now_utc() { return std::chrono::system_clock::now(); }

AppError transfer_gone_error() { return AppError::make(ErrorCode::NotFound, "That transfer no longer exists."); }

}  // namespace

std::string retry_wait_message(std::chrono::nanoseconds delay, std::string_view error_message) {
  double secs = std::chrono::duration<double>(delay).count();
  auto n = static_cast<std::uint64_t>(std::ceil(secs));
  return fmt::format("Retrying in {}s after: {}", n, error_message);
}

// A waiting job costs memory in proportion to the queue (a folder of 100,000
// files is 100,000 of them), so what it keeps is trimmed to what it needs
// before it starts:
//   - an upload whose bucket and key are the record's keeps just its local
//     path's bytes and its conflict rule (a std::filesystem::path also keeps
//     its parsed components, allocations of their own); the action is made
//     when the job starts or is asked for;
//   - its source text, when it is exactly that path, and the destination,
//     when it is exactly the key, are not kept twice;
//   - the cancellation token is made when the job starts (a queued job is
//     cancelled without one).
struct TransferManager::TransferJob {
  struct QueuedUpload {
    std::string local_path;  // native bytes
    RemoteConflict conflict = RemoteConflict::Overwrite;
  };

  TransferRecord record;  // byte and item counters are the planned values
  std::shared_ptr<const JobAction> action;  // null while `upload` holds it
  std::optional<QueuedUpload> upload;
  std::uint64_t seq = 0;  // creation order
  SpeedSample sample;
  // The job's own, not a child of the root token; none until it starts.
  std::optional<rt::CancellationToken> token;
  std::shared_ptr<JobProgress> progress;
  bool announced = false;       // the record was sent in an event
  bool source_is_path = false;  // record.source left empty: it is the upload's local path
  bool destination_is_key = false;  // record.destination left empty: it is record.key

  // The action, as planned.
  std::shared_ptr<const JobAction> full_action() const {
    if (action) return action;
    return std::make_shared<const JobAction>(
        UploadFile{std::filesystem::path(upload->local_path), record.bucket, record.key, upload->conflict});
  }

  // The record as the page sees it.
  TransferRecord public_record() const {
    TransferRecord r = snapshot_record(record, *progress);
    if (destination_is_key) r.destination = r.key;
    if (source_is_path) {
      r.source = upload ? upload->local_path : std::get<UploadFile>(*action).local_path.native();
    }
    return r;
  }
};

struct TransferManager::StartEntry {
  std::shared_ptr<const JobAction> action;
  std::shared_ptr<JobProgress> progress;
  rt::CancellationToken token;
  Uuid id;
  Uuid profile_id;
};

// Everything behind the manager's mutex. Besides the table itself it keeps
// indexes in step with every status change (through set_status, insert and
// erase), so that the summary, the prune and a tick cost time in proportion
// to the running jobs, not to the size of the table.
struct TransferManager::State {
  std::map<std::uint64_t, Uuid> order;  // creation sequence -> id, every job in the table
  std::deque<Uuid> queue;               // start queue; may hold ids no longer queued or gone
  std::vector<Uuid> removed;
  std::vector<TransferNotice> notices;
  std::unordered_map<Uuid, TransferJob> jobs;
  std::unordered_set<Uuid> dirty;  // only ids present in jobs
  std::unordered_map<Uuid, rt::CancellationToken> planning;
  std::uint64_t running = 0;  // running slots: started by the scheduler, task not ended
  TransferSummary last_summary;
  std::uint64_t next_seq = 0;

  std::array<std::uint64_t, kStatusCount> status_counts{};
  std::uint64_t queued_bytes = 0;
  std::unordered_set<Uuid> active;   // running or retrying
  std::set<std::uint64_t> finished;  // sequence numbers of finished jobs

  void enter(const TransferJob& job) {
    auto s = job.record.status;
    ++status_counts[static_cast<std::size_t>(s)];
    if (s == TransferStatus::Queued) queued_bytes += job.record.bytes_total;
    if (s == TransferStatus::Running || s == TransferStatus::Retrying) active.insert(job.record.id);
    if (is_finished(s)) finished.insert(job.seq);
  }

  void leave(const TransferJob& job) {
    auto s = job.record.status;
    --status_counts[static_cast<std::size_t>(s)];
    if (s == TransferStatus::Queued) queued_bytes -= job.record.bytes_total;
    if (s == TransferStatus::Running || s == TransferStatus::Retrying) active.erase(job.record.id);
    if (is_finished(s)) finished.erase(job.seq);
  }

  void set_status(TransferJob& job, TransferStatus s) {
    if (job.record.status == s) return;
    leave(job);
    job.record.status = s;
    enter(job);
  }

  void insert(TransferJob job) {
    Uuid id = job.record.id;
    order.emplace(job.seq, id);
    auto [it, inserted] = jobs.emplace(id, std::move(job));
    enter(it->second);
  }

  // Removes the job from the table, `order` and `dirty`, and reports it in
  // the next event's "removed".
  void erase(std::unordered_map<Uuid, TransferJob>::iterator it) {
    leave(it->second);
    order.erase(it->second.seq);
    dirty.erase(it->first);
    removed.push_back(it->first);
    jobs.erase(it);
  }

  TransferJob* find(const Uuid& id) {
    auto it = jobs.find(id);
    return it == jobs.end() ? nullptr : &it->second;
  }
  const TransferJob* find(const Uuid& id) const {
    auto it = jobs.find(id);
    return it == jobs.end() ? nullptr : &it->second;
  }

  std::uint64_t count(TransferStatus s) const { return status_counts[static_cast<std::size_t>(s)]; }

  TransferSummary summary() const {
    TransferSummary s;
    s.queued = count(TransferStatus::Queued);
    s.running = count(TransferStatus::Running) + count(TransferStatus::Retrying);
    s.completed = count(TransferStatus::Completed);
    s.failed = count(TransferStatus::Failed);
    s.cancelled = count(TransferStatus::Cancelled);
    s.skipped = count(TransferStatus::Skipped);
    s.queued_bytes = queued_bytes;
    for (const auto& id : active) {
      const TransferJob* job = find(id);
      if (!job) continue;
      s.active_bytes_total += std::max(job->progress->bytes_total.load(std::memory_order_relaxed),
                                       job->record.bytes_total);
      s.active_bytes_done += job->progress->bytes_done_clamped();
      s.speed_bps += job->record.speed_bps;
    }
    s.planning = planning.size();
    return s;
  }

  // At most kMaxFinishedRecords finished records stay; the oldest by
  // creation go first, unfinished jobs stay whatever their age.
  void prune() {
    while (finished.size() > kMaxFinishedRecords) {
      auto seq = *finished.begin();
      auto it = jobs.find(order.at(seq));
      erase(it);
    }
  }

  // The unfinished jobs that `pick` selects, in creation order, queued ones
  // first: each cancel of a running job frees a slot, and a queued job
  // cancelled only after that could start in it in between.
  template <class Pick>
  void collect_for_cancel(Pick pick, std::vector<Uuid>& ids) const {
    for (bool queued_phase : {true, false}) {
      for (const auto& [seq, id] : order) {
        const TransferJob* job = find(id);
        if (!job || !is_active(job->record.status) || !pick(*job)) continue;
        if ((job->record.status == TransferStatus::Queued) == queued_phase) ids.push_back(id);
      }
    }
  }

  void cancel_queued(TransferJob& job) {
    set_status(job, TransferStatus::Cancelled);
    job.record.finished_at = now_utc();
    dirty.insert(job.record.id);
  }
};

void advance_speed_sample(SpeedSample& sample, TransferRecord& record, const JobProgress& progress,
                          std::chrono::steady_clock::time_point now) {
  std::uint64_t done = progress.bytes_done_clamped();
  double dt = now > sample.at ? std::chrono::duration<double>(now - sample.at).count() : 0.0;
  if (dt >= kMinSampleSecs) {
    double rate = done > sample.bytes ? static_cast<double>(done - sample.bytes) / dt : 0.0;
    sample.speed = sample.speed == 0 ? rate : kNewRateWeight * rate + kOldSpeedWeight * sample.speed;
    sample.bytes = done;
    sample.at = now;
  }
  record.speed_bps = sample.speed;
  std::uint64_t total = std::max(progress.bytes_total.load(std::memory_order_relaxed), record.bytes_total);
  if (sample.speed > 1.0 && done < total)
    record.eta_secs = static_cast<double>(total - done) / sample.speed;
  else
    record.eta_secs.reset();
}

TransferRecord snapshot_record(const TransferRecord& stored, const JobProgress& progress) {
  TransferRecord r = stored;
  std::uint64_t live_total = progress.bytes_total.load(std::memory_order_relaxed);
  std::uint64_t done = progress.bytes_done_clamped();
  if (live_total != 0) {
    r.bytes_total = live_total;
    r.bytes_done = std::min(done, live_total);
  } else {
    r.bytes_done = (stored.bytes_total != 0 && stored.bytes_total < done) ? stored.bytes_total : done;
  }
  r.items_done = progress.items_done.load(std::memory_order_relaxed);
  r.items_total = std::max(stored.items_total, progress.items_total.load(std::memory_order_relaxed));
  r.multipart = progress.multipart.load(std::memory_order_relaxed);
  if (r.status == TransferStatus::Completed && r.kind != TransferKind::Delete) r.bytes_done = r.bytes_total;
  return r;
}

namespace {

TransferSettings floor_applied_settings(TransferSettings s) {
  using T = TransferSettings;
  s.concurrency = std::max(s.concurrency, T::kMinConcurrency);
  s.part_concurrency = std::max(s.part_concurrency, T::kMinPartConcurrency);
  s.multipart_threshold_mib =
      std::clamp(s.multipart_threshold_mib, T::kMinMultipartThresholdMib, T::kMaxMultipartThresholdMib);
  s.part_size_mib = std::clamp(s.part_size_mib, T::kMinPartSizeMib, T::kMaxPartSizeMib);
  return s;
}

}  // namespace

TransferManager::TransferManager(std::shared_ptr<ClientCache> clients, TransferSettings settings,
                                 TransferEmitter emitter, rt::ThreadPool& runtime, TransferManagerOptions options)
    : runtime_(&runtime),
      clients_(std::move(clients)),
      emitter_(std::move(emitter)),
      executor_(options.executor ? std::move(options.executor) : default_job_executor(clients_)),
      clock_(std::move(options.clock)),
      retry_delay_(options.retry_delay ? std::move(options.retry_delay) : RetryDelayFn(&retry_delay)),
      ticker_wait_(std::move(options.ticker_wait)),
      max_changed_per_event_(std::max<std::size_t>(options.max_changed_per_event, 1)),
      state_(std::make_unique<State>()),
      settings_(clamp_transfer_settings(settings)) {}

TransferManager::~TransferManager() = default;

std::shared_ptr<TransferManager> TransferManager::create(std::shared_ptr<ClientCache> clients,
                                                         TransferSettings settings, TransferEmitter emitter,
                                                         rt::ThreadPool& runtime, TransferManagerOptions options) {
  bool start_ticker = options.start_ticker;
  std::shared_ptr<TransferManager> manager(
      new TransferManager(std::move(clients), settings, std::move(emitter), runtime, std::move(options)));
  runtime.spawn([manager] { manager->run_scheduler(); });
  if (start_ticker) runtime.spawn([manager] { manager->run_progress_ticker(); });
  return manager;
}

std::chrono::steady_clock::time_point TransferManager::monotonic_now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::vector<Uuid> TransferManager::enqueue(const Uuid& profile_id, const std::optional<Uuid>& batch_id,
                                           std::vector<JobSpec> specs) {
  return enqueue_impl(profile_id, batch_id, std::move(specs), nullptr);
}

std::vector<Uuid> TransferManager::enqueue_planned(const Uuid& profile_id, const Uuid& batch_id,
                                                   const rt::CancellationToken& planning_token,
                                                   std::vector<JobSpec> specs) {
  return enqueue_impl(profile_id, batch_id, std::move(specs), &planning_token);
}

std::vector<Uuid> TransferManager::enqueue_impl(const Uuid& profile_id, const std::optional<Uuid>& batch_id,
                                                std::vector<JobSpec> specs,
                                                const rt::CancellationToken* planning_token) {
  UtcTime created_at = now_utc();
  auto sample_at = monotonic_now();
  std::vector<Uuid> ids(specs.size());
  Uuid::fill_v4(ids);

  // The entries are built before the lock is taken, so that a folder of many
  // thousands of files holds the queue only for the insertions.
  std::vector<TransferJob> entries;
  entries.reserve(specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    JobSpec& spec = specs[i];
    TransferJob job;
    TransferRecord& r = job.record;
    r.id = ids[i];
    r.batch_id = batch_id;
    r.kind = spec.kind;
    r.status = TransferStatus::Queued;
    r.profile_id = profile_id;
    r.name = std::move(spec.name);
    if (spec.destination == spec.key) {
      job.destination_is_key = true;
    } else {
      r.destination = std::move(spec.destination);
    }
    r.bytes_total = spec.bytes_total;
    if (const auto* del = std::get_if<Delete>(&spec.action)) r.items_total = del->keys.size();
    r.created_at = created_at;
    auto* upload = std::get_if<UploadFile>(&spec.action);
    if (upload && upload->bucket == spec.bucket && upload->key == spec.key) {
      job.upload = TransferJob::QueuedUpload{upload->local_path.native(), upload->conflict};
      if (spec.source_path) {
        std::string text = lossy_path_text(*spec.source_path);
        if (text == job.upload->local_path) {
          job.source_is_path = true;
        } else {
          r.source = std::move(text);
        }
      }
      spec.action = FolderMarker{};  // frees the path now
    } else {
      if (spec.source_path) r.source = lossy_path_text(*spec.source_path);
      job.action = std::make_shared<const JobAction>(std::move(spec.action));
    }
    r.bucket = std::move(spec.bucket);
    r.key = std::move(spec.key);
    job.sample = SpeedSample{0, 0, sample_at};
    job.progress = std::make_shared<JobProgress>();
    job.progress->bytes_total.store(spec.bytes_total, std::memory_order_relaxed);
    entries.push_back(std::move(job));
  }

  // One hold of the state lock for the whole call: no observer (a summary,
  // a list, cancel_all, the scheduler) ever sees part of a batch, so a
  // cancel either finds every job of the call or none of them.
  {
    std::lock_guard lock(mutex_);
    State& st = *state_;
    // Tested under the state lock, which cancel_batch and cancel_all take
    // after firing the planning's token: the jobs either go in before such
    // a cancel, which then finds and cancels them, or not at all.
    if (planning_token && planning_token->is_cancelled()) return {};
    for (auto& job : entries) {
      job.seq = st.next_seq++;
      st.queue.push_back(job.record.id);
      st.insert(std::move(job));
    }
  }
  wake_.notify();
  return ids;
}

TransferSummary TransferManager::summary() const {
  std::lock_guard lock(mutex_);
  return state_->summary();
}

TransferSettings TransferManager::settings() const {
  std::shared_lock lock(settings_mutex_);
  return settings_;
}

void TransferManager::apply_settings(const TransferSettings& settings) {
  {
    std::unique_lock lock(settings_mutex_);
    settings_ = floor_applied_settings(settings);
  }
  wake_.notify();
}

Result<void> TransferManager::cancel(const Uuid& id) {
  std::optional<rt::CancellationToken> fire;
  {
    std::lock_guard lock(mutex_);
    TransferJob* job = state_->find(id);
    if (!job) return fail(transfer_gone_error());
    switch (job->record.status) {
      case TransferStatus::Queued:
        // The id stays in the start queue; the scheduler drops it there.
        state_->cancel_queued(*job);
        break;
      case TransferStatus::Running:
      case TransferStatus::Retrying:
        // The job task notices and records the cancelled status itself.
        fire = job->token;  // set when it started
        break;
      default:
        break;
    }
  }
  // Fired after unlocking: cancelling runs the callbacks that the attempt
  // registered, which must not run under the queue's lock. A retry in
  // between gives the job a new token, which this leaves alone.
  if (fire) fire->cancel();
  return {};
}

void TransferManager::cancel_all() {
  // The planning tokens fire first, with the lock released: their callbacks
  // belong to the planning tasks and may call back into the manager. The
  // jobs are collected only afterwards, so a page that enqueue_planned put
  // in before its token fired is found here, and one that comes later sees
  // the fired token under the lock and stays out.
  std::vector<rt::CancellationToken> plannings;
  {
    std::lock_guard lock(mutex_);
    plannings.reserve(state_->planning.size());
    for (const auto& [batch, token] : state_->planning) plannings.push_back(token);
  }
  for (const auto& token : plannings) token.cancel();
  std::vector<Uuid> ids;
  {
    std::lock_guard lock(mutex_);
    state_->collect_for_cancel([](const TransferJob&) { return true; }, ids);
  }
  // Ignore: a job cleared in between answers not_found, and then there is
  // nothing left to cancel.
  for (const auto& id : ids) (void)cancel(id);
}

void TransferManager::cancel_batch(const Uuid& batch_id) {
  // As in cancel_all: the planning's token fires unlocked, before the jobs
  // are collected.
  std::optional<rt::CancellationToken> planning;
  {
    std::lock_guard lock(mutex_);
    if (auto it = state_->planning.find(batch_id); it != state_->planning.end()) planning = it->second;
  }
  if (planning) planning->cancel();
  std::vector<Uuid> ids;
  {
    std::lock_guard lock(mutex_);
    state_->collect_for_cancel([&](const TransferJob& job) { return job.record.batch_id == batch_id; }, ids);
  }
  // Ignore: a job cleared in between answers not_found.
  for (const auto& id : ids) (void)cancel(id);
}

bool TransferManager::wait_idle(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (summary().active() == 0) return true;
    std::this_thread::sleep_for(kIdlePoll);
  }
}

void TransferManager::clear_finished(bool include_failed) {
  std::lock_guard lock(mutex_);
  State& st = *state_;
  std::vector<std::uint64_t> seqs;
  for (auto seq : st.finished) {
    const TransferJob* job = st.find(st.order.at(seq));
    if (job->record.status != TransferStatus::Failed || include_failed) seqs.push_back(seq);
  }
  for (auto seq : seqs) st.erase(st.jobs.find(st.order.at(seq)));
}

Result<void> TransferManager::retry(const Uuid& id) {
  {
    std::lock_guard lock(mutex_);
    State& st = *state_;
    TransferJob* job = st.find(id);
    if (!job) return fail(transfer_gone_error());
    auto status = job->record.status;
    if (status != TransferStatus::Failed && status != TransferStatus::Cancelled)
      return fail(AppError::make(ErrorCode::InvalidInput, "Only failed or cancelled transfers can be retried."));
    job->token.reset();  // a fresh one when it starts again
    job->progress->reset_for_retry();
    job->sample = SpeedSample{0, 0, monotonic_now()};
    TransferRecord& r = job->record;
    st.set_status(*job, TransferStatus::Queued);
    r.error.reset();
    r.message.reset();
    r.started_at.reset();
    r.finished_at.reset();
    r.eta_secs.reset();
    r.attempt = 0;
    r.speed_bps = 0;
    st.dirty.insert(id);
    st.queue.push_back(id);
  }
  wake_.notify();
  return {};
}

std::uint64_t TransferManager::retry_failed() {
  std::vector<Uuid> ids;
  {
    std::lock_guard lock(mutex_);
    for (auto seq : state_->finished) {
      const auto& id = state_->order.at(seq);
      if (state_->find(id)->record.status == TransferStatus::Failed) ids.push_back(id);
    }
  }
  std::uint64_t count = 0;
  for (const auto& id : ids)
    if (retry(id)) ++count;
  return count;
}

std::vector<TransferRecord> TransferManager::list(const std::optional<std::vector<TransferStatus>>& statuses,
                                                  std::size_t offset, std::size_t limit) const {
  std::vector<TransferRecord> out;
  if (limit == 0) return out;
  std::lock_guard lock(mutex_);
  std::size_t kept = 0;
  for (const auto& [seq, id] : state_->order) {
    const TransferJob* job = state_->find(id);
    if (!job) continue;
    if (statuses && std::find(statuses->begin(), statuses->end(), job->record.status) == statuses->end()) continue;
    if (kept++ < offset) continue;
    out.push_back(job->public_record());
    if (out.size() >= limit) break;
  }
  return out;
}

std::optional<TransferRecord> TransferManager::get(const Uuid& id) const {
  std::lock_guard lock(mutex_);
  const TransferJob* job = state_->find(id);
  if (!job) return std::nullopt;
  return job->public_record();
}

std::shared_ptr<const JobAction> TransferManager::action(const Uuid& id) const {
  std::lock_guard lock(mutex_);
  const TransferJob* job = state_->find(id);
  return job ? job->full_action() : nullptr;
}

rt::CancellationToken TransferManager::begin_planning(const Uuid& batch_id) {
  rt::CancellationToken token;
  std::lock_guard lock(mutex_);
  state_->planning.insert_or_assign(batch_id, token);
  return token;
}

void TransferManager::push_notice(const Uuid& batch_id, const Uuid& profile_id, AppError error) {
  if (error.code == ErrorCode::Cancelled) return;
  std::lock_guard lock(mutex_);
  state_->notices.push_back(TransferNotice{batch_id, profile_id, std::move(error)});
}

void TransferManager::end_planning(const Uuid& batch_id) {
  std::lock_guard lock(mutex_);
  state_->planning.erase(batch_id);
}

void TransferManager::shutdown() {
  cancel_all();
  root_token_.cancel();
  // Let the scheduler's wait see the cancelled root at once.
  wake_.notify();
}

void TransferManager::take_startable_locked(std::uint64_t limit, std::size_t max_count,
                                            std::vector<StartEntry>& out) {
  State& st = *state_;
  std::size_t taken = 0;
  while (taken < max_count && st.running < limit && !st.queue.empty() && !root_token_.is_cancelled()) {
    Uuid id = st.queue.front();
    st.queue.pop_front();
    TransferJob* job = st.find(id);
    // Cancelled while queued (maybe cleared since, maybe queued again
    // further back): the id is dropped here without taking a slot.
    if (!job || job->record.status != TransferStatus::Queued) continue;
    st.set_status(*job, TransferStatus::Running);
    job->record.started_at = now_utc();
    // The speed is measured from the start: time spent waiting in the queue
    // is no transfer time.
    job->sample = SpeedSample{0, 0, monotonic_now()};
    ++st.running;
    st.dirty.insert(id);
    if (!job->action) {
      job->action = job->full_action();
      job->upload.reset();
    }
    job->token.emplace();
    out.push_back(StartEntry{job->action, job->progress, *job->token, id, job->record.profile_id});
    ++taken;
  }
}

std::uint64_t TransferManager::concurrency_limit() const {
  return std::max<std::uint32_t>(settings().concurrency, 1);
}

void TransferManager::run_scheduler() {
  std::vector<StartEntry> starts;
  while (!root_token_.is_cancelled()) {
    std::uint64_t limit = concurrency_limit();
    {
      std::lock_guard lock(mutex_);
      take_startable_locked(limit, SIZE_MAX, starts);
    }
    for (auto& entry : starts) {
      runtime_->spawn([self = shared_from_this(), entry = std::move(entry)]() mutable { self->run_job(std::move(entry)); });
    }
    starts.clear();
    wake_.wait_until(std::chrono::steady_clock::now() + kSchedulerMaxWait, &root_token_);
  }
}

void TransferManager::run_job(StartEntry entry) {
  // A job task whose job ends takes the next queued job itself when the slot
  // it frees may be used at once: the same start the scheduler would make,
  // without a wake-up and a new task per job.
  for (;;) {
    std::optional<StartEntry> next = run_attempts(entry);
    if (!next) return;
    entry = std::move(*next);
  }
}

std::optional<TransferManager::StartEntry> TransferManager::run_attempts(const StartEntry& entry) {
  const std::uint32_t max_retries = settings().max_retries;
  std::uint32_t attempt = 0;
  bool credentials_retry_used = false;

  for (;;) {
    ++attempt;
    {
      std::lock_guard lock(mutex_);
      if (TransferJob* job = state_->find(entry.id)) {
        job->record.attempt = attempt;
        state_->set_status(*job, TransferStatus::Running);
        state_->dirty.insert(entry.id);
      }
    }

    Result<JobOutcome> result = [&]() -> Result<JobOutcome> {
      try {
        return executor_->execute(
            JobAttempt{*this, *entry.action, entry.token, entry.progress, entry.id, entry.profile_id});
      } catch (const std::exception& e) {
        // The exception's text is technical: it goes into the detail.
        return fail(AppError::full(ErrorCode::Internal, "Unexpected failure.", e.what(), false));
      } catch (...) {
        return fail(AppError::make(ErrorCode::Internal, "Unexpected failure."));
      }
    }();

    if (result) {
      if (result->status != TransferStatus::Completed && result->status != TransferStatus::Skipped) {
        return finish_job(entry.id, TransferStatus::Failed,
                          AppError::make(ErrorCode::Internal, "The transfer ended in an unexpected state."),
                          std::nullopt);
      }
      return finish_job(entry.id, result->status, std::nullopt, std::move(result->message));
    }
    AppError error = std::move(result.error());
    if (entry.token.is_cancelled() || error.code == ErrorCode::Cancelled) {
      return finish_job(entry.id, TransferStatus::Cancelled, std::nullopt, std::nullopt);
    }

    bool retry = error.retryable && attempt <= max_retries;
    if (is_credentials_failure(error.code)) {
      executor_->evict_profile_clients(entry.profile_id);
      if (!credentials_retry_used) {
        credentials_retry_used = true;
        retry = true;
      }
    }
    if (!retry) {
      return finish_job(entry.id, TransferStatus::Failed, std::move(error), std::nullopt);
    }

    auto delay = retry_delay_(error.code, attempt);
    if (log::enabled(log::Level::Debug, "orvane_lib::transfers::retry")) {
      std::string attempt_text = std::to_string(attempt);
      log::debug("orvane_lib::transfers::retry", "retrying after transient error",
                 {{"attempt", attempt_text}, {"code", error_code_name(error.code)}});
    }
    {
      std::string message = retry_wait_message(delay, error.message);
      std::lock_guard lock(mutex_);
      // The counters go back to 0 in the same step that shows the retry wait:
      // readers take records and speed samples under this lock, so none of
      // them sees a retrying job with the failed attempt's bytes, which the
      // fresh sample would turn into a speed and a remaining time.
      entry.progress->reset_for_retry();
      if (TransferJob* job = state_->find(entry.id)) {
        state_->set_status(*job, TransferStatus::Retrying);
        job->record.message = std::move(message);
        job->record.error = error;
        job->sample = SpeedSample{0, 0, monotonic_now()};
        state_->dirty.insert(entry.id);
      }
    }

    if (!sleep_cancellable(delay, entry.token)) {
      return finish_job(entry.id, TransferStatus::Cancelled, std::nullopt, std::nullopt);
    }
    {
      std::lock_guard lock(mutex_);
      if (TransferJob* job = state_->find(entry.id)) {
        job->record.message.reset();
        job->record.error.reset();
        state_->dirty.insert(entry.id);
      }
    }
  }
}

std::optional<TransferManager::StartEntry> TransferManager::finish_job(const Uuid& id, TransferStatus status,
                                                                       std::optional<AppError> error,
                                                                       std::optional<std::string> message) {
  // Read before the state lock: the two locks are never held together.
  std::uint64_t limit = concurrency_limit();
  std::vector<StartEntry> next;
  {
    std::lock_guard lock(mutex_);
    State& st = *state_;
    if (st.running > 0) --st.running;
    if (TransferJob* job = st.find(id)) {
      st.set_status(*job, status);
      job->record.error = std::move(error);
      job->record.message = std::move(message);
      job->record.finished_at = now_utc();
      job->record.speed_bps = 0;
      job->record.eta_secs.reset();
      st.dirty.insert(id);
    }
    st.prune();
    take_startable_locked(limit, 1, next);
  }
  if (next.empty()) {
    wake_.notify();
    return std::nullopt;
  }
  return std::move(next.front());
}

namespace {

// The ticker's deadline after the tick due at `due` ran at `now`: the next
// point of the 250 ms grid after `now`. Ticks missed while one ran late are
// dropped, not made up in a burst.
std::chrono::steady_clock::time_point next_tick_deadline(std::chrono::steady_clock::time_point due,
                                                         std::chrono::steady_clock::time_point now) {
  auto next = due + kTickPeriod;
  if (next <= now) next += kTickPeriod * ((now - next) / kTickPeriod + 1);
  return next;
}

}  // namespace

void TransferManager::run_progress_ticker() {
  // The first tick comes at once.
  auto due = monotonic_now();
  for (;;) {
    bool stopped = ticker_wait_ ? ticker_wait_(due, root_token_) : root_token_.wait_until(due);
    // A cancelled root ends the ticker without a last event.
    if (stopped) return;
    tick_now();
    due = next_tick_deadline(due, monotonic_now());
  }
}

void TransferManager::tick_now() {
  TransferDelta delta;
  std::unordered_set<Uuid> taken;
  bool send = true;
  {
    std::lock_guard lock(mutex_);
    State& st = *state_;
    auto now = monotonic_now();
    for (const auto& id : st.active) {
      TransferJob& job = st.jobs.at(id);
      advance_speed_sample(job.sample, job.record, *job.progress, now);
      st.dirty.insert(id);
    }
    delta.summary = st.summary();

    if (!st.dirty.empty()) {
      // At most kMaxChangedPerEvent records per event, so that one event
      // stays small enough for the page whatever changed at once; the rest
      // stay marked and follow in the next ticks.
      if (st.dirty.size() <= max_changed_per_event_) {
        taken.swap(st.dirty);
      } else {
        auto it = st.dirty.begin();
        for (std::size_t n = 0; n < max_changed_per_event_; ++n) taken.insert(st.dirty.extract(it++));
      }
      delta.changed.reserve(taken.size());
      for (const auto& id : taken) {
        TransferJob* job = st.find(id);
        if (!job) continue;
        if (job->record.status == TransferStatus::Queued && !job->announced) continue;
        delta.changed.push_back(job->public_record());
        job->announced = true;
      }
    } else if (st.removed.empty() && st.notices.empty() && delta.summary == st.last_summary) {
      send = false;
    }
    if (send) {
      delta.removed.swap(st.removed);
      delta.notices.swap(st.notices);
      st.last_summary = delta.summary;
    }
  }
  taken.clear();
  if (send && emitter_) emitter_(std::move(delta));
}

std::shared_ptr<JobProgress> TransferManager::progress_for_testing(const Uuid& id) const {
  std::lock_guard lock(mutex_);
  const TransferJob* job = state_->find(id);
  return job ? job->progress : nullptr;
}

std::uint64_t TransferManager::running_slots_for_testing() const {
  std::lock_guard lock(mutex_);
  return state_->running;
}

bool TransferManager::check_invariants_for_testing() const {
  std::lock_guard lock(mutex_);
  const State& st = *state_;
  if (st.order.size() != st.jobs.size()) return false;
  std::array<std::uint64_t, kStatusCount> counts{};
  std::uint64_t queued_bytes = 0;
  std::size_t active = 0, finished = 0;
  for (const auto& [seq, id] : st.order) {
    const TransferJob* job = st.find(id);
    if (!job || job->seq != seq) return false;
    auto s = job->record.status;
    ++counts[static_cast<std::size_t>(s)];
    if (s == TransferStatus::Queued) queued_bytes += job->record.bytes_total;
    if (s == TransferStatus::Running || s == TransferStatus::Retrying) {
      if (!st.active.contains(id)) return false;
      ++active;
    }
    if (is_finished(s)) {
      if (!st.finished.contains(seq)) return false;
      ++finished;
    }
  }
  for (const auto& id : st.dirty)
    if (!st.jobs.contains(id)) return false;
  return counts == st.status_counts && queued_bytes == st.queued_bytes && active == st.active.size() &&
         finished == st.finished.size();
}

}  // namespace orvane
