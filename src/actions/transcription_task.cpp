#include "actions/transcription_task.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "actions/feedback.hpp"
#include "actions/post_process.hpp"
#include "audio_toolkit/audio/wav.hpp"
#include "clipboard/indicators.hpp"
#include "input_state/input_state.hpp"
#include "clipboard/paste.hpp"
#include "lib/logging.hpp"
#include "platform/task_runtime.hpp"
#include "transcription_coordinator/coordinator.hpp"
#include "utils/text.hpp"

namespace murvelle::actions {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using managers::audio::format_duration;

constexpr const char* kLog = "murvelle_lib::actions";
constexpr auto kLiveFinalizeLimit = 30s;
// How late a cancellation is noticed while the LLM works.
constexpr auto kCancelTick = 25ms;

int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The recording file of one dictation: reserved, then written in the background, then
// verified; removed when it could not be written whole, or when the task fails before a row
// lists it.
struct Recording {
  std::filesystem::path path;
  std::string file_name;
  std::future<Result<void>> job;
  bool saved = false;
  // Why no recording could be kept: the row is still written, without one.
  std::optional<std::string> failure;

  void fail(const std::string& why) {
    discard();
    file_name.clear();
    failure = why;
  }

  void discard() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) logging::warn(kLog, "Failed to remove recording {}: {}", utils::path_text(path), ec.message());
    path.clear();
  }
};

// Whether the user has been told that recordings cannot be saved, since the last one that
// could be.
struct RecordingSaveProblem {
  std::mutex mutex;
  bool told = false;
};

std::shared_ptr<RecordingSaveProblem> recording_save_problem(platform::Shell& app) {
  return app.state_or_default<RecordingSaveProblem>();
}

// A full or read-only disk fails every recording alike: told once, not at every dictation.
void tell_recording_not_saved(platform::Shell& app, const std::string& why) {
  auto problem = recording_save_problem(app);
  {
    std::lock_guard lock(problem->mutex);
    if (problem->told) return;
    problem->told = true;
  }
  logging::warn(kLog, "Recordings cannot be saved; dictations are kept in History without audio: {}", why);
  app.emit("recording-save-error", platform::Json(why));
}

void recording_saved_again(platform::Shell& app) {
  auto problem = recording_save_problem(app);
  std::lock_guard lock(problem->mutex);
  problem->told = false;
}

// The dictation's row; one that cannot be written is kept by the history for the session,
// which tells the pages. Whether the row was written.
bool save_or_keep_row(history::HistoryManager& history, const std::string& file_name, const std::string& text,
                      bool post_process, const std::optional<std::string>& processed_text,
                      const std::optional<std::string>& prompt, const char* failure_line) {
  auto kept = history.save_or_keep_transcription(file_name, text, post_process, processed_text, prompt);
  if (kept.write_error) logging::error(kLog, fmt::runtime(failure_line), *kept.write_error);
  return !kept.write_error;
}

class Task {
 public:
  Task(TranscriptionInputs in, std::stop_token stop) : in_(std::move(in)), stop_(std::move(stop)) {}

  void run() {
    logging::debug(kLog, "Starting async transcription task for binding: {}", in_.binding_id);
    const auto started = Clock::now();
    auto samples = in_.audio->stop_recording(in_.binding_id, in_.stop_value);
    if (!samples) {
      logging::debug(kLog, "No samples retrieved from recording stop");
      return full_idle_end();
    }
    logging::debug(kLog, "Recording stopped and samples retrieved in {}, sample count: {}",
                   format_duration(Clock::now() - started), samples->size());
    // Everything a newer dictation does moves this counter past the value after our stop.
    epoch_ = in_.audio->recording_generation();
    if (cancelled()) {
      logging::debug(kLog, "Transcription operation cancelled after recording stop");
      return full_idle_end();
    }
    if (samples->empty()) {
      logging::debug(kLog, "Recording produced no audio samples; skipping persistence");
      return nothing_heard_end();
    }

    start_wav_job(*samples);
    const auto transcription_started = Clock::now();
    auto result = obtain_text(std::move(*samples));
    finish_wav_job();

    if (cancelled()) {
      // The text of a cut-short transcription may be partial (a cancel closes a live session
      // at once): none is kept, the history's retry gives the recording its text.
      logging::debug(kLog, "Transcription operation cancelled before output handling");
      return cancelled_end("");
    }
    if (!result) return report_error(result.error());

    const std::string& text = *result;
    logging::debug(kLog, "Transcription completed in {}: {} bytes", format_duration(Clock::now() - transcription_started),
                   text.size());
    logging::trace(kLog, "Transcription text: '{}'", text);
    if (in_.post_process) {
      if (in_.streaming_overlay)
        emit_stream_phase(*in_.app, true);
      else
        show_overlay_state(in_.app, kOverlayProcessing);
    }

    auto processed = post_process_under_tick(text);
    if (!processed) {
      logging::debug(kLog, "Transcription operation cancelled during output handling");
      return cancelled_end(text);
    }
    if (cancelled()) {
      logging::debug(kLog, "Transcription operation cancelled before paste");
      return cancelled_end(text);
    }

    // The row's commit costs more than everything else between the stop and the paste, so
    // it runs beside the paste; the task still ends only once the row is written.
    std::future<void> row;
    if (recording_.saved || recording_.failure) row = save_row(text, *processed);
    if (processed->final_text.empty())
      nothing_heard_end();
    else
      post_paste(std::move(processed->final_text));
    if (row.valid()) row.get();
  }

  // After a failure that unwound the task: nothing is delivered, the indicators go idle.
  void abandon() {
    recording_.discard();
    full_idle_end();
  }

 private:
  bool cancelled() const { return in_.audio->cancel_generation() != in_.stop_value || stop_.stop_requested(); }

  void idle_end() {
    hide_overlay(*in_.app);
    set_tray_state(*in_.app, clipboard::TrayState::Idle);
  }
  void full_idle_end() {
    if (in_.transcription) in_.transcription->abort_stream();
    idle_end();
  }
  // Speech that left no text is told, not ended in silence.
  void nothing_heard_end() {
    if (in_.transcription) in_.transcription->abort_stream();
    set_tray_state(*in_.app, clipboard::TrayState::Idle);
    show_nothing_heard(*in_.app);
  }
  // A cancel stops the delivery, not the keeping: a recording already kept stays listed in the
  // history, with the raw text when there is one, where it can be played or transcribed again.
  // A cancel while still recording never gets here: such a stop keeps no samples.
  void cancelled_end(const std::string& heard) {
    idle_end();
    if (!recording_.saved) return recording_.discard();
    if (!save_or_keep_row(*in_.history, recording_.file_name, heard, in_.post_process, std::nullopt, std::nullopt,
                          "Failed to save history entry: {}"))
      return;
    logging::info(kLog, "Dictation cancelled; its recording stays in the history: {}", recording_.file_name);
  }

  void start_wav_job(const std::vector<float>& samples) {
    auto reserved = reserve_recording_file(in_.history->recordings_dir(), unix_seconds_now());
    if (!reserved) {
      logging::error(kLog, "Failed to save WAV file: {}", reserved.error());
      return recording_.fail(reserved.error());
    }
    recording_.path = *reserved;
    recording_.file_name = reserved->filename().string();
    auto write = [path = reserved->string(), copy = samples]() mutable {
      return audio_toolkit::write_wav_file(std::move(path), std::move(copy));
    };
    if (auto runtime = in_.app->try_state<platform::TaskRuntime>()) {
      recording_.job = runtime->spawn_blocking(std::move(write));
    } else {
      std::promise<Result<void>> done;
      done.set_value(write());
      recording_.job = done.get_future();
    }
  }

  void finish_wav_job() {
    if (!recording_.job.valid()) return;
    Result<void> written;
    try {
      written = recording_.job.get();
    } catch (const std::exception& e) {
      logging::error(kLog, "WAV save task panicked: {}", e.what());
      return recording_.fail(e.what());
    } catch (...) {
      logging::error(kLog, "WAV save task panicked: {}", "unknown failure");
      return recording_.fail("unknown failure");
    }
    if (!written) {
      logging::error(kLog, "Failed to save WAV file: {}", written.error());
      return recording_.fail(written.error());
    }
    if (auto verified = audio_toolkit::verify_wav_file(recording_.path.string(), expected_); !verified) {
      // A file no row lists, with audio that does not match the recording: gone.
      logging::error(kLog, "WAV verification failed: {}", verified.error());
      return recording_.fail(verified.error());
    }
    recording_.saved = true;
    recording_saved_again(*in_.app);
  }

  Result<std::string> obtain_text(std::vector<float> samples) {
    expected_ = samples.size();
    if (in_.live_session) {
      logging::debug(kLog, "Finalizing Gemini Live session");
      auto session = std::move(in_.live_session);
      auto final = session->finalize(kLiveFinalizeLimit);
      session.reset();
      if (final && final->ended_early) {
        // The service or the connection ended the session while the user still spoke: what
        // it committed is only the start, and the whole recording is at hand.
        logging::warn(kLog, "Live session ended before the recording did; transcribing the whole recording instead");
      } else if (final && !utils::trim_unicode(final->text).empty()) {
        if (in_.transcription) in_.transcription->abort_stream();
        return std::move(final->text);
      } else {
        if (!final) logging::error(kLog, "Live session ended without a text: {}", final.error());
        logging::debug(kLog, "Gemini Live returned empty; falling back to local/batch");
      }
    }
    if (!in_.transcription) return fail("Transcription manager is not available");
    auto preview = in_.transcription->finish_stream();
    if (preview && *preview && !utils::trim_unicode(**preview).empty()) return std::move(**preview);
    // The recording is at hand, so a preview that did not finalize is no reason to lose it.
    if (!preview) logging::warn(kLog, "{}; transcribing the recording instead", preview.error());
    return in_.transcription->transcribe(std::move(samples));
  }

  std::future<void> save_row(const std::string& text, const PostProcessResult& processed) {
    auto save = [app = in_.app, history = in_.history, name = recording_.file_name, failure = recording_.failure,
                 text, flag = in_.post_process, processed_text = processed.post_processed_text,
                 prompt = processed.post_process_prompt] {
      // Only a written row keeps the dictation in History without its audio; one kept in
      // memory has the history's own notice, which says what is true of it.
      if (save_or_keep_row(*history, name, text, flag, processed_text, prompt, "Failed to save history entry: {}") &&
          failure)
        tell_recording_not_saved(*app, *failure);
    };
    if (auto runtime = in_.app->try_state<platform::TaskRuntime>()) return runtime->spawn_blocking(std::move(save));
    save();
    return {};
  }

  void report_error(const std::string& message) {
    if (cancelled()) {
      logging::debug(kLog, "Transcription operation cancelled after transcription error");
      return cancelled_end("");
    }
    logging::error(kLog, "Transcription failed: {}", message);
    in_.app->emit("transcription-error", platform::Json(message));
    if (recording_.saved) {
      // The row keeps the recording where the history's retry can reach it.
      (void)save_or_keep_row(*in_.history, recording_.file_name, "", in_.post_process, std::nullopt, std::nullopt,
                             "Failed to save failed history entry: {}");
    }
    idle_end();
  }

  // Post-processing on the blocking pool while this thread looks for a cancellation every
  // tick; none when cancelled, the request in flight abandoned.
  std::optional<PostProcessResult> post_process_under_tick(const std::string& text) {
    std::stop_source abandon;
    auto work = [app = in_.app, text, flag = in_.post_process, token = abandon.get_token()] {
      return postprocess_transcription(*app, text, flag, token);
    };
    std::future<PostProcessResult> pending;
    if (auto runtime = in_.app->try_state<platform::TaskRuntime>()) {
      pending = runtime->spawn_blocking(std::move(work));
    } else {
      std::promise<PostProcessResult> done;
      done.set_value(work());
      pending = done.get_future();
    }
    for (;;) {
      if (cancelled()) {
        abandon.request_stop();
        pending.wait();  // the request ends at the stop; nothing of it is used
        return std::nullopt;
      }
      if (pending.wait_for(kCancelTick) == std::future_status::ready) return pending.get();
    }
  }

  void post_paste(std::string text) {
    clipboard::PasteJob job;
    job.app = in_.app;
    job.text = std::move(text);
    job.posted_at = Clock::now();
    std::weak_ptr<managers::audio::AudioRecordingManager> audio = in_.audio;
    // The coordinator is still busy with this dictation, so the operation current now is
    // its own: a cancel of a dictation started after this post must not drop this paste.
    job.cancelled = [flag = in_.audio->operation_cancelled()] { return flag->load(); };
    // The paste runs after the coordinator was freed: a dictation started meanwhile owns
    // the tray and overlay, and this paste must not reset them.
    job.owns_indicators = [audio, epoch = epoch_] {
      auto a = audio.lock();
      return !a || a->recording_generation() == epoch;
    };
    // The closure may wait in the shell's own queue, which a loop that has ended never runs:
    // it holds the shell weakly, and without a shell there is nothing to paste into.
    std::weak_ptr<platform::Shell> shell = job.app;
    job.app.reset();
    in_.app->post([shell, job = std::move(job)]() mutable {
      job.app = shell.lock();
      if (job.app) clipboard::paste_on_main_thread(std::move(job));
    });
  }

  TranscriptionInputs in_;
  std::stop_token stop_;
  Recording recording_;
  size_t expected_ = 0;
  uint64_t epoch_ = 0;
};

// The task's state as the runtime holds it: std::function needs a copyable callable.
struct Spawned {
  TranscriptionInputs inputs;
  CompletionGuard guard;
};

}  // namespace

CompletionGuard::~CompletionGuard() {
  if (!app_) return;
  if (auto coordinator = app_->try_state<transcription_coordinator::TranscriptionCoordinator>())
    coordinator->notify_processing_finished();
}

void run_transcription_task(TranscriptionInputs inputs, CompletionGuard guard, std::stop_token stop) {
  (void)guard;  // ends Processing when this returns, on every path
  Task task(std::move(inputs), std::move(stop));
  try {
    task.run();
  } catch (const std::exception& e) {
    logging::error(kLog, "Transcription task failed: {}", e.what());
    task.abandon();
  } catch (...) {
    logging::error(kLog, "Transcription task failed: {}", "unknown failure");
    task.abandon();
  }
}

bool spawn_transcription_task(TranscriptionInputs inputs) {
  auto app = inputs.app;
  auto state = std::make_shared<Spawned>(Spawned{std::move(inputs), CompletionGuard(app)});
  auto runtime = app->try_state<platform::TaskRuntime>();
  const bool spawned = runtime && runtime->spawn([state](std::stop_token stop) {
    run_transcription_task(std::move(state->inputs), std::move(state->guard), std::move(stop));
  });
  if (spawned) return true;
  // No runtime to run it (the program is ending): free the microphone and the indicators;
  // the guard, released with `state`, ends Processing.
  logging::warn(kLog, "Transcription task could not be started; the recording is discarded");
  auto& in = state->inputs;
  if (in.audio) (void)in.audio->stop_recording(in.binding_id, in.stop_value);
  if (in.transcription) in.transcription->abort_stream();
  hide_overlay(*app);
  set_tray_state(*app, clipboard::TrayState::Idle);
  return false;
}

Result<std::filesystem::path> reserve_recording_file(const std::filesystem::path& folder, int64_t unix_seconds) {
  for (int n = 0; n < 1000; ++n) {
    const std::string name = n == 0 ? fmt::format("murvelle-{}.wav", unix_seconds)
                                    : fmt::format("murvelle-{}-{}.wav", unix_seconds, n);
    const auto path = folder / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST)
      return fail(fmt::format("Cannot create '{}': {}", utils::path_text(path), std::strerror(errno)));
  }
  return fail(fmt::format("No free recording name for second {} in '{}'", unix_seconds, utils::path_text(folder)));
}

}  // namespace murvelle::actions
