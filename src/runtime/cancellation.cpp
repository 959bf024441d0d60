#include "runtime/cancellation.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::rt {

struct TokenState : std::enable_shared_from_this<TokenState> {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t next_id = 1;                                 // guarded by mutex
  std::map<std::uint64_t, std::function<void()>> callbacks;  // guarded by mutex
  // The callback id currently running and its thread, so that a
  // registration dropped from another thread waits for it to finish.
  std::uint64_t running_id = 0;                               // guarded by mutex
  std::thread::id running_thread;                             // guarded by mutex
  CancelRegistration parent_registration;                     // set once, by child()

  void cancel() {
    std::unique_lock lock(mutex);
    if (cancelled.exchange(true)) return;
    cv.notify_all();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      auto id = it->first;
      auto fn = std::move(it->second);
      callbacks.erase(it);
      running_id = id;
      running_thread = std::this_thread::get_id();
      lock.unlock();
      fn();
      lock.lock();
      running_id = 0;
      cv.notify_all();
    }
  }

  void remove(std::uint64_t id) {
    std::unique_lock lock(mutex);
    callbacks.erase(id);
    // Wait for a callback that is running right now on another thread; a
    // callback that drops its own registration must not deadlock.
    cv.wait(lock, [&] { return running_id != id || running_thread == std::this_thread::get_id(); });
  }
};

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (state_ && id_ != 0) state_->remove(id_);
  state_.reset();
  id_ = 0;
}

CancellationToken::CancellationToken() : state_(std::make_shared<TokenState>()) {}

CancellationToken CancellationToken::child() const {
  CancellationToken child_token;
  // The parent keeps only a weak link to the child; the child owns the
  // registration, so a child that dies first removes its entry from the parent.
  std::weak_ptr<TokenState> weak = child_token.state_;
  child_token.state_->parent_registration = on_cancel([weak] {
    if (auto s = weak.lock()) s->cancel();
  });
  return child_token;
}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

CancelRegistration CancellationToken::on_cancel(std::function<void()> callback) const {
  CancelRegistration registration;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load()) {
      registration.state_ = state_;
      registration.id_ = state_->next_id++;
      state_->callbacks.emplace(registration.id_, std::move(callback));
      return registration;
    }
  }
  callback();
  return registration;
}

bool CancellationToken::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_until(lock, deadline, [&] { return state_->cancelled.load(); });
}

}  // namespace orvane::rt
