// The paste methods on a fake shell, clipboard and simulator, with the real settings file
// and real child processes for the external program.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <fstream>

#include "clipboard/indicators.hpp"
#include "input_state/input_state.hpp"
#include "clipboard/paste.hpp"
#include "lib/log_capture.hpp"
#include "paste_tx/reliable_paste.hpp"
#include "platform/fake/fake_input.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/task_runtime.hpp"
#include "settings/settings_store.hpp"
#include "support/app_temp_dir.hpp"

namespace murvelle::clipboard {
namespace {

using platform::ClipboardSnapshot;
using settings::AppSettings;
using settings::PasteMethod;
using Events = std::vector<std::string>;

// Builds a snapshot with a single target; the bytes carry no terminator.
ClipboardSnapshot text_content(const std::string& t) { return {{"UTF8_STRING", {t.begin(), t.end()}}}; }

// Each test starts with a fake shell, a fake clipboard holding another client's text, and no input
// simulator. Tests that send keys call with_simulator(), then set() for the settings, then paste,
// and finally compare the key events and what is left on the clipboard.
class Paste : public ::testing::Test {
 public:
  // Also called directly by tests that replace app_ or clip_: a new shell knows no clipboard until
  // it is registered here, and SENTINEL has to be in place again as the user's content.
  void SetUp() override {
    app_->manage<platform::Clipboard>(clip_);
    clip_->set_foreign(text_content("SENTINEL"));
  }
  void with_simulator() {
    auto sim = std::make_unique<platform::FakeInputSimulator>();
    // A non-owning pointer, kept because the simulator itself moves into the state managed by
    // app_. A test that replaces app_ has to call this function again before it uses sim_.
    sim_ = sim.get();
    // The target reads the clipboard when the paste key goes down.
    sim_->on_event = [this](const std::string& e) {
      // The read does more than record the text: a chord that no application answers with a read
      // makes paste() fail, so without it the chord tests would end in an error.
      if (e == "click V" || e == "click Insert") read_at_chord_ = clip_->foreign_read_text();
    };
    app_->manage(std::make_shared<InputSimulatorState>(std::move(sim)));
  }
  // Changes build on the settings stored by earlier calls, so a later step has to reset what it no
  // longer wants. The assertion leaves just this helper on failure, not the calling test.
  void set(const std::function<void(AppSettings&)>& change) {
    ASSERT_TRUE(settings::update_settings(*app_, [&](AppSettings& s) {
      // Zeroed before change() runs, so tests do not wait by default but can still choose a delay.
      s.paste_delay_ms = 0;
      s.paste_delay_after_ms = 0;
      change(s);
    }));
  }
  // Turns success into a text too, so one comparison covers both outcomes and a failure prints the
  // unexpected error.
  static std::string err(const Result<void>& r) { return r ? std::string("<ok>") : r.error(); }
  std::string clipboard_text() {
    for (const auto& t : clip_->content())
      if (t.name == "UTF8_STRING") return std::string(t.bytes.begin(), t.bytes.end());
    // Keeps a clipboard without a text target apart from one holding empty text.
    return "<none>";
  }
  std::string script(const std::string& body) {
    auto path = temp_.path() / ("script" + std::to_string(++scripts_) + ".sh");
    // The temporary stream closes at the end of this statement. That has to happen before the
    // script is started, since Linux refuses to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }

  // Declared before app_, whose initializer uses its path, and therefore destroyed after it.
  testing::AppTempDir temp_{"murvelle_paste"};
  std::shared_ptr<platform::FakeShell> app_ = platform::FakeShell::create(temp_.path());
  std::shared_ptr<platform::FakeClipboard> clip_ = std::make_shared<platform::FakeClipboard>();
  platform::FakeInputSimulator* sim_ = nullptr;
  // Stays empty when no paste chord was clicked or the clipboard offered no text at that moment.
  std::optional<std::string> read_at_chord_;
  testing::LogCapture log_;
  int scripts_ = 0;
};

struct MethodRow {
  PasteMethod method;
  settings::AutoSubmitKey key;
  bool auto_submit;
  Events events;
};

TEST_F(Paste, EachMethodSendsItsKeysAndLeavesTheUsersClipboard) {
  using K = settings::AutoSubmitKey;
  // Modifiers are released in reverse order of pressing, and the submit key follows as a separate
  // chord after the paste keys are up. Direct types the text as one event without a paste chord.
  // None sends nothing at all, even with auto-submit on.
  const std::vector<MethodRow> rows{
      {PasteMethod::CtrlV, K::Enter, false, {"press Control", "click V", "release Control"}},
      {PasteMethod::ShiftInsert, K::Enter, true,
       {"press Shift", "click Insert", "release Shift", "press Return", "release Return"}},
      {PasteMethod::CtrlShiftV, K::CtrlEnter, true,
       {"press Control", "press Shift", "click V", "release Shift", "release Control", "press Control",
        "press Return", "release Return", "release Control"}},
      {PasteMethod::Direct, K::CmdEnter, true,
       {"text héllo", "press Meta", "press Return", "release Return", "release Meta"}},
      {PasteMethod::None, K::Enter, true, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(method_log_name(row.method));
    // A fresh shell and simulator for each row keep the events of one method out of the next
    // comparison.
    app_ = platform::FakeShell::create(temp_.path());
    SetUp();
    with_simulator();
    read_at_chord_.reset();
    set([&](AppSettings& s) {
      s.paste_method = row.method;
      s.auto_submit = row.auto_submit;
      s.auto_submit_key = row.key;
    });
    ASSERT_TRUE(paste("héllo", app_));
    EXPECT_EQ(sim_->events(), row.events);
    EXPECT_EQ(clipboard_text(), "SENTINEL");
    // Together with the check above, this shows both halves of the exchange: our text was there at
    // the chord and the user's text came back afterwards.
    if (is_chord_method(row.method)) {
      EXPECT_EQ(read_at_chord_, "héllo");
    }
  }
}

TEST_F(Paste, LegacyRestoreServesEveryTarget) {
  with_simulator();
  // Has no plain-text target on purpose, so a restore that saved text alone would lose everything.
  // The later comparison covers names, bytes and order.
  ClipboardSnapshot rich{{"text/html", {'<', 'b', '>'}}, {"text/uri-list", {'f', ':', '/'}}, {"image/png", {1, 2, 3}}};
  clip_->set_foreign(rich);
  set([](AppSettings& s) { s.paste_method = PasteMethod::CtrlV; });
  ASSERT_TRUE(paste("x", app_));
  EXPECT_EQ(clip_->content(), rich);
  EXPECT_TRUE(log_.contains("[murvelle_lib::clipboard][INFO] Restoring image to clipboard"));
}

// A copy made in our own window: the toolkit hands its content over on this thread. Asked
// over X instead, the owner (this same thread, busy pasting) could never answer.
struct OwnWindowCopy final : platform::ToolkitClipboard {
  // Empty stands for a clipboard that our own window does not own.
  std::optional<ClipboardSnapshot> held;
  std::optional<ClipboardSnapshot> owned_snapshot(size_t) override { return held; }
};

TEST_F(Paste, OwnWindowsCopyComesBackWithoutAskingOverX) {
  const ClipboardSnapshot own{{"UTF8_STRING", {'o', 'w', 'n'}}, {"text/html", {'<', 'i', '>'}}};
  struct Row {
    bool reliable;
    bool own_window;  // else another client (SENTINEL) owns the clipboard
  };
  // Crosses both paste paths with both kinds of owner, since each path has to save the user's
  // content before replacing it.
  for (const Row row : {Row{false, true}, Row{true, true}, Row{false, false}, Row{true, false}}) {
    SCOPED_TRACE(std::string(row.reliable ? "reliable" : "legacy") + (row.own_window ? ", own window" : ", other client"));
    app_ = platform::FakeShell::create(temp_.path());
    clip_ = std::make_shared<platform::FakeClipboard>();
    SetUp();
    with_simulator();
    auto toolkit = std::make_shared<OwnWindowCopy>();
    if (row.own_window) {
      toolkit->held = own;
      // Arms the ordinary save to fail, as it would when the owner cannot answer, so own-window
      // rows succeed only if the toolkit supplies the content.
      clip_->fail("save", "the clipboard owner did not answer in time");
    }
    app_->manage<platform::ToolkitClipboard>(toolkit);
    set([&](AppSettings& s) {
      s.paste_method = PasteMethod::CtrlV;
      s.reliable_paste = row.reliable;
    });
    ASSERT_TRUE(paste("héllo", app_));
    // Content and calls are inspected only once the reliable path has no work left; without this
    // wait the restore might still be outstanding.
    paste_tx::wait_idle(*app_);
    EXPECT_EQ(read_at_chord_, "héllo");
    EXPECT_EQ(clip_->content(), row.own_window ? own : text_content("SENTINEL"));
    const auto calls = clip_->calls();
    // Own content must come without a single save call; another client's must be saved exactly
    // once, so the toolkit's empty answer leads to the ordinary route.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "save"), row.own_window ? 0 : 1);
  }
}

TEST_F(Paste, OurTextCarriesTheSecretHint) {
  with_simulator();
  ClipboardSnapshot during;
  // Replaces the fixture's handler, so it has to perform the clipboard read itself, or the paste
  // would count as unread. The snapshot is taken here because the hint is gone once the user's
  // content returns.
  sim_->on_event = [&](const std::string& e) {
    if (e != "click V") return;
    during = clip_->content();
    read_at_chord_ = clip_->foreign_read_text();
  };
  set([](AppSettings& s) { s.paste_method = PasteMethod::CtrlV; });
  ASSERT_TRUE(paste("x", app_));
  // An assertion because the next lines index the second target.
  ASSERT_EQ(during.size(), 2u);
  EXPECT_EQ(during[1].name, "x-kde-passwordManagerHint");
  EXPECT_EQ(std::string(during[1].bytes.begin(), during[1].bytes.end()), "secret");
}

// Only the transient paste content is hidden from clipboard managers; the text the user
// asked to keep is plain.
TEST_F(Paste, KeptTextCarriesNoHint) {
  // Covers a chord, typed text and no delivery at all: the kept copy must look the same in all
  // three.
  for (auto method : {PasteMethod::CtrlV, PasteMethod::Direct, PasteMethod::None}) {
    SCOPED_TRACE(method_log_name(method));
    app_ = platform::FakeShell::create(temp_.path());
    SetUp();
    with_simulator();
    set([&](AppSettings& s) {
      s.paste_method = method;
      s.clipboard_handling = settings::ClipboardHandling::CopyToClipboard;
    });
    ASSERT_TRUE(paste("kept", app_));
    // Comparing the whole snapshot, not just its text, is what proves that no hint target was
    // added.
    EXPECT_EQ(clip_->content(), text_content("kept"));
  }
}

TEST_F(Paste, FailuresAndWhatFollows) {
  // A failed step releases what it pressed.
  with_simulator();
  // Control is already down when the click fails, so the expected events hold its release but
  // neither the click nor the Return of auto-submit.
  sim_->fail_on("click V", "boom");
  set([](AppSettings& s) { s.paste_method = PasteMethod::CtrlV; s.auto_submit = true; });
  auto r = paste("x", app_);
  EXPECT_EQ(err(r), "Failed to click V key: boom");
  EXPECT_EQ(sim_->events(), (Events{"press Control", "release Control"}));
  EXPECT_EQ(clipboard_text(), "SENTINEL");

  // A NUL types nothing.
  set([](AppSettings& s) { s.paste_method = PasteMethod::Direct; });
  // The explicit length of 3 is needed because a string built from the bare literal would stop at
  // the NUL and hold just "a".
  EXPECT_EQ(err(paste(std::string("a\0b", 3), app_)),
            "Failed to send text directly: text contains a NUL character");

  // No write, no chord.
  clip_->fail("publish", "denied");
  set([](AppSettings& s) { s.paste_method = PasteMethod::ShiftInsert; });
  EXPECT_EQ(err(paste("x", app_)), "Failed to write to clipboard: denied");
  // The simulator keeps its events across pastes, so a list unchanged since the first failure
  // shows that neither of the last two attempts sent anything.
  EXPECT_EQ(sim_->events(), (Events{"press Control", "release Control"}));

  // Delivered, so a failed copy is only a warning.
  set([](AppSettings& s) {
    s.paste_method = PasteMethod::Direct;
    s.auto_submit = false;
    s.clipboard_handling = settings::ClipboardHandling::CopyToClipboard;
  });
  EXPECT_TRUE(paste("y", app_));
  // Looks at the last event because the list still begins with the Control press and release from
  // the first step.
  EXPECT_EQ(sim_->events().back(), "text y");
}

TEST_F(Paste, WithoutSimulator) {
  set([](AppSettings& s) { s.paste_method = PasteMethod::CtrlV; s.reliable_paste = true; });
  // The missing simulator shows up twice: the reliable path gives up and falls back, then the
  // legacy path fails for the same reason, before the user's clipboard is changed.
  EXPECT_EQ(err(paste("x", app_)), kSimulatorMissing);
  EXPECT_EQ(clipboard_text(), "SENTINEL");
  EXPECT_TRUE(log_.contains(std::string("[murvelle_lib::clipboard][WARN] Reliable paste unavailable (") +
                            kSimulatorMissing + "); falling back to legacy paste"));
  set([](AppSettings& s) { s.paste_method = PasteMethod::Direct; });
  EXPECT_EQ(err(paste("x", app_)), kSimulatorMissing);
  // none works and its copy lands; auto-submit is only a warning.
  set([](AppSettings& s) {
    s.paste_method = PasteMethod::None;
    s.auto_submit = true;
    s.append_trailing_space = true;
    s.clipboard_handling = settings::ClipboardHandling::CopyToClipboard;
  });
  EXPECT_TRUE(paste("x ", app_));
  // The trailing space is added even though the text already ends in one, which gives two.
  EXPECT_EQ(clipboard_text(), "x  ");
  EXPECT_TRUE(log_.contains("[murvelle_lib::clipboard][INFO] Using paste method: None, delay before: 0ms, delay after: 0ms"));
}

TEST_F(Paste, ExternalProgram) {
  struct Row {
    std::string body;
    std::string text;
    std::string expected;  // "{}" is the script's path; empty: success
  };
  // Output is trimmed before it is quoted, so ' err ' becomes "err", and the byte written as octal
  // 377 becomes U+FFFD. Exit code 137 is the shell convention 128 + 9 for a process killed by
  // signal 9. The argument of 200 * 1024 = 204800 bytes exceeds the 128 KiB that Linux usually
  // allows for one argument, so the program cannot be started at all.
  const std::vector<Row> rows{
      {"printf '%s' \"$1\" > \"$(dirname \"$0\")/arg\"", "a b 'c'", ""},
      {"echo ' out '; echo ' err ' >&2; exit 2", "x",
       "External script '{}' failed with exit code 2. stderr: err, stdout: out"},
      {"printf 'bad\\377'; exit 1", "x", "External script '{}' failed with exit code 1. stderr: , stdout: bad\xEF\xBF\xBD"},
      {"kill -9 $$", "x", "External script '{}' failed with exit code 137. stderr: , stdout: "},
      {"exit 0", std::string("a\0b", 3), "Failed to execute external script '{}': argument contains a NUL character"},
      {"exit 0", std::string(200 * 1024, 'a'), "Failed to execute external script '{}': Argument list too long"},
      {"sleep 20", "x", "External script '{}' did not finish within 300 ms and was stopped"},
  };
  for (const auto& row : rows) {
    const std::string path = script(row.body);
    SCOPED_TRACE(row.body);
    set([&](AppSettings& s) { s.paste_method = PasteMethod::ExternalScript; s.external_script_path = path; });
    // The 300 ms limit applies to all rows, but just the script that sleeps for 20 s is meant to
    // reach it.
    auto r = paste(row.text, app_, PasteOptions{std::chrono::milliseconds(300)});
    std::string expected = row.expected;
    // The path is known only at run time, so it is filled in here. Success rows have an empty
    // expectation without a placeholder and stay empty.
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, path);
    EXPECT_EQ(r ? std::string() : r.error(), expected);
  }
  // Written by the first row's script into its own directory. It shows that the text arrived as
  // one argument with spaces and quotes intact, not split or interpreted by a shell.
  std::ifstream arg(temp_.path() / "arg");
  std::string got((std::istreambuf_iterator<char>(arg)), {});
  EXPECT_EQ(got, "a b 'c'");
  set([](AppSettings& s) { s.external_script_path = ""; });
  EXPECT_EQ(err(paste("x", app_)), "External script path is not configured");
}

TEST_F(Paste, MainThreadClosure) {
  set([](AppSettings& s) { s.paste_method = PasteMethod::Direct; });
  // The callback answers whether the operation was cancelled. Here it says yes, so the text is
  // dropped without an error event, although pasting would have failed for lack of a simulator.
  paste_on_main_thread({app_, "x", std::chrono::steady_clock::now(), [] { return true; }});
  EXPECT_TRUE(app_->emitted().empty());
  EXPECT_TRUE(log_.contains("[murvelle_lib::actions][DEBUG] Transcription operation cancelled before paste"));
  paste_on_main_thread({app_, "x", std::chrono::steady_clock::now(), [] { return false; }});
  // With nothing emitted by the cancelled call, the single event belongs to the second one, which
  // went ahead and failed.
  ASSERT_EQ(app_->emitted().size(), 1u);
  EXPECT_EQ(app_->emitted()[0].event, "paste-error");
  EXPECT_EQ(app_->emitted()[0].payload, platform::Json(kSimulatorMissing));
  // The indicators return to idle after a failed paste as well.
  EXPECT_EQ(indicators(*app_)->tray, TrayState::Idle);
}

// A paste sent while a key is still down goes to the grab that key set off, never to the
// target: nothing is sent, the clipboard stays the user's, and the failure is reported.
// Typed text waits for the modifiers too: under a held Ctrl its letters would be control keys.
TEST_F(Paste, KeysStillHeldSendNothingAndAreReported) {
  struct Row {
    PasteMethod method;
    bool reliable;
    // Defaults to false, so rows that leave it out hold ordinary keys. Direct appears both ways
    // because typing has to wait for either kind.
    bool only_modifiers = false;
  };
  for (const Row row : {Row{PasteMethod::CtrlV, false}, Row{PasteMethod::CtrlV, true}, Row{PasteMethod::ShiftInsert, false},
                        Row{PasteMethod::CtrlShiftV, true}, Row{PasteMethod::Direct, false},
                        Row{PasteMethod::Direct, false, true}}) {
    SCOPED_TRACE(method_log_name(row.method) + (row.reliable ? " reliable" : "") +
                 (row.only_modifiers ? " modifiers" : ""));
    app_ = platform::FakeShell::create(temp_.path());
    SetUp();
    with_simulator();
    (row.only_modifiers ? sim_->modifiers_held : sim_->keys_held) = true;
    set([&](AppSettings& s) {
      s.paste_method = row.method;
      s.reliable_paste = row.reliable;
    });
    paste_on_main_thread({app_, "x", std::chrono::steady_clock::now(), [] { return false; }});
    // The outcome may arrive after paste_on_main_thread() returns, so both the pastes and the
    // reliable transactions are waited for before anything is checked.
    wait_pastes_idle(*app_);
    paste_tx::wait_idle(*app_);
    EXPECT_EQ(sim_->events(), Events{});
    EXPECT_EQ(clipboard_text(), "SENTINEL");
    // Exactly one event: the failure is reported once, whichever path was chosen.
    ASSERT_EQ(app_->emitted().size(), 1u);
    EXPECT_EQ(app_->emitted()[0].event, "paste-error");
    EXPECT_EQ(app_->emitted()[0].payload, platform::Json("The text was not pasted: keys were still held down after 5 s"));
    // Guards against a run that reports the error and still logs success.
    EXPECT_FALSE(log_.contains("Text pasted successfully"));
  }
}

// Our own window gets the chord and reads the clipboard on the main loop, as GTK does: the
// paste's waits must leave that loop running, or the window reads the clipboard given back.
TEST_F(Paste, OwnWindowReadsThePasteWhileItWaits) {
  struct Row {
    PasteMethod method;
    bool reliable;
    uint64_t delay_after_ms;
  };
  // The delays of 60 ms and 1000 ms make the legacy path wait after the chord, which is when the
  // window needs the main loop. The reliable row has no such delay.
  for (const Row row : {Row{PasteMethod::CtrlV, false, 60}, Row{PasteMethod::ShiftInsert, false, 60},
                        Row{PasteMethod::CtrlV, false, 1000}, Row{PasteMethod::CtrlV, true, 0}}) {
    SCOPED_TRACE(method_log_name(row.method) + (row.reliable ? " reliable" : "") + " " +
                 std::to_string(row.delay_after_ms));
    app_ = platform::FakeShell::create(temp_.path());
    SetUp();
    // Registered in this test so that the paste can wait on a background task while this thread
    // plays the main loop.
    app_->manage(std::make_shared<platform::TaskRuntime>());
    with_simulator();
    // Our GTK owns nothing; it answers only on the main thread.
    auto toolkit = std::make_shared<OwnWindowCopy>();
    app_->manage<platform::ToolkitClipboard>(toolkit);
    std::atomic<bool> read{false};
    std::optional<std::string> got;
    sim_->on_event = [&](const std::string& e) {
      if (e != "click V" && e != "click Insert") return;
      // Queues the read instead of doing it inside the key event, so it happens only when the loop
      // below runs, as it would for a real window.
      app_->post([&] {
        got = clip_->foreign_read_text();
        read = true;
      });
    };
    set([&](AppSettings& s) {
      s.paste_method = row.method;
      s.reliable_paste = row.reliable;
      s.paste_delay_after_ms = row.delay_after_ms;
    });
    paste_on_main_thread({app_, "héllo", std::chrono::steady_clock::now(), [] { return false; }});
    // Drives the loop by hand until the read has happened. At 1 ms or more per turn, 5000 turns
    // give a stuck paste at least 5 s before the checks fail instead of hanging.
    for (int i = 0; i < 5000 && !read; ++i) {
      app_->run_pending();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    wait_pastes_idle(*app_);
    paste_tx::wait_idle(*app_);
    // A last turn after both waits, so that anything posted as the paste finished, such as an
    // error event, has run before the checks.
    app_->run_pending();
    EXPECT_EQ(got, "héllo");
    EXPECT_EQ(clipboard_text(), "SENTINEL");
    EXPECT_TRUE(app_->emitted().empty());
    // Stops the runtime while the locals captured by reference in the event handler still exist,
    // and before the next row replaces app_.
    app_->try_state<platform::TaskRuntime>()->shutdown();
  }
}

// The target reads the clipboard when it gets to the chord, which on a loaded machine is long
// after the delay: the user's clipboard comes back only once it has, and a chord that nobody
// answers (a window that closed meanwhile) is no paste. A clipboard manager reading each new
// content may come first; one that takes the text over keeps it, and the target gets it there.
TEST_F(Paste, TheUsersClipboardReturnsOnlyAfterTheTargetsRead) {
  using namespace std::chrono_literals;
  using platform::ClipboardReader;
  struct Step {
    // Counted from the chord, not from the step before: with 0 ms and 300 ms the second step comes
    // 300 ms after the chord.
    std::chrono::milliseconds after;  // since the chord
    enum { TargetReads, ManagerReads, ManagerTakes } what;
  };
  struct Row {
    std::string name;
    PasteMethod method;
    bool reliable;
    std::vector<Step> steps;
    std::string result;
    std::string left = "SENTINEL";  // on the clipboard afterwards
  };
  // The 400 ms in this text comes from read_wait below, so the two have to change together.
  const std::string unread = "The text was not pasted: no application read it from the clipboard within 400 ms";
  // The late reads at 150 ms and 300 ms lie inside the 400 ms wait, so they must succeed, while
  // rows without steps must run into it. When a manager takes the text over, the expected leftover
  // is our text: the manager now owns the clipboard and its content must not be overwritten by the
  // restore.
  const std::vector<Row> rows{
      {"target late", PasteMethod::CtrlV, false, {{150ms, Step::TargetReads}}, "<ok>"},
      {"target late", PasteMethod::ShiftInsert, false, {{150ms, Step::TargetReads}}, "<ok>"},
      {"target late", PasteMethod::CtrlV, true, {{150ms, Step::TargetReads}}, "<ok>"},
      {"never read", PasteMethod::CtrlV, false, {}, unread},
      {"never read", PasteMethod::CtrlShiftV, false, {}, unread},
      {"manager first", PasteMethod::CtrlV, false, {{0ms, Step::ManagerReads}, {300ms, Step::TargetReads}}, "<ok>"},
      {"manager first", PasteMethod::CtrlV, true, {{0ms, Step::ManagerReads}, {300ms, Step::TargetReads}}, "<ok>"},
      // The focus lies with another client than the reader: its read counts after a while.
      {"manager alone", PasteMethod::CtrlV, false, {{0ms, Step::ManagerReads}}, "<ok>"},
      {"manager alone", PasteMethod::CtrlV, true, {{0ms, Step::ManagerReads}}, "<ok>"},
      {"manager takes it", PasteMethod::CtrlV, false, {{50ms, Step::ManagerTakes}, {150ms, Step::TargetReads}}, "<ok>",
       "héllo"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + " " + method_log_name(row.method) + (row.reliable ? " reliable" : ""));
    app_ = platform::FakeShell::create(temp_.path());
    clip_ = std::make_shared<platform::FakeClipboard>();
    SetUp();
    with_simulator();
    std::thread target;
    std::optional<std::string> got;
    sim_->on_event = [&](const std::string& e) {
      if (!row.steps.empty() && (e == "click V" || e == "click Insert"))
        target = std::thread([&] {
          // The steps need a thread of their own because paste() is waiting on the test's thread
          // for the very read they perform.
          const auto chord = std::chrono::steady_clock::now();
          for (const auto& step : row.steps) {
            std::this_thread::sleep_until(chord + step.after);
            if (step.what == Step::ManagerTakes) {
              // Reads as another client and then publishes the same text as its own, so the
              // target's later read is served by the manager.
              clip_->set_foreign(text_content(*clip_->foreign_read_text(ClipboardReader::Other)));
            } else {
              auto text = clip_->foreign_read_text(step.what == Step::TargetReads ? ClipboardReader::Focused
                                                                                  : ClipboardReader::Other);
              if (step.what == Step::TargetReads) got = text;
            }
          }
        });
    };
    set([&](AppSettings& s) {
      s.paste_method = row.method;
      s.reliable_paste = row.reliable;
    });
    PasteOptions options;
    options.read_wait = 400ms;
    EXPECT_EQ(err(paste("héllo", app_, options)), row.result);
    // Must come before got is examined, since the other thread writes it without a lock. Rows
    // without steps start no thread, hence the joinable() test.
    if (target.joinable()) target.join();
    paste_tx::wait_idle(*app_);
    // Rows in which just a manager reads, or nobody does, leave got empty.
    if (std::any_of(row.steps.begin(), row.steps.end(), [](const Step& s) { return s.what == Step::TargetReads; })) {
      EXPECT_EQ(got, "héllo");
    }
    EXPECT_EQ(clipboard_text(), row.left);
  }
}

TEST(DurationText, Units) {
  using namespace std::chrono;
  // Picks the largest unit that gives at least 1 and keeps the fraction without trailing zeros:
  // 85200 µs is 85.2 ms, and 2 s has no decimals.
  EXPECT_EQ(duration_text(microseconds(85200)), "85.2ms");
  EXPECT_EQ(duration_text(seconds(2)), "2s");
  EXPECT_EQ(duration_text(nanoseconds(1500)), "1.5µs");
}

TEST(LossyUtf8, InvalidBytesBecomeReplacement) {
  EXPECT_EQ(lossy_utf8("a\xC3\xA9"), "a\xC3\xA9");
  // The literal is split because a hex escape takes in all following hex digits, and 'b' is one of
  // them.
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A three-byte sequence cut short after two bytes gives two replacements, one for each byte
  // rather than one for the broken sequence.
  EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // These bytes would encode the surrogate U+D800, which UTF-8 does not allow, so all three are
  // replaced one by one.
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace murvelle::clipboard
