// The settings commands through the real dispatcher on a fake shell, with the settings file,
// the autostart folder and a transcription manager in a folder of the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>

#include "autostart/autostart.hpp"
#include "commands/settings/settings_commands.hpp"
#include "ipc/dispatcher.hpp"
#include "lib/log_capture.hpp"
#include "lib/logging.hpp"
#include "managers/audio/mic_level.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/tray.hpp"
#include "settings/settings_store.hpp"
#include "support/app_temp_dir.hpp"

namespace murvelle::commands {
namespace {

namespace fs = std::filesystem;
using platform::Json;
// The value form of the settings file.
using FileJson = nlohmann::json;
using transcription::TranscriptionManager;

// Calls the settings commands through a dispatcher and follows a value to the places it has to
// reach: the loaded record, the file, the window, tray, log and overlay switches, and the events
// sent to the pages. Tables cover the simple setters, refused arguments and accelerators; separate
// tests cover a failed save, concurrent writers, the model runtime and launch at login. The
// fixture installs its services in the shell before a command runs, and gives the transcription
// manager a second shell, so its events are kept apart from those of the setters. Two switches are
// global to the process and are reset for each test.
constexpr const char* kWarn = "[murvelle_lib::shortcut][WARN] ";
// The space in the path is deliberate: an autostart entry must quote it, or the path would be
// split at that point.
constexpr const char* kExe = "/opt/Murvelle 1/murvelle";

// A directory without models, enough to construct a transcription manager. Nothing can be loaded
// through it, so the runtime tests work on an idle manager.
class NoModels final : public transcription::ModelDirectory {
 public:
  std::optional<catalog::ModelInfo> get_model_info(const std::string&) const override { return std::nullopt; }
  // Names the id in the failure, so a test that tries to load a model by accident says which one.
  Result<fs::path> resolve_model_path(const std::string& id) override { return fail("no model " + id); }
  void update_model_capabilities(const std::string&, bool, bool, bool, std::vector<std::string>) override {}
};

// Stands in for the tray and remembers what it was told, so a test can tell "hidden" from "not
// called at all".
class RecordingTray final : public platform::TrayIcon {
 public:
  // Reports success each time, so a setter's outcome is not influenced by the tray.
  Result<void> set_visible(bool visible) override {
    shown.push_back(visible);
    return {};
  }
  // The values in call order; the last one is the current state, and an empty list means the tray
  // was left alone.
  std::vector<bool> shown;
};

// Gives the exact bytes of the file. A path that cannot be opened yields an empty string, so
// comparisons expecting content fail where they are made.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The services are shared with the shell through its managed state, while the fixture keeps its
// own hold on the tray and the second shell to inspect them afterwards.
class SettingsCommands : public ::testing::Test {
 public:
  void SetUp() override {
    // Registers without hooks, so nothing here depends on a shortcut service or a source of model
    // lists.
    ASSERT_TRUE(register_settings_commands(dispatcher_)) << "registration";
    app_->set_invoke_handler([this](const platform::InvokeRequest& request, platform::InvokeReply reply) {
      // Dispatching consumes the reply, and this copy answers when the command is unknown. A
      // misspelled command in a row therefore fails with a clear message and not by waiting for an
      // answer.
      auto not_found = reply;
      if (!dispatcher_.dispatch(request, std::move(reply)))
        not_found(fail(ipc::command_not_found(request.command)));
    });
    platform::WindowOptions main;
    main.label = "main";
    ASSERT_TRUE(app_->create_window(main));
    // Points launch at login to a folder inside the temporary one, so switching it on does not
    // touch the user's real autostart folder.
    app_->manage<autostart::LaunchAtLogin>(std::make_shared<autostart::XdgAutostart>(temp_ / "autostart", kExe));
    // Hands over the same object the fixture holds; a separate tray would record calls that no
    // test could see.
    app_->manage<platform::TrayIcon>(tray_);
    // The manager reports to a shell of its own, so the application does not hold itself.
    app_->manage(std::make_shared<TranscriptionManager>(
        TranscriptionManager::create(manager_app_, std::make_shared<NoModels>())));
    // Done before a test looks at the file, so the effects of a first load are not counted against
    // the command under test.
    settings::load_settings(*app_);
    file_ = *settings::settings_store_path(*app_);
    // This switch and the next outlive a single test because they belong to the process. Both
    // start from known values, so a result does not depend on which test ran before.
    managers::audio::overlay_enabled.store(true);
    logging::WEBVIEW_LOG_ENABLED.store(false);
  }

  // Without arguments an empty object is sent, the form a command without parameters gets.
  Result<Json> invoke(const std::string& command, Json args = Json::object()) {
    return app_->invoke("main", command, std::move(args));
  }
  // Reads the record through the store again on each call and throws if the key is missing, so a
  // wrong key cannot pass as null.
  FileJson stored(const std::string& key) { return settings::load_settings(*app_).serialize().at(key); }
  // Assumes the manager has been installed during setup; the tests without a manager use their own
  // shell and must not call this.
  TranscriptionManager& manager() { return *app_->try_state<TranscriptionManager>(); }
  // Events as [name, payload] pairs, in order.
  static Json events_of(const platform::FakeShell& shell) {
    Json out = Json::array();
    for (const auto& e : shell.emitted()) out.push_back(Json::array({e.event, e.payload}));
    return out;
  }
  // Unlike a list of bare messages, this keeps the module prefix, so the expected text is built as
  // the prefix plus the row's warning.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& line : log_.lines())
      if (line.starts_with(kWarn)) out.push_back(line);
    return out;
  }

  // Declared first because both shells are built in this folder, and so removed last, after the
  // objects that use it.
  testing::AppTempDir temp_{"murvelle_setcmd"};
  std::shared_ptr<platform::FakeShell> app_ = platform::FakeShell::create(temp_.path());
  // Uses the same folder as the application's shell but has a separate list of events, which the
  // unload test reads.
  std::shared_ptr<platform::FakeShell> manager_app_ = platform::FakeShell::create(temp_.path());
  ipc::Dispatcher dispatcher_{app_};
  std::shared_ptr<RecordingTray> tray_ = std::make_shared<RecordingTray>();
  fs::path file_;
  // Collects for the whole test, setup included, which is why the setter table counts the warnings
  // before each call and looks only at the new ones.
  testing::LogCapture log_;
};

// --- One-field setters --------------------------------------------------------------------

struct SetterRow {
  // Becomes part of the test name too, where only letters, digits and underscores are allowed.
  const char* command;
  Json args;
  const char* key;         // the settings-file key written
  // May differ from the argument: an unknown choice is stored as the fallback, and the version is
  // stored trimmed.
  FileJson stored;   // what the file holds afterwards
  std::string warning;     // the warning logged, empty for none
  Json events;             // [name, payload] in order
  // An extra check for effects outside the file, such as the window theme or the autostart entry.
  // Left empty when storing is the whole effect.
  std::function<void(SettingsCommands&)> after = {};
};

// Builds the complete expected list with its single event: for "debug_mode" and true it is one
// pair of "settings-changed" and an object holding setting and value.
Json changed(const char* setting, Json value) {
  Json payload;
  payload["setting"] = setting;
  payload["value"] = std::move(value);
  return Json::array({Json::array({"settings-changed", payload})});
}
// An empty array, not null, because the collected events are an array even when there were none.
const Json kNone = Json::array();

class SetterTable : public SettingsCommands, public ::testing::WithParamInterface<SetterRow> {};

TEST_P(SetterTable, StoresTheValueWarnsAndAnnouncesAsTheRowSays) {
  const auto& row = GetParam();
  // Twice: a value equal to the stored one is still saved, applied and announced.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Events and warnings pile up over both rounds, so the counts are taken anew in each round and
    // only what follows them is judged.
    const auto emitted_before = app_->emitted().size();
    const auto warnings_before = warnings().size();
    auto reply = invoke(row.command, row.args);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->dump(), "null");
    // Checks the record the store hands out; the line below checks the file separately, since a
    // value kept only in memory would pass here and be lost at the next start.
    EXPECT_EQ(stored(row.key), row.stored);
    // The file itself holds the value: what the next start reads.
    EXPECT_EQ(FileJson::parse(read_text(file_)).at("settings").at(row.key), row.stored);
    auto logged = warnings();
    // Cuts away what was logged before this round. A wrong choice must warn once per call, so the
    // second round has to bring its own warning.
    std::vector<std::string> fresh(logged.begin() + static_cast<long>(warnings_before), logged.end());
    EXPECT_EQ(fresh, row.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{kWarn + row.warning});
    Json events = events_of(*app_);
    // Drops the events of earlier rounds, so a repeated call that stayed silent would show up as
    // an empty list.
    events.erase(events.begin(), events.begin() + static_cast<long>(emitted_before));
    EXPECT_EQ(events, row.events);
    // Runs in both rounds, so applying the same value a second time has to leave the same effect.
    if (row.after) row.after(*this);
  }
}

// Makes a check for the main window. An empty theme means that none is forced on the window, which
// is what the "system" choice has to result in.
const auto kWindowTheme = [](std::optional<platform::WindowTheme> theme) {
  return [theme](SettingsCommands& t) { EXPECT_EQ(t.app_->fake_window("main")->theme(), theme); };
};
// Makes a check of the process-wide overlay switch: the style "none" turns it off, while "live"
// and the fallback "minimal" turn it on.
const auto kOverlayEnabled = [](bool enabled) {
  return [enabled](SettingsCommands&) { EXPECT_EQ(managers::audio::overlay_enabled.load(), enabled); };
};

// An unknown choice is no error: "Pop" is stored as "marimba" with a warning, since names are
// matched exactly. The position "none" is different: it is understood, stored as "bottom" and
// gives no warning. The largest buffer value is the top of the unsigned 64-bit range and would
// lose digits if it passed through a floating point number. For the script path an empty string
// stays an empty string, while null and a missing argument are both stored as null.
INSTANTIATE_TEST_SUITE_P(
    Rows, SetterTable,
    ::testing::Values(
        SetterRow{"change_ptt_setting", {{"enabled", false}}, "push_to_talk", false, "", kNone},
        SetterRow{"change_audio_feedback_setting", {{"enabled", true}}, "audio_feedback", true, "", kNone},
        // No clamping.
        SetterRow{"change_audio_feedback_volume_setting", {{"volume", 3}}, "audio_feedback_volume", 3.0, "", kNone},
        SetterRow{"change_audio_feedback_volume_setting", {{"volume", 0}}, "audio_feedback_volume", 0.0, "", kNone},
        SetterRow{"change_audio_feedback_volume_setting", {{"volume", 0.25}}, "audio_feedback_volume", 0.25, "", kNone},
        SetterRow{"change_sound_theme_setting", {{"theme", "pop"}}, "sound_theme", "pop", "", kNone},
        SetterRow{"change_sound_theme_setting", {{"theme", "Pop"}}, "sound_theme", "marimba",
                  "Invalid sound theme 'Pop', defaulting to marimba", kNone},
        SetterRow{"change_theme_setting", {{"theme", "dark"}}, "theme", "dark", "",
                  Json::array({Json::array({"theme-changed", "dark"})}), kWindowTheme(platform::WindowTheme::Dark)},
        SetterRow{"change_theme_setting", {{"theme", ""}}, "theme", "system", "Invalid theme '', defaulting to system",
                  Json::array({Json::array({"theme-changed", "system"})}), kWindowTheme(std::nullopt)},
        SetterRow{"change_start_hidden_setting", {{"enabled", false}}, "start_hidden", false, "",
                  changed("start_hidden", false)},
        SetterRow{"change_autostart_setting", {{"enabled", true}}, "autostart_enabled", true, "",
                  changed("autostart_enabled", true),
                  [](SettingsCommands& t) {
                    // Compares the whole entry with the generated text, so the file must hold
                    // exactly one entry even after the second round wrote it again.
                    EXPECT_EQ(read_text(t.temp_ / "autostart" / autostart::kEntryFileName), autostart::desktop_entry(kExe));
                  }},
        SetterRow{"change_autostart_setting", {{"enabled", false}}, "autostart_enabled", false, "",
                  changed("autostart_enabled", false),
                  [](SettingsCommands& t) { EXPECT_FALSE(fs::exists(t.temp_ / "autostart" / autostart::kEntryFileName)); }},
        SetterRow{"change_translate_to_english_setting", {{"enabled", true}}, "translate_to_english", true, "", kNone},
        SetterRow{"change_selected_language_setting", {{"language", "Klingon!"}}, "selected_language", "Klingon!", "",
                  kNone},
        SetterRow{"change_overlay_position_setting", {{"position", "top"}}, "overlay_position", "top", "", kNone},
        SetterRow{"change_overlay_position_setting", {{"position", "none"}}, "overlay_position", "bottom", "", kNone},
        SetterRow{"change_overlay_position_setting", {{"position", "Top"}}, "overlay_position", "bottom",
                  "Invalid overlay position 'Top', defaulting to bottom", kNone},
        SetterRow{"change_overlay_style_setting", {{"style", "none"}}, "overlay_style", "none", "", kNone,
                  kOverlayEnabled(false)},
        SetterRow{"change_overlay_style_setting", {{"style", "fancy"}}, "overlay_style", "minimal",
                  "Invalid overlay style 'fancy', defaulting to minimal", kNone, kOverlayEnabled(true)},
        SetterRow{"change_overlay_style_setting", {{"style", "live"}}, "overlay_style", "live", "", kNone,
                  kOverlayEnabled(true)},
        SetterRow{"change_debug_mode_setting", {{"enabled", true}}, "debug_mode", true, "", changed("debug_mode", true),
                  [](SettingsCommands&) { EXPECT_TRUE(logging::WEBVIEW_LOG_ENABLED.load()); }},
        SetterRow{"change_word_correction_threshold_setting", {{"threshold", -7.5}}, "word_correction_threshold", -7.5,
                  "", kNone},
        SetterRow{"change_extra_recording_buffer_setting", {{"ms", 18446744073709551615ull}}, "extra_recording_buffer_ms",
                  18446744073709551615ull, "", kNone},
        SetterRow{"change_paste_delay_ms_setting", {{"ms", 0}}, "paste_delay_ms", 0, "", kNone},
        SetterRow{"change_paste_delay_after_ms_setting", {{"ms", 250}}, "paste_delay_after_ms", 250, "", kNone},
        SetterRow{"change_reliable_paste_setting", {{"enabled", true}}, "reliable_paste", true, "", kNone},
        SetterRow{"change_paste_method_setting", {{"method", "external_script"}}, "paste_method", "external_script", "",
                  kNone},
        SetterRow{"change_paste_method_setting", {{"method", "CTRL_V"}}, "paste_method", "ctrl_v",
                  "Invalid paste method 'CTRL_V', defaulting to ctrl_v", kNone},
        // Stored although the offered list holds "auto" alone.
        SetterRow{"change_typing_tool_setting", {{"tool", "xdotool"}}, "typing_tool", "xdotool", "", kNone},
        SetterRow{"change_typing_tool_setting", {{"tool", " auto"}}, "typing_tool", "auto",
                  "Invalid typing tool ' auto', defaulting to auto", kNone},
        SetterRow{"change_external_script_path_setting", {{"path", "/usr/bin/paste it"}}, "external_script_path",
                  "/usr/bin/paste it", "", kNone},
        SetterRow{"change_external_script_path_setting", {{"path", ""}}, "external_script_path", "", "", kNone},
        SetterRow{"change_external_script_path_setting", {{"path", nullptr}}, "external_script_path", nullptr, "",
                  kNone},
        SetterRow{"change_external_script_path_setting", Json::object(), "external_script_path", nullptr, "", kNone},
        SetterRow{"change_clipboard_handling_setting", {{"handling", "copy_to_clipboard"}}, "clipboard_handling",
                  "copy_to_clipboard", "", kNone},
        SetterRow{"change_clipboard_handling_setting", {{"handling", "copy"}}, "clipboard_handling", "dont_modify",
                  "Invalid clipboard handling 'copy', defaulting to dont_modify", kNone},
        SetterRow{"change_auto_submit_setting", {{"enabled", true}}, "auto_submit", true, "", kNone},
        SetterRow{"change_auto_submit_key_setting", {{"key", "cmd_enter"}}, "auto_submit_key", "cmd_enter", "", kNone},
        SetterRow{"change_auto_submit_key_setting", {{"key", "shift_enter"}}, "auto_submit_key", "enter",
                  "Invalid auto submit key 'shift_enter', defaulting to enter", kNone},
        SetterRow{"change_experimental_enabled_setting", {{"enabled", true}}, "experimental_enabled", true, "", kNone},
        SetterRow{"change_mute_while_recording_setting", {{"enabled", true}}, "mute_while_recording", true, "", kNone},
        SetterRow{"change_append_trailing_space_setting", {{"enabled", true}}, "append_trailing_space", true, "",
                  kNone},
        SetterRow{"change_lazy_stream_close_setting", {{"enabled", true}}, "lazy_stream_close", true, "", kNone},
        SetterRow{"change_vad_enabled_setting", {{"enabled", false}}, "vad_enabled", false, "", kNone},
        SetterRow{"change_filler_word_removal_enabled_setting", {{"enabled", false}}, "filler_word_removal_enabled",
                  false, "", kNone},
        SetterRow{"change_app_language_setting", {{"language", "zh-TW"}}, "app_language", "zh-TW", "", kNone},
        SetterRow{"change_update_checks_setting", {{"enabled", false}}, "update_checks_enabled", false, "",
                  changed("update_checks_enabled", false)},
        SetterRow{"change_show_whats_new_on_update_setting", {{"enabled", false}}, "show_whats_new_on_update", false,
                  "", changed("show_whats_new_on_update", false)},
        // Unicode white space too: a no-break space and an ideographic space.
        SetterRow{"change_whats_new_last_seen_version_setting", {{"version", " \t1.2.0\n\u00a0\u3000"}},
                  "whats_new_last_seen_version", "1.2.0", "", changed("whats_new_last_seen_version", "1.2.0")},
        SetterRow{"change_whats_new_last_seen_version_setting", {{"version", "   "}}, "whats_new_last_seen_version", "",
                  "", changed("whats_new_last_seen_version", "")},
        SetterRow{"change_show_tray_icon_setting", {{"enabled", false}}, "show_tray_icon", false, "", kNone,
                  [](SettingsCommands& t) { EXPECT_FALSE(t.tray_->shown.back()); }}),
    [](const auto& info) { return std::to_string(info.index) + "_" + info.param.command; });

TEST_F(SettingsCommands, TheOfferedTypingToolsAreAutoAlone) {
  // The list is what the pages are offered, not what may be stored; the setter accepts "xdotool"
  // all the same.
  EXPECT_EQ(invoke("get_available_typing_tools")->dump(), R"(["auto"])");
}

// Arguments the reader refuses: nothing is loaded, saved, applied or announced.
struct Refusal {
  const char* command;
  Json args;
  // The full message, including the argument and the command, so a changed wording of either part
  // is noticed.
  const char* error;
};

// Shares the fixture with the setters, so a refusal is tested with the services installed and
// could have had effects.
class RefusalTable : public SettingsCommands, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTable, IsAnsweredWithTheArgumentFailureAndChangesNothing) {
  const auto& row = GetParam();
  // Taken before the call, so that rewriting the file with any different content would be
  // detected.
  const auto before = read_text(file_);
  auto reply = invoke(row.command, row.args);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), row.error);
  EXPECT_EQ(read_text(file_), before);
  EXPECT_TRUE(app_->emitted().empty());
  // Covers the accelerator rows: a refused choice must not cause the model to be loaded again.
  EXPECT_FALSE(manager().needs_reload());
}

// Values are not converted to fit: the string "true" is not a boolean, and 2.5 is not rounded to a
// whole number. A negative number has the right type but the wrong range, hence "invalid value"
// and not "invalid type". Unlike the lenient setters, accelerators and the unload timeout refuse
// unknown names, and "GPU" is unknown because case counts. In the object form of a choice the
// value has to be null, so a 1 is refused.
INSTANTIATE_TEST_SUITE_P(
    Rows, RefusalTable,
    ::testing::Values(
        Refusal{"change_paste_delay_ms_setting", {{"ms", -5}},
                "invalid args `ms` for command `change_paste_delay_ms_setting`: invalid value: integer `-5`, expected u64"},
        Refusal{"change_paste_delay_ms_setting", {{"ms", 2.5}},
                "invalid args `ms` for command `change_paste_delay_ms_setting`: invalid type: floating point `2.5`, "
                "expected u64"},
        Refusal{"change_ptt_setting", Json::object(),
                "invalid args `enabled` for command `change_ptt_setting`: command change_ptt_setting missing required "
                "key enabled"},
        Refusal{"change_ptt_setting", {{"enabled", "true"}},
                "invalid args `enabled` for command `change_ptt_setting`: invalid type: string \"true\", expected a "
                "boolean"},
        // JSON has no infinity: a volume that overflows 32 bits could not be written.
        Refusal{"change_audio_feedback_volume_setting", {{"volume", 1e300}},
                "invalid args `volume` for command `change_audio_feedback_volume_setting`: invalid value: floating "
                "point `1e+300`, expected a finite f32"},
        Refusal{"change_theme_setting", {{"theme", nullptr}},
                "invalid args `theme` for command `change_theme_setting`: invalid type: null, expected a string"},
        Refusal{"change_transcribe_accelerator_setting", {{"accelerator", "GPU"}},
                "invalid args `accelerator` for command `change_transcribe_accelerator_setting`: unknown variant "
                "`GPU`, expected one of `auto`, `cpu`, `gpu`"},
        Refusal{"change_ort_accelerator_setting", {{"accelerator", {{"cuda", 1}}}},
                "invalid args `accelerator` for command `change_ort_accelerator_setting`: invalid type: integer `1`, "
                "expected unit"},
        Refusal{"set_model_unload_timeout", {{"timeout", "min_10"}},
                "invalid args `timeout` for command `set_model_unload_timeout`: unknown variant `min_10`, expected "
                "one of `never`, `immediately`, `min2`, `min5`, `min10`, `min15`, `hour1`, `sec15`"},
        Refusal{"set_model_unload_timeout", {{"timeout", "10"}},
                "invalid args `timeout` for command `set_model_unload_timeout`: unknown variant `10`, expected one of "
                "`never`, `immediately`, `min2`, `min5`, `min10`, `min15`, `hour1`, `sec15`"}),
    [](const auto& info) { return std::to_string(info.index) + "_" + info.param.command; });

// Called directly, the setters refuse what the file cannot hold as the reader does.
TEST_F(SettingsCommands, NonFiniteNumbersAreRefusedAlsoWhenCalledDirectly) {
  // Both calls below are compared against this one reading, as neither may write.
  const auto before = read_text(file_);
  // Bypasses the dispatcher, so the argument reader does not get to see the number and the setter
  // has to refuse it itself.
  auto volume = settings_commands::change_audio_feedback_volume_setting(*app_, std::numeric_limits<float>::infinity());
  ASSERT_FALSE(volume);
  EXPECT_EQ(volume.error(),
            "invalid args `volume` for command `change_audio_feedback_volume_setting`: invalid value: floating point "
            "`inf`, expected a finite f32");
  // The threshold is a 64-bit value where the volume has 32 bits, which is why the two messages
  // name different types.
  auto threshold = settings_commands::change_word_correction_threshold_setting(*app_, std::nan(""));
  ASSERT_FALSE(threshold);
  EXPECT_EQ(threshold.error(),
            "invalid args `threshold` for command `change_word_correction_threshold_setting`: invalid value: floating "
            "point `NaN`, expected a finite f64");
  EXPECT_EQ(read_text(file_), before);
}

TEST_F(SettingsCommands, AFailedSaveIsTheReplyAndChangesNothing) {
  // Kept as a value and not as file text, because the file itself is about to be replaced by a
  // folder.
  const FileJson before = settings::load_settings(*app_).serialize();
  // The file's place is taken by a folder: no write can replace it.
  fs::remove(file_);
  // The folder is given some content as well, so even a save that writes elsewhere and then moves
  // the result into place cannot put it here.
  fs::create_directories(file_ / "occupied");
  // Chosen for their side effects: an event, the window theme, the webview log, the overlay
  // switch, the tray and a prompt added to a list. A setter that applied its value before saving
  // would leave a trace in one of them.
  const std::pair<const char*, Json> calls[] = {
      {"change_start_hidden_setting", {{"enabled", true}}},
      {"change_theme_setting", {{"theme", "dark"}}},
      {"change_debug_mode_setting", {{"enabled", true}}},
      {"change_overlay_style_setting", {{"style", "none"}}},
      {"change_show_tray_icon_setting", {{"enabled", false}}},
      {"add_post_process_prompt", {{"name", "Retried"}, {"prompt", "p"}}},
  };
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    auto reply = invoke(command, args);
    ASSERT_FALSE(reply);
    // Only the beginning is fixed, since the rest of the message depends on what the system
    // reports.
    EXPECT_TRUE(reply.error().starts_with("Failed to save settings to disk: ")) << reply.error();
  }
  // Neither the store, nor what was applied, nor the pages saw a change.
  EXPECT_EQ(settings::load_settings(*app_).serialize(), before);
  EXPECT_EQ(events_of(*app_), kNone);
  EXPECT_EQ(app_->fake_window("main")->theme(), std::nullopt);
  // Still at the values set during setup. The calls asked for the opposite, so a switch changed
  // too early would be seen here and on the next line.
  EXPECT_FALSE(logging::WEBVIEW_LOG_ENABLED.load());
  EXPECT_TRUE(managers::audio::overlay_enabled.load());
  EXPECT_TRUE(tray_->shown.empty());

  // Once the file can be written, a retry stores the prompt once.
  fs::remove_all(file_);
  ASSERT_TRUE(invoke("add_post_process_prompt", {{"name", "Retried"}, {"prompt", "p"}}));
  const FileJson written = FileJson::parse(read_text(file_));
  int retried = 0;
  // Adds one for each prompt of that name. Two would mean that the failed attempt had stayed in
  // memory and was written along with the retry.
  for (const auto& prompt : written.at("settings").at("post_process_prompts")) retried += prompt.at("name") == "Retried";
  EXPECT_EQ(retried, 1);
}

// Another thread's change made between a setter's calls survives the setter's save.
TEST_F(SettingsCommands, ASetterKeepsAChangeMadeElsewhere) {
  // Changes a different setting than the main thread does. If a setter saved a record it had
  // loaded earlier, it would put back an old history limit and lose the writer's last value.
  std::thread writer([this] {
    for (int i = 0; i < 50; ++i)
      ASSERT_TRUE(settings::update_settings(*app_, [i](settings::AppSettings& s) { s.history_limit = 100 + i; }));
  });
  // Runs while the writer is working, so loads and saves of both sides interleave in an order that
  // differs from run to run.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(invoke("change_paste_delay_ms_setting", {{"ms", i}}));
  // Must come before the checks, as the writer may still have changes to make when the loop above
  // is done.
  writer.join();
  // The last value of the writer: the loop ends at i = 49, and 100 + 49 is 149. The paste delay
  // ends at 49 for the same reason.
  EXPECT_EQ(stored("history_limit"), 149);
  EXPECT_EQ(stored("paste_delay_ms"), 49);
}

// --- Accelerators -------------------------------------------------------------------------

struct AcceleratorRow {
  const char* command;
  Json args;
  const char* key;
  // The value after reading the choice, so an object such as gpu with null is expected here as the
  // plain name "gpu".
  FileJson stored;
};

// Separate from the setter table because the outcome to check is the manager's reload mark, with
// no events and no warnings.
class AcceleratorTable : public SettingsCommands, public ::testing::WithParamInterface<AcceleratorRow> {};

TEST_P(AcceleratorTable, StoresAndMarksTheNextLoadAsAReload) {
  const auto& row = GetParam();
  // Seeds a device first, so the rows that send null or nothing have something to clear. With no
  // device stored before, they would pass without doing anything.
  ASSERT_TRUE(settings::update_settings(*app_, [](settings::AppSettings& s) {
    s.transcribe_gpu_device = "[\"gpu\",\"id\",\"old\"]";
  }));
  auto reply = invoke(row.command, row.args);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(), "null");
  EXPECT_EQ(stored(row.key), row.stored);
  // Storing the choice does not reload anything by itself; the manager is only marked, so the new
  // choice takes effect with the next load.
  EXPECT_TRUE(manager().needs_reload());
  // Neither a log line nor an event.
  EXPECT_TRUE(app_->emitted().empty());
  EXPECT_TRUE(warnings().empty());
}

// A choice may arrive as a plain name or as an object with that name and null, and both are stored
// alike. The GPU device is kept as the text it was sent, even if no such device is present, and
// leaving the argument out means the same as null.
INSTANTIATE_TEST_SUITE_P(
    Rows, AcceleratorTable,
    ::testing::Values(
        AcceleratorRow{"change_transcribe_accelerator_setting", {{"accelerator", "cpu"}}, "transcribe_accelerator", "cpu"},
        AcceleratorRow{"change_transcribe_accelerator_setting", {{"accelerator", {{"gpu", nullptr}}}},
                       "transcribe_accelerator", "gpu"},
        // Stored although this build offers the CPU provider alone.
        AcceleratorRow{"change_ort_accelerator_setting", {{"accelerator", "cuda"}}, "ort_accelerator", "cuda"},
        AcceleratorRow{"change_transcribe_gpu_device", {{"device", "[\"gpu\",\"id\",\"gone\"]"}},
                       "transcribe_gpu_device", "[\"gpu\",\"id\",\"gone\"]"},
        AcceleratorRow{"change_transcribe_gpu_device", {{"device", nullptr}}, "transcribe_gpu_device", nullptr},
        AcceleratorRow{"change_transcribe_gpu_device", Json::object(), "transcribe_gpu_device", nullptr}),
    [](const auto& info) { return std::to_string(info.index) + "_" + info.param.command; });

TEST_F(SettingsCommands, AvailableAcceleratorsOfThisBuild) {
  auto reply = invoke("get_available_accelerators");
  ASSERT_TRUE(reply) << reply.error();
  // Compares the text and thereby the order of the lists, which is the order a page would show
  // them in.
  EXPECT_EQ(reply->dump(), R"({"transcribe":["auto","cpu","gpu"],"ort":["cpu"],"gpu_devices":[]})");
}

// --- Model runtime ------------------------------------------------------------------------

TEST_F(SettingsCommands, UnloadTimeoutIsStoredByItsName) {
  auto reply = invoke("set_model_unload_timeout", {{"timeout", "min10"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(), "null");
  // The stored form is the same name that the command accepts, so a value read from the settings
  // can be sent back unchanged.
  EXPECT_EQ(stored("model_unload_timeout"), "min10");
}

TEST_F(SettingsCommands, UnloadWithNothingLoadedStillAnnouncesAndTheStatusIsEmpty) {
  auto reply = invoke("unload_model_manually");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(), "null");
  // The event comes from the manager and therefore arrives at its own shell. Exactly one is
  // expected, although there was no model to unload.
  ASSERT_EQ(manager_app_->emitted().size(), 1u);
  EXPECT_EQ(manager_app_->emitted()[0].event, "model-state-changed");
  EXPECT_EQ(manager_app_->emitted()[0].payload.at("event_type"), "unloaded");
  // With nothing loaded the current model is present as null and not left out, so a page can rely
  // on both fields.
  EXPECT_EQ(invoke("get_model_load_status")->dump(), R"({"is_loaded":false,"current_model":null})");
}

// Uses a bare shell without the fixture, since the fixture installs the manager that has to be
// missing here.
TEST(SettingsCommandsWithoutManager, RuntimeCommandsNameTheMissingState) {
  testing::AppTempDir temp{"murvelle_setcmd"};
  auto app = platform::FakeShell::create(temp.path());
  ipc::Dispatcher dispatcher(app);
  ASSERT_TRUE(register_settings_commands(dispatcher));
  // These two answer from the pool, so the reply is awaited.
  for (const char* command : {"get_model_load_status", "unload_model_manually"}) {
    // Created anew for each command, as a promise can be fulfilled only once. The callback shares
    // it, so it lives until the answer has been set.
    auto answered = std::make_shared<std::promise<Result<Json>>>();
    ASSERT_TRUE(dispatcher.dispatch({"main", command, Json::object()},
                                    [answered](Result<Json> r) { answered->set_value(std::move(r)); }));
    auto reply = answered->get_future().get();
    ASSERT_FALSE(reply) << command;
    // The message names both the missing state and the command that needed it, so the two commands
    // give different texts.
    EXPECT_EQ(reply.error(), ipc::state_not_registered("transcriptionManager", command));
  }
  // The accelerator setters store without a manager: nothing is loaded that could reload.
  std::optional<Result<Json>> reply;
  // The answer is written to a local variable and read right after, without waiting. That holds
  // only while this setter replies before the dispatch call returns; answering from another thread
  // would need the promise used above.
  ASSERT_TRUE(dispatcher.dispatch({"main", "change_ort_accelerator_setting", {{"accelerator", "cpu"}}},
                                  [&](Result<Json> r) { reply = r; }));
  // Checks first that an answer came at all and then that it is a success; looking into an empty
  // optional would be undefined.
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ(settings::load_settings(*app).ort_accelerator, settings::OrtAcceleratorSetting::Cpu);
}

// --- Launch at login ----------------------------------------------------------------------

TEST(Autostart, TheEntryQuotesTheExecutableAsTheEntryFormatAsks) {
  // The path is escaped twice: once for the quotes of the Exec line and once for the entry's text
  // values. A double quote gets one backslash in the first step, which the second step doubles, so
  // two backslashes stand before it. A single backslash becomes two and then four. The percent
  // sign is doubled because it would otherwise begin a field code.
  EXPECT_EQ(autostart::desktop_entry("/opt/a b/mur\"v$e`l\\l%e"),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Murvelle\nComment=Dictation\n"
            "Exec=\"/opt/a b/mur\\\\\"v\\\\$e\\\\`l\\\\\\\\l%%e\"\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
}

// The entry names the program's icon by its absolute path while that file is there, and
// says nothing of an icon that is missing, so a desktop never looks for a picture in vain.
TEST(Autostart, TheEntryNamesTheIconOnlyWhileItsFileExists) {
  testing::AppTempDir temp{"murvelle_autostart_icon"};
  // The backslash is part of the folder's name, not a separator, which is what gives the icon path
  // a character that needs escaping.
  const fs::path icon = temp / "res\\dir" / "murvelle.png";
  fs::create_directories(icon.parent_path());
  // The Icon line is a plain value without quotes, so it is escaped only once: one backslash in
  // the path becomes two in the entry.
  const std::string icon_line = "Icon=" + (temp / "res\\\\dir" / "murvelle.png").string() + "\n";
  struct Case {
    const char* what;
    fs::path icon;
    bool write;
    // Whether an Icon line is expected at all, which is the case only for an absolute path to a
    // file that exists.
    bool named;
  };
  const Case cases[] = {
      {"an existing PNG", icon, true, true},
      {"a missing file", icon, false, false},
      {"no icon", {}, false, false},
      {"a relative path", "resources/murvelle.png", false, false},
  };
  for (const auto& c : cases) {
    // Clears the icon of the previous case; otherwise the "missing file" case would find the one
    // written before it.
    fs::remove(icon);
    if (c.write) std::ofstream(icon) << "png";
    autostart::XdgAutostart service(temp / "autostart", kExe, c.icon);
    // The cases share one entry file, so enabling has to replace the old text. An Icon line left
    // over from the first case would fail the next ones.
    ASSERT_TRUE(service.enable()) << c.what;
    const std::string text = read_text(service.entry_path());
    // Looks for the exact, escaped line, while the next check looks for the bare key. Together
    // they also catch an Icon line that is present but holds a wrong path.
    EXPECT_EQ(text.find(icon_line) != std::string::npos, c.named) << c.what << ": " << text;
    EXPECT_EQ(text.find("Icon=") != std::string::npos, c.named) << c.what << ": " << text;
    EXPECT_NE(text.find("Exec="), std::string::npos) << c.what;
  }
}

TEST(Autostart, AnEntryThatCannotBeWrittenIsLoggedAndTheSettingStays) {
  testing::AppTempDir temp{"murvelle_autostart"};
  auto app = platform::FakeShell::create(temp.path());
  // A file where the folder should be.
  std::ofstream(temp / "autostart") << "x";
  // The service gets a path where a plain file already lies, so it can neither create the folder
  // nor write an entry into it.
  app->manage<autostart::LaunchAtLogin>(std::make_shared<autostart::XdgAutostart>(temp / "autostart", kExe));
  testing::LogCapture log;
  ASSERT_TRUE(settings_commands::change_autostart_setting(*app, true));
  // The choice is kept although it could not be applied, and the command succeeds; the problem is
  // reported in the log only.
  EXPECT_TRUE(settings::load_settings(*app).autostart_enabled);
  bool warned = false;
  for (const auto& line : log.lines())
    warned |= line.starts_with("[murvelle_lib::autostart][WARN] Failed to apply autostart setting (enabled=true): ");
  EXPECT_TRUE(warned);
  // The pages are told about the new value even so, because what they show is the stored setting
  // and not the state of the entry.
  ASSERT_EQ(app->emitted().size(), 1u);
  EXPECT_EQ(app->emitted()[0].event, "settings-changed");
  // Removing an entry that is not there is no failure.
  fs::remove(temp / "autostart");
  // The folder is gone as well by now, so this covers both a missing entry and a missing folder.
  EXPECT_TRUE(autostart::XdgAutostart(temp / "autostart", kExe).disable());
}

TEST(Autostart, ThePagesCommandsAnswerThroughTheEntry) {
  testing::AppTempDir temp{"murvelle_autostart_plugin"};
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied at once, because the pointer from the environment may no longer be valid after the
  // variable is changed. The empty optional remembers that it was not set, which is not the same
  // as being set to an empty string.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", temp.path().c_str(), 1);
  auto app = platform::FakeShell::create(temp.path());
  auto plugin = autostart::make_autostart_plugin();
  app->add_plugin(plugin);
  // Has to happen while the variable still points to the temporary folder. It is restored right
  // afterwards, so the commands below depend on the location having been settled by this point.
  ASSERT_TRUE(plugin->setup(*app));
  // Restored before the first assertion of the steps, so a failing step cannot leave the changed
  // variable to other tests in the process.
  if (saved)
    ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
  // The place expected from the variable: an autostart folder directly beneath the configuration
  // folder.
  const auto entry = temp / "autostart" / autostart::kEntryFileName;

  struct Step {
    const char* command;
    Json reply;
    bool entry_there;
  };
  // The order matters, as each step starts from the entry the last one left. Enabling and
  // disabling are both repeated to show that neither fails when there is nothing left to do, and
  // an empty Json value is the null reply they give.
  for (const Step& step : {Step{"is_enabled", Json(false), false}, Step{"enable", Json(), true},
                           Step{"is_enabled", Json(true), true}, Step{"enable", Json(), true},
                           Step{"disable", Json(), false}, Step{"is_enabled", Json(false), false},
                           Step{"disable", Json(), false}}) {
    auto answer = app->invoke("main", std::string("plugin:autostart|") + step.command);
    ASSERT_TRUE(answer) << step.command << ": " << answer.error();
    EXPECT_EQ(*answer, step.reply) << step.command;
    // Checked beside the reply, so an answer that does not match the file on disk is noticed.
    EXPECT_EQ(fs::exists(entry), step.entry_there) << step.command;
  }
  // A command the plugin does not know must be answered with a failure and not be ignored.
  EXPECT_FALSE(app->invoke("main", "plugin:autostart|toggle"));
}

}  // namespace
}  // namespace murvelle::commands
