// Test doubles for the transfer queue: an executor whose attempts the test
// writes, an emitter that records every event, and a fixture that builds a
// manager and makes sure its tasks are gone before the next test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transfers/transfer_manager.hpp"

namespace orvane::testing {

using namespace std::chrono_literals;

// Polls `done` until it holds or `timeout` passes; returns its last value.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// The object key of a job's action; tests name their jobs by it.
inline std::string action_key(const JobAction& action) {
  return std::visit(
      [](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, CopyMove>)
          return a.src_key;
        else if constexpr (std::is_same_v<T, Delete>)
          return a.keys.empty() ? std::string() : a.keys.front();
        else
          return a.key;
      },
      action);
}

inline JobSpec upload_spec(std::string key, std::uint64_t bytes = 100) {
  JobSpec spec;
  spec.name = key;
  spec.key = key;
  spec.bucket = "bucket";
  spec.destination = key;
  spec.source_path = std::filesystem::path("/tmp/src") / key;
  spec.action = UploadFile{*spec.source_path, "bucket", key, RemoteConflict::Overwrite};
  spec.bytes_total = bytes;
  spec.kind = TransferKind::Upload;
  return spec;
}

inline std::vector<JobSpec> upload_specs(const std::vector<std::string>& keys) {
  std::vector<JobSpec> specs;
  for (const auto& k : keys) specs.push_back(upload_spec(k));
  return specs;
}

// An executor whose every attempt runs the test's function. It counts the
// attempts in flight (and the most seen at once) and the evictions.
class ScriptedExecutor final : public JobExecutor {
 public:
  using Attempt = std::function<Result<JobOutcome>(const JobAttempt&)>;

  explicit ScriptedExecutor(Attempt attempt) : attempt_(std::move(attempt)) {}

  Result<JobOutcome> execute(const JobAttempt& attempt) override {
    int now = ++in_flight_;
    int seen = max_in_flight_.load();
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    {
      std::lock_guard lock(mutex_);
      started_keys_.push_back(action_key(attempt.action));
    }
    auto result = attempt_(attempt);
    --in_flight_;
    ++finished_;
    return result;
  }

  void evict_profile_clients(const Uuid& profile_id) override {
    std::lock_guard lock(mutex_);
    evicted_.push_back(profile_id);
  }

  int in_flight() const { return in_flight_.load(); }
  int max_in_flight() const { return max_in_flight_.load(); }
  int finished() const { return finished_.load(); }
  std::vector<std::string> started_keys() const {
    std::lock_guard lock(mutex_);
    return started_keys_;
  }
  std::vector<Uuid> evicted() const {
    std::lock_guard lock(mutex_);
    return evicted_;
  }

 private:
  Attempt attempt_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  std::atomic<int> finished_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> started_keys_;
  std::vector<Uuid> evicted_;
};

inline Result<JobOutcome> completed() { return JobOutcome{TransferStatus::Completed, std::nullopt}; }

// Blocks until the job's token fires, then answers as a cancelled attempt does.
inline Result<JobOutcome> hold_until_cancelled(const JobAttempt& a) {
  a.token.wait_until(std::chrono::steady_clock::now() + 60s);
  return fail(AppError::make(ErrorCode::Cancelled, "The operation was cancelled."));
}

// A latch that attempts wait on until the test opens it (or their token fires).
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // True when opened, false when the token fired first.
  bool wait(const rt::CancellationToken& token) {
    auto registration = token.on_cancel([this] {
      std::lock_guard lock(mutex_);
      cv_.notify_all();
    });
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 60s, [&] { return open_ || token.is_cancelled(); });
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A monotonic clock the test moves by hand.
class ManualClock {
 public:
  using Clock = std::chrono::steady_clock;
  MonotonicClock clock() {
    return [this] { return now(); };
  }
  Clock::time_point now() const { return Clock::time_point{} + std::chrono::nanoseconds(now_.load()); }
  void advance(Clock::duration d) { now_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
  // Moves the clock forward to `t`; a time already passed leaves it alone.
  void advance_to(Clock::time_point t) {
    auto target = std::chrono::duration_cast<std::chrono::nanoseconds>(t - Clock::time_point{}).count();
    auto cur = now_.load();
    while (cur < target && !now_.compare_exchange_weak(cur, target)) {
    }
  }

 private:
  std::atomic<std::int64_t> now_{std::chrono::nanoseconds(1000s).count()};
};

// Drives the ticker task by hand on a ManualClock: each wait of the ticker
// blocks until the test ends it with step(), which first moves the clock to
// the wait's deadline (a clock the test moved further makes the tick late).
class ManualTicker {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ManualTicker(ManualClock& clock) : clock_(clock) {}
  // A test ends once it sees the manager gone, which orders nothing with the
  // ticker thread's last use of this object. Taking the lock does: the
  // thread's last unlock happens before the members are destroyed.
  ~ManualTicker() { std::lock_guard lock(mutex_); }
  ManualTicker(const ManualTicker&) = delete;
  ManualTicker& operator=(const ManualTicker&) = delete;

  TickerWait wait() {
    return [this](Clock::time_point deadline, const rt::CancellationToken& stop) {
      auto registration = stop.on_cancel([this] {
        std::lock_guard lock(mutex_);
        cv_.notify_all();
      });
      std::unique_lock lock(mutex_);
      deadlines_.push_back(deadline);
      cv_.notify_all();
      cv_.wait(lock, [&] { return permits_ > 0 || stop.is_cancelled(); });
      if (stop.is_cancelled()) {
        ended_ = true;
        cv_.notify_all();
        return true;
      }
      --permits_;
      clock_.advance_to(deadline);
      return false;
    };
  }

  // Until the ticker waits for the first time.
  bool started() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return !deadlines_.empty(); });
  }
  // Lets one tick run and returns once it has run and the ticker waits again.
  bool step() {
    std::unique_lock lock(mutex_);
    std::size_t waits = deadlines_.size();
    ++permits_;
    cv_.notify_all();
    return cv_.wait_for(lock, 10s, [&] { return deadlines_.size() > waits; });
  }
  // Until the ticker has seen the stop and returned without a tick.
  bool ended() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return ended_; });
  }
  // The deadline of every wait so far, in order.
  std::vector<Clock::time_point> deadlines() {
    std::lock_guard lock(mutex_);
    return deadlines_;
  }

 private:
  ManualClock& clock_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> deadlines_;
  int permits_ = 0;
  bool ended_ = false;
};

class RecordingEmitter {
 public:
  RecordingEmitter() = default;
  // As for ManualTicker: the lock orders the last event a finishing task
  // pushed before the events are freed; seeing the manager gone does not.
  ~RecordingEmitter() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  RecordingEmitter(const RecordingEmitter&) = delete;
  RecordingEmitter& operator=(const RecordingEmitter&) = delete;
  TransferEmitter emitter() {
    return [this](TransferDelta delta) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(delta));
    };
  }
  std::vector<TransferDelta> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<TransferDelta> events_;
};

// Builds a manager and, at the end of the test, shuts it down and waits until
// its scheduler, ticker and job tasks have all let go of it.
class ManagerFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!manager_) return;
    manager_->shutdown();
    std::weak_ptr<TransferManager> weak = manager_;
    manager_.reset();
    EXPECT_TRUE(eventually([&] { return weak.expired(); }, 20s)) << "manager tasks did not end";
  }

  std::shared_ptr<TransferManager>& make(TransferSettings settings, ScriptedExecutor::Attempt attempt,
                                         TransferManagerOptions options = {}) {
    executor_ = std::make_shared<ScriptedExecutor>(std::move(attempt));
    options.executor = executor_;
    manager_ = TransferManager::create(nullptr, settings, emitter_.emitter(), rt::task_pool(), std::move(options));
    return manager_;
  }

  static TransferSettings with_concurrency(std::uint32_t n, std::uint32_t max_retries = 3) {
    TransferSettings s;
    s.concurrency = n;
    s.max_retries = max_retries;
    return s;
  }

  TransferRecord record(const Uuid& id) {
    auto r = manager_->get(id);
    EXPECT_TRUE(r.has_value());
    return r.value_or(TransferRecord{});
  }

  TransferStatus status(const Uuid& id) {
    auto r = manager_->get(id);
    return r ? r->status : TransferStatus::Queued;
  }

  bool wait_status(const Uuid& id, TransferStatus s, std::chrono::milliseconds timeout = 10s) {
    return eventually([&] { return status(id) == s; }, timeout);
  }

  std::shared_ptr<TransferManager> manager_;
  std::shared_ptr<ScriptedExecutor> executor_;
  RecordingEmitter emitter_;
};

}  // namespace orvane::testing
