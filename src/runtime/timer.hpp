// One timer thread for delayed work: any number of pending tasks wait in one
// ordered queue instead of each holding a pool thread asleep. A due task is
// started on the task pool, so a slow task never delays the next one.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace orvane::rt {

class Timer {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;

  // How a due task is started: on the task pool unless a caller (a test that
  // must see the start order itself) passes its own.
  using Starter = std::function<void(std::function<void()>)>;
  explicit Timer(Starter start = {});
  ~Timer();  // Drops every pending task.
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Starts `task` on the task pool once `deadline` has passed. Ids are never 0.
  Id schedule_at(Clock::time_point deadline, std::function<void()> task);
  Id schedule_after(Clock::duration delay, std::function<void()> task) {
    return schedule_at(Clock::now() + delay, std::move(task));
  }
  // Drops a pending task; false when it already started or never existed.
  bool cancel(Id id);
  std::size_t pending() const;

 private:
  void run();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, Id>, std::function<void()>> queue_;  // guarded by mutex_
  std::unordered_map<Id, Clock::time_point> deadlines_;                      // guarded by mutex_
  Id next_id_ = 1;                                                           // guarded by mutex_
  bool stopping_ = false;                                                    // guarded by mutex_
  Starter start_;
  std::thread thread_;
};

// The process-wide timer, created on first use and never destroyed.
Timer& timer();

}  // namespace orvane::rt
