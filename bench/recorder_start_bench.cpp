// Time from a recording's start to its first captured chunk on a real PulseAudio server:
// with the microphone stream already open (the always-on case), with the stream opened by
// the start on the program's connection to the server, made before (on demand, what a
// press does), and on a connection made by the start itself (the first press after the
// program's start, when nothing has asked the server anything yet); beside the floor: a bare
// record stream opened with libpulse alone on a connection already made, until it is ready
// and until its first fragment. Each is the median of 20 starts. Run under tests/fixtures/pulse/with_pulse.sh, which provides the server and a
// pipe-source microphone fed here with a continuous tone.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>
#include <pulse/pulseaudio.h>

#include "audio_toolkit/recorder/audio_recorder.hpp"
#include "platform/linux/pulse_audio_devices.hpp"
#include "pulse/pulse_env.hpp"

namespace {

using namespace murvelle;
namespace pulse = murvelle::testing::pulse;

// Keeps the pipe source fed with a tone in 100 ms writes until the run ends.
class Feeder {
 public:
  explicit Feeder(const std::filesystem::path& dir)
      : tone_(pulse::sox_tone(dir, 16000, 0.1, 440)),
        fd_(::open(std::getenv("MURVELLE_TEST_PULSE_FIFO"), O_WRONLY | O_NONBLOCK | O_CLOEXEC)),
        thread_([this] {
          // Non-blocking: a suspended source stops reading, and the run must still end.
          const auto* bytes = reinterpret_cast<const char*>(tone_.data());
          const size_t size = tone_.size() * sizeof(int16_t);
          size_t at = 0;
          while (!stop_ && fd_ >= 0) {
            const ssize_t n = ::write(fd_, bytes + at, size - at);
            if (n > 0) {
              at = (at + static_cast<size_t>(n)) % size;
            } else if (n < 0 && errno != EAGAIN) {
              break;
            } else {
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
          }
        }) {}
  ~Feeder() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  std::vector<int16_t> tone_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool first_chunk(audio_toolkit::AudioRecorder& recorder) {
  auto ready = recorder.start(audio_toolkit::VadMode::Off);
  if (!ready) return false;
  const auto got = ready->recv_for(std::chrono::seconds(5));
  return got.status == audio_toolkit::RecvStatus::Value;
}

enum StartKind { kStreamOpen, kOnDemand, kFreshConnection };

void BM_StartToFirstChunk(benchmark::State& state, StartKind kind) {
  const auto dir = pulse::server_dir();
  if (!dir) return state.SkipWithError("run under tests/fixtures/pulse/with_pulse.sh");
  static Feeder feeder(*dir);
  // Each repetition runs this anew: the program's device layer, and with it its one
  // connection, lives as long as the program does.
  static const auto shared = [] {
    auto made = platform::make_pulse_audio_devices();
    (void)made->default_device(platform::AudioDirection::Input);  // connects
    return made;
  }();
  auto devices = kind == kFreshConnection ? platform::make_pulse_audio_devices() : shared;
  audio_toolkit::AudioRecorder recorder(*devices);
  const bool keep_open = kind == kStreamOpen;
  if (keep_open && !recorder.open(nullptr)) return state.SkipWithError("open failed");
  for (auto _ : state) {
    if (!keep_open && !recorder.open(nullptr)) return state.SkipWithError("open failed");
    if (!first_chunk(recorder)) return state.SkipWithError("no chunk within 5 s");
    state.PauseTiming();
    (void)recorder.stop();
    if (!keep_open) recorder.close();
    state.ResumeTiming();
  }
}
#define START_BENCH(name, kind)                                                                           \
  BENCHMARK_CAPTURE(BM_StartToFirstChunk, name, kind)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1) \
      ->Repetitions(20)->ReportAggregatesOnly(true)
START_BENCH(stream_open, kStreamOpen);
START_BENCH(on_demand, kOnDemand);
START_BENCH(fresh_connection, kFreshConnection);

// The floor of an on-demand start: libpulse's own record stream on a connection made once,
// until it is ready (0) and until its first captured fragment (1).
void BM_BareStreamOpen(benchmark::State& state) {
  const auto dir = pulse::server_dir();
  if (!dir) return state.SkipWithError("run under tests/fixtures/pulse/with_pulse.sh");
  static Feeder feeder(*dir);
  static pa_threaded_mainloop* loop = [] {
    auto* m = pa_threaded_mainloop_new();
    pa_threaded_mainloop_start(m);
    return m;
  }();
  static pa_context* context = [] {
    pa_threaded_mainloop_lock(loop);
    auto* c = pa_context_new(pa_threaded_mainloop_get_api(loop), "bare-stream-bench");
    pa_context_set_state_callback(c, [](pa_context*, void*) { pa_threaded_mainloop_signal(loop, 0); }, nullptr);
    pa_context_connect(c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    while (PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) && pa_context_get_state(c) != PA_CONTEXT_READY)
      pa_threaded_mainloop_wait(loop);
    pa_threaded_mainloop_unlock(loop);
    return c;
  }();
  if (pa_context_get_state(context) != PA_CONTEXT_READY) return state.SkipWithError("no connection");
  const pa_sample_spec spec{PA_SAMPLE_S16NE, 16000, 1};
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10'000, &spec));
  for (auto _ : state) {
    pa_threaded_mainloop_lock(loop);
    pa_stream* s = pa_stream_new(context, "bare", &spec, nullptr);
    pa_stream_set_state_callback(s, [](pa_stream*, void*) { pa_threaded_mainloop_signal(loop, 0); }, nullptr);
    pa_stream_set_read_callback(s, [](pa_stream*, size_t, void*) { pa_threaded_mainloop_signal(loop, 0); }, nullptr);
    pa_stream_connect_record(s, "mic", &attr, PA_STREAM_ADJUST_LATENCY);
    while (PA_STREAM_IS_GOOD(pa_stream_get_state(s)) && pa_stream_get_state(s) != PA_STREAM_READY)
      pa_threaded_mainloop_wait(loop);
    bool ready = pa_stream_get_state(s) == PA_STREAM_READY;
    if (state.range(0) == 1)
      while (ready && pa_stream_readable_size(s) == 0) {
        pa_threaded_mainloop_wait(loop);
        ready = pa_stream_get_state(s) == PA_STREAM_READY;
      }
    state.PauseTiming();
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_disconnect(s);
    pa_stream_unref(s);
    pa_threaded_mainloop_unlock(loop);
    state.ResumeTiming();
    if (!ready) return state.SkipWithError("the record stream failed");
  }
}
BENCHMARK(BM_BareStreamOpen)->ArgName("to_first_chunk")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)
    ->Repetitions(20)->ReportAggregatesOnly(true);

}  // namespace
