/*
 * Turns presses, releases, cancellations and finished transcriptions into queued commands that one
 * thread works through. The loop in run takes each command and hands it to the logic, which moves
 * between idle, recording and processing and calls the binding's action. A push-to-talk release is
 * held with a deadline that bounds the loop's next wait; when that wait runs out, the recording is
 * stopped. The logic has no lock because the loop's thread alone uses it, while senders share just
 * the channel. Closing the channel is what ends the loop, so it has to come before the join.
 */
#include "transcription_coordinator/coordinator.hpp"

#include <pthread.h>

#include <exception>
#include <utility>

#include "lib/logging.hpp"
#include "managers/audio/audio_recording_manager.hpp"

namespace murvelle::transcription_coordinator {

// --- Channel -------------------------------------------------------------------------------

bool CommandChannel::send(CoordinatorCommand command) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(command));
  }
  // Notified after the lock is released, so the woken receiver does not block at once on the
  // mutex.
  ready_.notify_one();
  return true;
}

void CommandChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

// Close wakes the wait but does not outrank the queue: remaining commands come out first, and
// Closed is returned once none are left.
CommandChannel::Received CommandChannel::receive(std::optional<Clock::duration> timeout) {
  std::unique_lock lock(mutex_);
  auto ready = [this] { return closed_ || !queue_.empty(); };
  if (timeout) {
    // A deadline already in the past gives a negative duration, raised here to zero. The predicate
    // is tested before waiting, so a queued command still wins over Timeout.
    if (!ready_.wait_for(lock, std::max(*timeout, Clock::duration::zero()), ready)) return Timeout{};
  } else {
    ready_.wait(lock, ready);
  }
  if (queue_.empty()) return Closed{};
  auto command = std::move(queue_.front());
  queue_.pop_front();
  return command;
}

// --- Decisions -----------------------------------------------------------------------------

CoordinatorLogic::CoordinatorLogic(const platform::AppHandle& app, Hooks hooks)
    : app_(app), hooks_(std::move(hooks)) {}

// None while no release is held, which lets the loop wait without limit.
std::optional<Clock::time_point> CoordinatorLogic::deadline() const {
  if (!pending_) return std::nullopt;
  return pending_->deadline;
}

void CoordinatorLogic::handle(const CoordinatorCommand& command, Clock::time_point now) {
  // One failing action must not end dictation for the rest of the run.
  try {
    dispatch(command, now);
  } catch (const std::exception& e) {
    logging::error(kLogTarget, "Transcription coordinator failed on a message, back to idle: {}", e.what());
    // The pending release goes too, or its deadline would later act on a state that has been given
    // up.
    state_ = {};
    pending_.reset();
  } catch (...) {
    logging::error(kLogTarget, "Transcription coordinator failed on a message, back to idle");
    state_ = {};
    pending_.reset();
  }
}

void CoordinatorLogic::release_expired() {
  // Moving from an optional leaves it engaged, so the reset is what clears it. It is cleared
  // before the stop runs; otherwise a throwing stop would leave an expired deadline that fires
  // again on each turn of the loop.
  auto release = std::move(pending_);
  pending_.reset();
  if (!release) return;
  try {
    // The state may have moved on during the grace, for instance through ProcessingFinished, and
    // then the release has nothing to stop.
    if (state_.kind == CoordinatorState::Kind::Recording && state_.binding_id == release->binding_id)
      stop_binding(release->binding_id, release->hotkey_string);
  } catch (const std::exception& e) {
    logging::error(kLogTarget, "Transcription coordinator failed on a release, back to idle: {}", e.what());
    state_ = {};
  } catch (...) {
    logging::error(kLogTarget, "Transcription coordinator failed on a release, back to idle");
    state_ = {};
  }
}

void CoordinatorLogic::dispatch(const CoordinatorCommand& command, Clock::time_point now) {
  if (const auto* input = std::get_if<Input>(&command)) return on_input(*input, now);
  if (std::holds_alternative<Cancel>(command)) {
    pending_.reset();
    // A transcription in flight reports its own end.
    if (state_.kind == CoordinatorState::Kind::Recording) state_ = {};
    return;
  }
  state_ = {};  // ProcessingFinished; a pending release survives it
}

void CoordinatorLogic::on_input(const Input& input, Clock::time_point now) {
  const bool recording_this = state_.kind == CoordinatorState::Kind::Recording &&
                              state_.binding_id == input.binding_id;
  // With the 50 ms grace, a release at 100 ms is held until 150 ms; a press handled at 130 ms
  // drops it and returns here, before the debounce and without updating the last press time.
  if (input.push_to_talk && input.is_pressed && pending_ && pending_->binding_id == input.binding_id) {
    // A release and a new press inside the grace: the recording goes on. Only while that
    // binding still records; a stale release must not swallow a fresh press.
    const bool stale = !recording_this;
    pending_.reset();
    if (!stale) return;
  }
  if (!input.is_pressed) {
    // Toggle bindings act on presses alone, and a release for a binding that is not recording has
    // nothing to end.
    if (!input.push_to_talk || !recording_this) return;
    if (!pending_) {
      pending_ = PendingRelease{input.binding_id, input.hotkey_string, now + kReleaseGrace};
    } else {
      stop_binding(input.binding_id, input.hotkey_string);
    }
    return;
  }

  // A clock that reads earlier than the last press counts as no time passed.
  const Clock::time_point pressed_at = input.arrived.value_or(now);
  // Measured from the last accepted press of any binding: after one at 1000 ms, a press at 1029 ms
  // is dropped and one at 1030 ms passes. A dropped press does not move the reference, so a run of
  // bounces cannot extend the window.
  if (last_press_ && (pressed_at < *last_press_ || pressed_at - *last_press_ < kDebounce)) {
    logging::debug(kLogTarget, "Debounced press for '{}'", input.binding_id);
    return;
  }
  // Recorded before the state is looked at, so a press ignored as busy also starts a new debounce
  // window.
  last_press_ = pressed_at;

  switch (state_.kind) {
    case CoordinatorState::Kind::Idle:
      start_binding(input.binding_id, input.hotkey_string);
      return;
    case CoordinatorState::Kind::Recording:
      // The key is already held, so a repeated press changes nothing; the release ends the
      // recording.
      if (input.push_to_talk) return;
      if (recording_this) {
        stop_binding(input.binding_id, input.hotkey_string);
        return;
      }
      [[fallthrough]];
    case CoordinatorState::Kind::Processing:
      if (!input.push_to_talk)
        logging::debug(kLogTarget, "Ignoring press for '{}': pipeline busy", input.binding_id);
      return;
  }
}

std::shared_ptr<actions::ShortcutAction> CoordinatorLogic::find(const std::string& binding_id) {
  auto action = hooks_.lookup ? hooks_.lookup(binding_id) : nullptr;
  if (!action) logging::warn(kLogTarget, "No action in ACTION_MAP for '{}'", binding_id);
  return action;
}

void CoordinatorLogic::start_binding(const std::string& binding_id, const std::string& hotkey) {
  auto action = find(binding_id);
  if (!action) return;
  auto app = app_.lock();
  action->start(app, binding_id, hotkey);
  // The action's start returns nothing, so the recorder is asked whether it took effect. Without
  // this check a failed start would leave the state at Recording and later presses would be
  // ignored or taken as a stop.
  if (hooks_.is_recording && hooks_.is_recording()) {
    state_ = CoordinatorState{CoordinatorState::Kind::Recording, binding_id};
  } else {
    logging::debug(kLogTarget, "Start for '{}' did not begin recording; staying idle", binding_id);
  }
}

void CoordinatorLogic::stop_binding(const std::string& binding_id, const std::string& hotkey) {
  auto action = find(binding_id);
  if (!action) return;
  auto app = app_.lock();
  // Processing even when the stop throws: the transcription task's guard ends it, and a
  // failure here is turned into idle by the caller.
  state_ = CoordinatorState{CoordinatorState::Kind::Processing, {}};
  action->stop(app, binding_id, hotkey);
}

// --- Thread --------------------------------------------------------------------------------

void run(CommandChannel& channel, CoordinatorLogic& logic, const NowFn& now) {
  for (;;) {
    std::optional<Clock::duration> timeout;
    // Worked out anew on each turn, so other commands do not lengthen the grace: with a deadline
    // at 150 ms and a command handled at 120 ms, the next wait is at most 30 ms.
    if (auto deadline = logic.deadline()) timeout = *deadline - now();
    auto received = channel.receive(timeout);
    if (std::holds_alternative<CommandChannel::Closed>(received)) {
      logging::debug(kLogTarget, "Transcription coordinator exited");
      return;
    }
    if (std::holds_alternative<CommandChannel::Timeout>(received)) {
      logic.release_expired();
      continue;
    }
    logic.handle(std::get<CoordinatorCommand>(received), now());
  }
}

std::shared_ptr<TranscriptionCoordinator> TranscriptionCoordinator::start(const platform::AppHandle& app,
                                                                          Options options) {
  if (!options.now) options.now = [] { return Clock::now(); };
  if (!options.is_recording) {
    std::weak_ptr<platform::Shell> weak = app;
    options.is_recording = [weak] {
      auto shell = weak.lock();
      if (!shell) return false;
      auto audio = shell->try_state<managers::audio::AudioRecordingManager>();
      return audio && audio->is_recording();
    };
  }
  std::shared_ptr<TranscriptionCoordinator> self(new TranscriptionCoordinator());
  self->channel_ = std::make_shared<CommandChannel>();
  // Copied, not moved, because the thread's lambda takes the original below. Senders call this
  // clock from their own threads while the loop calls its copy.
  self->now_ = options.now;
  auto logic = std::make_shared<CoordinatorLogic>(
      app, CoordinatorLogic::Hooks{std::move(options.lookup), std::move(options.is_recording)});
  // The lambda holds the channel and the logic but not the coordinator, so the thread does not
  // keep its owner alive and can still finish after being detached.
  self->thread_ = std::thread([channel = self->channel_, logic, now = std::move(options.now)] {
    // An exception leaving a thread's function would terminate the process. Closing the channel in
    // the handler makes later sends fail with a warning instead of piling up unread.
    try {
      run(*channel, *logic, now);
    } catch (...) {
      // Only the channel itself could get here (allocation); the loop catches the rest.
      logging::error(kLogTarget, "Transcription coordinator panicked: {}", "the loop failed");
      channel->close();
    }
  });
  // Linux allows 15 characters for a thread name and refuses longer ones.
  pthread_setname_np(self->thread_.native_handle(), "coordinator");
  return self;
}

TranscriptionCoordinator::~TranscriptionCoordinator() { shutdown(); }

void TranscriptionCoordinator::shutdown() {
  // Makes concurrent shutdowns take turns; the later one finds the thread no longer joinable and
  // returns.
  std::lock_guard lock(join_mutex_);
  if (channel_) channel_->close();
  if (!thread_.joinable()) return;
  // A last owner dropped from an action on the thread itself cannot join it.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

void TranscriptionCoordinator::send(CoordinatorCommand command) {
  if (!channel_ || !channel_->send(std::move(command)))
    logging::warn(kLogTarget, "Transcription coordinator channel closed");
}

void TranscriptionCoordinator::send_input(std::string_view binding_id, std::string_view hotkey_string,
                                          bool is_pressed, bool push_to_talk,
                                          std::optional<Clock::time_point> sent_at) {
  // The time is fixed on the sender's side, before queueing, so time spent waiting behind a slow
  // action does not distort the debounce.
  send(Input{std::string(binding_id), std::string(hotkey_string), is_pressed, push_to_talk, sent_at.value_or(now_())});
}

void TranscriptionCoordinator::notify_cancel(bool recording_was_active) {
  send(Cancel{recording_was_active});
}

void TranscriptionCoordinator::notify_processing_finished() { send(ProcessingFinished{}); }

}  // namespace murvelle::transcription_coordinator
