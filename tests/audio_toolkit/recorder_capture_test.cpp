/*
 * Tests the capture side of recording without real hardware: turning raw device buffers into mono
 * float chunks, signalling the end of a stream, waking a waiting receiver and choosing an input
 * format. The sink is called directly with hand-made bytes, and what it sent is read from the
 * other end of its channel on the same thread. Only the waker test starts a second thread. The
 * format choice runs against a scripted endpoint that returns whatever configurations a case gives
 * it.
 */
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "audio_toolkit/recorder/capture_stream.hpp"

namespace murvelle::audio_toolkit {
namespace {

using platform::CaptureBuffer;
using platform::InputConfig;
using platform::InputConfigRange;
using platform::SampleEncoding;

template <class T>
std::vector<std::byte> bytes_of(const std::vector<T>& samples) {
  std::vector<std::byte> out(samples.size() * sizeof(T));
  // The data pointer of an empty vector may be null, and memcpy must not be given a null pointer
  // even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

// One buffer and the mono samples it must become. With selected unset the channels are averaged;
// otherwise it is the zero-based index of the one channel to keep.
struct SinkCase {
  const char* name;
  SampleEncoding encoding;
  uint16_t channels;
  std::optional<size_t> selected;
  std::vector<std::byte> bytes;
  std::vector<float> expected;
};

TEST(CaptureSink, ConvertsAndDownmixesEachBuffer) {
  // Unsigned 8-bit audio is centred on 128, so 0 becomes -1 and 255 becomes 127/128, or 0.9921875;
  // their mean is -0.00390625. Five floats in stereo make two whole frames and the odd 0.9 is
  // dropped. An empty buffer still produces a chunk, one without samples.
  const std::vector<SinkCase> cases = {
      {"i16 mono", SampleEncoding::I16, 1, std::nullopt,
       bytes_of<int16_t>({-32768, 0, 16384}), {-1.0f, 0.0f, 0.5f}},
      {"u8 stereo mean", SampleEncoding::U8, 2, std::nullopt,
       bytes_of<uint8_t>({0, 255, 128, 128}), {-0.00390625f, 0.0f}},
      {"u8 stereo selected", SampleEncoding::U8, 2, 1, bytes_of<uint8_t>({0, 255, 128, 128}),
       {0.9921875f, 0.0f}},
      {"partial frame ignored", SampleEncoding::F32, 2, std::nullopt,
       bytes_of<float>({0.2f, 0.4f, 1.0f, 1.0f, 0.9f}), {0.3f, 1.0f}},
      {"empty buffer", SampleEncoding::I32, 1, std::nullopt, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_channel<AudioChunk>();
    CaptureSink sink(tx, std::make_shared<StopFlag>(), c.channels, c.selected);
    sink(CaptureBuffer{c.bytes, c.encoding, c.channels});
    // No waiting is needed, because the sink sends from within the call above.
    auto got = rx.try_recv();
    ASSERT_EQ(got.status, RecvStatus::Value);
    EXPECT_EQ(got.value->kind, AudioChunk::Kind::Samples);
    EXPECT_EQ(got.value->samples, c.expected);
  }
}

TEST(CaptureSink, SendsOneEndOfStreamPerRaiseOfTheStopFlag) {
  auto [tx, rx] = make_channel<AudioChunk>();
  auto stop = std::make_shared<StopFlag>();
  stop->raise();
  CaptureSink sink(tx, stop, 1, std::nullopt);
  const auto bytes = bytes_of<float>({0.1f});
  const CaptureBuffer buffer{bytes, SampleEncoding::F32, 1};
  // The init-capture gives the lambda a real reference to capture, as a structured binding cannot
  // be captured by its plain name before C++20.
  auto drain = [&rx = rx] {
    std::vector<AudioChunk::Kind> kinds;
    for (auto r = rx.try_recv(); r.status == RecvStatus::Value; r = rx.try_recv()) {
      kinds.push_back(r.value->kind);
    }
    return kinds;
  };
  // Ten buffers arrive while the flag is up, and they must give a single end marker and no
  // samples.
  for (int i = 0; i < 10; ++i) sink(buffer);
  EXPECT_EQ(drain(), std::vector{AudioChunk::Kind::EndOfStream});
  stop->lower();
  sink(buffer);
  stop->raise();
  sink(buffer);
  EXPECT_EQ(drain(), (std::vector{AudioChunk::Kind::Samples, AudioChunk::Kind::EndOfStream}));
  // A stop that follows before any buffer came while lowered is answered all the same.
  stop->lower();
  // At both buffers around this point the flag reads as raised, so a sink that merely compared its
  // state from one buffer to the next would miss the second stop.
  stop->raise();
  sink(buffer);
  sink(buffer);
  EXPECT_EQ(drain(), std::vector{AudioChunk::Kind::EndOfStream});
}

// Endpoint with fixed answers. The range list is a Result, so a case can also make the listing
// itself fail.
class ScriptedEndpoint final : public platform::AudioEndpoint {
 public:
  ScriptedEndpoint(InputConfig fallback, Result<std::vector<InputConfigRange>> ranges)
      : fallback_(fallback), ranges_(std::move(ranges)) {}
  platform::AudioDirection direction() const override { return platform::AudioDirection::Input; }
  const std::string& id() const override { return id_; }
  Result<std::string> name() const override { return id_; }
  Result<InputConfig> default_input_config() const override { return fallback_; }
  Result<std::vector<InputConfigRange>> supported_input_configs() const override {
    return ranges_;
  }

 private:
  std::string id_ = "mic";
  InputConfig fallback_;
  Result<std::vector<InputConfigRange>> ranges_;
};

// The recorder wakes its worker through the sample channel after each command; the wake must
// never keep a channel open whose capture side is gone.
TEST(Channel, AWakerWakesAWaitingReceiverButKeepsNoChannelOpen) {
  auto [tx, rx] = make_channel<AudioChunk>();
  const auto waker = tx.waker();
  // The delay makes it likely that the receiver is already waiting when the wake arrives, which is
  // the situation under test.
  std::thread wake([&waker] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(waker.send(AudioChunk::wake()));
  });
  // The 30 seconds are just an upper limit for a lost wake; normally this returns after about 20
  // ms.
  auto got = rx.recv_for(std::chrono::seconds(30));
  wake.join();
  ASSERT_EQ(got.status, RecvStatus::Value);
  EXPECT_EQ(got.value->kind, AudioChunk::Kind::Wake);

  // Drops the one real sender. The waker still exists, yet its send must now fail and the receiver
  // must see the channel as closed without waiting out its time limit.
  tx.reset();
  EXPECT_FALSE(waker.send(AudioChunk::wake()));
  EXPECT_EQ(rx.recv_for(std::chrono::seconds(30)).status, RecvStatus::Disconnected);
}

TEST(ChooseInputConfig, PrefersTheBestEncodingAtTheDefaultRate) {
  const InputConfig fallback{2, 48000, std::nullopt, SampleEncoding::F32};
  struct Case {
    const char* name;
    Result<std::vector<InputConfigRange>> ranges;
    InputConfig expected;
  };
  // A range qualifies when it holds the default rate of 48000 Hz, and the result takes that rate.
  // F32 beats I16 even when it is listed later and has fewer channels. When no range fits or the
  // listing fails, the default configuration is returned unchanged and no error is raised.
  const std::vector<Case> cases = {
      {"best rank wins",
       std::vector<InputConfigRange>{{2, 48000, 48000, std::nullopt, SampleEncoding::I16},
                                     {1, 44100, 48000, std::nullopt, SampleEncoding::F32}},
       {1, 48000, std::nullopt, SampleEncoding::F32}},
      {"ties keep the first",
       std::vector<InputConfigRange>{{4, 8000, 96000, std::nullopt, SampleEncoding::I16},
                                     {1, 8000, 96000, std::nullopt, SampleEncoding::I16}},
       {4, 48000, std::nullopt, SampleEncoding::I16}},
      {"no range holds the rate",
       std::vector<InputConfigRange>{{1, 8000, 16000, std::nullopt, SampleEncoding::F32}},
       fallback},
      {"listing fails", fail("busy"), fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chosen = choose_input_config(ScriptedEndpoint(fallback, c.ranges));
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(*chosen, c.expected);
  }
}

}  // namespace
}  // namespace murvelle::audio_toolkit
