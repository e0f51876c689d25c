/*
 * Exercises the in-memory shell that stands in for a windowing runtime. A command goes to the
 * plugin named in it or else to the application's handler, and each call ends in one value or one
 * error. A run sets up the plugins, then calls the setup hook, then works through the posted tasks
 * until exit is called. The remaining tests cover values shared by type, windows that record their
 * calls and take scripted failures, and emitted events.
 */
#include "platform/fake/fake_shell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace murvelle::platform {
namespace {

// Answers "ping" with its own name and the request's details, so a test can see which plugin was
// reached and with what. The log is borrowed and may be null; if given, it has to outlive the
// setup.
class EchoPlugin final : public Plugin {
 public:
  EchoPlugin(std::string name, std::vector<std::string>* log = nullptr, bool fail_setup = false)
      : name_(std::move(name)), log_(log), fail_setup_(fail_setup) {}
  std::string name() const override { return name_; }
  Result<void> setup(Shell&) override {
    // Logged before the failure is returned, so a plugin that fails still shows that it was tried.
    if (log_) log_->push_back("setup:" + name_);
    if (fail_setup_) return fail("no backend");
    return {};
  }
  bool handle_command(const std::string& command, const InvokeRequest& request,
                      const InvokeReply& reply) override {
    // Returning false without replying tells the shell that the command is unknown here, and the
    // shell then gives the error.
    if (command != "ping") return false;
    reply(Json{{"plugin", name_}, {"window", request.window_label}, {"args", request.args}});
    return true;
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  bool fail_setup_;
};

struct RouteCase {
  const char* command;
  bool with_handler;
  bool ok;
  const char* expected;  // JSON text of the value, or the error message
};

TEST(CommandRouting, RoutesPluginAndAppCommandsAndRejectsUnknownOnes) {
  // The unknown plugin commands run with a handler installed that would answer anything, so their
  // errors show that such commands do not fall through to it. A name without the bar is no plugin
  // command, and "plugin|alpha" lacks the colon and counts as an ordinary command.
  const RouteCase cases[] = {
      {"plugin:alpha|ping", true, true, R"({"plugin":"alpha","window":"main","args":{"n":1}})"},
      {"plugin:beta|ping", false, true, R"({"plugin":"beta","window":"main","args":{"n":1}})"},
      {"plugin:alpha|nope", true, false, "unknown command: plugin:alpha|nope"},
      {"plugin:missing|ping", true, false, "unknown command: plugin:missing|ping"},
      {"plugin:alpha", true, false, "unknown command: plugin:alpha"},
      {"greet", true, true, R"({"greeted":{"n":1}})"},
      {"greet", false, false, "unknown command: greet"},
      {"plugin|alpha", false, false, "unknown command: plugin|alpha"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto shell = FakeShell::create();
    shell->add_plugin(std::make_shared<EchoPlugin>("alpha"));
    shell->add_plugin(std::make_shared<EchoPlugin>("beta"));
    if (c.with_handler)
      shell->set_invoke_handler([](const InvokeRequest& r, InvokeReply reply) {
        reply(Json{{"greeted", r.args}});
      });
    auto result = shell->invoke("main", c.command, Json{{"n", 1}});
    ASSERT_EQ(result.has_value(), c.ok) << (result ? result->dump() : result.error());
    if (c.ok)
      EXPECT_EQ(result->dump(), c.expected);
    else
      EXPECT_EQ(result.error(), c.expected);
  }
}

TEST(CommandRouting, EveryCallIsAnsweredExactlyOnce) {
  auto shell = FakeShell::create();
  std::vector<std::thread> workers;
  // The worker list is used by reference and filled during invoke. The threads must be joined
  // before it is destroyed, or the program would terminate.
  shell->set_invoke_handler([&workers](const InvokeRequest& r, InvokeReply reply) {
    if (r.command == "twice") {
      reply(Json("first"));
      // The first answer stands and this one is ignored.
      reply(Json("second"));
    } else if (r.command == "throws") {
      // An exception is turned into the call's error, with its text as the message.
      throw std::runtime_error("handler broke");
    } else if (r.command == "later") {
      // The copy of the reply keeps the call open after the handler has returned, and invoke waits
      // for the answer from the other thread.
      workers.emplace_back([reply] { reply(Json("from a worker")); });
    }
    // "dropped": the reply is never called and goes out of scope.
  });
  EXPECT_EQ(shell->invoke("main", "twice").value(), Json("first"));
  EXPECT_EQ(shell->invoke("main", "throws").error(), "handler broke");
  EXPECT_EQ(shell->invoke("main", "dropped").error(), "no reply for command: dropped");
  EXPECT_EQ(shell->invoke("main", "later").value(), Json("from a worker"));
  for (auto& t : workers) t.join();
}

TEST(FakeShellRun, SetsPluginsUpInOrderThenHookThenRunsTasksUntilExit) {
  auto shell = FakeShell::create();
  std::vector<std::string> log;
  shell->add_plugin(std::make_shared<EchoPlugin>("dialog", &log));
  shell->add_plugin(std::make_shared<EchoPlugin>("log", &log));
  shell->set_setup_hook([&log](Shell& app) -> Result<void> {
    log.push_back("hook");
    app.post([&log, &app] {
      log.push_back("task1");
      // Posted while the queue runs, so it goes to the end, behind "after-exit".
      app.post([&log] { log.push_back("nested"); });
    });
    app.post([&log, &app] {
      log.push_back("task2");
      // Ends the run once this task is over, although two tasks are still queued; the code given
      // here is what run() returns.
      app.exit(7);
    });
    app.post([&log] { log.push_back("after-exit"); });
    return {};
  });
  EXPECT_EQ(shell->plugin_names(), (std::vector<std::string>{"dialog", "log"}));
  EXPECT_EQ(shell->run(), 7);
  EXPECT_EQ(log, (std::vector<std::string>{"setup:dialog", "setup:log", "hook", "task1", "task2"}));
  EXPECT_EQ(shell->pending_tasks(), 2u);  // "after-exit" and "nested" never ran
}

TEST(FakeShellRun, FailuresStopTheRunWithTheFatalMessage) {
  {
    auto shell = FakeShell::create();
    shell->set_setup_hook([](Shell&) -> Result<void> { return fail("no window"); });
    EXPECT_EQ(shell->run(), 101);
    EXPECT_EQ(shell->fatal_message(), "Failed to setup app: error encountered during setup hook: no window");
  }
  {
    auto shell = FakeShell::create();
    std::vector<std::string> log;
    shell->add_plugin(std::make_shared<EchoPlugin>("store", &log, /*fail_setup=*/true));
    // Added after the failing plugin, so its absence from the log proves that setup stops at the
    // first failure.
    shell->add_plugin(std::make_shared<EchoPlugin>("later", &log));
    bool hook_ran = false;
    shell->set_setup_hook([&](Shell&) -> Result<void> {
      hook_ran = true;
      return {};
    });
    EXPECT_EQ(shell->run(), 101);
    EXPECT_EQ(log, (std::vector<std::string>{"setup:store"}));
    EXPECT_FALSE(hook_ran);
    // The fatal message names the plugin as well as its error; the rest of the wording is left
    // open.
    EXPECT_NE(shell->fatal_message().find("store: no backend"), std::string::npos);
  }
}

TEST(FakeShellRun, PostingIsSafeFromManyThreads) {
  auto shell = FakeShell::create();
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) shell->post([&ran] { ++ran; });
    });
  for (auto& t : threads) t.join();
  // Four threads post 250 tasks each, and the returned count shows that none was lost. All posting
  // is over by now, so one pass is enough.
  EXPECT_EQ(shell->run_pending(), 1000u);
  EXPECT_EQ(ran.load(), 1000);
}

// Racing first uses of a managed value all get the one that was registered, and it is made
// again only by a use that found none.
TEST(ManagedState, RacingFirstUsesShareOneValue) {
  // A type local to this test, so the lookup by type cannot meet a value registered elsewhere.
  struct Counter {
    std::atomic<int> uses{0};
  };
  auto shell = FakeShell::create();
  std::atomic<int> made{0};
  std::vector<std::shared_ptr<Counter>> got(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the vector is sized beforehand, so the results need
  // no lock until the threads are joined.
  for (auto& slot : got)
    threads.emplace_back([&] {
      slot = shell->state_or<Counter>([&] {
        ++made;
        return std::make_shared<Counter>();
      });
    });
  for (auto& t : threads) t.join();
  for (const auto& one : got) EXPECT_EQ(one, got[0]);
  EXPECT_EQ(shell->try_state<Counter>(), got[0]);
  // Not exactly one: racing threads may each make a value, but only the registered one is handed
  // out.
  EXPECT_GE(made.load(), 1);
  EXPECT_EQ(shell->state_or_default<Counter>(), got[0]);
  const int before = made.load();
  // The value exists by now, so the factory must not run; the counter stays where it was.
  shell->state_or<Counter>([&] {
    ++made;
    return std::make_shared<Counter>();
  });
  EXPECT_EQ(made.load(), before);
}

class FakeWindowTest : public ::testing::Test {
 protected:
  // The same window is held twice: as the interface that application code uses, and as the fake
  // through which a test sets state and reads what was recorded. It starts hidden so that show()
  // has a visible effect.
  void SetUp() override {
    WindowOptions options;
    options.label = "main";
    options.visible = false;
    window = shell->create_window(options).value();
    fake = shell->fake_window("main");
  }
  std::shared_ptr<FakeShell> shell = FakeShell::create("/tmp/fake-root");
  std::shared_ptr<Window> window;
  std::shared_ptr<FakeWindow> fake;
};

TEST_F(FakeWindowTest, RecordsCallsStateAndInjectedFailures) {
  EXPECT_FALSE(window->is_visible().value());
  fake->set_minimized(true);
  ASSERT_TRUE(window->unminimize());
  ASSERT_TRUE(window->show());
  fake->set_failure("set_focus", "focus refused");
  EXPECT_EQ(window->set_focus().error(), "focus refused");
  ASSERT_TRUE(window->set_theme(WindowTheme::Dark));
  EXPECT_TRUE(fake->visible());
  EXPECT_FALSE(fake->minimized());
  // The refused call left the state as it was.
  EXPECT_FALSE(fake->focused());
  EXPECT_EQ(fake->theme(), WindowTheme::Dark);
  // Calls through the window interface are logged, even the refused set_focus. What the test does
  // through the fake, such as set_minimized, is not.
  EXPECT_EQ(fake->calls(),
            (std::vector<std::string>{"is_visible", "unminimize", "show", "set_focus", "set_theme"}));

  // The options are those of the existing window, so its label is taken.
  EXPECT_EQ(shell->create_window(fake->options()).error(), "a window with the label `main` already exists");
  shell->set_create_window_failure("no web view runtime");
  WindowOptions other;
  other.label = "recording_overlay";
  EXPECT_EQ(shell->create_window(other).error(), "no web view runtime");
  // Neither failed attempt left a window behind.
  EXPECT_EQ(shell->window_labels(), (std::vector<std::string>{"main"}));
}

TEST_F(FakeWindowTest, CloseRequestsDestroyUnlessPrevented) {
  std::vector<WindowEventKind> seen;
  // Captured by reference, so clearing it later changes what the installed handler does.
  bool prevent = true;
  shell->set_window_event_handler([&](Window& w, const WindowEvent& e) {
    EXPECT_EQ(w.label(), "main");
    seen.push_back(e.kind);
    if (e.kind == WindowEventKind::CloseRequested && prevent) e.prevent_default();
  });
  // An empty event is a close request. The result tells whether the handler prevented it, and here
  // the window stays.
  EXPECT_TRUE(shell->fire_window_event("main", {}));
  ASSERT_NE(shell->get_window("main"), nullptr);
  prevent = false;
  EXPECT_FALSE(shell->fire_window_event("main", {}));
  EXPECT_EQ(shell->get_window("main"), nullptr);
  EXPECT_TRUE(shell->window_labels().empty());
  // The first request gives one entry. The second is not prevented, so it is followed by
  // Destroyed, which makes three.
  EXPECT_EQ(seen, (std::vector<WindowEventKind>{WindowEventKind::CloseRequested, WindowEventKind::CloseRequested,
                                                WindowEventKind::Destroyed}));
  // An unknown label is no error: the answer is the same as for an event that was not prevented.
  EXPECT_FALSE(shell->fire_window_event("missing", {}));
}

TEST_F(FakeWindowTest, RecordsEventsPerTargetAndAppFolders) {
  shell->emit("everyone", Json{{"a", 1}});
  window->emit("just-main", Json("x"));
  const auto events = shell->emitted();
  ASSERT_EQ(events.size(), 2u);
  // An event sent through the shell has no target, while one sent through a window carries that
  // window's label.
  EXPECT_EQ(events[0].target, std::nullopt);
  EXPECT_EQ(events[0].event, "everyone");
  EXPECT_EQ(events[0].payload, (Json{{"a", 1}}));
  EXPECT_EQ(events[1].target, "main");
  EXPECT_EQ(events[1].event, "just-main");

  EXPECT_EQ(shell->app_data_dir().value(), "/tmp/fake-root/data");
  EXPECT_EQ(shell->app_log_dir().value(), "/tmp/fake-root/logs");
  // A shell created without a root folder has no paths to build from and answers with an error.
  EXPECT_EQ(FakeShell::create()->app_data_dir().error(), "unknown path");
}

}  // namespace
}  // namespace murvelle::platform
