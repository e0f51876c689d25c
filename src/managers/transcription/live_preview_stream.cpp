/*
 * Runs a dictation's live preview on a worker thread and gives the final text to the caller, or
 * nothing so that batch transcription takes over. start() registers a worker id, puts a sender in
 * the slot and starts the thread, which waits for the model and takes the engine out of the
 * manager. The worker then feeds audio blocks to the library stream and emits changed text.
 * finish() sends a promise down the same channel, waits for the answer and cleans the text.
 * Registration, engine holder and live flag are shared through the manager's atomics.
 */
#include "managers/transcription/live_preview_stream.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "lib/logging.hpp"
#include "audio_toolkit/text/transcript_cleanup.hpp"
#include "managers/transcription/engine_runs.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "settings/settings_store.hpp"

namespace murvelle::transcription {
namespace {

using Clock = std::chrono::steady_clock;
using stream_command::Abort;
using stream_command::Audio;
using stream_command::Finish;

constexpr std::string_view kTarget = kLogTarget;

// The slot's sender: forwards each block into the worker's channel. take() recovers the
// channel's sending end from it.
struct AudioForwarder {
  // take() finds the sender by asking the slot's callable for exactly this type, so wrapping the
  // forwarder in a lambda would leave finish() and abort() without a channel.
  StreamSender commands;
  bool operator()(std::vector<float> samples) const { return commands.send(Audio{std::move(samples)}); }
};

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& item : items) out += (out.size() > 1 ? ", \"" : "\"") + item + "\"";
  return out + "]";
}

// Code points of a UTF-8 text.
size_t char_count(const std::string& text) {
  size_t n = 0;
  // Counts the bytes that are not of the form 10xxxxxx: é is C3 A9, where C3 & C0 is C0 and counts
  // while A9 & C0 is 80 and does not, giving 1.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string seconds_text(std::chrono::milliseconds d) {
  return fmt::format("{}s", std::chrono::duration<double>(d).count());
}

void answer(std::promise<std::optional<StreamFinal>>& reply, std::optional<StreamFinal> value) {
  try {
    reply.set_value(std::move(value));
  } catch (const std::future_error&) {
    // Answered already; nothing waits for a second answer.
  }
}

struct StreamStats {
  Clock::duration compute{};
  Clock::time_point perf_since = Clock::now();
  uint64_t frames_fed = 0;
  uint64_t updates_emitted = 0;
  uint64_t samples_fed = 0;
  int64_t input_received_ms = 0;
  int64_t committed_audio_ms = 0;
  uint64_t buffered_ms = 0;
  uint32_t revision = 0;

  void take(const StreamUpdate& u) {
    revision = u.revision;
    input_received_ms = u.input_received_ms;
    committed_audio_ms = u.committed_audio_ms;
    buffered_ms = u.buffered_ms;
  }
  double streamed_seconds() const { return static_cast<double>(samples_fed) / 16000.0; }
  double compute_seconds() const { return std::chrono::duration<double>(compute).count(); }
  double ratio() const {
    const double c = compute_seconds();
    // Seconds of audio per second of compute: 32000 samples are 2 s, and with 0.5 s of compute
    // that gives 4.0. Before any compute it is 0 rather than a division by zero.
    return c > 0 ? streamed_seconds() / c : 0.0;
  }
};

// Releases the worker's registration when it ends; a newer worker's state is left alone.
class StreamWorkerGuard {
 public:
  StreamWorkerGuard(TranscriptionManager& manager, uint64_t id) : manager_(manager), id_(id) {}
  ~StreamWorkerGuard() {
    // The registration goes last because start() refuses while it is set: a new worker can only
    // come in once the flag and the engine holder are settled. The exchanges work on copies of the
    // id, since a failed one overwrites its expected value.
    if (manager_.active_stream_worker().load() == id_) manager_.stream_live().store(false);
    uint64_t held = id_;
    manager_.engine_holder().compare_exchange_strong(held, 0);
    uint64_t active = id_;
    manager_.active_stream_worker().compare_exchange_strong(active, 0);
  }
  StreamWorkerGuard(const StreamWorkerGuard&) = delete;
  StreamWorkerGuard& operator=(const StreamWorkerGuard&) = delete;

 private:
  TranscriptionManager& manager_;
  uint64_t id_;
};

// Resets the library stream on every way out once it has begun.
class ArmedStream {
 public:
  explicit ArmedStream(LibraryModel& model) : model_(model) {}
  // The result is dropped because a destructor has nobody to tell. The model is only referenced,
  // so the block holding this guard must end before the engine is given back.
  ~ArmedStream() { (void)model_.stream_reset(); }
  ArmedStream(const ArmedStream&) = delete;
  ArmedStream& operator=(const ArmedStream&) = delete;

 private:
  LibraryModel& model_;
};

// What the worker needs of its owner.
struct StreamContext {
  platform::Shell& app;
  ModelDirectory& models;
  StreamSlot& slot;
};

// The engine taken out of the manager's slot; it goes back (or is dropped when the model
// changed meanwhile) once, at the latest when the lease ends.
struct EngineLease {
  TranscriptionManager& manager;
  std::string model;
  std::optional<LoadedEngine> engine;

  void give_back() {
    if (!engine) return;
    // The lease is emptied before the hand-over, so a second call, or the destructor after an
    // exception from return_engine, finds nothing to return.
    LoadedEngine out = std::move(*engine);
    engine.reset();
    manager.return_engine(std::move(out), model);
  }
  ~EngineLease() {
    try {
      give_back();
    } catch (...) {
    }
  }
};

// The worker's life with the engine in hand: steps from the engine check to the answer.
void run_stream(const StreamContext& ctx, TranscriptionManager& manager, StreamReceiver& commands,
                EngineLease& lease) {
  const std::string& model = lease.model;
  // Points into the engine held by the lease, so it must not be used once give_back() has moved
  // the engine on; the same goes for lib below.
  auto* library_engine = std::get_if<TranscribeCppEngine>(&lease.engine->model);
  if (!library_engine) {
    logging::info(kTarget,
                  "Live preview: model '{}' is not a transcribe-cpp model; streaming is unavailable, using batch "
                  "transcription",
                  model);
    // The engine goes back first, because the drain can last as long as the dictation. Clearing
    // the slot then makes a later finish() find no sender, while one that had already taken it
    // gets its empty answer from the drain.
    lease.give_back();
    ctx.slot.clear();
    drain_stream_commands(commands);
    return;
  }
  LibraryModel& lib = *library_engine->model;

  const LibraryCapabilities caps = lib.capabilities().value_or(LibraryCapabilities{});
  if (logging::enabled(logging::Level::Info, kTarget)) {
    logging::info(kTarget, "Live preview: model '{}' arch='{}' variant='{}' supports_streaming={} supports_translate={} "
                           "languages={}",
                  model, lib.arch(), lib.variant(), caps.supports_streaming, caps.supports_translate,
                  list_text(caps.languages));
  }
  if (!caps.supports_streaming) {
    lease.give_back();
    ctx.slot.clear();
    drain_stream_commands(commands);
    return;
  }

  const auto s = settings::load_settings(ctx.app);
  std::string requested = s.selected_language;
  if (auto info = ctx.models.get_model_info(model))
    requested = resolve_language_for_model(s.selected_language, info->supported_languages,
                                           info->supports_language_detection);
  const RunLanguage run =
      resolve_run_language(s.translate_to_english, requested, caps.languages, caps.supports_translate);
  // Settled from what was asked; only a result of Unknown is replaced later by the language the
  // model detected. Without a target language the comparison with "en" is false.
  OutputLanguageEvidence evidence =
      derive_output_language_evidence(s.selected_language, run.language, caps.languages, run.target_language == "en");
  const std::string backend = lib.backend_name();

  RunOptions options;
  options.language = run.language;
  options.target_language = run.target_language;
  options.translate = run.translate;
  if (auto begun = lib.stream_begin(options); !begun) {
    // The slot keeps its sender: the drain lasts until the dictation's finish or abort.
    logging::error(kTarget, "Failed to begin stream: {}", begun.error());
    lease.give_back();
    drain_stream_commands(commands);
    return;
  }

  // Both live outside the block below, as the answer is sent after the stream is reset. After an
  // abort or a closed channel reply stays empty and nobody is answered.
  std::optional<std::promise<std::optional<StreamFinal>>> reply;
  std::optional<StreamFinal> final_answer;
  {
    ArmedStream armed(lib);
    manager.stream_live().store(true);
    manager.touch_activity();
    logging::info(kTarget, "Live streaming transcription started (model '{}', backend '{}')", model, backend);
    StreamStats stats;

    for (;;) {
      auto got = commands.recv();
      if (got.status != audio_toolkit::RecvStatus::Value) break;
      StreamCommand& command = *got.value;
      if (auto* audio = std::get_if<Audio>(&command)) {
        manager.touch_activity();
        ++stats.frames_fed;
        stats.samples_fed += audio->samples.size();
        const auto began = Clock::now();
        auto fed = lib.stream_feed(audio->samples);
        stats.compute += Clock::now() - began;
        if (!fed) {
          logging::warn(kTarget, "stream feed failed: {}", fed.error());
          // One failed block does not end the preview: the loop goes on with the next command,
          // though the block stays in the sample and compute counts.
          continue;
        }
        stats.take(*fed);
        if (fed->changed()) {
          if (auto texts = lib.stream_text()) {
            ++stats.updates_emitted;
            (void)live_transcription::emit_stream_text_event(ctx.app, StreamTextEvent{texts->committed, texts->tentative});
          }
        }
        // Checked only after a successful feed, so nothing is logged while no audio arrives. The
        // figures run from the start of the stream; only the interval starts anew.
        if (Clock::now() - stats.perf_since >= std::chrono::seconds(5)) {
          logging::debug(kTarget,
                         "Live preview perf: {:.2f}s streamed audio, {:.2f}s model compute ({:.2f}x real-time), "
                         "input_received={:.2f}s, committed_audio={:.2f}s, buffered={}ms, revision={}, {} frames fed, "
                         "{} updates emitted",
                         stats.streamed_seconds(), stats.compute_seconds(), stats.ratio(),
                         static_cast<double>(stats.input_received_ms) / 1000.0,
                         static_cast<double>(stats.committed_audio_ms) / 1000.0, stats.buffered_ms, stats.revision,
                         stats.frames_fed, stats.updates_emitted);
          stats.perf_since = Clock::now();
        }
      } else if (std::holds_alternative<Abort>(command)) {
        break;  // the armed stream resets on the way out
      } else {
        reply.emplace(std::move(std::get<Finish>(command).reply));
        const auto began = Clock::now();
        auto finalized = lib.stream_finalize();
        stats.compute += Clock::now() - began;
        if (!finalized) {
          logging::error(kTarget, "stream finalize failed: {}; falling back to batch transcription",
                         finalized.error());
        } else {
          stats.take(*finalized);
          // The model's own detection counts only when the settings gave no evidence; an empty
          // code or "auto" names no language and leaves it Unknown.
          if (evidence.kind == OutputLanguageEvidence::Kind::Unknown) {
            auto detected = lib.detected_language();
            if (detected && !detected->empty() && *detected != "auto")
              evidence = OutputLanguageEvidence::model_detected(*detected);
          }
          auto texts = lib.stream_text();
          if (texts) {
            final_answer = StreamFinal{evidence, std::move(texts->text), caps.languages};
          } else {
            logging::error(kTarget, "stream finalize failed: {}; falling back to batch transcription",
                           texts.error());
          }
        }
        logging::info(kTarget,
                      "Live preview finalized in {:.2f}s model compute for {:.2f}s streamed audio ({:.2f}x "
                      "real-time): input_received={:.2f}s, committed_audio={:.2f}s, buffered={}ms, revision={}, {} "
                      "frames fed, {} updates emitted, {} chars",
                      stats.compute_seconds(), stats.streamed_seconds(), stats.ratio(),
                      static_cast<double>(stats.input_received_ms) / 1000.0,
                      static_cast<double>(stats.committed_audio_ms) / 1000.0, stats.buffered_ms, stats.revision,
                      stats.frames_fed, stats.updates_emitted, final_answer ? char_count(final_answer->text) : 0);
        break;
      }
    }
  }
  // The engine goes back before the asker hears the answer.
  lease.give_back();
  if (reply) answer(*reply, std::move(final_answer));
}

}  // namespace

// Audio is received and dropped here. A Finish gets its empty answer at once, which spares
// finish() from waiting out its limit.
void drain_stream_commands(StreamReceiver& commands) {
  for (;;) {
    auto got = commands.recv();
    if (got.status != audio_toolkit::RecvStatus::Value) return;
    if (std::holds_alternative<Abort>(*got.value)) return;
    if (auto* finish = std::get_if<Finish>(&*got.value)) {
      answer(finish->reply, std::nullopt);
      return;
    }
  }
}

// A null slot is replaced by a new one, so slot_ can be dereferenced without a check.
LivePreviewStream::LivePreviewStream(platform::AppHandle app, std::shared_ptr<ModelDirectory> models,
                                     std::shared_ptr<StreamSlot> slot, std::chrono::milliseconds finish_limit)
    : app_(std::move(app)),
      models_(std::move(models)),
      slot_(slot ? std::move(slot) : std::make_shared<StreamSlot>()),
      finish_limit_(finish_limit) {}

LivePreviewStream::~LivePreviewStream() { shutdown(); }

void LivePreviewStream::join_worker() {
  std::thread done;
  {
    std::lock_guard lock(thread_mutex_);
    // Taking the thread out under the lock lets just one caller join it; the join itself runs
    // unlocked, so other calls are not held up meanwhile.
    done.swap(worker_);
  }
  if (!done.joinable()) return;
  // A thread that joins itself gets an exception, and destroying a std::thread that is still
  // joinable ends the program, which leaves detaching.
  if (done.get_id() == std::this_thread::get_id())
    done.detach();  // the worker's own last handle: it is at its very end
  else
    done.join();
}

void LivePreviewStream::shutdown() {
  {
    std::lock_guard lock(thread_mutex_);
    // Set under the lock that start() holds throughout: a start either has its worker in place
    // already, to be stopped below, or sees the flag and does nothing.
    closed_ = true;
  }
  slot_->clear();  // a waiting worker sees its channel close
  join_worker();
}

void LivePreviewStream::start(TranscriptionManager manager) {
  std::lock_guard lock(thread_mutex_);
  if (closed_) return;
  if (slot_->active() || manager.active_stream_worker().load() != 0) {
    logging::warn(kTarget, "start_stream called while a stream worker is already active");
    return;
  }
  const uint64_t id = manager.next_stream_worker_id().fetch_add(1);
  uint64_t expected = 0;
  if (!manager.active_stream_worker().compare_exchange_strong(expected, id)) {
    logging::warn(kTarget, "start_stream lost a race with another stream worker");
    return;
  }
  // The previous worker has released its registration, so it is at its very end.
  if (worker_.joinable()) worker_.join();

  auto [sender, receiver] = audio_toolkit::make_channel<StreamCommand>();
  // In place before the thread runs, so blocks recorded while the worker waits for the model queue
  // up in the channel.
  slot_->install(AudioForwarder{std::move(sender)});
  manager.stream_live().store(false);
  try {
    // The thread uses this object through the captured pointer, which is why shutdown() has to
    // join it.
    worker_ = std::thread([this, m = manager, rx = std::move(receiver), id]() mutable {
      run_worker(std::move(m), std::move(rx), id);
    });
  } catch (const std::system_error& e) {
    // No worker guard exists yet to undo the registration, so it is done here; otherwise later
    // starts would be refused.
    slot_->clear();
    expected = id;
    manager.active_stream_worker().compare_exchange_strong(expected, 0);
    logging::error(kTarget, "Failed to start the live preview worker: {}", e.what());
  }
}

std::optional<StreamSender> LivePreviewStream::take() {
  auto sender = slot_->take();
  if (!sender) return std::nullopt;
  // Returns a copy; the callable taken from the slot ends with this call. A callable of another
  // type gives none.
  if (const auto* forwarder = sender.target<AudioForwarder>()) return forwarder->commands;
  return std::nullopt;
}

void LivePreviewStream::abort(TranscriptionManager& manager) {
  // Does not wait for the worker to end; a later start, finish or shutdown joins it.
  if (auto sender = take()) (void)sender->send(Abort{});
  manager.stream_live().store(false);
}

Result<std::optional<std::string>> LivePreviewStream::finish(TranscriptionManager& manager) {
  auto sender = take();
  if (!sender) {
    // A worker that found no stream to run cleared its slot and is ending: joined here, it has
    // let go of the engine and its registration before the dictation goes on.
    join_worker();
    return std::optional<std::string>();
  }
  std::promise<std::optional<StreamFinal>> reply;
  auto answered = reply.get_future();
  const auto deadline = Clock::now() + finish_limit_;
  if (!sender->send(Finish{std::move(reply)})) {
    join_worker();
    return std::optional<std::string>();
  }
  sender.reset();
  if (answered.wait_until(deadline) != std::future_status::ready) {
    // The worker carries on; the next start or the shutdown joins it.
    manager.stream_live().store(false);
    return fail(fmt::format("Timed out waiting {} for live transcription to finalize", seconds_text(finish_limit_)));
  }
  std::optional<StreamFinal> final_text;
  try {
    final_text = answered.get();
  } catch (const std::future_error&) {
    // The worker went away without an answer.
  }
  join_worker();
  if (!final_text) return std::optional<std::string>();
  auto app = app_.lock();
  if (!app) return fail("the application is shutting down");
  const auto s = settings::load_settings(*app);
  std::string text = text::clean_transcript_text(std::move(final_text->text), s, false, final_text->evidence,
                                           final_text->languages);
  manager.maybe_unload_immediately("streaming transcription");
  return std::optional<std::string>(std::move(text));
}

void LivePreviewStream::run_worker(TranscriptionManager manager, StreamReceiver commands, uint64_t id) {
  // Made first and so destroyed last: the lease below has returned the engine before the holder
  // and registration are released.
  StreamWorkerGuard guard(manager, id);
  try {
    manager.wait_for_load();
    // Read after the wait, since a load still running may change the name. The lease passes it to
    // return_engine(), which needs it to notice a change of model.
    const std::string model = manager.get_current_model().value_or(std::string());

    uint64_t free_holder = 0;
    if (!manager.engine_holder().compare_exchange_strong(free_holder, id)) {
      logging::warn(kTarget, "Live preview: another worker already holds the transcription engine");
      slot_->clear();
      drain_stream_commands(commands);
      return;
    }
    EngineLease lease{manager, model, std::nullopt};
    {
      auto slot = manager.lock_engine();
      // The swap takes the engine out under the lock, which ends with this block; the stream can
      // run long without holding it, and engine_holder shows who has the engine.
      lease.engine.swap(slot.engine);
    }
    if (!lease.engine) {
      logging::info(kTarget,
                    "Live preview: model '{}' was unloaded before streaming could begin; falling back to batch "
                    "transcription",
                    model);
      uint64_t held = id;
      // Released by hand because the drain may last until the dictation ends; the guard's later
      // exchange then no longer finds this id and changes nothing.
      manager.engine_holder().compare_exchange_strong(held, 0);
      slot_->clear();
      drain_stream_commands(commands);
      return;
    }
    auto app = app_.lock();
    if (!app) {
      uint64_t held = id;
      manager.engine_holder().compare_exchange_strong(held, 0);
      slot_->clear();
      drain_stream_commands(commands);
      return;
    }
    run_stream(StreamContext{*app, *models_, *slot_}, manager, commands, lease);
  } catch (...) {
    // The engine went back with the lease; the dictation falls back to batch.
    logging::error(kTarget, "Live preview worker failed: {}", panic_payload_to_string(std::current_exception()));
    // A later finish() finds no sender; a Finish already sent loses its promise unanswered, and
    // finish() treats the resulting future_error as no result.
    slot_->clear();
  }
}

}  // namespace murvelle::transcription
