// The one backoff of the transfer queue (whole-job retries, multipart part
// retries, download resumes) and the wait that a cancellation cuts short.
//
// Thread-safety: both functions may be called from any thread; the random
// generator is private to the calling thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "lib/app_error.hpp"
#include "lib/result.hpp"
#include "runtime/cancellation.hpp"

namespace orvane {

// The delay before the next attempt after attempt `attempt` (counting from
// 1; 0 counts as 1) failed with `code`: full random jitter under a ceiling of
// 2 s (throttled) or 500 ms (every other code) doubled per attempt and held
// to 30 s, never below 100 ms.
std::chrono::nanoseconds retry_delay(ErrorCode code, std::uint32_t attempt);

// retry_delay with the random factor given: `u` in [0, 1) (held to 1).
std::chrono::nanoseconds retry_delay_with_factor(ErrorCode code, std::uint32_t attempt, double u);

// The ceiling before jitter.
std::chrono::nanoseconds retry_ceiling(ErrorCode code, std::uint32_t attempt);

// Waits `delay`; fails with cancelled "The operation was cancelled." (not
// retryable) as soon as `token` is cancelled, at once when it already is.
Result<void> sleep_cancellable(std::chrono::nanoseconds delay, const rt::CancellationToken& token);

// The error of a wait or step that lost its race against a cancellation.
AppError cancelled_error();

}  // namespace orvane
