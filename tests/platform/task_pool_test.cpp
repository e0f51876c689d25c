#include "platform/task_pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

namespace murvelle::platform {
namespace {

// Signals when it goes.
struct Sentinel {
  std::promise<void> done;
  ~Sentinel() { done.set_value(); }
};

TEST(TaskPool, ATaskMayDropThePoolsLastOwner) {
  // A queued task holding the last owner of its pool (an application state that owns the
  // pool) destroys the pool on the pool's own thread; the worker must end without touching it.
  auto pool = std::make_shared<TaskPool>(1, "self-drop");
  TaskPool* raw = pool.get();
  auto sentinel = std::make_shared<Sentinel>();
  auto gone = sentinel->done.get_future();
  struct Task {
    std::shared_ptr<Sentinel> sentinel;  // destroyed last,
    std::shared_ptr<TaskPool> owner;     // after the pool
    void operator()() {}
  };
  ASSERT_TRUE(raw->post(Task{std::move(sentinel), std::move(pool)}));
  ASSERT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // A fresh pool on the same heap still works while the detached worker ends.
  TaskPool next(1, "next");
  std::promise<int> ran;
  ASSERT_TRUE(next.post([&] { ran.set_value(7); }));
  EXPECT_EQ(ran.get_future().get(), 7);
}

}  // namespace
}  // namespace murvelle::platform
