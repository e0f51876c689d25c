// Cloud batch requests: encoding a long recording, one 30 s Whisper-style post against
// `curl -F` of the same form, and the memory a 10-minute chat request takes beyond its samples.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <vector>

#include "api_transcription/api_transcription.hpp"
#include "api_transcription/upload_audio.hpp"
#include "support/http_test_server.hpp"

// Benchmarks that feed a synthetic recording to the transcription client, with a local test server
// giving a fixed JSON reply to each post. The timed ones cover encoding alone, a Whisper-style
// post, and the same form sent by a spawned curl. The chat benchmark measures memory instead: the
// replaced global new and delete keep a per-thread tally while g_counting is set, and only that
// benchmark sets it, just around the request.
extern char** environ;

// The replaced operators pair malloc with free on purpose; GCC sees only new and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Bytes held by operator new on the measuring thread, and their high-water mark.
thread_local bool g_counting = false;
thread_local long long g_live = 0, g_peak = 0;

}  // namespace

void* operator new(std::size_t n) {
  // malloc(0) may return null, which would look like exhaustion here, so an empty request asks for
  // one byte.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  if (g_counting) {
    // The usable size is counted rather than n because delete can read the same figure back from
    // the pointer, so both sides of the tally agree without a stored size.
    g_live += static_cast<long long>(malloc_usable_size(p));
    if (g_live > g_peak) g_peak = g_live;
  }
  return p;
}
void operator delete(void* p) noexcept {
  // The size has to be read before free, while the block still belongs to us.
  if (p && g_counting) g_live -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace murvelle;
using testing::HttpTestServer;
using testing::Reply;

std::vector<float> recording(double seconds) {
  std::vector<float> s(static_cast<size_t>(seconds * 16000));
  // A repeatable pattern from -1.0 to 1.0: the remainder lies in 0 to 2000, so i = 1 gives 1916
  // and a sample of 0.916.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>((i * 7919 % 2001) / 1000.0 - 1.0);
  return s;
}

void BM_WavAndBase64_10min(benchmark::State& state) {
  const auto samples = recording(600);
  for (auto _ : state) {
    auto text = api_transcription::samples_to_base64_wav(samples);
    benchmark::DoNotOptimize(text);
  }
  // Seconds of audio per second of work: the real-time factor.
  state.counters["x_realtime"] = benchmark::Counter(600, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WavAndBase64_10min)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Service {
  HttpTestServer server;
  Service() { server.reply("/v1/audio", Reply::with(200, R"({"text":"ok"})", {{"Content-Type", "application/json"}})); }
};

void BM_WhisperPost_30s(benchmark::State& state) {
  Service service;
  const auto samples = recording(30);
  for (auto _ : state) {
    auto text = api_transcription::transcribe_whisper(samples, "de", "sk-bench", service.server.url("/v1/audio"), "m");
    if (!text) state.SkipWithError(text.error().c_str());
  }
}
BENCHMARK(BM_WhisperPost_30s)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// The same form by the curl program (its start included, as a user of it would see it).
void BM_CurlForm_30s(benchmark::State& state) {
  Service service;
  const auto wav = *api_transcription::samples_to_wav_bytes(recording(30));
  const auto file = std::filesystem::temp_directory_path() / ("bench-audio-" + std::to_string(getpid()) + ".wav");
  // The temporary stream closes at the end of this statement, so the file is complete before curl
  // opens it.
  std::ofstream(file, std::ios::binary) << wav;
  // An empty "Expect:" stops curl from sending that header and waiting for a 100 Continue before
  // the body.
  std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", "-H", "Expect:", "-H", "Authorization: Bearer sk-bench",
                                   "-F", "file=@" + file.string() + ";filename=audio.wav;type=audio/wav",
                                   "-F", "model=m", "-F", "language=de", service.server.url("/v1/audio")};
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must stay unchanged while argv is in use.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    // The order matters: a failed spawn leaves no child to wait for, and status means something
    // only after waitpid succeeds.
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) < 0 ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      state.SkipWithError("curl failed");
  }
  std::filesystem::remove(file);
}
BENCHMARK(BM_CurlForm_30s)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ChatRequestPeakMemory_10min(benchmark::State& state) {
  HttpTestServer server;
  server.reply("/chat", Reply::with(200, R"({"choices":[{"message":{"content":"ok"}}]})", {}));
  const auto samples = recording(600);
  // A 44-byte header plus two bytes per sample: 9,600,000 samples make 19,200,044 bytes.
  const double wav_bytes = 44.0 + 2.0 * static_cast<double>(samples.size());
  long long peak = 0;
  for (auto _ : state) {
    // Each iteration starts from zero, so the samples allocated earlier are not in the peak.
    g_live = g_peak = 0;
    g_counting = true;
    auto text = api_transcription::transcribe_chat_completion(samples, "de", "sk-bench", server.url("/chat"), "m", "");
    g_counting = false;
    if (!text) state.SkipWithError(text.error().c_str());
    peak = std::max(peak, g_peak);
  }
  state.counters["peak_over_wav"] = static_cast<double>(peak) / wav_bytes;
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
}
BENCHMARK(BM_ChatRequestPeakMemory_10min)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
