#include "runtime/timer.hpp"

#include <pthread.h>

#include "runtime/runtime.hpp"

namespace orvane::rt {

Timer::Timer(Starter start) : start_(std::move(start)) {
  thread_ = std::thread([this] { run(); });
  pthread_setname_np(thread_.native_handle(), "orvane-timer");
}

Timer::~Timer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

Timer::Id Timer::schedule_at(Clock::time_point deadline, std::function<void()> task) {
  std::lock_guard lock(mutex_);
  Id id = next_id_++;
  bool earliest = queue_.empty() || deadline < queue_.begin()->first.first;
  queue_.emplace(std::make_pair(deadline, id), std::move(task));
  deadlines_.emplace(id, deadline);
  if (earliest) cv_.notify_all();
  return id;
}

bool Timer::cancel(Id id) {
  std::function<void()> dropped;  // destroyed after the lock is released
  std::lock_guard lock(mutex_);
  auto it = deadlines_.find(id);
  if (it == deadlines_.end()) return false;
  auto node = queue_.extract(std::make_pair(it->second, id));
  dropped = std::move(node.mapped());
  deadlines_.erase(it);
  return true;
}

std::size_t Timer::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void Timer::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = queue_.begin();
    // A copy: the wait reads the deadline again after waking, and a cancel
    // may have freed the entry while the lock was released.
    const Clock::time_point due = first->first.first;
    if (Clock::now() < due) {
      cv_.wait_until(lock, due);
      continue;
    }
    auto task = std::move(first->second);
    deadlines_.erase(first->first.second);
    queue_.erase(first);
    lock.unlock();
    if (start_) {
      start_(std::move(task));
    } else {
      spawn(std::move(task));
    }
    lock.lock();
  }
}

Timer& timer() {
  // Never destroyed, like the pools it starts tasks on.
  static auto* instance = new Timer();
  return *instance;
}

}  // namespace orvane::rt
