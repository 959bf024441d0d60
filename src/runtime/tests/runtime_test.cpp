/*
 * Exercises cancellation tokens, the token registry, the thread pool, the notifier and the timer
 * through their public calls, partly with real threads and the steady clock. Where an exact
 * interleaving matters, latches order the threads. Elsewhere a short sleep triggers the event, and
 * a far longer limit tells an early wake-up from a timeout. The last test works on the
 * process-wide timer and pool, so it cancels what it scheduled.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <mutex>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/cancellation.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "runtime/token_registry.hpp"

namespace orvane::rt {
namespace {

using namespace std::chrono_literals;

TEST(CancellationTest, ChildFollowsParentNotTheReverse) {
  CancellationToken root;
  auto child = root.child();
  auto grandchild = child.child();
  child.cancel();
  EXPECT_FALSE(root.is_cancelled());
  // Cancellation passes down through every level, not just to direct children.
  EXPECT_TRUE(grandchild.is_cancelled());

  auto other = root.child();
  root.cancel();
  EXPECT_TRUE(other.is_cancelled());
  // A child made from a token that is already cancelled starts out cancelled.
  EXPECT_TRUE(root.child().is_cancelled());
}

TEST(CancellationTest, CallbacksRunOnceAndDroppedRegistrationDoesNotRun) {
  CancellationToken token;
  int runs = 0, dropped = 0;
  // The registration has to stay in a variable: destroying it, as the inner scope does with the
  // next one, unregisters the callback.
  auto keep = token.on_cancel([&] { ++runs; });
  { auto gone = token.on_cancel([&] { ++dropped; }); }
  token.cancel();
  token.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = token.on_cancel([&] { ++late; });
  // Registering on a cancelled token runs the callback at once, with no further cancel() needed.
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
  // The cancel comes after about 20 ms. A 10 s bound tolerates a slow machine yet stays well below
  // the 30 s timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  canceller.join();
  CancellationToken idle;
  EXPECT_FALSE(idle.wait_for(1ms));
}

TEST(CancellationTest, ManyChildrenDyingLeaveParentUsable) {
  CancellationToken root;
  // Each child is discarded at once, so 10000 dead ones come before the live one.
  for (int i = 0; i < 10000; ++i) (void)root.child();
  std::atomic<int> seen = 0;
  auto live = root.child();
  auto reg = live.on_cancel([&] { ++seen; });
  root.cancel();
  EXPECT_EQ(seen, 1);
}

TEST(TokenRegistryTest, ReplacingCancelsWhatCanNoLongerBeReachedAndRemovalKeepsNewerEntries) {
  TokenRegistry registry;
  auto a = registry.replace("a");
  auto b = registry.replace("b");
  auto a2 = registry.replace("a");  // same id: the first "a" is unreachable now
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
  EXPECT_FALSE(a2.is_cancelled());

  registry.remove_own("a", a);  // the older operation ending keeps the newer entry
  EXPECT_TRUE(registry.contains("a"));
  registry.remove_own("a", a2);
  EXPECT_FALSE(registry.contains("a"));

  auto c = registry.replace_all("c");  // cancels every other id
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_FALSE(c.is_cancelled());
  EXPECT_FALSE(registry.contains("b"));

  registry.cancel("unknown");
  // Cancelling by id also removes the entry, which is why the registry is empty afterwards.
  registry.cancel("c");
  EXPECT_TRUE(c.is_cancelled());
  EXPECT_TRUE(registry.empty());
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
  // No task can finish before release opens, so this count reaches zero only when all 16 run at
  // the same time. A pool stuck at two threads would hang here instead of failing an expectation.
  all_started.wait();
  release.count_down();
  while (done.load() < kBlocked) std::this_thread::sleep_for(1ms);
  EXPECT_GE(pool.thread_count(), 2u);
}

TEST(ThreadPoolTest, RunBlockingReturnsValueAndException) {
  EXPECT_EQ(run_blocking([] { return 42; }), 42);
  // The return type is spelled out because a body that only throws would be deduced as void.
  EXPECT_THROW(run_blocking([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
}

TEST(NotifyTest, RemembersWakeUpAndStopsOnCancel) {
  Notify notify;
  notify.notify();
  EXPECT_TRUE(notify.wait_until(std::chrono::steady_clock::now() + 10s));
  // The first wait used up the remembered wake-up, so this one runs into its deadline.
  EXPECT_FALSE(notify.wait_until(std::chrono::steady_clock::now() + 5ms));
  CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    token.cancel();
  });
  // Cancellation answers false here, like a timeout, whereas CancellationToken::wait_for answers
  // true for it.
  EXPECT_FALSE(notify.wait_until(std::chrono::steady_clock::now() + 30s, &token));
  canceller.join();
}

TEST(TimerTest, TasksStartInDeadlineOrderAndCancelledOnesNever) {
  // Tasks start inline on the timer thread, so the order recorded is the
  // order the timer started them in, not the order pool threads ran them.
  // A first task holds the timer thread until every task is scheduled and the
  // dropped one cancelled: however late this thread runs, nothing is due early.
  Timer timer([](std::function<void()> task) { task(); });
  std::vector<int> order;  // written only on the timer thread
  std::latch holding(1);
  std::latch release(1);
  std::latch done(3);
  auto record = [&](int n) {
    return [&, n] {
      order.push_back(n);
      // Counted after the push, so done.wait() returns only once all three entries are written and
      // visible to the test thread.
      done.count_down();
    };
  };
  auto start = Timer::Clock::now();
  timer.schedule_at(start, [&] {
    holding.count_down();
    release.wait();
  });
  holding.wait();
  // Scheduled out of order on purpose: once the 20 ms task is cancelled, the deadlines 10, 30 and
  // 60 ms must record 1, 2, 3.
  timer.schedule_at(start + 60ms, record(3));
  auto dropped = timer.schedule_at(start + 20ms, record(99));
  timer.schedule_at(start + 10ms, record(1));
  timer.schedule_at(start + 30ms, record(2));
  EXPECT_TRUE(timer.cancel(dropped));
  EXPECT_FALSE(timer.cancel(dropped));
  release.count_down();
  done.wait();
  EXPECT_GE(Timer::Clock::now() - start, 60ms);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // The timer removes an entry before starting its task, so nothing is pending once the last task
  // has run.
  EXPECT_EQ(timer.pending(), 0u);
}

TEST(TimerTest, ManyPendingTasksHoldNoPoolThread) {
  const auto threads = task_pool().thread_count();
  std::vector<Timer::Id> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(timer().schedule_after(1h, [] {}));
  EXPECT_EQ(task_pool().thread_count(), threads);
  // A lower bound, because the shared timer may also hold entries from elsewhere.
  EXPECT_GE(timer().pending(), 1000u);
  for (auto id : ids) EXPECT_TRUE(timer().cancel(id));
}

}  // namespace
}  // namespace orvane::rt
