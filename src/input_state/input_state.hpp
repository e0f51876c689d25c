#pragma once
// What every paste path shares: the one input simulator of the process behind its lock,
// the clipboard and process services and the key chords. The overlay reads it too.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
// The clipboard as our own toolkit holds it, when it does. Off the main thread it is read
// there, waiting at most kToolkitWait.
inline constexpr std::chrono::milliseconds kToolkitWait{1000};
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

// A clipboard manager reads each new content as it comes, and on a loaded machine its read
// can land after the chord, before the target's: a read by another application than the
// focused one counts as the target's only once the focused one has not read for this long
// after it (the focus may lie with a window of another client than the one that reads).
inline constexpr std::chrono::milliseconds kOtherReaderGrace{1000};

// The transcript on the clipboard while a paste chord goes out, rendered per request: a text
// request after the chord is the target fetching it (see kOtherReaderGrace for requests of
// other applications than the focused one), and only then is the paste done. A
// paste may guard state of its own with `mutex` and wake its waits with `changed`.
struct TranscriptReads {
  using Clock = std::chrono::steady_clock;
  struct Read {
    Clock::time_point at;
    platform::ClipboardReader reader;
  };
  std::mutex mutex;  // guards everything below
  std::condition_variable changed;
  std::vector<Read> reads;
  std::optional<Clock::time_point> chord_at;
  bool ownership_lost = false;  // another client took the clipboard
  bool first_read_logged = false;
  bool other_read_logged = false;

  // Under `mutex`, all of them.
  // The last read of the target after the chord, as far as `now` tells it.
  std::optional<Clock::time_point> target_read(Clock::time_point now = Clock::now()) const;
  bool read_after_chord(Clock::time_point now = Clock::now()) const { return target_read(now).has_value(); }
  // Whoever read.
  bool any_read_after_chord() const;
  // Waits until the target has read, `done()` holds or `deadline` passes; by then a read of
  // anyone counts. Whether the target read.
  template <class Done>
  bool wait_target(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Done done) {
    for (;;) {
      const auto now = Clock::now();
      if (read_after_chord(now)) return true;
      if (done()) return false;
      if (now >= deadline) return any_read_after_chord();
      const auto other = first_other_read();
      changed.wait_until(lock, other ? std::min(deadline, *other + kOtherReaderGrace) : deadline);
    }
  }

 private:
  std::optional<Clock::time_point> first_other_read() const;
};
// The publication of `text` (with the secret hint) that records its reads and its loss in
// `reads`. The first read after the chord is logged at info level to `log_target` as
// "{log_prefix}clipboard read {}ms after chord", or, by another application than the focused
// one, as "{log_prefix}clipboard read by another application {}ms after chord".
platform::ClipboardPublication watched_publication(const std::string& text, const std::shared_ptr<TranscriptReads>& reads,
                                                   const char* log_target, std::string log_prefix);
// How long after the chord a target may take to fetch the text before the paste counts as
// not delivered.
inline constexpr std::chrono::milliseconds kReadWait{5000};
// "5 s" for whole seconds, else "300 ms".
std::string limit_text(std::chrono::milliseconds limit);
// "The text was not pasted: no application read it from the clipboard within 5 s"
std::string not_read_message(std::chrono::milliseconds waited);

// Modifiers the user still holds would change the chord: wait for them, at most this long.
inline constexpr std::chrono::milliseconds kModifierWait{500};
// A shortcut's key still down keeps its grab, which would take the synthetic keys: they are
// sent only once it is up, and not at all past this.
inline constexpr std::chrono::milliseconds kKeyReleaseWait{5000};

// UTF-8 with each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(const std::string& bytes);

}  // namespace murvelle::clipboard
