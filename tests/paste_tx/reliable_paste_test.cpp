// The reliable paste's settling on a fake clipboard whose reads the test scripts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

#include "input_state/input_state.hpp"
#include "lib/log_capture.hpp"
#include "paste_tx/reliable_paste.hpp"
#include "platform/fake/fake_input.hpp"
#include "platform/fake/fake_shell.hpp"

namespace murvelle::paste_tx {
namespace {

using platform::ClipboardSnapshot;
using namespace std::chrono_literals;

// A snapshot lists data types with their bytes; this one holds a single plain-text entry, so
// comparing snapshots also shows that no other type was left behind.
ClipboardSnapshot text_content(const std::string& t) { return {{"UTF8_STRING", {t.begin(), t.end()}}}; }
constexpr const char* kInfo = "[murvelle_lib::paste_tx::windows][INFO] [reliable-paste] ";

// How the application being pasted into behaves when the paste key is clicked.
enum class Target { ReadsTwice, Silent, TakesClipboard, ChordFails };

// One behaviour with the log lines it must cause, in order, the clipboard left at the end, and
// whether Return was pressed.
struct Row {
  Target target;
  settings::ClipboardHandling handling;
  std::vector<std::string> lines;
  ClipboardSnapshot after;
  bool submitted;
  // Why the paste is not done; none: the target took it.
  std::optional<std::string> not_delivered = std::nullopt;
};

TEST(ReliablePaste, SettlesByHowTheTargetReads) {
  using H = settings::ClipboardHandling;
  // Return follows only when the target read the text. A lost clipboard is a case of its own:
  // nothing is reported as undelivered, yet Return is not pressed and the new content stays. The
  // 300 ms in the silent row is the no_read time set on the request below.
  const std::vector<Row> rows{
      {Target::ReadsTwice, H::DontModify, {"settling: reads went quiet", "restored previous clipboard"},
       text_content("SENTINEL"), true},
      {Target::ReadsTwice, H::CopyToClipboard, {"settling: reads went quiet", "left transcript on clipboard as plain text"},
       text_content("hello"), true},
      {Target::Silent, H::DontModify, {"settling: no read within timeout, restoring anyway", "restored previous clipboard"},
       text_content("SENTINEL"), false, "The text was not pasted: no application read it from the clipboard within 300 ms"},
      {Target::TakesClipboard, H::DontModify,
       {"settling: clipboard ownership lost", "clipboard changed externally; leaving it untouched"},
       text_content("NEW"), false},
      {Target::ChordFails, H::DontModify,
       {"settling: chord injection failed, restoring quickly", "restored previous clipboard"},
       text_content("SENTINEL"), false, "Failed to click V key: no XTEST"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.target));
    testing::LogCapture log;
    auto app = platform::FakeShell::create();
    auto clip = std::make_shared<platform::FakeClipboard>();
    app->manage<platform::Clipboard>(clip);
    // Stands for what the user had copied before the paste, which most rows expect to find again.
    clip->set_foreign(text_content("SENTINEL"));
    auto sim_owned = std::make_unique<platform::FakeInputSimulator>();
    // Kept to read the events later, since ownership moves into the shell's state below.
    auto* sim = sim_owned.get();
    std::thread reader;
    if (row.target == Target::ChordFails) sim->fail_on("click V", "no XTEST");
    // Runs inside the paste's own key click. The reads that need a pause therefore happen on
    // another thread, as sleeping here would hold up the paste itself; the second read comes 80 ms
    // later, while the paste is still settling.
    sim->on_event = [&](const std::string& e) {
      if (e != "click V") return;
      if (row.target == Target::ReadsTwice)
        reader = std::thread([&] {
          (void)clip->foreign_read_text();
          std::this_thread::sleep_for(80ms);
          (void)clip->foreign_read_text();
        });
      if (row.target == Target::TakesClipboard) clip->set_foreign(text_content("NEW"));
    };
    app->manage(std::make_shared<clipboard::InputSimulatorState>(std::move(sim_owned)));

    Request request;
    request.text = "hello";
    request.auto_submit = true;
    request.clipboard_handling = row.handling;
    request.timings.no_read = 300ms;
    auto sent = reliable_paste(app, request);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->not_delivered, row.not_delivered);
    // reliable_paste returns before the clipboard is settled, so the log and the clipboard are
    // compared only after this wait.
    wait_idle(*app);
    // The thread uses this iteration's locals, and destroying a thread that has not been joined
    // would end the program.
    if (reader.joinable()) reader.join();

    std::vector<std::string> got;
    for (const auto& l : log.lines()) {
      if (!l.starts_with(kInfo)) continue;
      const std::string rest = l.substr(strlen(kInfo));
      // Keeps only the lines about the outcome. The break stops a line that holds two of these
      // words from being added twice.
      for (const char* word : {"settling", "restored", "left", "changed externally"})
        if (rest.find(word) != std::string::npos) {
          got.push_back(rest);
          break;
        }
    }
    EXPECT_EQ(got, row.lines);
    EXPECT_EQ(clip->content(), row.after);
    const auto events = sim->events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "press Return") == 1, row.submitted);
    if (row.target == Target::ReadsTwice) {
      const auto lines = log.lines();
      // The target reads twice, but only one read is logged.
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [](const std::string& l) { return l.find("clipboard read ") != std::string::npos; }),
                1);
    }
  }
}

TEST(ReliablePaste, NewerPasteSettlesTheOlderAndTheUsersClipboardReturns) {
  testing::LogCapture log;
  auto app = platform::FakeShell::create();
  auto clip = std::make_shared<platform::FakeClipboard>();
  app->manage<platform::Clipboard>(clip);
  clip->set_foreign(text_content("SENTINEL"));
  auto sim = std::make_unique<platform::FakeInputSimulator>();
  int chords = 0;
  std::optional<std::string> first_read, second_read;
  // The target reads each paste while its paste key is down; the first is still settling when
  // the second comes.
  sim->on_event = [&](const std::string& e) {
    if (e != "click V") return;
    (++chords == 1 ? first_read : second_read) = clip->foreign_read_text();
  };
  app->manage(std::make_shared<clipboard::InputSimulatorState>(std::move(sim)));
  Request first;
  first.text = "one";
  // There is no wait after this paste, so it is still settling when the next one starts.
  ASSERT_TRUE(reliable_paste(app, first));
  Request second;
  second.text = "two";
  second.timings.no_read = 300ms;
  ASSERT_TRUE(reliable_paste(app, second));
  EXPECT_EQ(first_read, "one");
  EXPECT_EQ(second_read, "two");
  wait_idle(*app);
  // When the second paste began, the clipboard held "one". Restoring that would lose the user's
  // content, so the original must be carried over from the first paste.
  EXPECT_EQ(clip->content(), text_content("SENTINEL"));
}

TEST(ReliablePaste, UnavailableReasons) {
  auto app = platform::FakeShell::create();
  auto clip = std::make_shared<platform::FakeClipboard>();
  app->manage<platform::Clipboard>(clip);
  // The clipboard is already registered, so the missing simulator is the only reason left to fail.
  EXPECT_EQ(reliable_paste(app, {}).error(), clipboard::kSimulatorMissing);
  app->manage(std::make_shared<clipboard::InputSimulatorState>(std::make_unique<platform::FakeInputSimulator>()));
  // With a simulator present, the failure now comes from publishing, and the clipboard's own
  // reason ends the message.
  clip->fail("publish", "taken");
  EXPECT_EQ(reliable_paste(app, {}).error(), "could not publish to the clipboard: taken");
  wait_idle(*app);
}

}  // namespace
}  // namespace murvelle::paste_tx
