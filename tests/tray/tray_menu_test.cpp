// The tray menu's actions on a fake shell, with a history database of the ten columns in the
// data folder and an in-memory clipboard.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clipboard/indicators.hpp"
#include "input_state/input_state.hpp"
#include "lib/log_capture.hpp"
#include "managers/history/sqlite.hpp"
#include "platform/fake/fake_input.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/fake/fake_tray.hpp"
#include "settings/settings_store.hpp"
#include "shortcut/shortcut.hpp"
#include "support/app_temp_dir.hpp"
#include "tray/tray_menu.hpp"

namespace murvelle::tray {
namespace {

// history() fills just file_name, timestamp, title, transcription_text and post_processed_text, so
// the other columns take what the schema gives them: saved 0, post_process_prompt NULL,
// post_process_requested 0 and source 'microphone'.
constexpr const char* kSchema =
    "CREATE TABLE transcription_history (id INTEGER PRIMARY KEY AUTOINCREMENT, file_name TEXT NOT NULL, "
    "timestamp INTEGER NOT NULL, saved BOOLEAN NOT NULL DEFAULT 0, title TEXT NOT NULL, "
    "transcription_text TEXT NOT NULL, post_processed_text TEXT, post_process_prompt TEXT, "
    "post_process_requested BOOLEAN NOT NULL DEFAULT 0, source TEXT NOT NULL DEFAULT 'microphone')";

// Holds the three values the copy cases vary. A nullopt post_processed is stored as NULL, which
// must stay distinct from an empty string: the first falls back to text, the second does not.
struct Row {
  int64_t timestamp;
  std::string text;
  std::optional<std::string> post_processed;
};

// Each test gets its own temporary data folder, a hidden main window, a fake clipboard and a fake
// tray. Tests send menu ids or icon events to the handlers and then read the shell, the clipboard
// or the captured log.
class TrayMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::WindowOptions main;
    main.label = "main";
    main.visible = false;
    // The window starts hidden so that a later visible state shows an action opened it. It has to
    // exist, because main_visible() dereferences it without a check.
    ASSERT_TRUE(app_->create_window(main));
    app_->manage<platform::Clipboard>(clipboard_);
    app_->manage<platform::TrayIcon>(std::make_shared<platform::FakeTray>());
    // Just the path is set here. The file appears when history() runs, so a test can also run
    // without a database.
    db_ = *app_->app_data_dir() / "history.db";
  }
  // Builds the database from nothing on each call. The old file is removed first because kSchema
  // has no IF NOT EXISTS and would fail on an existing table.
  void history(const std::vector<Row>& rows) {
    std::filesystem::create_directories(db_.parent_path());
    std::filesystem::remove(db_);
    auto db = history::sqlite::Connection::open(db_);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->execute_batch(kSchema));
    for (const auto& r : rows) {
      history::sqlite::Value post = history::sqlite::null_or(r.post_processed);
      ASSERT_TRUE(db->execute("INSERT INTO transcription_history (file_name, timestamp, title, transcription_text, "
                              "post_processed_text) VALUES ('a.wav', ?1, 't', ?2, ?3)",
                              {history::sqlite::Value(r.timestamp), history::sqlite::Value(r.text), post}));
    }
  }
  std::string clipboard_text() {
    auto text = clipboard_->read_text();
    return text ? *text : "<none>";
  }
  bool main_visible() { return app_->fake_window("main")->visible(); }

  testing::LogCapture log_;
  testing::AppTempDir temp_{"tray-menu"};
  // Declared after temp_ because its initializer calls temp_.path(), and members are initialized
  // in declaration order.
  std::shared_ptr<platform::FakeShell> app_ = platform::FakeShell::create(temp_.path());
  std::shared_ptr<platform::FakeClipboard> clipboard_ = std::make_shared<platform::FakeClipboard>();
  std::filesystem::path db_;
};

// Each case expects one log line and one clipboard content. The entry is picked by timestamp, not
// by insertion order: the rows 3, 9, 4 yield the text of 9.
TEST_F(TrayMenu, CopyLastTranscript) {
  const std::string warn = "[murvelle_lib::tray][WARN] ";
  struct Case {
    const char* name;
    std::optional<std::vector<Row>> rows;  // nullopt: no database file
    // Compared as a prefix, because the "no database" line goes on with the database's own error
    // text.
    std::string line;
    std::string clipboard;
  };
  // An entry with empty raw text counts as unfinished even when it has post-processed text, as the
  // row with "pp" shows. An entry of mere whitespace, here including U+3000, counts as completed
  // but blank; it ends the copy with a warning and does not fall back to "older". Text that is
  // copied keeps its spaces: "  hi  " arrives untrimmed.
  const std::vector<Case> cases = {
      {"no database", std::nullopt, "[murvelle_lib::tray][ERROR] Failed to fetch last completed transcription entry: ",
       "<none>"},
      {"empty", std::vector<Row>{}, warn + "No completed transcription history entries available for tray copy.", "<none>"},
      {"only unfinished", std::vector<Row>{{5, "", "pp"}, {6, "", std::nullopt}},
       warn + "No completed transcription history entries available for tray copy.", "<none>"},
      {"newest blank, no fallback", std::vector<Row>{{1, "older", std::nullopt}, {9, " \t\u3000\n", std::nullopt}},
       warn + "Last completed transcription is empty; skipping tray copy.", "<none>"},
      {"empty post-processed wins", std::vector<Row>{{9, "raw", ""}},
       warn + "Last completed transcription is empty; skipping tray copy.", "<none>"},
      {"post-processed wins", std::vector<Row>{{3, "older", std::nullopt}, {9, "raw", "polished"}, {4, "mid", std::nullopt}},
       "[murvelle_lib::tray][INFO] Copied last transcript to clipboard via tray.", "polished"},
      {"kept as stored", std::vector<Row>{{9, "  hi  ", std::nullopt}},
       "[murvelle_lib::tray][INFO] Copied last transcript to clipboard via tray.", "  hi  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new clipboard and shell per case keep text copied by an earlier case out of the next one.
    // The shell uses the same folder, so db_ still points into its data directory.
    clipboard_ = std::make_shared<platform::FakeClipboard>();
    app_ = platform::FakeShell::create(temp_.path());
    app_->manage<platform::Clipboard>(clipboard_);
    if (c.rows)
      history(*c.rows);
    else
      std::filesystem::remove(db_);
    // The log is shared by the whole loop, so the line count is taken before the event and must
    // grow by exactly one.
    const size_t before = log_.lines().size();
    handle_tray_menu_event(*app_, "copy_last_transcript");
    const auto lines = log_.lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_TRUE(lines.back().starts_with(c.line)) << lines.back();
    EXPECT_EQ(clipboard_text(), c.clipboard);
  }
  // A failing clipboard is reported and nothing else happens.
  history({{9, "text", std::nullopt}});
  // app_ and clipboard_ are still the pair from the loop's last case, so the failure set here
  // reaches the clipboard the handler writes to.
  clipboard_->fail("write_text", "owner gone");
  handle_tray_menu_event(*app_, "copy_last_transcript");
  EXPECT_TRUE(log_.contains(
      "[murvelle_lib::tray][ERROR] Failed to copy last transcript to clipboard: Failed to write to clipboard: owner gone"));
}

TEST_F(TrayMenu, EntriesByExactId) {
  // These settings turn the two valid ids sent below into no-ops: update checks are off, and
  // "small" is already the selected model.
  ASSERT_TRUE(settings::update_settings(*app_, [](settings::AppSettings& s) {
    s.update_checks_enabled = false;
    s.selected_model = "small";
  }));
  // Near misses must not match: different case, a suffix, a leading space, the empty id, and
  // "model_select" without its colon. "version" and "model_submenu" are ids of real menu rows that
  // carry no action.
  for (const char* ignored : {"Quit", "settings2", " quit", "", "model_select", "version", "model_submenu"})
    handle_tray_menu_event(*app_, ignored);
  handle_tray_menu_event(*app_, "check_updates");
  handle_tray_menu_event(*app_, "model_select:small");
  EXPECT_FALSE(main_visible());
  EXPECT_TRUE(app_->emitted().empty());
  EXPECT_FALSE(app_->exit_code());
  // The switch-thread state is registered by the first switch, so its absence shows that choosing
  // the selected model started none.
  EXPECT_FALSE(app_->try_state<TraySwitchThreads>());

  // With checks enabled the id ignored above now shows the window and emits a single event with a
  // null payload.
  ASSERT_TRUE(settings::update_settings(*app_, [](settings::AppSettings& s) { s.update_checks_enabled = true; }));
  handle_tray_menu_event(*app_, "check_updates");
  EXPECT_TRUE(main_visible());
  ASSERT_EQ(app_->emitted().size(), 1u);
  EXPECT_EQ(app_->emitted()[0].event, "check-for-updates");
  EXPECT_TRUE(app_->emitted()[0].payload.is_null());

  handle_tray_menu_event(*app_, "unload_model");
  EXPECT_TRUE(log_.contains("[murvelle_lib][WARN] No model is currently loaded."));

  // Another id (also an empty one) starts one switch, which fails without managers.
  handle_tray_menu_event(*app_, "model_select:");
  ASSERT_TRUE(app_->try_state<TraySwitchThreads>());
  EXPECT_EQ(app_->try_state<TraySwitchThreads>()->started(), 1u);
  const std::string failed = "[murvelle_lib][ERROR] Failed to switch model via tray: ";
  auto switch_logged = [&] {
    for (const auto& l : log_.lines())
      if (l.starts_with(failed)) return true;
    return false;
  };
  // The switch runs on its own thread and logs its failure later. Polling ends as soon as the line
  // appears and gives up after 500 waits of 10 ms, about five seconds.
  for (int i = 0; i < 500 && !switch_logged(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(switch_logged());

  handle_tray_menu_event(*app_, "quit");
  // The exit code is optional and was unset above, so comparing with 0 also proves that an exit
  // was requested.
  EXPECT_EQ(app_->exit_code(), 0);
}

// Cancel abandons whatever runs, as the cancel shortcut does: the tray goes back to idle.
TEST_F(TrayMenu, CancelReturnsTheDictationToIdle) {
  // Starting from Recording makes the Idle state checked below a result of the cancel and not the
  // initial value.
  clipboard::change_tray_icon(*app_, clipboard::TrayState::Recording);
  handle_tray_menu_event(*app_, "cancel");
  EXPECT_TRUE(log_.contains("[murvelle_lib::utils][INFO] Initiating operation cancellation..."));
  EXPECT_TRUE(log_.contains("[murvelle_lib::utils][INFO] Operation cancellation completed - returned to idle state"));
  {
    // The indicators are read under their own mutex, and the enclosing braces release it before
    // the cancel queue is drained.
    auto indicators = clipboard::indicators(*app_);
    std::lock_guard lock(indicators->mutex);
    EXPECT_EQ(indicators->tray, clipboard::TrayState::Idle);
    EXPECT_FALSE(indicators->overlay_visible);
  }
  // The cancel key's release runs on a queue that must not outlive the shell's last holder.
  shortcut::drain_cancel_queue(*app_);
}

// A left click opens the window on release, not on press, while a left double click opens it even
// when reported with Down. Other buttons and pointer movement leave it hidden.
TEST_F(TrayMenu, IconEvents) {
  using platform::TrayButtonState;
  using platform::TrayMouseButton;
  using platform::TrayMouseKind;
  struct Case {
    platform::TrayIconEvent event;
    bool shows;
  };
  const std::vector<Case> cases = {
      {{TrayMouseKind::Click, TrayMouseButton::Left, TrayButtonState::Down}, false},
      {{TrayMouseKind::Click, TrayMouseButton::Right, TrayButtonState::Up}, false},
      {{TrayMouseKind::Click, TrayMouseButton::Middle, TrayButtonState::Up}, false},
      {{TrayMouseKind::DoubleClick, TrayMouseButton::Right, TrayButtonState::Up}, false},
      {{TrayMouseKind::Enter, TrayMouseButton::Left, TrayButtonState::Up}, false},
      {{TrayMouseKind::Move, TrayMouseButton::Left, TrayButtonState::Up}, false},
      {{TrayMouseKind::Leave, TrayMouseButton::Left, TrayButtonState::Up}, false},
      {{TrayMouseKind::Click, TrayMouseButton::Left, TrayButtonState::Up}, true},
      {{TrayMouseKind::DoubleClick, TrayMouseButton::Left, TrayButtonState::Down}, true},
  };
  // The window is hidden again before each event; otherwise the double click row would pass on the
  // visibility left by the click before it.
  for (const auto& c : cases) {
    (void)app_->fake_window("main")->hide();
    on_tray_icon_event(*app_, c.event);
    EXPECT_EQ(main_visible(), c.shows) << static_cast<int>(c.event.kind) << "/" << static_cast<int>(c.event.button);
  }
}

// The created icon starts with its first menu and follows the model's state from any
// thread; a tray the desktop cannot give is logged and the start goes on.
TEST(TrayCreation, FirstMenuThenEveryModelStateChange) {
  testing::LogCapture log;
  testing::AppTempDir temp{"tray-create"};
  auto app = platform::FakeShell::create(temp.path());
  // Atomic because the callback may run on the tray's worker while the test thread changes the
  // value.
  std::atomic<bool> loaded{false};
  TraySources sources;
  sources.model_loaded = [&] { return loaded.load(); };
  sources.resource_dir = MURVELLE_TEST_RESOURCE_DIR;
  std::shared_ptr<platform::FakeTray> tray;
  // The factory keeps the fake it returns, so the test can inspect the very tray that received the
  // first menu in its options.
  auto made = create_tray_icon(*app, sources, [&](platform::TrayOptions o) -> Result<std::shared_ptr<platform::TrayIcon>> {
    tray = std::make_shared<platform::FakeTray>(std::move(o));
    return tray;
  });
  ASSERT_TRUE(made) << made.error();
  // The order matters: drain() lets the worker finish its snapshot and post the apply, then
  // run_pending() runs it. The result is nullopt when the menu or the entry is missing, which
  // keeps "absent" apart from "disabled".
  auto unload_enabled = [&] {
    app->try_state<TraySyncState>()->drain();
    app->run_pending();
    const auto menu = tray->menu();
    if (!menu) return std::optional<bool>();
    for (const auto& e : menu->entries)
      if (e.id == "unload_model") return std::optional(e.enabled);
    return std::optional<bool>();
  };
  EXPECT_EQ(unload_enabled(), false);
  EXPECT_EQ(tray->tooltip(), "Murvelle v1.1.1");
  loaded = true;
  // The value is set before the event, since the snapshot reads it. Joining the thread ensures the
  // emit has returned before unload_enabled() drains.
  std::thread([&] { app->emit("model-state-changed", platform::Json{{"event_type", "loading_completed"}}); }).join();
  EXPECT_EQ(unload_enabled(), true);
  loaded = false;
  app->emit("model-state-changed", platform::Json{{"event_type", "unloaded"}});
  EXPECT_EQ(unload_enabled(), false);

  // A factory that fails still gives a successful creation: no TrayIcon is registered and the
  // reason goes to the log as a warning.
  auto without = platform::FakeShell::create(temp.path());
  EXPECT_TRUE(create_tray_icon(*without, sources, [](platform::TrayOptions) -> Result<std::shared_ptr<platform::TrayIcon>> {
    return fail("no session bus");
  }));
  EXPECT_FALSE(without->try_state<platform::TrayIcon>());
  EXPECT_TRUE(log.contains("[murvelle_lib::tray][WARN] No tray icon this run: no session bus"));
  // No check follows: the event just has to return normally on a shell that has no tray.
  without->emit("model-state-changed", nullptr);
}

// The model submenu lists the downloaded models: a deletion, a finished download or a rescan
// changes them without any load or unload, and the menu follows each of them.
TEST(TrayCreation, ModelSubmenuFollowsTheDownloadedModels) {
  testing::AppTempDir temp{"tray-models"};
  auto app = platform::FakeShell::create(temp.path());
  // Guards downloaded, which the test thread writes and the models callback may read on the tray's
  // worker.
  std::mutex mutex;
  bool downloaded = true;
  TraySources sources;
  sources.models = [&] {
    std::lock_guard lock(mutex);
    return std::vector<std::pair<TrayModel, bool>>{{{"small", "Whisper Small"}, downloaded}};
  };
  sources.model_loaded = [] { return false; };
  sources.resource_dir = MURVELLE_TEST_RESOURCE_DIR;
  std::shared_ptr<platform::FakeTray> tray;
  ASSERT_TRUE(create_tray_icon(*app, sources, [&](platform::TrayOptions o) -> Result<std::shared_ptr<platform::TrayIcon>> {
    tray = std::make_shared<platform::FakeTray>(std::move(o));
    return tray;
  }));
  // Collects the submenu's child ids after the worker and the queue have run. With no model
  // downloaded the expected result is an empty list.
  auto listed = [&] {
    app->try_state<TraySyncState>()->drain();
    app->run_pending();
    std::vector<std::string> ids;
    if (const auto menu = tray->menu())
      for (const auto& e : menu->entries)
        if (e.id == "model_submenu")
          for (const auto& c : e.children) ids.push_back(c.id);
    return ids;
  };
  const std::vector<std::string> small = {"model_select:small"};
  ASSERT_EQ(listed(), small);
  struct Case {
    const char* event;
    platform::Json payload;
    bool downloaded;
  };
  // The flag alternates false, true, false, true from an initial true, so an event that caused no
  // rebuild would leave the previous list and fail its case.
  const std::vector<Case> cases = {
      {"model-deleted", platform::Json("small"), false},
      {"model-download-complete", platform::Json("small"), true},
      {"models-updated", platform::Json(nullptr), false},
      {"model-extraction-completed", platform::Json("small"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    {
      // The lock ends before the emit and the drain in listed(). Holding it there would block the
      // models callback that the drain waits for.
      std::lock_guard lock(mutex);
      downloaded = c.downloaded;
    }
    app->emit(c.event, c.payload);
    EXPECT_EQ(listed(), c.downloaded ? small : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace murvelle::tray
