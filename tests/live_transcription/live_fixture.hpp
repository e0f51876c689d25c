/*
 * Gives the live transcription tests a fixture that builds a fake shell and a runtime for each
 * test and reads the shell's emitted events back as comparable values. A test that replaces shell_
 * must mount the events and manage the runtime again, as SetUp did it for the first shell only.
 */
#pragma once
// A shell with the typed events mounted and a real task runtime, and the stream-text events
// it received.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/events.hpp"
#include "ipc/payloads.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/task_runtime.hpp"

namespace murvelle::live_transcription::testing {

struct TextEvent {
  std::string committed, tentative;
  bool operator==(const TextEvent&) const = default;
};

// Lets GTest print both texts when a comparison fails.
inline std::ostream& operator<<(std::ostream& os, const TextEvent& e) {
  return os << "{" << e.committed << " | " << e.tentative << "}";
}

class LiveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = platform::FakeShell::create();
    ipc::mount_typed_events(*shell_, ipc::collect_typed_events(ipc::typed_events()));
    runtime_ = std::make_shared<platform::TaskRuntime>();
    shell_->manage(runtime_);
  }
  void TearDown() override { runtime_->shutdown(); }

  std::vector<TextEvent> text_events() const {
    std::vector<TextEvent> out;
    for (const auto& e : shell_->emitted()) {
      if (e.event != "stream-text-event") continue;
      // Checks the serialized form, since key order would not show through at().
      EXPECT_EQ(e.payload.dump().rfind("{\"committed\":", 0), 0u) << e.payload.dump();
      out.push_back({e.payload.at("committed").get<std::string>(), e.payload.at("tentative").get<std::string>()});
    }
    return out;
  }
  // Bounded wait for `count` events.
  std::vector<TextEvent> wait_text_events(size_t count) const {
    // Gives up after about ten seconds and returns what has arrived, so callers must check the
    // size.
    for (int i = 0; i < 1000 && text_events().size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return text_events();
  }

  std::shared_ptr<platform::FakeShell> shell_;
  std::shared_ptr<platform::TaskRuntime> runtime_;
};

}  // namespace murvelle::live_transcription::testing
