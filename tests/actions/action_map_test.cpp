/*
 * Checks the lookup from a binding id to its action: which ids resolve, whether each found id has
 * an object of its own, and whether repeated and concurrent lookups agree. The last test then runs
 * found actions against a fake shell and reads the captured log, the emitted events and the task
 * queue to see what they left behind.
 */
#include "actions/action_map.hpp"
#include "actions/transcribe_action.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "lib/log_capture.hpp"
#include "platform/fake/fake_shell.hpp"

namespace murvelle::actions {
namespace {

TEST(ActionMap, FourBindingsHaveActionsAndNothingElseDoes) {
  struct Case {
    std::string id;
    bool found;
  };
  const Case cases[] = {{"transcribe", true}, {"transcribe_with_post_process", true}, {"cancel", true},
                        {"test", true},       {"Transcribe", false},  {"", false},
                        {"cancel ", false},   {"transcribe_with_post", false}};
  std::set<ShortcutAction*> distinct;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto action = find_action(c.id);
    EXPECT_EQ(action != nullptr, c.found);
    if (action) distinct.insert(action.get());
  }
  // Four of the ids above are found, so four different addresses mean that no two bindings share
  // an action.
  EXPECT_EQ(distinct.size(), 4u);
  auto plain = std::dynamic_pointer_cast<TranscribeAction>(find_action("transcribe"));
  auto polished = std::dynamic_pointer_cast<TranscribeAction>(find_action("transcribe_with_post_process"));
  ASSERT_TRUE(plain && polished);
  EXPECT_FALSE(plain->post_process());
  EXPECT_TRUE(polished->post_process());
  EXPECT_EQ(find_action("transcribe"), find_action("transcribe"));
}

TEST(ActionMap, FirstLookupsFromTwoThreadsSeeOneMap) {
  std::shared_ptr<ShortcutAction> a, b;
  std::thread one([&] { a = find_action("cancel"); });
  std::thread two([&] { b = find_action("cancel"); });
  // Both threads are joined before a and b are read, otherwise the reads would race with their
  // writes.
  one.join();
  two.join();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
}

TEST(ActionMap, TestActionOnlyLogsAndCancelReleaseDoesNothing) {
  auto app = platform::FakeShell::create();
  app->manage(std::make_shared<ProductName>(ProductName{"Murvelle Test"}));
  testing::LogCapture log;
  find_action("test")->start(app, "test", "ctrl+shift+t");
  find_action("test")->stop(app, "test", "ctrl+shift+t");
  find_action("cancel")->stop(app, "cancel", "escape");
  EXPECT_TRUE(log.contains("[murvelle_lib::actions][INFO] Shortcut ID 'test': Started - ctrl+shift+t (App: Murvelle Test)"));
  EXPECT_TRUE(log.contains("[murvelle_lib::actions][INFO] Shortcut ID 'test': Stopped - ctrl+shift+t (App: Murvelle Test)"));
  // The two lines are the start and stop of "test"; a line logged by the stop of "cancel" would
  // make a third.
  EXPECT_EQ(log.lines().size(), 2u);
  EXPECT_TRUE(app->emitted().empty());
  EXPECT_EQ(app->pending_tasks(), 0u);
}

}  // namespace
}  // namespace murvelle::actions
