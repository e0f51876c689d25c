// The live audio path on loopback: the recorder's sink call while the connection is stalled,
// the encoding of one 30 ms block, a block to the server's frame, a transcript to the text
// callback, and the stop to the closing frames. Latencies report their median and p99.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "live_transcription/gemini_session.hpp"
#include "live_transcription/providers.hpp"
#include "live_transcription/session_inbox.hpp"
#include "live_transcription/streaming_session.hpp"
#include "platform/task_runtime.hpp"
#include "support/ws_test_server.hpp"

using namespace murvelle;
using namespace murvelle::live_transcription;
using Clock = std::chrono::steady_clock;

namespace {

const std::vector<float> kBlock(480, 0.25f);  // 30 ms at 16 kHz

void report(benchmark::State& state, std::vector<double> us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  // Integer arithmetic: 2,000 samples give index 1,980 here and 1,000 for the median.
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Counts text callbacks so that a benchmark can wait for the nth. The callback keeps a pointer to
// this object, which must therefore outlive the session that calls it.
struct Texts {
  std::mutex mutex;
  std::condition_variable cv;
  size_t count = 0;
  TextCallback callback() {
    return [this](const std::string&, const std::string&) {
      {
        std::lock_guard lock(mutex);
        ++count;
      }
      cv.notify_all();
    };
  }
  void wait(size_t n) {
    std::unique_lock lock(mutex);
    // The count is checked under the lock, so a callback that came before the wait is not missed.
    // After 10 s the wait ends without telling the caller.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return count >= n; });
  }
};

}  // namespace

// A session task held up in a send leaves the blocks queued: the sink only copies and enqueues.
static void BM_SinkCallStalledSession(benchmark::State& state) {
  // No session reads this inbox, which stands in for the stalled connection. Nothing drains it, so
  // the fixed 20,000 iterations also bound what piles up: 1,920 bytes of samples a call, about 38
  // MB in all.
  auto inbox = std::make_shared<SessionInbox>();
  auto sink = make_live_audio_sink(std::make_shared<const AudioSender>(inbox));
  std::vector<double> us;
  us.reserve(state.max_iterations);
  for (auto _ : state) {
    auto began = Clock::now();
    (*sink)(kBlock);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
  }
  report(state, std::move(us));
}
BENCHMARK(BM_SinkCallStalledSession)->Iterations(20000);

static void BM_EncodeBlock(benchmark::State& state) {
  DeepgramStreaming deepgram("k", "m", std::nullopt);
  ElevenLabsStreaming eleven("k", "m", std::nullopt);
  for (auto _ : state) {
    if (state.range(0) == 0) benchmark::DoNotOptimize(deepgram.encode_audio(kBlock));
    if (state.range(0) == 1) benchmark::DoNotOptimize(eleven.encode_audio(kBlock));
    if (state.range(0) == 2) benchmark::DoNotOptimize(gemini_live::audio_message(kBlock));
  }
  // Seconds of audio encoded per second.
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * 0.03,
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodeBlock)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"deepgram0_eleven1_gemini2"});

static void BM_BlockToServerFrame(benchmark::State& state) {
  platform::TaskRuntime runtime;
  murvelle::testing::WsTestServer server;
  auto session = connect_session(runtime, nullptr, std::make_unique<DeepgramStreaming>("k", "m", std::nullopt, server.url()));
  if (!session) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  auto peer = server.wait_peer();
  auto sink = make_live_audio_sink((*session)->audio_sender());
  std::vector<double> us;
  size_t n = 0;
  for (auto _ : state) {
    auto began = Clock::now();
    (*sink)(kBlock);
    // Waits for the running total, so it expects one message per block. The next block goes out
    // only after this one has arrived, so no sample includes queueing behind earlier blocks.
    peer->wait_messages(++n);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
  }
  report(state, std::move(us));
  sink.reset();
  (void)(*session)->finalize(std::chrono::milliseconds(100));
}
BENCHMARK(BM_BlockToServerFrame)->Iterations(2000)->UseRealTime();

static void BM_TranscriptToEvent(benchmark::State& state) {
  platform::TaskRuntime runtime;
  murvelle::testing::WsTestServer server;
  Texts texts;
  auto session = connect_session(runtime, texts.callback(),
                                 std::make_unique<DeepgramStreaming>("k", "m", std::nullopt, server.url()));
  if (!session) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  auto peer = server.wait_peer();
  // The same interim text every time; the wait in the loop counts on a callback for each message
  // even so.
  const std::string message =
      R"({"type":"Results","channel":{"alternatives":[{"transcript":"word"}]},"is_final":false})";
  std::vector<double> us;
  size_t n = 0;
  for (auto _ : state) {
    auto began = Clock::now();
    peer->send_text(message);
    texts.wait(++n);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
  }
  report(state, std::move(us));
  (void)(*session)->finalize(std::chrono::milliseconds(100));
}
BENCHMARK(BM_TranscriptToEvent)->Iterations(2000)->UseRealTime();

static void BM_StopToClosingFrames(benchmark::State& state) {
  platform::TaskRuntime runtime;
  murvelle::testing::WsTestServer server;
  std::vector<double> us;
  size_t index = 0;
  for (auto _ : state) {
    // Connecting and setting up the server's handler stay off the clock.
    state.PauseTiming();
    auto session = connect_session(runtime, nullptr,
                                   std::make_unique<DeepgramStreaming>("k", "m", std::nullopt, server.url()));
    if (!session) {
      state.SkipWithError(session.error().c_str());
      return;
    }
    // The server lives through all the iterations and numbers its connections from 0, so each
    // iteration takes the next peer.
    auto peer = server.wait_peer(index++);
    // Set before the stop begins: an unanswered CloseStream could leave finalize waiting for up to
    // its 10 s.
    peer->on_message([](murvelle::testing::WsPeer& p, const murvelle::testing::WsMessage& m) {
      if (m.data == R"({"type":"CloseStream"})") p.close("done");
    });
    state.ResumeTiming();
    auto began = Clock::now();
    // finalize waits for the session to close, so it runs aside while this thread watches the
    // frames arrive. Starting the thread is part of the sample.
    std::thread stop([&] { (void)(*session)->finalize(std::chrono::seconds(10)); });
    peer->wait_messages(2);  // Finalize and CloseStream arrived
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
    // The thread uses `session` by reference, so it must end before the session leaves scope. This
    // wait falls after the sample but inside the library's own time.
    stop.join();
  }
  report(state, std::move(us));
}
BENCHMARK(BM_StopToClosingFrames)->Iterations(200)->UseRealTime();
