#pragma once
// What every step of a dictation shows the user, done one way: the overlay's state, the live
// overlay's "working" phase, the start and stop sounds' files, and the lookups of the state
// the dictation keeps application-wide.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "clipboard/indicators.hpp"
#include "input_state/input_state.hpp"
#include "live_transcription/live_session.hpp"
#include "managers/history/history_manager.hpp"
#include "platform/shell.hpp"
#include "settings/enums.hpp"

namespace murvelle::actions {

inline constexpr const char* kOverlayRecording = "recording";
inline constexpr const char* kOverlayStreaming = "streaming";
inline constexpr const char* kOverlayTranscribing = "transcribing";
inline constexpr const char* kOverlayProcessing = "processing";
// A dictation that heard nothing says so for a moment.
inline constexpr const char* kOverlayNothingHeard = "nothing_heard";
inline constexpr std::chrono::milliseconds kNothingHeardHold{1500};

// Posts the overlay's new state to the main thread unless the overlay style is none.
// Returns at once.
void show_overlay_state(const platform::AppHandle& app, const std::string& state);
// "stream-phase-event" {"phase":"working","kind":"polishing"|"transcribing"} to every window.
void emit_stream_phase(platform::Shell& app, bool polishing);
// The sound of the theme to play; none when its folder cannot be found (nothing is logged,
// the file's existence is not checked).
std::optional<std::filesystem::path> feedback_sound_path(platform::Shell& app, settings::SoundTheme theme,
                                                         bool stop);

// The tray and the overlay window as the dictation drives them; the one place to point at
// their owners' code. show_recording_overlay runs on the main thread.
void set_tray_state(platform::Shell& app, clipboard::TrayState state);
void show_recording_overlay(platform::Shell& app, const std::string& state);
void hide_overlay(platform::Shell& app);
void show_nothing_heard(platform::Shell& app);

// Registered during start-up before any shortcut can start a dictation; their absence is a
// programming error and ends the process with the missing type's name.
std::shared_ptr<history::HistoryManager> history_manager(platform::Shell& app);
std::shared_ptr<live_transcription::LiveSessionSlot> live_session_slot(platform::Shell& app);

}  // namespace murvelle::actions
