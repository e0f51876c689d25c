#pragma once
// Delivers the final text into the focused application by the chosen method, then the
// submit key when asked, and gives the user's clipboard back.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "input_state/input_state.hpp"
#include "platform/shell.hpp"
#include "utils/result.hpp"

namespace murvelle::clipboard {

// A hanging external program is killed after this long.
inline constexpr std::chrono::seconds kExternalScriptLimit{30};

struct PasteOptions {
  std::chrono::milliseconds script_limit = kExternalScriptLimit;
  // How long after the chord the target may take to fetch the text (legacy paste).
  std::chrono::milliseconds read_wait = kReadWait;
};

// Reads the settings afresh and delivers `text`. Runs on the main thread.
Result<void> paste(std::string text, const std::shared_ptr<platform::Shell>& app, PasteOptions options = {});

// The closure the transcription task posts to the main thread.
struct PasteJob {
  std::shared_ptr<platform::Shell> app;
  std::string text;
  std::chrono::steady_clock::time_point posted_at = std::chrono::steady_clock::now();
  // True once this dictation was cancelled; a cancel of a later dictation leaves it false.
  // Empty: never cancelled.
  std::function<bool()> cancelled;
  // False once a newer dictation owns the tray and overlay: they are then left alone.
  // Empty: always reset.
  std::function<bool()> owns_indicators = nullptr;
};

// Skips a cancelled dictation, pastes, reports a failure as "paste-error", and returns the
// overlay and tray to idle in every case. Called on the main thread, it hands the paste to
// the paste worker (see queue_paste).
void paste_on_main_thread(PasteJob job);

// Runs `work` on the paste worker after the pastes queued before it, one at a time: the
// paste's waits then keep the main loop free to serve the clipboard and hand the chord to our
// own windows. Inline when the shell has no task runtime (or it has shut down).
void queue_paste(platform::Shell& app, std::function<void()> work);
// Waits until the paste worker has run everything queued (tests, exit).
void wait_pastes_idle(platform::Shell& app);

// "85.2ms"-style text of a duration.
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace murvelle::clipboard
