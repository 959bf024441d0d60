// The parts of one multipart transfer (an upload's UploadPart calls, a copy's
// UploadPartCopy calls) sent on a few threads of their own.
//
// Each worker takes the next part index, sends it, and records the result;
// the first failure stops the others: no further part starts, and the parts
// in flight are cancelled and dropped without waiting for their answers.
// Cancelling the caller's token does the same and ends the pool as
// cancelled. The calling thread waits, and is the one that hears of each
// finished part, one at a time, so a progress callback needs no lock of its
// own and hears nothing once the pool is cancelled.
//
// Thread-safety: `send` runs on the workers concurrently, `finished` on the
// calling thread only. Both are borrowed for the call.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "lib/app_error.hpp"
#include "lib/result.hpp"
#include "runtime/cancellation.hpp"

namespace orvane {

template <class Part>
struct PartPoolOutcome {
  std::vector<Part> parts;          // every part, in index order; empty unless all finished
  std::optional<AppError> failure;  // the first part that failed (none when cancelled)
  bool cancelled = false;           // the caller's token was cancelled first

  bool done() const { return !cancelled && !failure; }
};

// Sends parts 0 to `count` - 1 with `send(index, parts_token)`, which returns
// `Result<Part>`, on min(`workers`, `count`) threads (at least one).
// `parts_token` is a child of `cancel` that is also cancelled when a part
// fails. A failure that comes while the pool is already failed or cancelled
// is not recorded. `finished(index)` is called for each part that finished
// before any failure, in the order they finished, until `cancel` is.
template <class Part, class Send, class Finished>
PartPoolOutcome<Part> run_part_pool(std::uint64_t count, std::uint64_t workers, const rt::CancellationToken& cancel,
                                    Send&& send, Finished&& finished) {
  struct Loop {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t next = 0;                      // index of the next part to start
    std::uint64_t finished = 0;                  // parts sent
    std::deque<std::uint64_t> unreported;        // finished parts not yet reported
    std::vector<std::optional<Part>> parts;      // by index
    std::optional<AppError> failure;             // the first part that failed
    bool cancelled = false;
  } loop;
  loop.parts.resize(count);
  PartPoolOutcome<Part> outcome;
  if (count == 0) return outcome;

  rt::CancellationToken parts_token = cancel.child();
  auto work = [&] {
    for (;;) {
      std::uint64_t index;
      {
        std::lock_guard lock(loop.mutex);
        if (loop.failure || loop.cancelled || loop.next >= count) return;
        index = loop.next++;
      }
      Result<Part> sent = send(index, parts_token);
      bool stop_others = false;
      {
        std::lock_guard lock(loop.mutex);
        if (sent) {
          if (!loop.failure) {
            loop.parts[index] = std::move(*sent);
            ++loop.finished;
            loop.unreported.push_back(index);
          }
        } else if (!loop.failure && !loop.cancelled && !cancel.is_cancelled()) {
          loop.failure = std::move(sent.error());
          stop_others = true;
        }
        loop.changed.notify_all();
      }
      if (stop_others) parts_token.cancel();
      if (!sent) return;
    }
  };

  auto on_cancel = cancel.on_cancel([&loop] {
    std::lock_guard lock(loop.mutex);
    loop.cancelled = true;
    loop.changed.notify_all();
  });
  const std::uint64_t threads_wanted = std::clamp<std::uint64_t>(workers, 1, count);
  std::vector<std::thread> threads;
  threads.reserve(threads_wanted);
  for (std::uint64_t i = 0; i < threads_wanted; ++i) threads.emplace_back(work);

  bool all_done;
  {
    std::unique_lock lock(loop.mutex);
    for (;;) {
      loop.changed.wait(lock, [&] {
        return loop.cancelled || loop.failure || !loop.unreported.empty() || loop.finished == count;
      });
      if (loop.cancelled) break;
      if (!loop.unreported.empty()) {
        // One part at a time, so nothing is reported once the pool has been
        // cancelled (the callback itself may cancel). Parts that finished
        // before a failure are still reported: none is queued after one.
        const std::uint64_t index = loop.unreported.front();
        loop.unreported.pop_front();
        lock.unlock();
        finished(index);
        lock.lock();
        continue;
      }
      break;  // every part finished, or one failed
    }
    all_done = loop.finished == count && !loop.failure && !loop.cancelled;
  }
  on_cancel.reset();
  if (!all_done) parts_token.cancel();
  for (std::thread& t : threads) t.join();

  // The workers have ended: what they left is read without the lock.
  if (!all_done) {
    outcome.cancelled = loop.cancelled || !loop.failure;
    if (!outcome.cancelled) outcome.failure = std::move(loop.failure);
    return outcome;
  }
  outcome.parts.reserve(count);
  for (auto& part : loop.parts) outcome.parts.push_back(std::move(*part));
  return outcome;
}

}  // namespace orvane
