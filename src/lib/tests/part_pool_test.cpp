#include "lib/part_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace orvane {
namespace {

TEST(PartPoolTest, SendsEveryPartOnceAndAnswersInIndexOrder) {
  std::vector<std::atomic<int>> sends(50);
  std::vector<std::uint64_t> reported;
  auto outcome = run_part_pool<std::uint64_t>(
      50, 4, rt::CancellationToken(),
      [&](std::uint64_t index, const rt::CancellationToken&) -> Result<std::uint64_t> {
        ++sends[index];
        return index * 10;
      },
      [&](std::uint64_t index) { reported.push_back(index); });
  ASSERT_TRUE(outcome.done());
  ASSERT_EQ(outcome.parts.size(), 50u);
  for (std::uint64_t i = 0; i < 50; ++i) {
    EXPECT_EQ(outcome.parts[i], i * 10);
    EXPECT_EQ(sends[i].load(), 1);
  }
  EXPECT_EQ(reported.size(), 50u);
}

TEST(PartPoolTest, TheFirstFailureStopsTheOthersAndCancelsThoseInFlight) {
  std::atomic<int> started{0};
  std::atomic<bool> in_flight_cancelled{false};
  auto outcome = run_part_pool<int>(
      100, 2, rt::CancellationToken(),
      [&](std::uint64_t index, const rt::CancellationToken& parts) -> Result<int> {
        ++started;
        if (index == 0) {
          // Held until the failure of part 1 cancels it.
          while (!parts.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          in_flight_cancelled = true;
          return fail(AppError::make(ErrorCode::Cancelled, "The operation was cancelled."));
        }
        return fail(AppError::make(ErrorCode::Network, "part failed"));
      },
      [](std::uint64_t) {});
  EXPECT_FALSE(outcome.cancelled);
  ASSERT_TRUE(outcome.failure);
  EXPECT_EQ(outcome.failure->message, "part failed");
  EXPECT_TRUE(outcome.parts.empty());
  EXPECT_TRUE(in_flight_cancelled);
  EXPECT_EQ(started.load(), 2);
}

TEST(PartPoolTest, CancellingTheCallersTokenEndsAsCancelledAndReportsNoMore) {
  rt::CancellationToken cancel;
  std::vector<std::uint64_t> reported;
  auto outcome = run_part_pool<int>(
      20, 1, cancel,
      [&](std::uint64_t, const rt::CancellationToken& parts) -> Result<int> {
        if (parts.is_cancelled()) return fail(AppError::make(ErrorCode::Cancelled, "The operation was cancelled."));
        return 1;
      },
      [&](std::uint64_t index) {
        reported.push_back(index);
        if (index == 2) cancel.cancel();  // a progress callback may cancel
      });
  EXPECT_TRUE(outcome.cancelled);
  EXPECT_FALSE(outcome.failure);
  EXPECT_TRUE(outcome.parts.empty());
  EXPECT_EQ(reported, (std::vector<std::uint64_t>{0, 1, 2}));
}

}  // namespace
}  // namespace orvane
