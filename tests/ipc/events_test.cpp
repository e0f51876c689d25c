// The typed-event registry: what set-up mounts, how a typed payload goes out, and the
// programming errors that end the process.
#include <gtest/gtest.h>

#include <thread>

#include "ipc/events.hpp"
#include "ipc/payloads.hpp"
#include "platform/fake/fake_shell.hpp"

namespace murvelle::ipc {
namespace {

using Json = nlohmann::ordered_json;

// Builds the shell that the emitting tests start from, with every event that typed_events() lists
// already mounted. The death tests that need a missing or partial registry create their own shell
// instead.
std::shared_ptr<platform::FakeShell> mounted_shell() {
  auto shell = platform::FakeShell::create();
  mount_typed_events(*shell, collect_typed_events(typed_events()));
  return shell;
}

TEST(TypedEvents, AreCollectedByNameAndMountedUnderTheirPlainNames) {
  const auto collected = collect_typed_events(typed_events());
  std::vector<std::string> names;
  for (const auto& e : collected) names.push_back(e.name);
  // The vectors are compared element by element, so the alphabetical order is checked along with
  // the names.
  EXPECT_EQ(names, (std::vector<std::string>{"history-update-payload", "stream-phase-event", "stream-text-event"}));
  auto shell = mounted_shell();
  auto registry = shell->try_state<EventRegistry>();
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->delivered_name(type_ids::HistoryUpdatePayload), "history-update-payload");
  EXPECT_EQ(registry->delivered_name(type_ids::StreamTextEvent), "stream-text-event");
  EXPECT_EQ(registry->delivered_name(type_ids::StreamPhaseEvent), "stream-phase-event");
  // HistoryEntry has a type id but is not an event. Asking for its name gives an empty result,
  // whereas emitting an unregistered type ends the process.
  EXPECT_FALSE(registry->delivered_name(type_ids::HistoryEntry));
  // Mounting again overwrites; nothing is entered twice.
  mount_typed_events(*shell, collect_typed_events(typed_events()));
  // The pointer was taken before the second mount, so the count is that of the registry mounted
  // first: three names, not six.
  EXPECT_EQ(registry->names().size(), 3u);
}

TEST(TypedEvents, EmitSendsTheCompactPayloadToEveryWindow) {
  auto shell = mounted_shell();
  ASSERT_TRUE(emit(*shell, HistoryUpdatePayload{HistoryUpdatePayload::Toggled{12}}));
  ASSERT_TRUE(emit(*shell, StreamTextEvent{"", ""}));
  ASSERT_TRUE(emit(*shell, StreamPhaseEvent{StreamPhase::Working, StreamWorkKind::Polishing}));
  const auto sent = shell->emitted();
  ASSERT_EQ(sent.size(), 3u);
  // An event without a target goes to every window.
  EXPECT_FALSE(sent[0].target);
  EXPECT_EQ(sent[0].event, "history-update-payload");
  // Comparing dumped text rather than JSON values also pins the order of the keys and the absence
  // of spaces.
  EXPECT_EQ(sent[0].payload.dump(), R"({"action":"toggled","id":12})");
  EXPECT_EQ(sent[1].event, "stream-text-event");
  EXPECT_EQ(sent[1].payload.dump(), R"({"committed":"","tentative":""})");
  EXPECT_EQ(sent[2].payload.dump(), R"({"phase":"working","kind":"polishing"})");
}

TEST(TypedEvents, EmittersOnManyThreadsShareTheRegistry) {
  auto shell = mounted_shell();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&shell, t] {
      // The thread number and the loop index make each payload distinct. The result is dropped
      // because the total below shows whether an emit was lost.
      for (int i = 0; i < 50; ++i) (void)emit(*shell, StreamTextEvent{std::to_string(t), std::to_string(i)});
    });
  // All emitters must have ended before the count is read: 4 threads with 50 events each give 200.
  for (auto& t : threads) t.join();
  EXPECT_EQ(shell->emitted().size(), 200u);
}

using TypedEventsDeathTest = ::testing::Test;

TEST_F(TypedEventsDeathTest, ARepeatedNameIsFatal) {
  // The two entries have different type ids, so the shared name alone is what clashes.
  EXPECT_DEATH(collect_typed_events({{"stream-text-event", type_ids::StreamTextEvent},
                                     {"stream-text-event", type_ids::StreamPhaseEvent}}),
               "typed event \"stream-text-event\" is registered twice");
}

TEST_F(TypedEventsDeathTest, EmittingBeforeTheRegistryIsMountedIsFatal) {
  auto shell = platform::FakeShell::create();
  EXPECT_DEATH((void)emit(*shell, StreamTextEvent{"a", "b"}),
               "typed event StreamTextEvent emitted before the event registry was mounted");
}

TEST_F(TypedEventsDeathTest, EmittingAnUnregisteredTypeIsFatal) {
  auto shell = platform::FakeShell::create();
  // One event is mounted here, so the process ends over the missing type and not over a missing
  // registry.
  mount_typed_events(*shell, collect_typed_events({{"stream-text-event", type_ids::StreamTextEvent}}));
  EXPECT_DEATH((void)emit(*shell, StreamPhaseEvent{}), "typed event StreamPhaseEvent is not registered");
}

}  // namespace
}  // namespace murvelle::ipc
