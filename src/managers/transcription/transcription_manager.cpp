/*
 * Keeps one speech engine in a slot, loads and unloads it, and turns samples into text with it. A
 * handle carries a shared State, which the threads hold too, and an Owner whose end stops those
 * threads. transcribe waits for a reserved load, loads by itself if the slot is still empty, takes
 * the engine out for the run and puts it back if its model is still current. A watcher thread
 * unloads an idle model. Where locks nest, the loading or commit mutex is taken before the engine
 * mutex.
 */
#include "managers/transcription/transcription_manager.hpp"

#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "engines/decode/text.hpp"
#include "engines/engine.hpp"
#include "lib/logging.hpp"
#include "audio_toolkit/text/transcript_cleanup.hpp"
#include "managers/transcription/accelerator_preferences.hpp"
#include "managers/transcription/engine_runs.hpp"
#include "settings/settings_store.hpp"

namespace murvelle::transcription {
namespace {

using Clock = std::chrono::steady_clock;
using settings::ModelUnloadTimeout;

constexpr std::string_view kTarget = kLogTarget;

// The default clock for the idle limit; the durations in the log come from the steady clock
// instead, which a change of the system time does not disturb.
uint64_t system_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;  // a clock before 1970 reads as the epoch
}

uint64_t whole_ms_since(Clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Idle limit in seconds; nothing for the values the watcher leaves alone.
std::optional<uint64_t> idle_limit_seconds(ModelUnloadTimeout t) {
  switch (t) {
    case ModelUnloadTimeout::Never:
    case ModelUnloadTimeout::Immediately: return std::nullopt;
    case ModelUnloadTimeout::Min2: return 120;
    case ModelUnloadTimeout::Min5: return 300;
    case ModelUnloadTimeout::Min10: return 600;
    case ModelUnloadTimeout::Min15: return 900;
    case ModelUnloadTimeout::Hour1: return 3600;
    case ModelUnloadTimeout::Sec15: return 15;
  }
  // Reached by a value without a case above, which then has no idle limit.
  return std::nullopt;
}

// The recorder's slot when the shell has one, so the preview hears the microphone.
std::shared_ptr<StreamSlot> stream_slot_for(const platform::AppHandle& app, const ManagerOptions& options) {
  // A slot given in the options wins over the shell's. With neither, the manager gets a private
  // slot, so the preview always has one to work with.
  if (options.stream_slot) return options.stream_slot;
  if (app) {
    if (auto shared = app->try_state<StreamSlot>()) return shared;
  }
  return std::make_shared<StreamSlot>();
}

}  // namespace

// Rethrows the exception to find its type. Standard exceptions, strings and C strings give their
// own text; a null pointer or another type gives "unknown panic".
std::string panic_payload_to_string(std::exception_ptr payload) {
  try {
    if (payload) std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? std::string(s) : std::string("unknown panic");
  } catch (...) {
  }
  return "unknown panic";
}

// Ends a reservation made by try_reserve_load. A guard without state holds none and must leave the
// flag alone, since it may belong to another load. The flag changes under the mutex so that a
// waiter cannot check it, miss the change and then sleep through the notification.
LoadingGuard::~LoadingGuard() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->is_loading = false;
  }
  state_->condvar.notify_all();
}

// ------------------------------------------------------------------------------------------
// The shared state. Worker threads hold it directly, never a handle.
struct TranscriptionManager::State : std::enable_shared_from_this<State> {
  State(platform::AppHandle app_, std::shared_ptr<ModelDirectory> models_, ManagerOptions options_)
      : app(std::move(app_)), models(std::move(models_)), options(std::move(options_)) {
    if (!options.backend) options.backend = make_engine_backend(options.library);
    // The clock has to be in place before the next line reads it. Starting from the present makes
    // a new manager count its idle time from its creation.
    if (!options.wall_clock_ms) options.wall_clock_ms = system_now_ms;
    last_activity.store(options.wall_clock_ms());
  }

  // Weak: the shell holds this manager in its state, and a strong handle back would keep both
  // alive for good.
  std::weak_ptr<platform::Shell> app;
  std::shared_ptr<ModelDirectory> models;
  ManagerOptions options;

  mutable std::mutex engine_mutex;
  // Empty when no model is loaded and also while a transcription has the engine out; in the second
  // case `current_model_id` normally still names the model.
  std::optional<LoadedEngine> engine;
  mutable std::mutex current_model_mutex;
  std::optional<std::string> current_model_id;
  std::atomic<uint64_t> last_activity{0};

  std::atomic<bool> shutdown_flag{false};
  std::mutex watcher_mutex;  // guards `watcher`
  std::thread watcher;
  std::mutex wake_mutex;  // the watcher sleeps on `wake` so shutdown need not wait a tick
  std::condition_variable wake;

  // Every unload counts here; a load that sees the count move while it ran drops its engine.
  // `commit_mutex` orders a load's hand-over against an unload, announcements included.
  std::atomic<uint64_t> unloads{0};
  std::mutex commit_mutex;

  std::shared_ptr<LoadingState> loading = std::make_shared<LoadingState>();
  std::thread loader;  // guarded by loading->mutex; joined at the next load or at shutdown
  std::atomic<bool> needs_reload{false};

  // Its initializer reads `app`, `models` and `options`, and members are initialized in the order
  // they are declared, so it must stay below them.
  LivePreviewStream live_preview{app.lock(), models, stream_slot_for(app.lock(), options), options.finish_stream_limit};
  std::atomic<bool> stream_live{false};
  std::atomic<uint64_t> next_stream_worker_id{1};
  std::atomic<uint64_t> active_stream_worker{0};
  std::atomic<uint64_t> engine_holder{0};

  // The defaults once the shell is gone: only a manager being torn down asks then. The
  // cloud attempt reads the API keys, so this load has them.
  settings::AppSettings load_settings() const {
    auto shell = app.lock();
    return shell ? settings::load_settings(*shell) : settings::AppSettings{};
  }
  void touch() { last_activity.store(options.wall_clock_ms()); }

  void set_current(std::optional<std::string> id) {
    std::lock_guard lock(current_model_mutex);
    current_model_id = std::move(id);
  }
  std::optional<std::string> current() const {
    std::lock_guard lock(current_model_mutex);
    return current_model_id;
  }

  // Empties the slot; the engine is released after the lock is let go.
  void clear_slot() {
    std::optional<LoadedEngine> dropped;
    {
      std::lock_guard lock(engine_mutex);
      dropped.swap(engine);
    }
  }

  // A non-zero `engine_holder` counts as loaded although the slot is empty, because the engine is
  // then in use elsewhere rather than gone.
  bool is_model_loaded() const {
    std::lock_guard lock(engine_mutex);
    return engine.has_value() || engine_holder.load() != 0;
  }

  void emit(ModelStateEvent event) {
    if (auto shell = app.lock()) emit_model_state_changed(*shell, event);
  }

  // A hook in the options replaces the default entirely, and the settings passed in are then not
  // used.
  void apply_accelerators(const settings::AppSettings& s) {
    if (options.apply_accelerator_settings) {
      options.apply_accelerator_settings();
      return;
    }
    apply_accelerator_preferences(s);
  }

  // Runs on the caller's thread and neither takes nor checks the loading reservation; that is left
  // to the callers. Success does not prove that a model is loaded, because an unload during the
  // load also ends in success with an empty slot.
  Result<void> load_model(const std::string& id, std::optional<uint32_t> device_index) {
    // Read before anything else, so an unload at any later moment of this load is noticed. If the
    // count is 4 here and 5 at the hand-over, the new engine is dropped.
    const uint64_t unloads_at_start = unloads.load();
    const auto s = load_settings();
    apply_accelerators(s);
    const auto start = Clock::now();
    logging::debug(kTarget, "Starting to load model: {}", id);
    emit({"loading_started", id, std::nullopt, std::nullopt});

    // Every failure after the start event ends with a failure event and no model loaded,
    // so no window is left waiting and no engine of the previous model lingers unnamed.
    std::optional<std::string> name;
    // `name` is captured by reference, so a failure before the registry has answered reports a
    // null name and later ones report the real one.
    auto failed = [&](std::string message) -> Result<void> {
      clear_slot();
      set_current(std::nullopt);
      emit({"loading_failed", id, name, message});
      return fail(std::move(message));
    };

    auto info = models->get_model_info(id);
    if (!info) return failed(fmt::format("Model not found: {}", id));
    name = info->name;
    if (!info->is_downloaded) return failed("Model not downloaded");
    auto path = models->resolve_model_path(id);
    if (!path) return failed(path.error());

    // The previous engine is released before the backend builds the next, so the slot does not
    // keep both alive at once. The price is that a failed load leaves no model instead of the old
    // one.
    clear_slot();
    set_current(std::nullopt);

    // Called on the spot to turn an exception from the backend into an ordinary failure, so it
    // also passes through `failed` and windows get their closing event.
    auto loaded = [&]() -> Result<LoadedEngine> {
      try {
        return options.backend->load(EngineLoadRequest{*info, *path, device_index, s, *models});
      } catch (...) {
        return fail(fmt::format("Failed to load {} model {}: {}", engine_load_name(info->engine_type), id,
                                panic_payload_to_string(std::current_exception())));
      }
    }();
    if (!loaded) return failed(loaded.error());

    // Held from the count check to the completion event. An unload that gets the lock first
    // changes the count and cancels this load; one that comes later waits, then removes the engine
    // installed here, so its event follows "loading_completed".
    std::unique_lock commit(commit_mutex);
    if (unloads.load() != unloads_at_start) {
      // Unloaded while it loaded: the user's last word wins, and the engine goes unused.
      commit.unlock();
      logging::info(kTarget, "Model {} was unloaded while it loaded; the loaded model is dropped", id);
      return {};
    }
    {
      // Declared before the lock and therefore destroyed after it, so releasing a replaced engine
      // does not hold up others who need the slot.
      std::optional<LoadedEngine> replaced;
      std::lock_guard lock(engine_mutex);
      replaced.swap(engine);
      engine.emplace(std::move(*loaded));
    }
    set_current(id);
    touch();
    emit({"loading_completed", id, name, std::nullopt});
    commit.unlock();
    logging::debug(kTarget, "Successfully loaded transcription model: {} (took {}ms)", id, whole_ms_since(start));
    return {};
  }

  // Does not look whether a model is loaded: counting the unload is what cancels a load still
  // running. An engine out on a transcription is not touched here; return_engine drops it later
  // because the current id no longer matches.
  void unload_model() {
    const auto start = Clock::now();
    logging::debug(kTarget, "Starting to unload model");
    {
      // The event is sent with this lock held, so code that runs inside the emit must not load or
      // unload on the same thread, or it would block on itself.
      std::lock_guard commit(commit_mutex);
      unloads.fetch_add(1);
      clear_slot();
      set_current(std::nullopt);
      emit({"unloaded", std::nullopt, std::nullopt, std::nullopt});
    }
    logging::debug(kTarget, "Model unloaded manually (took {}ms)", whole_ms_since(start));
  }

  // The body of the loader thread. Everything is caught because an exception leaving a thread ends
  // the process, and the reservation is released after the try block so that a failed load does
  // not leave waiters blocked.
  void load_in_background(bool reload) {
    try {
      // Cleared before the load reads the settings, so a reload requested while it runs stays set
      // for the next initiate_model_load.
      if (reload) needs_reload.store(false);
      auto s = load_settings();
      auto r = load_model(s.selected_model, std::nullopt);
      if (!r) logging::error(kTarget, "Failed to load model: {}", r.error());
    } catch (...) {
      logging::error(kTarget, "Failed to load model: {}", panic_payload_to_string(std::current_exception()));
    }
    {
      std::lock_guard lock(loading->mutex);
      loading->is_loading = false;
    }
    loading->condvar.notify_all();
  }

  // Starts a load without waiting for it to finish. It does nothing with cloud transcription,
  // during another load, after shutdown has begun, or with a model already loaded and no reload
  // requested.
  void initiate_model_load() {
    if (load_settings().transcription_source == settings::TranscriptionSource::Api) {
      logging::debug(kTarget, "Skipping model load - using API transcription");
      return;
    }
    // Held across the checks and the start, so two callers cannot both find the flag clear and
    // start a loader each.
    std::lock_guard lock(loading->mutex);
    if (loading->is_loading || shutdown_flag.load()) return;
    const bool reload = needs_reload.load();
    if (!reload && is_model_loaded()) return;
    // The previous loader has released the reservation, so it is at its very end.
    if (loader.joinable()) loader.join();
    loading->is_loading = true;
    try {
      loader = std::thread([self = shared_from_this(), reload] { self->load_in_background(reload); });
    } catch (const std::system_error& e) {
      // No thread exists to release the reservation in this case, so it is undone here; otherwise
      // transcribe would wait for a load that never runs.
      loading->is_loading = false;
      loading->condvar.notify_all();
      logging::error(kTarget, "Failed to load model: {}", e.what());
    }
  }

  // Check and set happen under one lock, so of several callers at most one gets the guard. The
  // reservation lasts as long as the guard does.
  std::optional<LoadingGuard> try_reserve_load() {
    std::lock_guard lock(loading->mutex);
    if (loading->is_loading) return std::nullopt;
    loading->is_loading = true;
    return LoadingGuard(loading);
  }

  void maybe_unload_immediately(std::string_view reason) {
    // The loaded check avoids an "unloaded" event, and a cancelled load, when there is nothing to
    // release.
    if (load_settings().model_unload_timeout == ModelUnloadTimeout::Immediately && is_model_loaded()) {
      logging::info(kTarget, "Immediately unloading model after {}", reason);
      unload_model();
    }
  }

  // Takes the engine by value, so a refused one is destroyed on return. If it was taken out for
  // model "a" and "b" is current by now, putting it back would run "a" under the name of "b".
  void return_engine(LoadedEngine returned, const std::string& model_id) {
    if (current() == model_id) {
      std::optional<LoadedEngine> replaced;
      std::lock_guard lock(engine_mutex);
      replaced.swap(engine);
      engine.emplace(std::move(returned));
      return;
    }
    logging::info(kTarget, "Model changed/unloaded during transcription; dropping stale engine (was '{}')", model_id);
  }

  // Blocks through any load and the run itself. The source setting decides first; an outcome of
  // the cloud attempt other than text or a panicked thread falls through to the local engine.
  Result<std::string> transcribe(std::vector<float> samples) {
    touch();
    const auto start = Clock::now();
    logging::debug(kTarget, "Audio vector length: {}", samples.size());
    if (samples.empty()) {
      logging::debug(kTarget, "Empty audio vector");
      maybe_unload_immediately("empty audio");
      return std::string();
    }

    const auto first = load_settings();
    if (first.transcription_source == settings::TranscriptionSource::Api) {
      logging::debug(kTarget, "Using API transcription");
      auto cloud = try_cloud_transcription(first, samples, start, options.cloud_transcribe);
      // Cloud text is the provider's own: no clean-up, no immediate-unload check.
      if (cloud.kind == CloudOutcome::Kind::Text) return std::move(cloud.text);
      if (cloud.kind == CloudOutcome::Kind::ThreadPanicked) return fail(std::string(kThreadPanicked));
    }

    bool loaded = false;
    {
      // The slot is read with the loading mutex still held, so a new reservation cannot slip in
      // between the end of the wait and the check. The engine mutex comes second, as in
      // initiate_model_load.
      std::unique_lock lock(loading->mutex);
      loading->condvar.wait(lock, [&] { return !loading->is_loading; });
      std::lock_guard slot(engine_mutex);
      loaded = engine.has_value();
    }
    if (!loaded) {
      logging::info(kTarget, "Model not loaded, attempting to load for fallback...");
      // An empty id would only give "Model not found: " with no name.
      if (first.selected_model.empty()) return fail("Failed to load model for fallback: no local model is selected");
      auto r = load_model(first.selected_model, std::nullopt);
      if (!r) return fail(fmt::format("Failed to load model for fallback: {}", r.error()));
    }

    // Read again because waiting and loading can take long enough for the user to change
    // something; the language, the run and the clean-up use this copy.
    const auto second = load_settings();
    // The loaded model comes before the selected one, since the two differ when the selection
    // changed without a load.
    const std::string model_id = current().value_or(second.selected_model);
    std::string resolved = second.selected_language;
    if (auto info = models->get_model_info(model_id))
      resolved = resolve_language_for_model(second.selected_language, info->supported_languages,
                                            info->supports_language_detection);
    if (resolved != second.selected_language)
      logging::debug(kTarget, "Language intent '{}' resolved to '{}' for model '{}'", second.selected_language,
                     resolved, model_id);

    // Swapping the engine out lets the run go on without the engine mutex, so status queries and
    // unloads are not blocked for its whole length.
    std::optional<LoadedEngine> checked_out;
    {
      std::lock_guard lock(engine_mutex);
      checked_out.swap(engine);
    }
    // Possible even after a successful load_model: an unload may have cancelled that load, or
    // another caller may have taken the engine first.
    if (!checked_out)
      return fail(std::string("Model failed to load after auto-load attempt. Please check your model settings."));

    std::vector<std::string> languages;
    if (auto info = models->get_model_info(model_id)) languages = info->supported_languages;

    // The engine may take the samples' buffer, so their length is kept for the log.
    const double audio_seconds = static_cast<double>(samples.size()) / 16000.0;
    // `samples` is not read again after the run, because the request also offers the buffer itself
    // to the engine.
    EngineRunOutcome run{std::string(), {}, {}, false, false, {}};
    try {
      EngineRunRequest request{samples, resolved, &second, languages, model_id, &samples};
      run = options.backend->run(*checked_out, request);
    } catch (...) {
      const auto message = panic_payload_to_string(std::current_exception());
      logging::error(kTarget, "Transcription engine panicked: {}. Model has been unloaded.", message);
      // An engine that threw may be in any state, so it is destroyed instead of returned. Clearing
      // the id and telling the windows keeps them in step with the empty slot, and the next
      // transcription loads the model again.
      set_current(std::nullopt);
      emit({"unloaded", std::nullopt, std::nullopt, fmt::format("Engine panicked: {}", message)});
      checked_out.reset();
      return fail(fmt::format(
          "Transcription engine panicked: {}. The model has been unloaded and will reload on next attempt.",
          message));
    }
    // The engine goes back before the result is examined, so a failure the engine reports in the
    // normal way does not cost the user a reload.
    return_engine(std::move(*checked_out), model_id);
    checked_out.reset();
    if (!run.text) return fail(run.text.error());
    // The languages reported by the run replace the registry's list for the evidence and the
    // clean-up.
    if (run.model_languages) languages = std::move(*run.model_languages);

    auto evidence = derive_output_language_evidence(second.selected_language, run.given_language, languages,
                                                    run.translated);
    // The engine's own detection is a last resort, used when the settings and the run leave the
    // output language unknown. "auto" is a request to detect and not a language, so it does not
    // count.
    if (evidence.kind == OutputLanguageEvidence::Kind::Unknown && run.detected_language &&
        !run.detected_language->empty() && *run.detected_language != "auto")
      evidence = OutputLanguageEvidence::model_detected(*run.detected_language);
    logging::debug(kTarget, "Output language evidence: {}", evidence.debug_text());

    std::string text = text::clean_transcript_text(std::move(*run.text), second, run.custom_words_in_prompt, evidence,
                                             languages);

    // Counted from entry, so time spent waiting for a load lowers the factor. For example, 48000
    // samples are 3 seconds of audio, and 1.5 seconds of work gives 2.00x.
    const double elapsed = seconds_since(start);
    const double factor = elapsed > 0 ? audio_seconds / elapsed : 0.0;
    logging::info(kTarget, "Transcription completed in {:.2f}s for {:.2f}s of audio ({:.2f}x real-time){}", elapsed,
                  audio_seconds, factor, second.translate_to_english ? " (translated)" : "");
    logging::debug(kTarget, "Transcription completed in {}", engines::format_duration(Clock::now() - start));
    // The dictation itself is kept out of the log above trace; its length is enough to debug.
    if (!text.empty()) {
      logging::debug(kTarget, "Transcription result: {} chars", engines::count_code_points(text));
      logging::trace(kTarget, "Transcription result: {}", text);
    } else {
      logging::info(kTarget, "Transcription result is empty");
    }
    maybe_unload_immediately("transcription");
    return text;
  }

  // Waits one tick or until shutdown; true when the watcher should go on.
  bool sleep_tick() {
    // The wait returns the predicate's value, hence the negation: a tick that runs out gives true,
    // a shutdown gives false. The predicate also covers stray wake-ups and a flag set before the
    // sleep began.
    std::unique_lock lock(wake_mutex);
    return !wake.wait_for(lock, options.idle_tick, [&] { return shutdown_flag.load(); });
  }

  void run_idle_watcher() {
    logging::debug(kTarget, "Idle watcher thread started");
    while (!shutdown_flag.load()) {
      if (!sleep_tick()) break;
      // Caught per check, so one failure is logged and the watcher tries again at the next tick.
      try {
        idle_check();
      } catch (...) {
        logging::error(kTarget, "Idle check failed: {}", panic_payload_to_string(std::current_exception()));
      }
    }
    logging::debug(kTarget, "Idle watcher thread shutting down gracefully");
  }

  void idle_check() {
    const auto s = load_settings();
    if (s.model_unload_timeout == ModelUnloadTimeout::Immediately) return;
    // A recording counts as activity at each tick, so a long dictation does not lose its model
    // halfway and the limit starts again from its last tick.
    if (options.recording_in_progress && options.recording_in_progress()) {
      touch();
      return;
    }
    const auto limit = idle_limit_seconds(s.model_unload_timeout);
    if (!limit) return;
    const uint64_t now = options.wall_clock_ms();
    const uint64_t last = last_activity.load();
    // A system clock set back would make the unsigned difference wrap to a huge idle time; it
    // reads as zero instead.
    const uint64_t idle = now > last ? now - last : 0;
    // The limit itself is still allowed: with two minutes, 120000 ms keeps the model and 120001 ms
    // unloads it.
    if (idle <= *limit * 1000) return;
    if (!is_model_loaded()) return;
    const auto start = Clock::now();
    logging::info(kTarget, "Model idle for {}s (limit: {}s), unloading", idle / 1000, *limit);
    unload_model();
    logging::info(kTarget, "Model unloaded due to inactivity (took {}ms)", whole_ms_since(start));
  }

  // May be called more than once: each thread is swapped out of its member before it is joined, so
  // a later call finds none. It does not interrupt a load in progress but waits for its end.
  void shutdown() {
    shutdown_flag.store(true);
    {
      // The empty block matters: once this lock has been had, the watcher either has yet to test
      // the flag and will see it set, or is already asleep and will get the notification.
      std::lock_guard lock(wake_mutex);
    }
    wake.notify_all();
    std::thread w;
    {
      std::lock_guard lock(watcher_mutex);
      w.swap(watcher);
    }
    if (w.joinable() && w.get_id() != std::this_thread::get_id()) {
      w.join();
      logging::debug(kTarget, "Idle watcher thread joined successfully");
    } else if (w.joinable()) {
      w.detach();  // unreachable: the watcher holds no handle
    }
    std::thread l;
    {
      // initiate_model_load tests the shutdown flag under this mutex, so no new loader can appear
      // after the swap.
      std::lock_guard lock(loading->mutex);
      l.swap(loader);
    }
    if (l.joinable()) {
      if (l.get_id() != std::this_thread::get_id())
        l.join();
      else
        l.detach();  // unreachable: the loader holds no handle
    }
    live_preview.shutdown();
  }
};

// Shuts the manager down when the last outside handle goes.
struct TranscriptionManager::Owner {
  // Keeps the state alive while shutdown joins the threads. They hold the state but not this
  // object, so they do not delay its end.
  std::shared_ptr<State> state;
  ~Owner() { state->shutdown(); }
};

TranscriptionManager TranscriptionManager::create(platform::AppHandle app, std::shared_ptr<ModelDirectory> models,
                                                  ManagerOptions options) {
  auto state = std::make_shared<State>(std::move(app), std::move(models), std::move(options));
  std::shared_ptr<Owner> owner(new Owner{state});  // no temporary Owner: its drop shuts down
  {
    // If starting the thread throws, this lock is released before `owner` is destroyed, whose
    // shutdown needs the same mutex.
    std::lock_guard lock(state->watcher_mutex);
    // Spawn failure is fatal: a manager without its watcher would never unload.
    state->watcher = std::thread([s = state] { s->run_idle_watcher(); });
  }
  return TranscriptionManager(std::move(state), std::move(owner));
}

Result<void> TranscriptionManager::load_model(const std::string& model_id, std::optional<uint32_t> device_index) {
  return state_->load_model(model_id, device_index);
}
void TranscriptionManager::unload_model() { state_->unload_model(); }

void TranscriptionManager::apply_accelerator_settings() {
  state_->apply_accelerators(state_->load_settings());
}
void TranscriptionManager::initiate_model_load() { state_->initiate_model_load(); }
std::optional<LoadingGuard> TranscriptionManager::try_reserve_load() { return state_->try_reserve_load(); }
Result<std::string> TranscriptionManager::transcribe(std::vector<float> samples) {
  return state_->transcribe(std::move(samples));
}
void TranscriptionManager::maybe_unload_immediately(std::string_view reason) {
  state_->maybe_unload_immediately(reason);
}
bool TranscriptionManager::is_model_loaded() const { return state_->is_model_loaded(); }
std::optional<std::string> TranscriptionManager::get_current_model() const { return state_->current(); }
// The caller holds the engine mutex for as long as it keeps the result. Calling is_model_loaded,
// transcribe or another method that needs the slot on the same thread meanwhile would lock a
// non-recursive mutex twice.
EngineSlotLock TranscriptionManager::lock_engine() const {
  return EngineSlotLock{std::unique_lock(state_->engine_mutex), state_->engine};
}
void TranscriptionManager::return_engine(LoadedEngine engine, const std::string& model_id) {
  state_->return_engine(std::move(engine), model_id);
}
uint64_t TranscriptionManager::last_activity() const { return state_->last_activity.load(); }
void TranscriptionManager::touch_activity() { state_->touch(); }
// Loads nothing by itself; the next initiate_model_load acts on it, even with a model loaded.
void TranscriptionManager::set_needs_reload(bool value) { state_->needs_reload.store(value); }
bool TranscriptionManager::needs_reload() const { return state_->needs_reload.load(); }
void TranscriptionManager::start_stream() {
  // The worker's handle keeps the state but does not count as an owner.
  state_->live_preview.start(TranscriptionManager(state_, nullptr));
}
Result<std::optional<std::string>> TranscriptionManager::finish_stream() { return state_->live_preview.finish(*this); }
void TranscriptionManager::abort_stream() { state_->live_preview.abort(*this); }
std::optional<StreamSender> TranscriptionManager::take_stream() { return state_->live_preview.take(); }
audio_toolkit::AudioSink TranscriptionManager::stream_audio_sink() const {
  return managers::audio::preview_audio_sink(state_->live_preview.shared_slot());
}
// Says nothing about how the load ended, and another may start as soon as this returns, so callers
// still have to check for a model.
void TranscriptionManager::wait_for_load() const {
  std::unique_lock lock(state_->loading->mutex);
  state_->loading->condvar.wait(lock, [&] { return !state_->loading->is_loading; });
}
// This and the accessors below return references into the shared state, valid only while some
// handle or thread keeps that state alive.
StreamSlot& TranscriptionManager::stream_slot() const { return state_->live_preview.slot(); }
std::atomic<bool>& TranscriptionManager::stream_live() const { return state_->stream_live; }
std::atomic<uint64_t>& TranscriptionManager::next_stream_worker_id() const { return state_->next_stream_worker_id; }
std::atomic<uint64_t>& TranscriptionManager::active_stream_worker() const { return state_->active_stream_worker; }
std::atomic<uint64_t>& TranscriptionManager::engine_holder() const { return state_->engine_holder; }
void TranscriptionManager::shutdown() { state_->shutdown(); }

}  // namespace murvelle::transcription
