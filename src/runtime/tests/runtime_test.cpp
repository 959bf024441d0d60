#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/cancellation.hpp"
#include "runtime/runtime.hpp"

namespace orvane::rt {
namespace {

using namespace std::chrono_literals;

TEST(CancellationTest, ChildFollowsParentNotTheReverse) {
  CancellationToken root;
  auto child = root.child();
  auto grandchild = child.child();
  child.cancel();
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());

  auto other = root.child();
  root.cancel();
  EXPECT_TRUE(other.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled());
}

TEST(CancellationTest, CallbacksRunOnceAndDroppedRegistrationDoesNotRun) {
  CancellationToken token;
  int runs = 0, dropped = 0;
  auto keep = token.on_cancel([&] { ++runs; });
  { auto gone = token.on_cancel([&] { ++dropped; }); }
  token.cancel();
  token.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(CancellationTest, WaitEndsEarlyOnCancel) {
  CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(token.wait_for(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  canceller.join();
  CancellationToken idle;
  EXPECT_FALSE(idle.wait_for(1ms));
}

TEST(CancellationTest, ManyChildrenDyingLeaveParentUsable) {
  CancellationToken root;
  for (int i = 0; i < 10000; ++i) (void)root.child();
  std::atomic<int> seen = 0;
  auto live = root.child();
  auto reg = live.on_cancel([&] { ++seen; });
  root.cancel();
  EXPECT_EQ(seen, 1);
}

TEST(ThreadPoolTest, GrowsWhenTasksBlock) {
  // More blocked tasks than core threads must not deadlock: the last task
  // releases all the others.
  ThreadPool pool("test", 2, 64);
  constexpr int kBlocked = 16;
  std::latch all_started(kBlocked);
  std::latch release(1);
  std::atomic<int> done = 0;
  for (int i = 0; i < kBlocked; ++i) {
    pool.spawn([&] {
      all_started.count_down();
      release.wait();
      ++done;
    });
  }
  all_started.wait();
  release.count_down();
  while (done.load() < kBlocked) std::this_thread::sleep_for(1ms);
  EXPECT_GE(pool.thread_count(), 2u);
}

TEST(ThreadPoolTest, RunBlockingReturnsValueAndException) {
  EXPECT_EQ(run_blocking([] { return 42; }), 42);
  EXPECT_THROW(run_blocking([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
}

TEST(NotifyTest, RemembersWakeUpAndStopsOnCancel) {
  Notify notify;
  notify.notify();
  EXPECT_TRUE(notify.wait_until(std::chrono::steady_clock::now() + 10s));
  EXPECT_FALSE(notify.wait_until(std::chrono::steady_clock::now() + 5ms));
  CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    token.cancel();
  });
  EXPECT_FALSE(notify.wait_until(std::chrono::steady_clock::now() + 30s, &token));
  canceller.join();
}

}  // namespace
}  // namespace orvane::rt
