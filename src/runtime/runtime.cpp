#include "runtime/runtime.hpp"

#include <pthread.h>

#include <thread>

namespace orvane::rt {

namespace {
constexpr auto kIdleLinger = std::chrono::seconds(10);
}

ThreadPool::ThreadPool(std::string name, std::size_t core_threads, std::size_t max_threads)
    : name_(std::move(name)), core_threads_(core_threads), max_threads_(max_threads) {}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  cv_.notify_all();
  all_done_.wait(lock, [&] { return threads_ == 0; });
}

void ThreadPool::spawn(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(task));
  // Start a thread when every existing one is busy: a busy thread may be
  // blocked on the network for a long time.
  if (idle_ < queue_.size() && threads_ < max_threads_) {
    ++threads_;
    std::thread worker([this] { worker_loop(); });
    pthread_setname_np(worker.native_handle(), name_.substr(0, 15).c_str());
    worker.detach();
  } else {
    cv_.notify_one();
  }
}

std::size_t ThreadPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void ThreadPool::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = cv_.wait_for(lock, kIdleLinger, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke && threads_ > core_threads_) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // A task must not take the worker down; failures are reported by the task
    // itself as values, so anything escaping here is dropped.
    try {
      task();
    } catch (...) {
    }
    task = nullptr;
    lock.lock();
  }
  --threads_;
  if (threads_ == 0) all_done_.notify_all();
}

ThreadPool& task_pool() {
  // Never destroyed: tasks may still run while static destructors do.
  static auto* pool = new ThreadPool("orvane-task", std::max(4u, std::thread::hardware_concurrency()), 4096);
  return *pool;
}

ThreadPool& blocking_pool() {
  static auto* pool = new ThreadPool("orvane-block", 2, 512);
  return *pool;
}

void Notify::notify() {
  std::lock_guard lock(mutex_);
  pending_ = true;
  cv_.notify_one();
}

bool Notify::wait_until(std::chrono::steady_clock::time_point deadline, const CancellationToken* token) {
  CancelRegistration registration;
  if (token) {
    registration = token->on_cancel([this] {
      std::lock_guard lock(mutex_);
      cv_.notify_all();
    });
  }
  std::unique_lock lock(mutex_);
  cv_.wait_until(lock, deadline, [&] { return pending_ || (token && token->is_cancelled()); });
  bool woken = pending_;
  pending_ = false;
  return woken;
}

}  // namespace orvane::rt
