/*
 * Tests the streaming resampler and the frame cutter on generated signals. The resampler takes
 * pieces of any length and appends 16 kHz samples to an output vector; flush then delivers what is
 * still held inside, so a signal is complete only after it. The chunker follows the same pattern
 * with push and flush, but passes fixed-size frames to a callback. The tests compare lengths,
 * levels and positions, and feed one signal in different pieces to show that the cuts leave no
 * trace.
 */
#include "audio_toolkit/audio/resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace murvelle::audio_toolkit {
namespace {

std::vector<float> tone(uint32_t rate, size_t n, double hz = 440.0, float amp = 0.5f) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = amp * static_cast<float>(std::sin(2 * M_PI * hz * i / rate));
  return s;
}

// Feeds `in` in uneven pieces, then flushes.
std::vector<float> convert(FrameResampler& r, const std::vector<float>& in) {
  // The pieces range from a single sample to 2000 and repeat in a cycle, so their edges do not
  // settle into step with the converter's inner blocks. The last one is shortened to what remains.
  std::vector<float> out;
  const size_t pieces[] = {1, 441, 1024, 7, 2000, 333};
  size_t at = 0;
  for (size_t k = 0; at < in.size(); ++k) {
    const size_t len = std::min(pieces[k % 6], in.size() - at);
    EXPECT_TRUE(r.process(std::span(in).subspan(at, len), out));
    at += len;
  }
  EXPECT_TRUE(r.flush(out));
  return out;
}

float rms(std::span<const float> s) {
  double sum = 0;
  for (float v : s) sum += double(v) * v;
  return static_cast<float>(std::sqrt(sum / s.size()));
}

TEST(FrameResampler, WholeSignalComesOutAtItsTrueLengthWithTheTail) {
  for (uint32_t rate : {8000u, 22050u, 44100u, 48000u, 96000u}) {
    SCOPED_TRACE(rate);
    auto r = FrameResampler::create(rate);
    ASSERT_TRUE(r);
    // The extra 123 samples keep the input from being a round second. At 48 kHz the 48123 samples
    // must give 16041, within one.
    const size_t n = rate + 123;
    const auto out = convert(*r, tone(rate, n));
    const double expected = n * 16000.0 / rate;
    EXPECT_LE(std::abs(double(out.size()) - expected), 1.0);
    // The last 10 ms still carry the tone: nothing was cut at the end.
    EXPECT_GT(rms(std::span(out).last(160)), 0.25f);
    // Half a second from the middle, starting 0.1 s in, avoids the edges of the signal. A sine of
    // amplitude 0.5 has an RMS of 0.5 divided by the square root of 2, about 0.354.
    EXPECT_NEAR(rms(std::span(out).subspan(1600, 8000)), 0.5f / std::sqrt(2.0f), 0.01f);
  }
}

TEST(FrameResampler, NoLeadingDelayAndPiecesDoNotMatter) {
  auto r = FrameResampler::create(48000);
  ASSERT_TRUE(r);
  std::vector<float> impulse(4800, 0.0f);
  impulse[3000] = 1.0f;
  const auto chunked = convert(*r, impulse);  // also reuses the converter after a flush
  std::vector<float> whole;
  ASSERT_TRUE(r->process(impulse, whole));
  ASSERT_TRUE(r->flush(whole));
  ASSERT_EQ(chunked.size(), whole.size());
  for (size_t i = 0; i < whole.size(); ++i) EXPECT_NEAR(chunked[i], whole[i], 1e-6f) << i;
  const auto peak = std::max_element(whole.begin(), whole.end()) - whole.begin();
  // Sample 3000 at 48 kHz is the same moment as sample 1000 at 16 kHz, so the filter's own delay
  // must have been removed.
  EXPECT_EQ(peak, 1000);

  // reset drops a half-fed signal.
  std::vector<float> junk;
  ASSERT_TRUE(r->process(tone(48000, 5000), junk));
  r->reset();
  std::vector<float> again;
  ASSERT_TRUE(r->process(impulse, again));
  ASSERT_TRUE(r->flush(again));
  // Exact equality is fair here, as the impulse is fed in the same single piece as before. A
  // remainder of the dropped tone would change the values.
  EXPECT_EQ(again, whole);
}

TEST(FrameResampler, SixteenKilohertzPassesThrough) {
  auto r = FrameResampler::create(16000);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->passthrough());
  const auto in = tone(16000, 1000);
  // At the target rate the samples must come back bit for bit, even when fed in uneven pieces.
  EXPECT_EQ(convert(*r, in), in);
}

TEST(FrameResampler, TakesRatesFromOneTo768Kilohertz) {
  const struct {
    uint32_t rate;
    bool accepted;
  } cases[] = {{0, false},     {1, false},     {999, false},      {1000, true},
               {768000, true}, {768001, false}, {4294967295u, false}};
  for (const auto& c : cases) {
    auto r = FrameResampler::create(c.rate);
    EXPECT_EQ(bool(r), c.accepted) << c.rate;
    if (!c.accepted && !r) {
      EXPECT_EQ(r.error(), "sample rate " + std::to_string(c.rate) + " Hz is outside 1000-768000 Hz");
    }
  }
}

TEST(FrameChunker, CutsExactFramesAndPadsTheLast) {
  FrameChunker chunker;
  std::vector<float> in(1500);
  // Counting from 1 leaves no zero among the real samples, so the padding can be told apart from
  // the data.
  std::iota(in.begin(), in.end(), 1.0f);
  std::vector<std::vector<float>> frames;
  auto collect = [&](std::span<const float> f) { frames.emplace_back(f.begin(), f.end()); };
  chunker.push(std::span(in).first(100), collect);
  chunker.push(std::span(in).subspan(100, 1000), collect);  // completes two frames
  // With frames of 480, 1100 samples have given two frames and left 140. The last 400 bring that
  // to 540, which completes a third frame and leaves 60.
  chunker.push(std::span(in).subspan(1100), collect);
  EXPECT_EQ(frames.size(), 3u);
  EXPECT_EQ(chunker.buffered(), 60u);
  chunker.flush(collect);
  // A second flush must not send another frame made of nothing but padding.
  chunker.flush(collect);  // nothing left
  ASSERT_EQ(frames.size(), 4u);
  std::vector<float> joined;
  for (const auto& f : frames) {
    EXPECT_EQ(f.size(), kFrameSamples);
    joined.insert(joined.end(), f.begin(), f.end());
  }
  EXPECT_TRUE(std::equal(in.begin(), in.end(), joined.begin()));
  // Four frames hold 1920 samples, so the last 420 have to be zeros.
  EXPECT_TRUE(std::all_of(joined.begin() + 1500, joined.end(), [](float v) { return v == 0.0f; }));
}

}  // namespace
}  // namespace murvelle::audio_toolkit
