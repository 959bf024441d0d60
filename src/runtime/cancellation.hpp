// CancellationToken: a shared cancellation flag with children, callbacks and
// cancellable waits.
//
// Thread-safety: every member may be called from any thread. Copies share one
// state; cancelling a token cancels all of its children (recursively) but
// never its parent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace orvane::rt {

class CancellationToken;

// Keeps a cancel callback registered; unregisters on destruction. After the
// destructor returns the callback is not running and will not run.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

  void reset();

 private:
  friend class CancellationToken;
  std::shared_ptr<struct TokenState> state_;
  std::uint64_t id_ = 0;
};

class CancellationToken {
 public:
  // A new, uncancelled root token.
  CancellationToken();

  // A new token that is cancelled when this one is (at once if it already is).
  CancellationToken child() const;

  // Idempotent. Runs the registered callbacks on the calling thread, once.
  void cancel() const;
  bool is_cancelled() const;

  // Registers `callback` to run once on cancellation; runs it at once (on the
  // calling thread) when the token is already cancelled.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> callback) const;

  // Sleeps until the deadline or the cancellation, whichever comes first.
  // Returns true when the token was cancelled.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  bool wait_for(std::chrono::steady_clock::duration timeout) const {
    return wait_until(std::chrono::steady_clock::now() + timeout);
  }

  friend bool operator==(const CancellationToken& a, const CancellationToken& b) { return a.state_ == b.state_; }

 private:
  explicit CancellationToken(std::shared_ptr<TokenState> state) : state_(std::move(state)) {}
  std::shared_ptr<TokenState> state_;
};

}  // namespace orvane::rt
