/*
 * Plays a second launch of the program against a fake desktop shell and checks where its arguments
 * lead: to a toggle for the transcription coordinator, or to the main window. The coordinator is
 * given a spy as its action, and the spy appends one line per call to a list guarded by a mutex.
 * Tests wait on that list before they compare it. The same list also tells the coordinator whether
 * it is recording, so its last line decides whether the next toggle starts or stops.
 */
#include "app/desktop/second_instance.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "actions/action_map.hpp"
#include "transcription_coordinator/shortcut_action.hpp"
#include "app/startup.hpp"
#include "lib/log_capture.hpp"
#include "platform/fake/fake_shell.hpp"
#include "support/app_temp_dir.hpp"
#include "transcription_coordinator/coordinator.hpp"

namespace murvelle::second_instance {
namespace {

using platform::FakeShell;

// Records what the coordinator asks of the dictation bindings.
struct Recorded {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;  // "start transcribe CLI"
  // The lock ends before the notify, so a woken waiter does not run straight into a mutex that is
  // still held.
  void add(std::string call) {
    {
      std::lock_guard lock(mutex);
      calls.push_back(std::move(call));
    }
    changed.notify_all();
  }
};

class SpyAction final : public actions::ShortcutAction {
 public:
  explicit SpyAction(Recorded& r) : r_(r) {}
  void start(const platform::AppHandle&, const std::string& id, const std::string& shortcut) override {
    r_.add("start " + id + " " + shortcut);
  }
  void stop(const platform::AppHandle&, const std::string& id, const std::string& shortcut) override {
    r_.add("stop " + id + " " + shortcut);
  }

 private:
  // Not owned: the record has to outlive every holder of the spy. In the fixture recorded_ is
  // declared before shell_ and so is destroyed after it.
  Recorded& r_;
};

class SecondInstance : public ::testing::Test {
 protected:
  // A desktop start whose coordinator reaches the spy; the main window is hidden afterwards.
  std::shared_ptr<FakeShell> start_desktop() {
    shell_ = FakeShell::create(dir_.path());
    auto spy = std::make_shared<SpyAction>(recorded_);
    transcription_coordinator::TranscriptionCoordinator::Options options;
    // Every id but "cancel" gets the same spy, which is why the binding's id is part of each
    // recorded line.
    options.lookup = [spy](const std::string& id) -> std::shared_ptr<actions::ShortcutAction> {
      return id == "cancel" ? nullptr : spy;
    };
    // Recording once a start was asked for; each reading of the clock a second later, so no
    // press is ever a debounced repeat.
    options.is_recording = [this] {
      std::lock_guard lock(recorded_.mutex);
      // rfind with position 0 is a prefix test: true after "start transcribe CLI", false after a
      // "stop" line or with an empty list.
      return !recorded_.calls.empty() && recorded_.calls.back().rfind("start", 0) == 0;
    };
    // The counter sits behind a shared pointer because an atomic cannot be copied, while the clock
    // function must be; all copies then advance one counter.
    options.now = [tick = std::make_shared<std::atomic<int>>(0)] {
      return transcription_coordinator::Clock::time_point(std::chrono::seconds(++*tick));
    };
    shell_->manage(transcription_coordinator::TranscriptionCoordinator::start(shell_, options));
    cli::CliArgs args;
    startup::assemble_shell(*shell_, {args, startup::compute_start_flags(args), nullptr, nullptr});
    EXPECT_EQ(shell_->run(), 0) << shell_->fatal_message();
    (void)shell_->fake_window("main")->hide();
    return shell_;
  }
  // Returns a copy taken under the lock. After ten seconds it returns whatever is there, so the
  // caller's comparison fails and prints the real list.
  std::vector<std::string> wait_calls(size_t n) {
    std::unique_lock lock(recorded_.mutex);
    recorded_.changed.wait_for(lock, std::chrono::seconds(10), [&] { return recorded_.calls.size() >= n; });
    return recorded_.calls;
  }
  void TearDown() override {
    if (shell_) actions::shut_down_dictation(*shell_);
  }

  testing::AppTempDir dir_{"second_instance"};
  Recorded recorded_;
  std::shared_ptr<FakeShell> shell_;
};

TEST_F(SecondInstance, TheFirstOptionInTestOrderDecides) {
  struct Case {
    std::vector<std::string> args;
    const char* call;  // what the dictation binding saw; null: the window is shown instead
  };
  // In the second and third cases the deciding option comes last on the command line, so position
  // there does not count.
  const Case cases[] = {
      {{"murvelle", "--toggle-transcription"}, "start transcribe CLI"},
      {{"murvelle", "--toggle-post-process", "--toggle-transcription"}, "start transcribe CLI"},
      {{"murvelle", "--cancel", "--toggle-post-process"}, "start transcribe_with_post_process CLI"},
      {{"murvelle"}, nullptr},
      {{"murvelle", "--start-hidden", "--debug"}, nullptr},
      {{"murvelle", "--Toggle-transcription"}, nullptr},  // whole, case-sensitive arguments
  };
  for (const auto& c : cases) {
    // A "start" line left by the previous case would make is_recording true, and the next toggle
    // would be recorded as a stop.
    recorded_.calls.clear();
    auto shell = start_desktop();
    on_second_instance(shell, c.args, "/");
    auto main = shell->fake_window("main");
    if (c.call) {
      EXPECT_EQ(wait_calls(1), std::vector<std::string>{c.call}) << c.args.back();
      EXPECT_FALSE(main->visible()) << c.args.back();
    } else {
      EXPECT_TRUE(main->visible()) << c.args.back();
      EXPECT_EQ(main->calls().back(), "set_focus");
    }
    // Ends this case's dictation before start_desktop replaces shell_. The fixture runs TearDown
    // again after the last case, so a second shutdown of the same shell has to be harmless.
    TearDown();
  }
}

TEST_F(SecondInstance, EachToggleIsOnePressWithoutRelease) {
  auto shell = start_desktop();
  on_second_instance(shell, {"murvelle", "--toggle-transcription"}, "/");
  // The second toggle must wait for this line: is_recording reads it, and without it the toggle
  // could count as another start.
  EXPECT_EQ(wait_calls(1).size(), 1u);
  on_second_instance(shell, {"murvelle", "--toggle-transcription"}, "/");
  // A press for a binding that is recording stops it: toggles, whatever push-to-talk says.
  EXPECT_EQ(wait_calls(2), (std::vector<std::string>{"start transcribe CLI", "stop transcribe CLI"}));
}

TEST_F(SecondInstance, WithoutACoordinatorAToggleOnlyWarns) {
  // A local shell with no coordinator managed; shell_ stays null, so TearDown has nothing to shut
  // down.
  auto shell = FakeShell::create(dir_.path());
  murvelle::testing::LogCapture log;
  on_second_instance(shell, {"murvelle", "--toggle-post-process"}, "/");
  EXPECT_TRUE(log.contains("[murvelle_lib::signal_handle][WARN] TranscriptionCoordinator not initialized"))
      << ::testing::PrintToString(log.lines());
  // A toggle that cannot be delivered does not fall back to showing a window.
  EXPECT_TRUE(shell->window_labels().empty());
}

}  // namespace
}  // namespace murvelle::second_instance
