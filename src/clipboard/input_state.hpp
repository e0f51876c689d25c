#pragma once
// What every paste path shares: the one input simulator of the process behind its lock,
// the clipboard and process services, the key chords, and the tray/overlay indicators.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clipboard.hpp"
#include "platform/input_simulator.hpp"
#include "platform/process_launcher.hpp"
#include "platform/shell.hpp"
#include "settings/enums.hpp"
#include "utils/result.hpp"

namespace murvelle::clipboard {

inline constexpr const char* kLog = "murvelle_lib::clipboard";
inline constexpr const char* kSimulatorMissing = "Input simulator state is not initialized";

// Created by the input-simulation command; absent until then.
struct InputSimulatorState {
  explicit InputSimulatorState(std::unique_ptr<platform::InputSimulator> s) : simulator(std::move(s)) {}
  std::mutex mutex;
  std::unique_ptr<platform::InputSimulator> simulator;
};

// The clipboard service: the one the shell manages, else the X11 one, opened on first use.
Result<std::shared_ptr<platform::Clipboard>> clipboard_service(platform::Shell& app);
// The managed launcher, else posix_spawn.
std::shared_ptr<platform::ProcessLauncher> process_launcher(platform::Shell& app);

// "Failed to write to clipboard: {}" on failure.
Result<void> write_text(platform::Shell& app, const std::string& text);
// The clipboard as our own toolkit holds it, when it does; call on the main thread.
std::optional<platform::ClipboardSnapshot> toolkit_snapshot(platform::Shell& app);
// The user's clipboard before a paste: our toolkit's copy when it holds the clipboard, else
// every target asked of the owner over X.
Result<platform::ClipboardSnapshot> save_clipboard(platform::Shell& app, platform::Clipboard& clip);
// Text the user keeps: plain text without the hint, so clipboard managers record it.
Result<void> write_kept_text(platform::Shell& app, const std::string& text);

// Log names: CtrlV, Direct, None, ShiftInsert, CtrlShiftV, ExternalScript.
std::string method_log_name(settings::PasteMethod method);
bool is_chord_method(settings::PasteMethod method);

// One paste chord each, held 100 ms. A failing step ends the chord with its message after
// releasing the keys it had pressed, so no modifier stays down.
Result<void> send_paste_ctrl_v(platform::InputSimulator& sim);
Result<void> send_paste_shift_insert(platform::InputSimulator& sim);
Result<void> send_paste_ctrl_shift_v(platform::InputSimulator& sim);
Result<void> send_paste_chord(platform::InputSimulator& sim, settings::PasteMethod method);
Result<void> send_auto_submit_key(platform::InputSimulator& sim, settings::AutoSubmitKey key);

// Modifiers the user still holds would change the chord: wait for them, at most this long.
inline constexpr std::chrono::milliseconds kModifierWait{500};

// UTF-8 with each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(const std::string& bytes);

enum class TrayState { Idle, Recording, Transcribing };

// The tray and overlay as the dictation road last set them. The calls drive the tray icon
// and the overlay window; without an overlay window made at start-up, only a page in a
// window of the overlay's label hears the state.
struct Indicators {
  std::mutex mutex;
  TrayState tray = TrayState::Idle;
  bool overlay_visible = false;
};
inline constexpr const char* kOverlayLabel = "recording_overlay";
// Any thread.
void change_tray_icon(platform::Shell& app, TrayState state);
// Main thread: places, maps and announces "show-overlay" with the mode.
void show_recording_overlay(platform::Shell& app, const std::string& mode);
// Any thread: the same, posted to the main thread; dropped there when a newer show or a hide
// was asked for meanwhile.
void post_overlay_state(platform::Shell& app, const std::string& mode);
// Any thread: "hide-overlay" now, the window goes 300 ms later.
void hide_recording_overlay(platform::Shell& app);
// Any thread: a short notice in `mode` after the dictation ended, hidden after `hold`.
void show_overlay_notice(platform::Shell& app, const std::string& mode, std::chrono::milliseconds hold);
std::shared_ptr<Indicators> indicators(platform::Shell& app);

}  // namespace murvelle::clipboard
