// The async runtime: a task pool that grows when its tasks block, a separate
// blocking pool for file walks and encryption, and a wake-up primitive.
//
// Network calls block their thread (libcurl easy handles), so the task pool
// starts a new thread whenever a task arrives and no thread is idle, instead
// of queueing behind blocked tasks; idle threads above the core count exit
// after a while.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "runtime/cancellation.hpp"

namespace orvane::rt {

class ThreadPool {
 public:
  // `core_threads` stay alive while idle; more are started on demand up to
  // `max_threads` (beyond that tasks queue). `name` labels the threads.
  ThreadPool(std::string name, std::size_t core_threads, std::size_t max_threads);
  ~ThreadPool();  // Waits for every running and queued task.

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void spawn(std::function<void()> task);

  std::size_t thread_count() const;

 private:
  void worker_loop();

  std::string name_;
  std::size_t core_threads_;
  std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  std::size_t threads_ = 0;                  // guarded by mutex_
  std::size_t idle_ = 0;                     // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
};

// The shared pools of the process, created on first use.
ThreadPool& task_pool();
ThreadPool& blocking_pool();

// Runs `task` detached on the task pool.
inline void spawn(std::function<void()> task) { task_pool().spawn(std::move(task)); }

// Runs `fn` on the blocking pool and waits for its result on the calling
// thread. An exception escaping `fn` is rethrown here.
template <class F>
auto run_blocking(F&& fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto future = task->get_future();
  blocking_pool().spawn([task] { (*task)(); });
  return future.get();
}

// A one-slot wake-up: notify() wakes one waiter, or, when nobody waits, is
// remembered and ends the next wait at once.
class Notify {
 public:
  void notify();
  // Returns true when woken by notify(), false on timeout or cancellation.
  bool wait_until(std::chrono::steady_clock::time_point deadline, const CancellationToken* token = nullptr);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;  // guarded by mutex_
};

}  // namespace orvane::rt
