/*
 * Pastes text by publishing it on the clipboard, sending a paste chord and giving the user's
 * content back later. The caller holds the simulator lock and starts a worker, which settles the
 * previous paste, saves the clipboard, publishes and reports. The caller then sends the chord and
 * waits for a read, while the same worker goes on to settle the paste. Both sides share one paste
 * state and its condition variable, and a per-application registry links each paste to the next.
 * Where both locks are needed at once, the registry's mutex is taken before the paste's.
 */
#include "paste_tx/reliable_paste.hpp"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "input_state/input_state.hpp"
#include "lib/logging.hpp"

namespace murvelle::paste_tx {
namespace {

using Clock = std::chrono::steady_clock;
using settings::ClipboardHandling;

// The reads, the chord and the loss of the clipboard are the shared part; its mutex guards
// the rest of the paste's state too.
struct PasteTxState : clipboard::TranscriptReads {
  // Weak, because the worker keeps this state until it has settled; a strong pointer would keep
  // the application alive that long.
  std::weak_ptr<platform::Shell> app;
  std::shared_ptr<platform::Clipboard> clipboard;
  Request request;
  // Our own toolkit's copy, read on the caller's thread: its owner there cannot answer the
  // worker while the caller waits for it.
  std::optional<platform::ClipboardSnapshot> toolkit_saved;

  // Under `mutex`.
  Clock::time_point published_at = Clock::now();
  bool chord_failed = false;
  // Set by the settle loop when it ends, and from outside (a newer paste, the registry's
  // destructor) to make it end at once.
  bool settled = false;
  bool auto_submit_done = false;
  // The hand-over to the caller.
  bool publishing = false;
  bool abandoned = false;
  std::optional<Result<void>> report;

  // These two are written by the worker without the paste's mutex, before it registers the paste
  // as active. The registry's mutex then makes them visible to the next worker, which reads them
  // when it settles this paste.
  platform::ClipboardSnapshot saved;
  uint64_t published_sequence = 0;
};

// The workers of one application and the paste still settling.
struct Workers {
  std::mutex mutex;
  std::condition_variable idle;
  std::shared_ptr<PasteTxState> active;
  struct Worker {
    std::thread thread;
    // Shared with the thread itself, so the flag stays valid when the Worker is moved into the
    // list.
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  std::list<Worker> threads;
  // Workers that have not finished yet; `threads` may be longer, since ended ones stay there until
  // the next paste joins them.
  size_t running = 0;

  // Cuts the active paste's wait short, then joins. The list is swapped out and joined after
  // unlocking, because a worker needs the registry's mutex to finish and would otherwise deadlock
  // with the join.
  ~Workers() {
    std::list<Worker> all;
    {
      std::unique_lock lock(mutex);
      if (active) {
        std::lock_guard s(active->mutex);
        active->settled = true;
        active->changed.notify_all();
      }
      all.swap(threads);
    }
    for (auto& w : all)
      if (w.thread.joinable()) w.thread.join();
  }
};

std::shared_ptr<Workers> workers(platform::Shell& app) {
  return app.state_or_default<Workers>();
}

// Sends the submit key at most once per paste. The paste's own worker and the next paste's worker
// can both get here, so the flag is claimed under the mutex before the attempt, and a skipped
// attempt is not repeated.
void auto_submit(PasteTxState& state) {
  {
    std::lock_guard lock(state.mutex);
    if (state.auto_submit_done) return;
    state.auto_submit_done = true;
  }
  auto app = state.app.lock();
  if (!app) return;
  auto sim = app->try_state<clipboard::InputSimulatorState>();
  if (!sim) return;
  // Only tries the lock: when a new paste's worker settles the previous one, the new caller holds
  // this mutex while waiting for that worker's report, so blocking here would stall both.
  std::unique_lock lock(sim->mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    logging::warn(kLog, "[reliable-paste] skipping auto-submit: input state busy");
    return;
  }
  (void)clipboard::send_auto_submit_key(*sim->simulator, state.request.auto_submit_key);
}

void restore(PasteTxState& state) {
  if (auto r = state.clipboard->restore(state.saved); !r) {
    logging::warn(kLog, "[reliable-paste] could not open clipboard to restore");
    return;
  }
  logging::info(kLog, "[reliable-paste] restored previous clipboard");
}

void finish(PasteTxState& state) {
  if (state.request.clipboard_handling == ClipboardHandling::DontModify) {
    restore(state);
    return;
  }
  // Plain text the user asked to keep: no hint that would hide it from clipboard history.
  const auto& t = state.request.text;
  if (auto r = state.clipboard->restore({{"UTF8_STRING", {t.begin(), t.end()}}}); !r) {
    logging::warn(kLog, "[reliable-paste] could not open clipboard to leave transcript");
    return;
  }
  logging::info(kLog, "[reliable-paste] left transcript on clipboard as plain text");
}

// Runs on the worker until the paste settles; applies the outcome.
void settle_loop(const std::shared_ptr<PasteTxState>& state, Workers& registry) {
  const Timings& t = state->request.timings;
  bool lost = false, read = false, chord_failed = false;
  {
    std::unique_lock lock(state->mutex);
    for (;;) {
      const auto now = Clock::now();
      if (state->settled) break;
      // With the default timings, a target read at 300 ms and none after it ends the loop at the
      // first check from 500 ms on. Without a read it ends 8000 ms after publication, or 500 ms if
      // the chord failed.
      const auto since = now > state->published_at ? now - state->published_at : Clock::duration::zero();
      const auto target = state->target_read(now);
      const bool quiet = target && now - *target >= t.quiet;
      const bool timed_out = since >= (state->chord_failed ? t.chord_failed : t.no_read);
      if (state->ownership_lost || quiet || timed_out) break;
      // Quiet and time-out come from time passing, which notifies nobody, so the loop also wakes
      // on each tick.
      state->changed.wait_for(lock, t.tick);
    }
    state->settled = true;
    lost = state->ownership_lost;
    read = state->any_read_after_chord();
    chord_failed = state->chord_failed;
  }
  const bool submit = state->request.auto_submit;
  if (lost) {
    logging::info(kLog, "[reliable-paste] settling: clipboard ownership lost");
    if (submit && read) auto_submit(*state);
  } else if (read) {
    logging::info(kLog, "[reliable-paste] settling: reads went quiet");
    if (submit) auto_submit(*state);
  } else if (chord_failed) {
    logging::info(kLog, "[reliable-paste] settling: chord injection failed, restoring quickly");
  } else {
    logging::info(kLog, "[reliable-paste] settling: no read within timeout, restoring anyway");
  }
  // The count returned by publishing identifies our ownership. If it was 7 and is now 8, someone
  // has changed the clipboard since, and restoring would overwrite their content.
  if (lost || state->clipboard->change_count() != state->published_sequence)
    logging::info(kLog, "[reliable-paste] clipboard changed externally; leaving it untouched");
  else
    finish(*state);
  std::lock_guard lock(registry.mutex);
  // A newer paste may already have taken this slot over, so it is cleared only while it still
  // holds this paste.
  if (registry.active == state) registry.active.reset();
}

void tell(PasteTxState& state, Result<void> report) {
  std::lock_guard lock(state.mutex);
  state.report = std::move(report);
  state.changed.notify_all();
}

void publish_worker(std::shared_ptr<PasteTxState> state, Workers* registry) {
  // The newest paste settles the one before it first.
  std::shared_ptr<PasteTxState> previous;
  {
    std::lock_guard lock(registry->mutex);
    previous.swap(registry->active);
  }
  // Must come before the save below: while the previous transcript is still published, saving
  // would capture it instead of the user's content.
  if (previous) {
    bool read = false;
    {
      std::lock_guard lock(previous->mutex);
      previous->settled = true;
      read = previous->any_read_after_chord();
      previous->changed.notify_all();
    }
    if (previous->request.auto_submit && read) auto_submit(*previous);
    if (previous->clipboard->change_count() == previous->published_sequence) finish(*previous);
  }

  auto saved = state->toolkit_saved ? Result<platform::ClipboardSnapshot>(std::move(*state->toolkit_saved))
                                    : state->clipboard->save(platform::kMaxSavedTargetBytes);
  if (!saved) return tell(*state, fail("could not save the clipboard: " + saved.error()));
  state->saved = std::move(*saved);
  {
    std::lock_guard lock(state->mutex);
    // Checked and answered under one lock with the caller's time-out: either the caller sees
    // `publishing` and waits for the report, or this worker sees `abandoned` and leaves the
    // clipboard alone.
    if (state->abandoned) return;
    state->publishing = true;
  }
  auto publication = clipboard::watched_publication(state->request.text, state, kReadLog, "[reliable-paste] ");
  auto sequence = state->clipboard->publish(std::move(publication));
  if (!sequence) {
    restore(*state);
    return tell(*state, fail("could not publish to the clipboard: " + sequence.error()));
  }
  state->published_sequence = *sequence;
  {
    std::lock_guard lock(state->mutex);
    state->published_at = Clock::now();
  }
  {
    std::lock_guard lock(registry->mutex);
    // Registered before the report, since the caller keeps the simulator locked until it has one;
    // the next paste's worker therefore finds this paste here.
    registry->active = state;
  }
  tell(*state, {});
  settle_loop(state, *registry);
}

}  // namespace

Result<Sent> reliable_paste(const std::shared_ptr<platform::Shell>& app, Request request) {
  auto sim = app->try_state<clipboard::InputSimulatorState>();
  if (!sim) return fail(clipboard::kSimulatorMissing);
  auto service = clipboard::clipboard_service(*app);
  if (!service) return fail(service.error());
  // Held until the chord is out, so two pastes cannot interleave their publication and keys.
  std::unique_lock sim_lock(sim->mutex);

  auto state = std::make_shared<PasteTxState>();
  state->app = app;
  state->clipboard = *service;
  state->request = std::move(request);
  state->toolkit_saved = clipboard::toolkit_snapshot(*app);
  const Timings timings = state->request.timings;
  auto registry = workers(*app);
  {
    std::lock_guard lock(registry->mutex);
    // Workers that have ended are joined here, so none outlives its registry.
    for (auto it = registry->threads.begin(); it != registry->threads.end();) {
      // The flag is set under the registry's mutex, which is held here, so a worker seen as done
      // has nothing left that needs the lock and the join cannot deadlock.
      if (it->done->load()) {
        it->thread.join();
        it = registry->threads.erase(it);
      } else {
        ++it;
      }
    }
    // The worker holds the registry by address: the registry joins it before it goes.
    Workers* owner = registry.get();
    Workers::Worker worker;
    auto done = worker.done;
    try {
      worker.thread = std::thread([state, owner, done] {
        try {
          publish_worker(state, owner);
        } catch (const std::exception& e) {
          tell(*state, fail(std::string("reliable paste worker failed: ") + e.what()));
        }
        std::lock_guard lock(owner->mutex);
        --owner->running;
        done->store(true);
        owner->idle.notify_all();
      });
    } catch (const std::system_error& e) {
      return fail(std::string("cannot start the reliable paste worker: ") + e.what());
    }
    // Counted after the start, yet never too late: the worker needs the mutex held here before it
    // can decrement.
    ++registry->running;
    registry->threads.push_back(std::move(worker));
  }

  {
    std::unique_lock lock(state->mutex);
    const auto deadline = Clock::now() + timings.report;
    state->changed.wait_until(lock, deadline, [&] { return state->report.has_value(); });
    // Publishing itself is brief; only a worker still saving is given up on.
    if (!state->report && state->publishing) state->changed.wait(lock, [&] { return state->report.has_value(); });
    if (!state->report) {
      state->abandoned = true;
      return fail("reliable paste worker did not publish within " + std::to_string(timings.report.count()) +
                  " ms");
    }
    if (!*state->report) return fail(state->report->error());
  }
  logging::info(kLog, "[reliable-paste] published transcript (delayed render)");

  sim->simulator->wait_modifiers_released(clipboard::kModifierWait);
  {
    std::lock_guard lock(state->mutex);
    // Stamped before the keys go out, so that a target reading while the send is still returning
    // counts as reading after the chord.
    state->chord_at = Clock::now();
  }
  if (auto r = clipboard::send_paste_chord(*sim->simulator, state->request.method); !r) {
    {
      std::lock_guard lock(state->mutex);
      // Switches the settle loop to its shorter time-out.
      state->chord_failed = true;
      state->changed.notify_all();
    }
    logging::error(kLog, "[reliable-paste] failed to send paste chord: {}", r.error());
    // Not an error result, which would make the caller fall back to the legacy paste; the text is
    // already published and the worker still settles it.
    return Sent{r.error()};
  }
  logging::info(kLog, "[reliable-paste] paste chord sent ({})", clipboard::method_log_name(state->request.method));
  // The settling may want the simulator for the submit key.
  sim_lock.unlock();

  // Done once the target has fetched the text; the settling goes on on its own.
  std::unique_lock lock(state->mutex);
  // Settled early, or timed out: a read of anyone, or the clipboard taken over, is a delivery.
  state->wait_target(lock, state->published_at + timings.no_read, [&] { return state->ownership_lost || state->settled; });
  if (state->ownership_lost || state->any_read_after_chord()) return Sent{};
  return Sent{clipboard::not_read_message(timings.no_read)};
}

// Returns at once when no worker is running; pastes started during the wait are waited for too.
void wait_idle(platform::Shell& app) {
  auto registry = workers(app);
  std::unique_lock lock(registry->mutex);
  registry->idle.wait(lock, [&] { return registry->running == 0; });
}

}  // namespace murvelle::paste_tx
