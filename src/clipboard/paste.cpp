/*
 * Delivers transcribed text by the method chosen in the settings: a clipboard paste with a key
 * chord, typed text, a script, or nothing. A job enters through paste_on_main_thread, waits in the
 * shell's queue and is run by a single drainer, so queued pastes keep their order and do not
 * overlap. paste loads the settings, waits for held keys where it sends keys itself, delivers, and
 * then does the optional submit key and kept copy. Uses of the shared simulator take its mutex.
 * Failures come back as a Result to the job, which logs them and emits "paste-error".
 */
#include "clipboard/paste.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "clipboard/indicators.hpp"
#include "input_state/input_state.hpp"
#include "lib/logging.hpp"
#include "paste_tx/reliable_paste.hpp"
#include "platform/task_runtime.hpp"
#include "settings/settings_store.hpp"

namespace murvelle::clipboard {
namespace {

using settings::PasteMethod;
using namespace std::chrono_literals;

constexpr const char* kActions = "murvelle_lib::actions";

std::string trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

void sleep_ms(uint64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool has_text(const platform::ClipboardSnapshot& saved) {
  for (const auto& t : saved)
    if ((t.name == "UTF8_STRING" || t.name == "STRING" || t.name.rfind("text/plain", 0) == 0) && !t.bytes.empty())
      return true;
  return false;
}

bool has_image(const platform::ClipboardSnapshot& saved) {
  for (const auto& t : saved)
    if (t.name.rfind("image/", 0) == 0) return true;
  return false;
}

// Save everything, publish, chord, wait for the target to fetch the text, give everything
// back. Given back before the target's read, the target would paste the user's old content.
Result<void> legacy_paste(platform::Shell& app, const std::string& text, PasteMethod method,
                          const settings::AppSettings& s, std::chrono::milliseconds read_wait) {
  auto service = clipboard_service(app);
  if (!service) return fail("Failed to write to clipboard: " + service.error());
  platform::Clipboard& clip = **service;
  auto saved = save_clipboard(app, clip);
  if (!saved) {
    logging::debug(kLog, "Clipboard content could not be saved: {}", saved.error());
    // A failed save does not stop the paste; it goes on with an empty snapshot, which is also what
    // restore then receives.
    saved = platform::ClipboardSnapshot{};
  }
  auto reads = std::make_shared<TranscriptReads>();
  auto published = clip.publish(watched_publication(text, reads, kLog, ""));
  if (!published) return fail("Failed to write to clipboard: " + published.error());
  sleep_ms(s.paste_delay_ms);

  Result<void> outcome;
  if (auto sim = app.try_state<InputSimulatorState>()) {
    std::lock_guard lock(sim->mutex);
    sim->simulator->wait_modifiers_released(kModifierWait);
    {
      // Stamped just before the chord, so the read limit counts from here and includes the time
      // the chord itself takes.
      std::lock_guard r(reads->mutex);
      reads->chord_at = TranscriptReads::Clock::now();
    }
    outcome = send_paste_chord(*sim->simulator, method);
  } else {
    outcome = fail(kSimulatorMissing);
  }
  bool lost = false;
  if (outcome) {
    std::unique_lock lock(reads->mutex);
    // The simulator's mutex is free again by now, so waiting for the target does not block other
    // senders of keys. chord_at is set whenever outcome is a success, because the branch without a
    // simulator fails.
    const bool read = reads->wait_target(lock, *reads->chord_at + read_wait, [&] { return reads->ownership_lost; });
    lost = reads->ownership_lost;
    // Another client took the text over before the target asked: the target gets it there.
    if (!read && !lost) outcome = fail(not_read_message(read_wait));
  }
  // This wait and the restore below also run after a failed chord or an unread text, so a failed
  // paste still gives the user's clipboard back.
  sleep_ms(s.paste_delay_after_ms);

  // What another application put there since is the user's newer content: it stays.
  if (lost || clip.change_count() != *published) {
    logging::info(kLog, "Clipboard changed by another application during the paste; leaving it");
    return outcome;
  }
  if (!has_text(*saved) && has_image(*saved)) logging::info(kLog, "Restoring image to clipboard");
  (void)clip.restore(*saved);
  return outcome;
}

Result<void> external_script(platform::Shell& app, const std::string& text, const settings::AppSettings& s,
                             const PasteOptions& options) {
  if (!s.external_script_path || s.external_script_path->empty())
    return fail("External script path is not configured");
  const std::string& path = *s.external_script_path;
  logging::info(kLog, "Pasting via external script: {}", path);
  // The text is the script's single argument. Three failures are told apart below: the script
  // could not be run, it passed the limit, or it ended with a non-zero code. The time-out is
  // tested first, so a stopped script's exit code is not looked at.
  auto out = process_launcher(app)->run(path, {text}, options.script_limit);
  if (!out) return fail(fmt::format("Failed to execute external script '{}': {}", path, out.error()));
  if (out->timed_out) {
    return fail(fmt::format("External script '{}' did not finish within {} and was stopped", path,
                            limit_text(std::chrono::duration_cast<std::chrono::milliseconds>(options.script_limit))));
  }
  if (out->exit_code != 0)
    return fail(fmt::format("External script '{}' failed with exit code {}. stderr: {}, stdout: {}", path,
                            out->exit_code, trim(lossy_utf8(out->stderr_text)), trim(lossy_utf8(out->stdout_text))));
  return {};
}

// Keys typed or chorded while a key is down would go to the grab that key set off. Typed
// text waits for the modifiers too: under a held Ctrl its letters arrive as control keys.
Result<void> wait_keys_released(platform::Shell& app, bool modifiers_too) {
  auto sim = app.try_state<InputSimulatorState>();
  if (!sim) return {};  // the method reports the missing simulator itself
  std::lock_guard lock(sim->mutex);
  const auto deadline = std::chrono::steady_clock::now() + kKeyReleaseWait;
  if (sim->simulator->wait_keys_released(kKeyReleaseWait)) {
    if (!modifiers_too) return {};
    // Both waits share one deadline: the modifiers get what the keys left over, and zero instead
    // of a negative time when nothing is left.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (sim->simulator->wait_modifiers_released(std::max(left, std::chrono::milliseconds::zero()))) return {};
  }
  return fail(fmt::format("The text was not pasted: keys were still held down after {} s",
                          std::chrono::duration_cast<std::chrono::seconds>(kKeyReleaseWait).count()));
}

Result<void> direct(platform::Shell& app, const std::string& text) {
  auto sim = app.try_state<InputSimulatorState>();
  if (!sim) return fail(kSimulatorMissing);
  std::lock_guard lock(sim->mutex);
  if (auto r = sim->simulator->text(text); !r) return fail("Failed to send text directly: " + r.error());
  return {};
}

// The pastes waiting for the worker, in the order they came.
struct PasteQueue {
  std::mutex mutex;
  std::condition_variable idle;
  std::deque<std::function<void()>> jobs;
  bool draining = false;
};

std::shared_ptr<PasteQueue> paste_queue(platform::Shell& app) {
  return app.state_or_default<PasteQueue>();
}

void drain(const std::shared_ptr<PasteQueue>& queue) {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(queue->mutex);
      // The emptiness test and the clearing of draining share one lock: a job pushed before it is
      // seen here, and one pushed after it finds draining false and starts a new drainer.
      if (queue->jobs.empty()) {
        queue->draining = false;
        queue->idle.notify_all();
        return;
      }
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    try {
      // Run without the mutex, so new pastes can be queued meanwhile; a standard exception is
      // logged and the next job still runs.
      job();
    } catch (const std::exception& e) {
      logging::error(kActions, "Paste failed: {}", e.what());
    }
  }
}

}  // namespace

void queue_paste(platform::Shell& app, std::function<void()> work) {
  auto queue = paste_queue(app);
  {
    std::lock_guard lock(queue->mutex);
    queue->jobs.push_back(std::move(work));
    if (queue->draining) return;
    queue->draining = true;
  }
  auto runtime = app.try_state<platform::TaskRuntime>();
  // If no runtime takes the task, the caller drains the queue itself and returns once it is empty.
  // The task holds the queue by shared pointer, so the queue does not depend on the shell staying
  // alive.
  if (!runtime || !runtime->spawn([queue](std::stop_token) { drain(queue); })) drain(queue);
}

// Must not be called from inside a job: draining stays true until that job returns, so the wait
// would not end.
void wait_pastes_idle(platform::Shell& app) {
  auto queue = paste_queue(app);
  std::unique_lock lock(queue->mutex);
  queue->idle.wait(lock, [&] { return !queue->draining && queue->jobs.empty(); });
}

std::string duration_text(std::chrono::nanoseconds d) {
  const double ns = static_cast<double>(d.count());
  auto trimmed = [](double v, const char* unit) {
    // Six decimals, then the trailing zeros go; the point stops the loop, so zeros of the whole
    // part stay. 1500000 ns gives "1.500000" and then "1.5ms"; 100 ns gives "100.000000", then
    // "100." and "100ns".
    std::string t = fmt::format("{:.6f}", v);
    while (t.back() == '0') t.pop_back();
    if (t.back() == '.') t.pop_back();
    return t + unit;
  };
  if (ns >= 1e9) return trimmed(ns / 1e9, "s");
  if (ns >= 1e6) return trimmed(ns / 1e6, "ms");
  if (ns >= 1e3) return trimmed(ns / 1e3, "µs");
  return trimmed(ns, "ns");
}

Result<void> paste(std::string text, const std::shared_ptr<platform::Shell>& app, PasteOptions options) {
  const settings::AppSettings s = settings::load_settings(*app);
  if (s.append_trailing_space) text += ' ';
  const PasteMethod method = s.paste_method;
  logging::info(kLog, "Using paste method: {}, delay before: {}ms, delay after: {}ms", method_log_name(method),
                s.paste_delay_ms, s.paste_delay_after_ms);

  if (is_chord_method(method) || method == PasteMethod::Direct)
    if (auto r = wait_keys_released(*app, method == PasteMethod::Direct); !r) return r;

  switch (method) {
    case PasteMethod::None:
      logging::info(kLog, "PasteMethod::None selected - skipping paste action");
      break;
    case PasteMethod::ExternalScript:
      if (auto r = external_script(*app, text, s, options); !r) return r;
      break;
    case PasteMethod::Direct:
      if (auto r = direct(*app, text); !r) return r;
      break;
    case PasteMethod::CtrlV:
    case PasteMethod::ShiftInsert:
    case PasteMethod::CtrlShiftV: {
      if (s.reliable_paste) {
        // The request carries the submit and clipboard settings because success on this path
        // returns at once and skips the steps after the switch.
        paste_tx::Request request;
        request.text = text;
        request.method = method;
        request.auto_submit = s.auto_submit;
        request.clipboard_handling = s.clipboard_handling;
        request.auto_submit_key = s.auto_submit_key;
        auto r = paste_tx::reliable_paste(app, std::move(request));
        // Text reported as not delivered is a failure without a second try; the legacy paste is
        // used only when the reliable one returns an error.
        if (r && r->not_delivered) return fail(*r->not_delivered);
        if (r) return {};
        logging::warn(kLog, "Reliable paste unavailable ({}); falling back to legacy paste", r.error());
      }
      if (auto r = legacy_paste(*app, text, method, s, options.read_wait); !r) return r;
      break;
    }
  }

  // A failed submit is only logged, since the text has already been delivered. PasteMethod::None
  // skips the key but still reaches the copy step below.
  if (method != PasteMethod::None && s.auto_submit) {
    std::this_thread::sleep_for(50ms);
    Result<void> submitted;
    if (auto sim = app->try_state<InputSimulatorState>()) {
      std::lock_guard lock(sim->mutex);
      submitted = send_auto_submit_key(*sim->simulator, s.auto_submit_key);
    } else {
      submitted = fail(kSimulatorMissing);
    }
    if (!submitted) logging::warn(kLog, "Paste succeeded, but auto-submit failed: {}", submitted.error());
  }

  // The text has been delivered: a failed copy is not a failed paste.
  if (s.clipboard_handling == settings::ClipboardHandling::CopyToClipboard)
    if (auto r = write_kept_text(*app, text); !r)
      logging::warn(kLog, "Text delivered, but leaving it on the clipboard failed: {}", r.error());
  return {};
}

void paste_on_main_thread(PasteJob job) {
  // Held weakly while queued: without a shell there is nothing to paste into.
  const std::shared_ptr<platform::Shell> app = std::move(job.app);
  std::weak_ptr<platform::Shell> shell = app;
  // job gave up its app above, so the closure holds just the weak pointer; the local app keeps the
  // shell alive during this call.
  queue_paste(*app, [shell, job = std::move(job)]() mutable {
    job.app = shell.lock();
    if (!job.app) return;
    // Asked when the job's turn comes, not when it is queued, so a cancel made while earlier
    // pastes ran still counts.
    if (job.cancelled && job.cancelled()) {
      logging::debug(kActions, "Transcription operation cancelled before paste");
    } else if (auto r = paste(std::move(job.text), job.app); r) {
      logging::debug(kActions, "Text pasted successfully in {}",
                     duration_text(std::chrono::steady_clock::now() - job.posted_at));
    } else {
      logging::error(kActions, "Failed to paste transcription: {}", r.error());
      job.app->emit("paste-error", platform::Json(r.error()));
    }
    // Reached after success, failure and cancellation alike. Without the callback the job counts
    // as the owner; when the callback says no, the overlay and tray are left as they are.
    if (job.owns_indicators && !job.owns_indicators()) return;
    hide_recording_overlay(*job.app);
    change_tray_icon(*job.app, TrayState::Idle);
  });
}

}  // namespace murvelle::clipboard
