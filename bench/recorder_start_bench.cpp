// Time from a recording's start to its first captured chunk on a real PulseAudio server:
// with the microphone stream already open (the always-on case) and with the stream opened
// by the start (on demand). Run under tests/fixtures/pulse/with_pulse.sh, which provides the
// server and a pipe-source microphone fed here with a continuous tone.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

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

void BM_StartToFirstChunk(benchmark::State& state) {
  const auto dir = pulse::server_dir();
  if (!dir) return state.SkipWithError("run under tests/fixtures/pulse/with_pulse.sh");
  static Feeder feeder(*dir);
  auto devices = platform::make_pulse_audio_devices();
  audio_toolkit::AudioRecorder recorder(*devices);
  const bool keep_open = state.range(0) == 1;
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
BENCHMARK(BM_StartToFirstChunk)->ArgName("stream_open")->Arg(1)->Arg(0)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
