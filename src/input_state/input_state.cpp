/*
 * Gives the paste paths their shared pieces: finding or opening the clipboard, saving and writing
 * its content, sending key chords, and telling whether the pasted text was fetched.
 * watched_publication builds callbacks that append each text read to a TranscriptReads; once
 * chord_at is set there, target_read judges from the recorded readers and times whether the target
 * has the text. The TranscriptReads queries expect its mutex to be held, while the callbacks take
 * it themselves, so they must not run on a thread that already holds it.
 */
#include "input_state/input_state.hpp"

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/logging.hpp"
#include "platform/linux/x11_input.hpp"

namespace murvelle::clipboard {

using platform::KeyDirection;
using platform::SimKey;
using settings::PasteMethod;

Result<std::shared_ptr<platform::Clipboard>> clipboard_service(platform::Shell& app) {
  if (auto c = app.try_state<platform::Clipboard>()) return c;
  // One lock for the whole process, so two threads that both find no clipboard do not both open
  // one; the second finds the first one's service in the repeated lookup below.
  static std::mutex opening;
  std::lock_guard lock(opening);
  if (auto c = app.try_state<platform::Clipboard>()) return c;
  auto opened = platform::open_x11_clipboard();
  if (!opened) return fail(opened.error());
  std::shared_ptr<platform::Clipboard> shared = std::move(*opened);
  app.manage(shared);
  return app.try_state<platform::Clipboard>();
}

std::shared_ptr<platform::ProcessLauncher> process_launcher(platform::Shell& app) {
  if (auto l = app.try_state<platform::ProcessLauncher>()) return l;
  // Not handed to the shell, so each call without a managed launcher makes a new one.
  return std::make_shared<platform::SpawnLauncher>();
}

Result<void> write_text(platform::Shell& app, const std::string& text) {
  auto service = clipboard_service(app);
  if (!service) return fail("Failed to write to clipboard: " + service.error());
  if (auto r = (*service)->write_text(text); !r) return fail("Failed to write to clipboard: " + r.error());
  return {};
}

std::optional<platform::ClipboardSnapshot> toolkit_snapshot(platform::Shell& app) {
  auto toolkit = app.try_state<platform::ToolkitClipboard>();
  if (!toolkit) return std::nullopt;
  // Read directly here, since posting to this same thread and then waiting would block the loop
  // that has to run the task until the wait timed out.
  if (app.on_main_thread()) return toolkit->owned_snapshot(platform::kMaxSavedTargetBytes);
  // The toolkit reads only on the main thread; a loop that does not get to it in time leaves
  // the copy to X.
  auto answer = std::make_shared<std::promise<std::optional<platform::ClipboardSnapshot>>>();
  auto copy = answer->get_future();
  // The promise and the toolkit are shared with the task because it may run after the wait below
  // has given up; its late answer then goes nowhere.
  app.post([toolkit, answer] { answer->set_value(toolkit->owned_snapshot(platform::kMaxSavedTargetBytes)); });
  if (copy.wait_for(kToolkitWait) != std::future_status::ready) return std::nullopt;
  return copy.get();
}

Result<platform::ClipboardSnapshot> save_clipboard(platform::Shell& app, platform::Clipboard& clip) {
  if (auto own = toolkit_snapshot(app)) return std::move(*own);
  return clip.save(platform::kMaxSavedTargetBytes);
}

Result<void> write_kept_text(platform::Shell& app, const std::string& text) {
  auto service = clipboard_service(app);
  if (!service) return fail("Failed to write to clipboard: " + service.error());
  if (auto r = (*service)->restore({{"UTF8_STRING", {text.begin(), text.end()}}}); !r)
    return fail("Failed to write to clipboard: " + r.error());
  return {};
}

// A read by the focused application counts at once and beats the others, even later ones. Without
// one, reads count only when the first one marked Other is kOtherReaderGrace old. With the chord
// at 0 ms and another application reading at 200 ms, the answer is empty at 1100 ms and becomes
// the latest read at 1200 ms; a focused read at 700 ms is returned as soon as it is recorded.
std::optional<TranscriptReads::Clock::time_point> TranscriptReads::target_read(Clock::time_point now) const {
  if (!chord_at) return std::nullopt;
  std::optional<Clock::time_point> focused, any;
  for (const auto& r : reads) {
    if (r.at < *chord_at) continue;
    // Overwritten on each pass: reads are stored in time order, so the last one seen is the
    // latest.
    any = r.at;
    if (r.reader == platform::ClipboardReader::Focused) focused = r.at;
  }
  if (focused) return focused;
  const auto other = first_other_read();
  if (other && now - *other >= kOtherReaderGrace) return any;
  return std::nullopt;
}

bool TranscriptReads::any_read_after_chord() const {
  if (!chord_at) return false;
  return std::any_of(reads.begin(), reads.end(), [&](const Read& r) { return r.at >= *chord_at; });
}

std::optional<TranscriptReads::Clock::time_point> TranscriptReads::first_other_read() const {
  if (!chord_at) return std::nullopt;
  for (const auto& r : reads)
    if (r.at >= *chord_at && r.reader == platform::ClipboardReader::Other) return r.at;
  return std::nullopt;
}

platform::ClipboardPublication watched_publication(const std::string& text, const std::shared_ptr<TranscriptReads>& reads,
                                                   const char* log_target, std::string log_prefix) {
  // Weak, so a publication still on the clipboard does not keep the reads alive after the paste
  // has dropped them; the callbacks then do nothing.
  std::weak_ptr<TranscriptReads> weak = reads;
  platform::ClipboardPublication publication;
  publication.text = text;
  // Exactly six bytes are copied, without a terminator, so the constant must be at least that long
  // and a change of its length has to be made here too.
  publication.extra = {{platform::kSecretHintTarget, {platform::kSecretHintValue, platform::kSecretHintValue + 6}}};
  publication.on_text_read = [weak, log_target, log_prefix = std::move(log_prefix)](platform::ClipboardReader reader) {
    auto r = weak.lock();
    if (!r) return;
    std::lock_guard lock(r->mutex);
    // Taken under the lock, which keeps the reads in time order across threads.
    const auto now = TranscriptReads::Clock::now();
    r->reads.push_back({now, reader});
    if (r->chord_at && now >= *r->chord_at) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *r->chord_at).count();
      if (reader == platform::ClipboardReader::Focused && !r->first_read_logged) {
        r->first_read_logged = true;
        logging::info(log_target, "{}clipboard read {}ms after chord", log_prefix, ms);
      } else if (reader == platform::ClipboardReader::Other && !r->other_read_logged) {
        r->other_read_logged = true;
        logging::info(log_target, "{}clipboard read by another application {}ms after chord", log_prefix, ms);
      }
    }
    r->changed.notify_all();
  };
  publication.on_lost = [weak] {
    auto r = weak.lock();
    if (!r) return;
    std::lock_guard lock(r->mutex);
    r->ownership_lost = true;
    r->changed.notify_all();
  };
  return publication;
}

// Seconds appear only when nothing is lost: 5000 ms becomes 5 s, 1500 ms stays 1500 ms.
std::string limit_text(std::chrono::milliseconds limit) {
  return limit.count() % 1000 == 0 ? fmt::format("{} s", limit.count() / 1000) : fmt::format("{} ms", limit.count());
}

std::string not_read_message(std::chrono::milliseconds waited) {
  return "The text was not pasted: no application read it from the clipboard within " + limit_text(waited);
}

std::string method_log_name(PasteMethod method) {
  switch (method) {
    case PasteMethod::CtrlV: return "CtrlV";
    case PasteMethod::Direct: return "Direct";
    case PasteMethod::None: return "None";
    case PasteMethod::ShiftInsert: return "ShiftInsert";
    case PasteMethod::CtrlShiftV: return "CtrlShiftV";
    case PasteMethod::ExternalScript: return "ExternalScript";
  }
  return "?";
}

bool is_chord_method(PasteMethod method) {
  return method == PasteMethod::CtrlV || method == PasteMethod::ShiftInsert || method == PasteMethod::CtrlShiftV;
}

namespace {

struct Step {
  SimKey key;
  KeyDirection direction;
  const char* message;  // "{}" stands for the simulator's error
  bool pause_after = false;
};

// held lists the keys pressed and not yet released, so a failure can let go of them in reverse
// order. If V fails in Ctrl+Shift+V, Shift goes up first, then Control. A failed release leaves
// its key in the list, so that key gets one more try.
Result<void> run_steps(platform::InputSimulator& sim, std::initializer_list<Step> steps) {
  std::vector<SimKey> held;
  for (const Step& step : steps) {
    if (auto r = sim.key(step.key, step.direction); !r) {
      for (auto it = held.rbegin(); it != held.rend(); ++it) (void)sim.key(*it, KeyDirection::Release);
      std::string message = step.message;
      // Each message must contain {}, since find would otherwise return npos and replace would
      // throw.
      message.replace(message.find("{}"), 2, r.error());
      return fail(message);
    }
    if (step.direction == KeyDirection::Press) held.push_back(step.key);
    if (step.direction == KeyDirection::Release) std::erase(held, step.key);
    if (step.pause_after) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

}  // namespace

Result<void> send_paste_ctrl_v(platform::InputSimulator& sim) {
  return run_steps(sim, {{SimKey::Control, KeyDirection::Press, "Failed to press modifier key: {}"},
                         {SimKey::V, KeyDirection::Click, "Failed to click V key: {}", true},
                         {SimKey::Control, KeyDirection::Release, "Failed to release modifier key: {}"}});
}

Result<void> send_paste_shift_insert(platform::InputSimulator& sim) {
  return run_steps(sim, {{SimKey::Shift, KeyDirection::Press, "Failed to press Shift key: {}"},
                         {SimKey::Insert, KeyDirection::Click, "Failed to click Insert key: {}", true},
                         {SimKey::Shift, KeyDirection::Release, "Failed to release Shift key: {}"}});
}

Result<void> send_paste_ctrl_shift_v(platform::InputSimulator& sim) {
  return run_steps(sim, {{SimKey::Control, KeyDirection::Press, "Failed to press modifier key: {}"},
                         {SimKey::Shift, KeyDirection::Press, "Failed to press Shift key: {}"},
                         {SimKey::V, KeyDirection::Click, "Failed to click V key: {}", true},
                         {SimKey::Shift, KeyDirection::Release, "Failed to release Shift key: {}"},
                         {SimKey::Control, KeyDirection::Release, "Failed to release modifier key: {}"}});
}

// Any method other than Shift+Insert or Ctrl+Shift+V ends in Ctrl+V, Direct and None included, so
// callers should ask is_chord_method first.
Result<void> send_paste_chord(platform::InputSimulator& sim, PasteMethod method) {
  switch (method) {
    case PasteMethod::ShiftInsert: return send_paste_shift_insert(sim);
    case PasteMethod::CtrlShiftV: return send_paste_ctrl_shift_v(sim);
    default: return send_paste_ctrl_v(sim);
  }
}

Result<void> send_auto_submit_key(platform::InputSimulator& sim, settings::AutoSubmitKey key) {
  switch (key) {
    case settings::AutoSubmitKey::CtrlEnter:
      return run_steps(sim, {{SimKey::Control, KeyDirection::Press, "Failed to press Control key: {}"},
                             {SimKey::Return, KeyDirection::Press, "Failed to press Return key: {}"},
                             {SimKey::Return, KeyDirection::Release, "Failed to release Return key: {}"},
                             {SimKey::Control, KeyDirection::Release, "Failed to release Control key: {}"}});
    case settings::AutoSubmitKey::CmdEnter:
      return run_steps(sim, {{SimKey::Meta, KeyDirection::Press, "Failed to press Meta/Cmd key: {}"},
                             {SimKey::Return, KeyDirection::Press, "Failed to press Return key: {}"},
                             {SimKey::Return, KeyDirection::Release, "Failed to release Return key: {}"},
                             {SimKey::Meta, KeyDirection::Release, "Failed to release Meta/Cmd key: {}"}});
    case settings::AutoSubmitKey::Enter: break;
  }
  return run_steps(sim, {{SimKey::Return, KeyDirection::Press, "Failed to press Return key: {}"},
                         {SimKey::Return, KeyDirection::Release, "Failed to release Return key: {}"}});
}

std::string lossy_utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The length follows from the lead byte; 0 marks a byte that cannot start a sequence. 0xC0 and
    // 0xC1 are left out because they could only begin overlong forms.
    size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                                     : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    // The bounds check comes first so that a sequence cut off at the end is not read past.
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) ok = false;
    if (ok && len >= 3) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // Overlong forms, surrogates and code points past U+10FFFF.
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
          (c == 0xF4 && c1 > 0x8F))
        ok = false;
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      // Skips a single byte, so decoding picks up at the next one: E2 82 cut off at the end gives
      // two replacement characters, and valid text after a bad byte is kept.
      ++i;
      continue;
    }
    out.append(s, i, len);
    i += len;
  }
  return out;
}

}  // namespace murvelle::clipboard
