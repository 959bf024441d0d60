/*
 * Tests the retry delay calculation and the cancellable sleep. Fixed attempts and jitter factors
 * are checked against exact nanosecond values, while the random variant is sampled and checked
 * only against its bounds. The sleep tests run in real time on the steady clock, and their 30 s
 * waits finish early only because the token is cancelled.
 */
#include "transfers/retry_policy.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Network, Timeout and Service start at 500ms and Throttled at 2s, doubling from there: Service
// attempt 6 gives 500ms * 2^5 = 16s, and attempt 7 would be 32s but is held to 30s. The huge
// attempt numbers check that the doubling cannot overflow past the cap.
TEST(RetryDelayTest, CeilingDoublesPerAttemptUpToThirtySeconds) {
  struct Case {
    ErrorCode code;
    std::uint32_t attempt;
    nanoseconds ceiling;
  };
  const Case cases[] = {
      {ErrorCode::Network, 0, 500ms},  // 0 counts as 1
      {ErrorCode::Network, 1, 500ms},
      {ErrorCode::Network, 2, 1s},
      {ErrorCode::Timeout, 3, 2s},
      {ErrorCode::Service, 6, 16s},
      {ErrorCode::Network, 7, 30s},
      {ErrorCode::Network, 21, 30s},
      {ErrorCode::Network, 22, 30s},
      {ErrorCode::Network, UINT32_MAX, 30s},
      {ErrorCode::Throttled, 0, 2s},
      {ErrorCode::Throttled, 1, 2s},
      {ErrorCode::Throttled, 4, 16s},
      {ErrorCode::Throttled, 5, 30s},
      {ErrorCode::Throttled, 21, 30s},
      {ErrorCode::Throttled, 1000, 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(error_code_name(c.code)) + " attempt " + std::to_string(c.attempt));
    EXPECT_EQ(retry_ceiling(c.code, c.attempt), c.ceiling);
    EXPECT_EQ(retry_delay_with_factor(c.code, c.attempt, 1.0), c.ceiling);
  }
}

// The delay is the ceiling times the factor, then raised to at least 100ms: 500ms * 0.19 is 95ms,
// so 100ms is expected, while 500ms * 0.5 stays 250ms.
TEST(RetryDelayTest, JitterFactorScalesTheCeilingWithAHundredMillisecondFloor) {
  struct Case {
    ErrorCode code;
    std::uint32_t attempt;
    double u;
    nanoseconds delay;
  };
  const Case cases[] = {
      {ErrorCode::Network, 1, 0.0, 100ms},      {ErrorCode::Throttled, 9, 0.0, 100ms},
      {ErrorCode::Network, 1, 0.1, 100ms},      {ErrorCode::Network, 1, 0.19, 100ms},
      {ErrorCode::Network, 1, 0.5, 250ms},      {ErrorCode::Throttled, 1, 0.25, 500ms},
      {ErrorCode::Network, 7, 0.5, 15s},        {ErrorCode::Network, 1, 2.0, 500ms},  // held to 1
      {ErrorCode::Network, 2, 0.123456789, nanoseconds(123'456'789)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.u);
    EXPECT_EQ(retry_delay_with_factor(c.code, c.attempt, c.u), c.delay);
  }
}

TEST(RetryDelayTest, RandomDelaysStayWithinTheirBounds) {
  nanoseconds longest{0};
  for (int i = 0; i < 2000; ++i) {
    auto network = retry_delay(ErrorCode::Network, 1);
    EXPECT_GE(network, 100ms);
    EXPECT_LE(network, 500ms);
    auto throttled = retry_delay(ErrorCode::Throttled, 1);
    EXPECT_GE(throttled, 100ms);
    EXPECT_LE(throttled, 2s);
    longest = std::max(longest, throttled);
  }
  // 2000 draws: the jitter really spreads (a constant would fail this).
  EXPECT_GT(longest, 1s);
}

TEST(SleepCancellableTest, ReturnsSuccessAfterTheDelay) {
  rt::CancellationToken token;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(sleep_cancellable(20ms, token).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(SleepCancellableTest, AlreadyCancelledTokenEndsAtOnce) {
  rt::CancellationToken token;
  token.cancel();
  auto result = sleep_cancellable(30s, token);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, ErrorCode::Cancelled);
}

TEST(SleepCancellableTest, CancellingDuringALongWaitEndsItWithTheCancelledError) {
  rt::CancellationToken token;
  // The thread holds its own copy of the token, so this also relies on copies sharing one
  // cancelled state.
  std::thread canceller([token] {
    std::this_thread::sleep_for(30ms);
    token.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto result = sleep_cancellable(30s, token);
  auto waited = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable would terminate the process.
  canceller.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, ErrorCode::Cancelled);
  EXPECT_EQ(result.error().message, "The operation was cancelled.");
  EXPECT_FALSE(result.error().retryable);
  EXPECT_FALSE(result.error().detail.has_value());
  EXPECT_LT(waited, 10s);
}

}  // namespace
}  // namespace orvane
