/*
 * Drives the log forwarder against a fake shell. Pushed records stay pending until the shell runs
 * the posted task, which emits them as events, so the checks of emitted() follow run_pending().
 * The level numbers and the limit on waiting records are checked too.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/logging_plugin.hpp"
#include "app/webview_log.hpp"
#include "platform/fake/fake_shell.hpp"

namespace murvelle {
namespace {

TEST(WebviewLog, RecordsFromManyThreadsArriveInOneTaskAsLogEvents) {
  auto shell = platform::FakeShell::create();
  auto forwarder = std::make_shared<webview_log::Forwarder>(shell);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) forwarder->push("t" + std::to_string(t), logging::Level::Debug);
    });
  // The threads must be joined before the count below, or some of the 400 records could still be
  // on their way.
  for (auto& t : threads) t.join();
  EXPECT_EQ(shell->pending_tasks(), 1u);
  shell->run_pending();
  auto events = shell->emitted();
  ASSERT_EQ(events.size(), 400u);
  EXPECT_FALSE(events[0].target);  // every window
  EXPECT_EQ(events[0].event, "log://log");
  EXPECT_EQ(events[0].payload["level"], 2);  // the pages' number for debug
  EXPECT_TRUE(events[0].payload["message"].is_string());

  // The first run emptied the backlog, so this push must post a task again; a forwarder that
  // scheduled only once would leave 400 events here.
  forwarder->push("later", logging::Level::Error);
  shell->run_pending();
  ASSERT_EQ(shell->emitted().size(), 401u);
  EXPECT_EQ(shell->emitted().back().payload,
            (platform::Json{{"message", "later"}, {"level", 5}}));
}

TEST(WebviewLog, LevelsAreNumberedAsThePagesReadThem) {
  const std::pair<logging::Level, int> cases[] = {{logging::Level::Trace, 1}, {logging::Level::Debug, 2},
                                                  {logging::Level::Info, 3},  {logging::Level::Warn, 4},
                                                  {logging::Level::Error, 5}};
  for (const auto& [level, number] : cases) {
    EXPECT_EQ(webview_log::page_level_number(level), number);
    // The pages' own records come back in with the same numbers.
    EXPECT_EQ(logging::level_from_webview(number), level);
  }
}

TEST(WebviewLog, BacklogIsBoundedKeepingTheNewest) {
  auto shell = platform::FakeShell::create();
  auto forwarder = std::make_shared<webview_log::Forwarder>(shell);
  // Ten records over the limit: "0" to "9" are dropped, so the oldest survivor is "10" and the
  // last is total - 1.
  const size_t total = webview_log::Forwarder::kMaxPending + 10;
  for (size_t i = 0; i < total; ++i) forwarder->push(std::to_string(i), logging::Level::Trace);
  shell->run_pending();
  auto events = shell->emitted();
  ASSERT_EQ(events.size(), webview_log::Forwarder::kMaxPending);
  EXPECT_EQ(events.front().payload["message"], "10");
  EXPECT_EQ(events.back().payload["message"], std::to_string(total - 1));
}

}  // namespace
}  // namespace murvelle
