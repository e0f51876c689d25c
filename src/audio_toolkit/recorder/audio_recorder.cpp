/*
 * Records the microphone on a worker thread that the public methods steer through a command
 * channel. Audio chunks arrive on a second channel; the consumer resamples them, cuts them into
 * frames, lets the voice detector drop non-speech, and appends the rest to the recording and the
 * sinks. open() must succeed before start(), stop() or set_live_audio_sink(). Each command is
 * followed by a wake chunk, since the consumer sleeps on the audio channel. stop() blocks until
 * the remaining audio is drained, and close() joins the worker.
 */
#include "audio_toolkit/recorder/audio_recorder.hpp"

#include <algorithm>
#include <cctype>
#include <exception>

#include <fmt/format.h>

#include "audio_toolkit/audio/resampler.hpp"
#include "audio_toolkit/audio/visualizer.hpp"
#include "lib/logging.hpp"

namespace murvelle::audio_toolkit {

namespace {
using Clock = std::chrono::steady_clock;
constexpr const char* kTarget = "murvelle_lib::audio_toolkit::audio::recorder";
// Longest wait for audio before the consumer looks at its commands again.
constexpr auto kReceiveDeadline = std::chrono::milliseconds(50);
// Applies to each receive while draining, not to the drain as a whole; every arriving chunk starts
// it afresh.
constexpr auto kDrainDeadline = std::chrono::seconds(2);
// The device layer bounds each of its calls; this only guards against a worker that never
// reports, so a caller holding a lock is released.
constexpr auto kInitTimeout = std::chrono::seconds(10);

using InitMessage = Result<void>;

std::string since(Clock::time_point from) {
  const auto d = std::max(Clock::duration::zero(), Clock::now() - from);
  return fmt::format("{:.3f}ms", std::chrono::duration<double, std::milli>(d).count());
}

// Does nothing for an empty sink. A std::exception from the sink is logged and the recording goes
// on; anything else thrown travels up to worker_main and ends the worker.
template <class F, class... A>
void call_sink(const F& sink, A&&... args) {
  if (!sink) return;
  try {
    (*sink)(std::forward<A>(args)...);
  } catch (const std::exception& e) {
    logging::error(kTarget, "Audio sink failed: {}", e.what());
  }
}
}  // namespace

// Matches on a lower-case copy, so "Access is denied." counts; new needles must be written in
// lower case. open() uses the answer to choose the error kind.
bool is_microphone_permission_error(std::string_view error) {
  std::string lower(error);
  // tolower needs an unsigned char value; a negative char would be undefined behaviour.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view needle : {"access is denied", "permission denied", "0x80070005"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Everything the worker needs, moved into its thread. Settings are taken when open() starts a
// worker, so later changes to the recorder's own fields don't reach a running one. The field order
// must match the aggregate initialization in open().
struct AudioRecorder::WorkerArgs {
  // Not owned: the device layer has to outlive the worker, which the destructor joins.
  platform::AudioDevices* devices = nullptr;
  std::optional<size_t> selected_channel;
  Sender<AudioChunk> sample_tx;
  Receiver<AudioChunk> sample_rx;
  Sender<InitMessage> init_tx;
  Receiver<Cmd> cmd_rx;
  platform::DeviceHandle device;
  std::shared_ptr<ConfigCache> config_cache;
  std::shared_ptr<std::atomic<bool>> stream_failed;
  // Made anew for each worker and set as its last act, so open() can recognize a worker that has
  // ended.
  std::shared_ptr<std::atomic<bool>> done;
  std::shared_ptr<SharedVad> vad;
  uint64_t hangover_frames = 0;
  uint64_t streaming_hangover_frames = 0;
  LevelCallback level_callback;
  AudioSink frame_sink;
};

namespace {

// The worker's consumer loop and its state.
class Consumer {
 public:
  // Keeps the channels and the stop flag by reference; they live in worker_main and must outlast
  // this object. The meter gets the device rate because it is fed chunks before resampling.
  Consumer(Receiver<AudioChunk>& samples, Receiver<Cmd>& commands, StopFlag& stop_flag,
           FrameResampler converter, uint32_t rate, Clock::time_point stream_start,
           const std::shared_ptr<SharedVad>& vad, uint64_t hangover, uint64_t streaming_hangover,
           LevelCallback level_callback, AudioSink frame_sink)
      : samples_rx_(samples),
        cmd_rx_(commands),
        stop_flag_(stop_flag),
        converter_(std::move(converter)),
        visualizer_(rate),
        rate_(rate),
        stream_start_(stream_start),
        vad_(vad),
        hangover_(hangover),
        streaming_hangover_(streaming_hangover),
        level_callback_(std::move(level_callback)),
        frame_sink_(std::move(frame_sink)) {
    converted_.reserve(1024);
  }

  // Takes one chunk, applies all waiting commands, and only then processes the chunk. A Start
  // therefore captures the chunk already in hand, and a Stop can still add it to the recording.
  // Timeouts and wake chunks leave holding_ false and serve only to reach the commands. The loop
  // ends on Shutdown or when the audio channel disconnects.
  void run() {
    for (;;) {
      auto got = samples_rx_.recv_until(Clock::now() + kReceiveDeadline);
      if (got.status == RecvStatus::Disconnected) return;
      holding_ = got.status == RecvStatus::Value && got.value->kind == AudioChunk::Kind::Samples;
      if (holding_) held_ = std::move(got.value->samples);
      for (auto c = cmd_rx_.try_recv(); c.status == RecvStatus::Value; c = cmd_rx_.try_recv()) {
        if (!handle(std::move(*c.value))) return;
      }
      if (holding_) process_chunk(held_);
      holding_ = false;
    }
  }

 private:
  // False on shutdown.
  bool handle(Cmd command) {
    if (auto* c = std::get_if<cmd::SetLiveAudioSink>(&command)) {
      live_sink_ = std::move(c->sink);
    } else if (auto* c = std::get_if<cmd::Start>(&command)) {
      on_start(*c);
    } else if (auto* c = std::get_if<cmd::Stop>(&command)) {
      on_stop(*c);
    } else {
      // The remaining alternative is Shutdown.
      stop_flag_.raise();
      return false;
    }
    return true;
  }

  // Clears whatever an earlier recording left in the meter, resampler, chunker and sample list, so
  // that none of it leaks into the new one. The live sink is kept.
  void on_start(cmd::Start& start) {
    mode_ = start.mode;
    logging::debug(kTarget, "Cmd::Start processed {} after send; capture begins with {} chunk",
                   since(start.sent_at), holding_ ? "the in-flight" : "the next available");
    started_at_ = Clock::now();
    // Drops the sender of an earlier Start that never saw a chunk, so its receiver is not left
    // waiting.
    ready_.reset();
    stop_flag_.lower();
    samples_.clear();
    visualizer_.reset();
    converter_.reset();
    chunker_.reset();
    recording_ = true;
    ready_ = std::move(start.ready);
    if (mode_ != VadMode::Off && vad_) {
      // The detector is shared, so it is only touched under its mutex. The mode selects how many
      // hangover frames apply to this recording.
      std::lock_guard lock(vad_->mutex);
      if (vad_->detector) {
        vad_->detector->set_hangover_frames(mode_ == VadMode::Streaming ? streaming_hangover_
                                                                        : hangover_);
        vad_->detector->reset();
      }
    }
  }

  // Ends the recording in a fixed order: raise the flag, add the held chunk, drain the channel up
  // to EndOfStream, flush the converter and then the chunker, and reply.
  void on_stop(cmd::Stop& stop) {
    ready_.reset();
    stop_flag_.raise();
    if (holding_) feed(held_);
    holding_ = false;
    for (;;) {
      auto got = samples_rx_.recv_until(Clock::now() + kDrainDeadline);
      // A timeout or a disconnected channel ends the drain, but the audio gathered so far is still
      // flushed and returned.
      if (got.status != RecvStatus::Value) {
        logging::warn(kTarget, "Timed out waiting for EndOfStream from audio callback");
        break;
      }
      if (got.value->kind == AudioChunk::Kind::EndOfStream) break;
      // The wake that send() queued behind the Stop command usually turns up here and carries no
      // audio.
      if (got.value->kind == AudioChunk::Kind::Wake) continue;
      feed(got.value->samples);
    }
    // The converter holds the filter's tail; the chunker then completes the last frame.
    converted_.clear();
    if (converter_.flush(converted_)) assemble(converted_);
    chunker_.flush([&](std::span<const float> frame) { handle_frame(frame); });
    // Moves the recording out and leaves samples_ empty for the next one.
    stop.reply.send(std::exchange(samples_, {}));
    // The stream stays in use between recordings; process_chunk discards chunks while recording_
    // is false.
    stop_flag_.lower();
    started_at_.reset();
    recording_ = false;
    stop.reply.reset();
  }

  void process_chunk(const std::vector<float>& chunk) {
    // 480 samples at 48000 Hz are 10 ms.
    const double ms = static_cast<double>(chunk.size()) * 1000.0 / rate_;
    if (!first_chunk_logged_) {
      logging::debug(kTarget, "first audio chunk arrived {} after stream start ({:.1f}ms of audio)",
                     since(stream_start_), ms);
    }
    if (recording_) {
      // The meter sees the raw chunk, before conversion and voice detection, so it also moves for
      // sound the detector drops.
      if (auto levels = visualizer_.feed(chunk)) call_sink(level_callback_, *levels);
      feed(chunk);
      // Set only between a Start and its first chunk. Ready is sent after that chunk has gone
      // through feed(), so the caller learns that capture has really begun.
      if (started_at_) {
        logging::debug(kTarget, "first captured chunk ({:.1f}ms of audio) processed {} after Cmd::Start",
                       ms, since(*started_at_));
        started_at_.reset();
        if (ready_) {
          ready_.send(Ready{});
          ready_.reset();
        }
      }
    }
    first_chunk_logged_ = true;
  }

  void feed(std::span<const float> chunk) {
    converted_.clear();
    // A failed conversion drops this piece of input.
    if (converter_.process(chunk, converted_)) assemble(converted_);
  }

  void assemble(std::span<const float> samples) {
    chunker_.push(samples, [&](std::span<const float> frame) { handle_frame(frame); });
  }

  // Appends before calling the sinks, so a failing sink costs no recorded audio. With a detector
  // present this runs under the VAD mutex, and a sink that locks the same mutex would deadlock.
  void keep(std::span<const float> block) {
    samples_.insert(samples_.end(), block.begin(), block.end());
    call_sink(frame_sink_, block);
    call_sink(live_sink_, block);
  }

  // Without a detector, with the mode off, or when the detector fails, the frame is kept as it is,
  // so a fault there doesn't lose audio. For speech the detector's own samples are kept instead of
  // the frame; other frames are dropped.
  void handle_frame(std::span<const float> frame) {
    if (mode_ == VadMode::Off || !vad_) return keep(frame);
    std::lock_guard lock(vad_->mutex);
    if (!vad_->detector) return keep(frame);
    auto answer = vad_->detector->push_frame(frame);
    if (!answer) return keep(frame);
    if (answer->is_speech()) keep(answer->samples);
  }

  Receiver<AudioChunk>& samples_rx_;
  Receiver<Cmd>& cmd_rx_;
  StopFlag& stop_flag_;
  FrameResampler converter_;
  FrameChunker chunker_;
  AudioVisualizer visualizer_;
  uint32_t rate_;
  Clock::time_point stream_start_;
  std::shared_ptr<SharedVad> vad_;
  uint64_t hangover_;
  uint64_t streaming_hangover_;
  LevelCallback level_callback_;
  AudioSink frame_sink_;

  // Scratch buffer for resampler output, cleared before each use so its capacity is reused.
  std::vector<float> converted_;
  std::vector<float> samples_;
  VadMode mode_ = VadMode::Normal;
  bool recording_ = false;
  // Empty until set by command; an empty sink turns live delivery off again.
  AudioSink live_sink_;
  Sender<Ready> ready_;
  std::optional<Clock::time_point> started_at_;
  bool first_chunk_logged_ = false;
  // The chunk taken from the channel but not yet processed; valid only while holding_ is true.
  std::vector<float> held_;
  bool holding_ = false;
};

}  // namespace

AudioRecorder::AudioRecorder(platform::AudioDevices& devices) : devices_(devices) {}

// Joins the worker before the members go, since destroying a joinable std::thread terminates the
// program.
AudioRecorder::~AudioRecorder() { close(); }

// Takes effect with the next worker that open() starts, because each worker receives its own copy
// of the pointer and the hangover counts.
AudioRecorder& AudioRecorder::with_vad(std::unique_ptr<VoiceActivityDetector> detector) {
  vad_ = std::make_shared<SharedVad>();
  vad_->detector = std::move(detector);
  hangover_frames_ = kHangoverFrames;
  streaming_hangover_frames_ = kStreamingHangoverFrames;
  return *this;
}

void AudioRecorder::worker_main(WorkerArgs args) {
  // Whatever happens here stays on this thread; the channels closing tell the callers.
  try {
    auto stop_flag = std::make_shared<StopFlag>();
    auto built = build_stream(*args.devices, args.device, std::move(args.sample_tx),
                              *args.config_cache, args.selected_channel, stop_flag,
                              args.stream_failed);
    if (!built) {
      {
        // The cached configuration is dropped before the failure is reported, so an immediate
        // retry cannot pick it up again.
        std::lock_guard lock(args.config_cache->mutex);
        args.config_cache->entry.reset();
      }
      logging::error(kTarget, "{}", built.error());
      args.init_tx.send(fail(built.error()));
    } else {
      // Success is reported before the resampler exists. If creating that fails, open() has
      // already returned success, and the done flag makes the next open() rebuild.
      args.init_tx.send(Result<void>{});
      args.init_tx.reset();
      const auto stream_start = Clock::now();
      auto converter = FrameResampler::create(built->sample_rate);
      if (!converter) {
        logging::error(kTarget, "Failed to create resampler");
      } else {
        Consumer consumer(args.sample_rx, args.cmd_rx, *stop_flag, std::move(*converter),
                          built->sample_rate, stream_start, args.vad, args.hangover_frames,
                          args.streaming_hangover_frames, std::move(args.level_callback),
                          std::move(args.frame_sink));
        consumer.run();
      }
    }
  } catch (const std::exception& e) {
    logging::error(kTarget, "Microphone worker failed: {}", e.what());
  } catch (...) {
    logging::error(kTarget, "Microphone worker failed");
  }
  // Reached after exceptions too, since both handlers above fall through to it.
  args.done->store(true);
}

// Returns at once when a healthy worker is running, and the device argument is then ignored;
// switching devices takes a close() first. Otherwise it clears away the old worker, starts a new
// one and waits for its report. The new channels and thread become members only on success or
// after a timeout.
tl::expected<void, OpenError> AudioRecorder::open(platform::DeviceHandle device) {
  if (worker_.joinable()) {
    if (cmd_tx_ && !stream_failed_->load() && !worker_done_->load()) return {};
    logging::warn(kTarget, "Capture stream failed; rebuilding microphone stream");
    close();
  }
  // Comes after close() has joined the old worker.
  stream_failed_->store(false);
  if (!device) device = devices_.default_device(platform::AudioDirection::Input);
  if (!device) return tl::unexpected(OpenError{OpenErrorKind::NotFound, "No input device found"});

  auto [sample_tx, sample_rx] = make_channel<AudioChunk>();
  // Taken before sample_tx is moved into the worker's arguments.
  auto sample_waker = sample_tx.waker();
  auto [command_tx, command_rx] = make_channel<Cmd>();
  auto [init_tx, init_rx] = make_channel<InitMessage>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  WorkerArgs args{&devices_,       selected_channel_,         std::move(sample_tx),
                  std::move(sample_rx), std::move(init_tx),   std::move(command_rx),
                  device,          config_cache_,             stream_failed_,
                  done,            vad_,                      hangover_frames_,
                  streaming_hangover_frames_, level_callback_, frame_sink_};
  std::thread worker;
  try {
    worker = std::thread(&AudioRecorder::worker_main, std::move(args));
  } catch (const std::system_error& e) {
    return tl::unexpected(
        OpenError{OpenErrorKind::Other, fmt::format("Failed to start microphone worker: {}", e.what())});
  }

  auto init = init_rx.recv_for(kInitTimeout);
  if (init.status == RecvStatus::Timeout) {
    // Left to finish its build and then shut down; close() joins it.
    command_tx.send(cmd::Shutdown{});
    sample_waker.send(AudioChunk::wake());
    worker_ = std::move(worker);
    worker_done_ = std::move(done);
    // Left empty so that start() and stop() report a closed recorder, while the joinable worker_
    // makes the next open() go through close().
    cmd_tx_.reset();
    return tl::unexpected(OpenError{OpenErrorKind::Other,
                                    "Failed to initialize microphone worker: timed out"});
  }
  // The worker ended without reporting, so there is no error text to pass on.
  if (init.status == RecvStatus::Disconnected) {
    worker.join();
    return tl::unexpected(OpenError{
        OpenErrorKind::Other,
        fmt::format("Failed to initialize microphone worker: {}", kReceiveClosedError)});
  }
  if (!*init.value) {
    worker.join();
    const std::string& text = init.value->error();
    return tl::unexpected(OpenError{
        is_microphone_permission_error(text) ? OpenErrorKind::PermissionDenied : OpenErrorKind::Other,
        text});
  }
  device_ = std::move(device);
  cmd_tx_ = std::move(command_tx);
  sample_waker_ = std::move(sample_waker);
  worker_ = std::move(worker);
  worker_done_ = std::move(done);
  return {};
}

// The command goes first: a wake arriving ahead of it could be used up while the command queue was
// still empty, delaying the command until the next chunk or deadline. False means the worker no
// longer receives.
bool AudioRecorder::send(Cmd command) {
  if (!cmd_tx_.send(std::move(command))) return false;
  sample_waker_.send(AudioChunk::wake());
  return true;
}

// Can be called repeatedly, as each step tolerates already cleared state. After a timed-out open
// there is no command sender, but Shutdown is already queued, so the join waits for the worker to
// finish its build.
void AudioRecorder::close() {
  if (cmd_tx_) {
    send(cmd::Shutdown{});
    cmd_tx_.reset();
  }
  sample_waker_ = {};
  if (worker_.joinable()) worker_.join();
  worker_done_.reset();
  device_.reset();
}

// Returns without waiting for audio. The receiver gets one Ready after the first captured chunk,
// or closes empty if a Stop or another Start is handled before that.
Result<Receiver<Ready>> AudioRecorder::start(VadMode mode) {
  if (!cmd_tx_) return fail("Recorder is not open");
  auto [ready_tx, ready_rx] = make_channel<Ready>();
  if (!send(cmd::Start{std::move(ready_tx), Clock::now(), mode})) {
    return fail(kSendClosedError);
  }
  return std::move(ready_rx);
}

Result<std::vector<float>> AudioRecorder::stop() {
  // Without a worker no reply can ever come.
  if (!cmd_tx_) return fail("Recorder is not open");
  auto [reply_tx, reply_rx] = make_channel<std::vector<float>>();
  if (!send(cmd::Stop{std::move(reply_tx)})) return fail(kSendClosedError);
  // The worker answers or drops the reply; its drain is bounded by its own deadline.
  auto reply = reply_rx.recv();
  if (reply.status != RecvStatus::Value) return fail(kReceiveClosedError);
  return std::move(*reply.value);
}

// Shares the queue with start() and stop(), so a sink set before start() gets that recording from
// its first kept frame.
Result<void> AudioRecorder::set_live_audio_sink(AudioSink sink) {
  if (!cmd_tx_) return fail("Recorder is not open");
  if (!send(cmd::SetLiveAudioSink{std::move(sink)})) return fail(kSendClosedError);
  return {};
}

}  // namespace murvelle::audio_toolkit
