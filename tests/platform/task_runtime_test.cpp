/*
 * Drives TaskRuntime and OneShot through their public calls, with latches, promises and atomics
 * reporting what ran and on which thread. Shutdown is the turning point in most runtime tests:
 * queued tasks still finish and blocked ones see their stop token, while afterwards spawn refuses
 * work, spawn_blocking runs on the caller and timers stay silent. Callbacks write to locals of the
 * test body by reference, so the tests wait on a future, a join or shutdown before reading the
 * results.
 */
#include "platform/task_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>

namespace murvelle::platform {
namespace {

using namespace std::chrono_literals;

TEST(TaskRuntime, BlockingTasksRunSideBySideAndAllSeeTheStopAtShutdown) {
  // Tasks that block (a model run, a socket) must not starve each other: each of these waits
  // until every other one has started, then until the runtime stops.
  constexpr int kTasks = 12;
  // The bound of 64 leaves room for all 12 tasks to block at once; with fewer than 12 threads the
  // latch would never reach zero.
  TaskRuntime runtime({.io_threads = 1, .max_task_threads = 64});
  std::latch all_started(kTasks);
  std::atomic<int> stopped{0};
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(runtime.spawn([&](std::stop_token token) {
      all_started.count_down();
      all_started.wait();
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // The predicate is never true and nobody notifies, so only a stop request ends this wait.
      // That takes condition_variable_any, as the plain condition_variable has no wait with a stop
      // token.
      cv.wait(lock, token, [] { return false; });
      if (token.stop_requested()) stopped.fetch_add(1);
    }));
  }
  // Shutdown must meet 12 running tasks, not some that are still queued.
  all_started.wait();
  runtime.shutdown();
  EXPECT_EQ(stopped.load(), kTasks);
  EXPECT_FALSE(runtime.spawn([](std::stop_token) {}));
}

TEST(TaskRuntime, QueuedWorkBeyondTheThreadBoundStillRunsBeforeShutdownReturns) {
  TaskRuntime runtime({.io_threads = 1, .max_task_threads = 2});
  std::atomic<int> ran{0};
  // At most two of the 50 run at once, so the others depend on shutdown draining the queue.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(runtime.spawn([&](std::stop_token) { ran++; }));
  runtime.shutdown();
  EXPECT_EQ(ran.load(), 50);
}

TEST(TaskRuntime, AThrowingTaskIsDroppedAndTheThreadLivesOn) {
  // With room for one thread, a throw that used up the slot would leave the second task waiting
  // forever.
  TaskRuntime runtime({.io_threads = 1, .max_task_threads = 1});
  ASSERT_TRUE(runtime.spawn([](std::stop_token) { throw std::runtime_error("boom"); }));
  std::promise<bool> next;
  ASSERT_TRUE(runtime.spawn([&](std::stop_token) { next.set_value(true); }));
  EXPECT_TRUE(next.get_future().get());
}

TEST(TaskRuntime, BlockingPoolDeliversResultsAndErrorsAlsoAfterShutdown) {
  TaskRuntime runtime;
  auto on_pool = runtime.spawn_blocking([&] { return runtime.on_runtime_thread(); });
  EXPECT_TRUE(on_pool.get());
  // The exception travels in the future and is thrown again by get.
  auto failing = runtime.spawn_blocking([]() -> int { throw std::runtime_error("disk full"); });
  EXPECT_THROW(failing.get(), std::runtime_error);

  runtime.shutdown();
  // Work handed over at exit (a recording's last write) still happens, on the caller.
  auto late = runtime.spawn_blocking([&] {
    return std::string(runtime.on_runtime_thread() ? "pool" : "caller");
  });
  EXPECT_EQ(late.get(), "caller");
}

TEST(TaskRuntime, TimersFireOnceCancelledOnesNeverAndShutdownDisarmsTheRest) {
  // Declared outside the block so that it is destroyed after the runtime it came from.
  TimerHandle outlives;
  std::atomic<int> cancelled_ran{0}, pending_ran{0};
  {
    TaskRuntime runtime;
    auto cancelled = runtime.schedule(20ms, [&] { cancelled_ran++; });
    cancelled.cancel();
    cancelled.cancel();  // twice is harmless

    std::promise<std::thread::id> fired;
    auto handle = runtime.schedule(1ms, [&] { fired.set_value(std::this_thread::get_id()); });
    EXPECT_NE(fired.get_future().get(), std::this_thread::get_id());
    handle.cancel();  // after firing: nothing to do

    // A later timer that fires shows the cancelled one (due earlier) was skipped.
    std::promise<void> later;
    // The returned handle is dropped at once and the timer still fires: letting go of a handle
    // does not cancel it.
    runtime.schedule(60ms, [&] { later.set_value(); });
    later.get_future().get();

    outlives = runtime.schedule(1h, [&] { pending_ran++; });
    runtime.shutdown();  // must not wait the hour
    // Even a delay of zero does not fire once the runtime is shut down, and the handle it returns
    // can still be cancelled.
    auto after = runtime.schedule(0ms, [&] { pending_ran++; });
    after.cancel();
  }
  outlives.cancel();  // the handle outlives the runtime safely
  EXPECT_EQ(cancelled_ran.load(), 0);
  EXPECT_EQ(pending_ran.load(), 0);
}

TEST(TaskRuntime, IoContextRunsPostedHandlersOnItsThreads) {
  TaskRuntime runtime({.io_threads = 2, .max_task_threads = 4});
  std::promise<bool> done;
  boost::asio::post(runtime.io_context(), [&] { done.set_value(runtime.on_runtime_thread()); });
  EXPECT_TRUE(done.get_future().get());
}

TEST(TaskRuntime, ShutdownFromAnOwnTaskOnlyRequestsTheStop) {
  TaskRuntime runtime;
  std::promise<bool> seen;
  ASSERT_TRUE(runtime.spawn([&](std::stop_token token) {
    // Waiting here for running tasks would mean waiting for this one, so the call returns with the
    // stop already requested.
    runtime.shutdown();
    seen.set_value(token.stop_requested());
  }));
  EXPECT_TRUE(seen.get_future().get());
  runtime.shutdown();
}

TEST(OneShot, ValueTimeoutAndClosedSender) {
  struct Case {
    const char* name;
    int action;  // 0 send, 1 nothing (sender kept), 2 drop sender unsent
    tl::expected<std::string, OneShotError> expected;
  };
  const Case cases[] = {
      {"sent", 0, std::string("final text")},
      {"kept silent", 1, tl::unexpected(OneShotError::timeout)},
      {"sender dropped", 2, tl::unexpected(OneShotError::closed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = OneShot<std::string>::make();
    std::promise<void> waited;
    std::thread other([&c, held = waited.get_future(), tx = std::move(tx)]() mutable {
      if (c.action == 0) {
        EXPECT_TRUE(tx.send("final text"));
      } else if (c.action == 1) {
        held.wait();  // keep the sender beyond the receiver's wait
      } else {
        // The local dies at the end of this branch, which closes the channel while the receiver
        // may still be waiting.
        auto gone = std::move(tx);
      }
    });
    // In the silent case 5 ms must run out before waited is set below, so the sender is still
    // alive at the timeout. For the other two, 10 s is only a ceiling.
    auto got = rx.recv_for(c.action == 1 ? 5ms : 10s);
    waited.set_value();
    other.join();
    EXPECT_EQ(got, c.expected);
  }
}

TEST(OneShot, OneValueOnlyAndASendToAGoneReceiverFails) {
  using Got = tl::expected<int, OneShotError>;
  auto [tx, rx] = OneShot<int>::make();
  // Empty with a living sender reads as timeout; closed is kept for when no value can come any
  // more.
  EXPECT_EQ(rx.try_recv(), Got(tl::unexpected(OneShotError::timeout)));
  EXPECT_TRUE(tx.send(7));
  // The second send fails although 7 has not been received yet, and it does not replace the 7.
  EXPECT_FALSE(tx.send(8));
  EXPECT_EQ(rx.recv(), 7);
  // Taking the value finishes the channel, even with tx still in scope.
  EXPECT_EQ(rx.recv(), Got(tl::unexpected(OneShotError::closed)));

  auto [tx2, rx2] = OneShot<int>::make();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send(1));
}

}  // namespace
}  // namespace murvelle::platform
