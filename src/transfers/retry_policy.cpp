/*
 * Computes a wait in steps: retry_ceiling doubles a base per attempt up to a cap,
 * retry_delay_with_factor scales that by a factor and applies the floor, and retry_delay supplies
 * a random factor. Sleeping is a separate call, made with the resulting delay.
 */
#include "transfers/retry_policy.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace orvane {

namespace {

// Bounds the shift so a huge attempt number cannot overflow 64 bits: 500'000'000 << 20 is about
// 5.2e14 ns. Both ceilings reach kCap well before this exponent.
constexpr std::uint32_t kMaxExponent = 20;
constexpr std::chrono::nanoseconds kCap = std::chrono::seconds(30);
constexpr std::chrono::nanoseconds kFloor = std::chrono::milliseconds(100);

double random_unit() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  // The upper 53 bits as an integer times 2^-53: uniform in [0, 1).
  return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

}  // namespace

AppError cancelled_error() { return AppError::make(ErrorCode::Cancelled, "The operation was cancelled."); }

std::chrono::nanoseconds retry_ceiling(ErrorCode code, std::uint32_t attempt) {
  std::uint32_t k = attempt == 0 ? 0 : std::min(attempt - 1, kMaxExponent);
  if (code == ErrorCode::Throttled) {
    std::int64_t secs = std::int64_t{2} << k;
    return std::min<std::chrono::nanoseconds>(std::chrono::seconds(secs), kCap);
  }
  // Attempt 3 gives k = 2 and 2 s; attempt 7 gives 32 s, cut to 30 s.
  std::int64_t ns = std::int64_t{500'000'000} << k;
  return std::min(std::chrono::nanoseconds(ns), kCap);
}

std::chrono::nanoseconds retry_delay_with_factor(ErrorCode code, std::uint32_t attempt, double u) {
  u = std::clamp(u, 0.0, 1.0);
  double ceiling_secs = std::chrono::duration<double>(retry_ceiling(code, attempt)).count();
  auto delay = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(ceiling_secs * u * 1e9)));
  // The floor comes after the jitter, so even u = 0 waits 100 ms.
  return std::max(delay, kFloor);
}

std::chrono::nanoseconds retry_delay(ErrorCode code, std::uint32_t attempt) {
  return retry_delay_with_factor(code, attempt, random_unit());
}

Result<void> sleep_cancellable(std::chrono::nanoseconds delay, const rt::CancellationToken& token) {
  if (token.is_cancelled()) return fail(cancelled_error());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
  if (token.wait_until(deadline)) return fail(cancelled_error());
  return {};
}

}  // namespace orvane
