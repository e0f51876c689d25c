/*
 * Exercises the smoothing voice detector on scripted answers, then the Silero detector on silence,
 * hiss and recorded speech. For the smoothing tests, make() wraps a ScriptedVad and drive() feeds
 * it numbered frames, so the samples handed out show which frames they came from. Console output
 * is captured along the way, because segment starts and ends are announced there. The Silero tests
 * need the model file and an audio fixture on disk.
 */
#include "audio_toolkit/audio/vad.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>

#include "audio_fixtures.hpp"
#include "audio_toolkit/audio/file_reader.hpp"

// ONNX Runtime keeps a few bytes for the life of the process; not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace murvelle::audio_toolkit {
namespace {

// Answers from a script: 'S' speech, 'N' noise, 'E' error.
class ScriptedVad : public VoiceActivityDetector {
 public:
  // The reset counter belongs to the test and must outlive the detector. It sits outside because
  // SmoothedVad takes ownership of this object, leaving the test no other way to read it.
  explicit ScriptedVad(std::string script, int* resets) : script_(std::move(script)), resets_(resets) {}
  Result<VadFrame> push_frame(std::span<const float> f) override {
    auto v = is_voice(f);
    if (!v) return tl::unexpected(v.error());
    return *v ? VadFrame::speech(f) : VadFrame::noise();
  }
  Result<bool> is_voice(std::span<const float>) override {
    // Past the end of the script the answers are noise, so a script may be shorter than the run.
    const char c = at_ < script_.size() ? script_[at_] : 'N';
    // The position moves on before the error check, so an 'E' uses up one frame like any other
    // answer.
    ++at_;
    if (c == 'E') return fail("model failed");
    return c == 'S';
  }
  // The script position is left alone: after a reset the answers continue where they stopped,
  // which ResetNeedsAFreshOnset relies on for its second group.
  void reset() override { ++*resets_; }

 private:
  std::string script_;
  size_t at_ = 0;
  int* resets_;
};

struct Run {
  std::vector<size_t> answer_frames;  // frames per answer (0 = Noise)
  std::vector<float> kept;            // frame indices of everything kept, one value per frame
  std::string printed;
};

// Frame i is filled with the value i, so what is kept can be traced back to its frames.
Run drive(SmoothedVad& vad, size_t frames, size_t first = 0) {
  Run run;
  ::testing::internal::CaptureStdout();
  for (size_t i = first; i < first + frames; ++i) {
    std::vector<float> frame(480, static_cast<float>(i));
    auto answer = vad.push_frame(frame);
    EXPECT_TRUE(answer) << answer.error();
    run.answer_frames.push_back(answer->samples.size() / 480);
    // A frame holds one repeated value, so its first sample is enough to identify it.
    for (size_t k = 0; k < answer->samples.size(); k += 480) run.kept.push_back(answer->samples[k]);
  }
  run.printed = ::testing::internal::GetCapturedStdout();
  return run;
}

// Lead-in and hangover are 15 frames each and the onset is 2. The fallback counter is static
// because the detector keeps its address after this function returns.
SmoothedVad make(const std::string& script, int* resets = nullptr) {
  static int ignored = 0;
  return SmoothedVad(std::make_unique<ScriptedVad>(script, resets ? resets : &ignored), 15, 15, 2);
}

TEST(SmoothedVad, OnsetPrefillAndSegmentStart) {
  // A lone speech frame never starts a segment; two in a row do, with the whole lead-in.
  auto vad = make(std::string(20, 'N') + "SNN" + "SS");
  const auto run = drive(vad, 25);
  for (size_t i = 0; i < 24; ++i) EXPECT_EQ(run.answer_frames[i], 0u) << i;
  // The 15 lead-in frames plus the current one make 16, and 16 * 480 = 7,680 samples. Counting
  // back 15 from frame 24 gives frame 9 as the first.
  EXPECT_EQ(run.answer_frames[24], 16u);  // 7,680 samples
  EXPECT_EQ(run.kept.front(), 9.0f);  // frames 9..24
  EXPECT_EQ(run.kept.back(), 24.0f);
  EXPECT_EQ(run.printed, "🎤 Speech started (onset: 2 frames)\n");

  auto early = make("SS");
  // Only two frames exist by then, so the lead-in is shorter than its limit.
  EXPECT_EQ(drive(early, 2).answer_frames, (std::vector<size_t>{0, 2}));  // 960 samples

  int resets = 0;
  SmoothedVad one(std::make_unique<ScriptedVad>("S", &resets), 15, 15, 1);
  EXPECT_EQ(drive(one, 1).printed, "🎤 Speech started (onset: 1 frame)\n");
}

TEST(SmoothedVad, HangoverCarriesPausesAndEndsTheSegment) {
  auto vad = make("SS" + std::string(30, 'N'));
  const auto run = drive(vad, 32);
  // Frames 0 and 1 are speech; the 15 noise frames 2 to 16 are still passed on one by one, and
  // frame 17 ends the segment.
  for (size_t i = 2; i < 17; ++i) EXPECT_EQ(run.answer_frames[i], 1u) << i;  // 15 frames
  EXPECT_EQ(run.answer_frames[17], 0u);
  EXPECT_EQ(run.printed, "🎤 Speech started (onset: 2 frames)\n🔇 Speech ended\n");

  // With a hangover of 55, a pause of 55 frames is bridged by the speech after it, and the 56th
  // noise frame ends the segment.
  for (size_t pause : {55u, 56u}) {
    int resets = 0;
    auto longer = make("SS" + std::string(pause, 'N') + "S", &resets);
    longer.set_hangover_frames(55);
    longer.reset();
    EXPECT_EQ(resets, 1);
    const auto r = drive(longer, pause + 3);
    EXPECT_EQ(r.printed.find("Speech ended") != std::string::npos, pause == 56) << pause;
  }
}

TEST(SmoothedVad, ResetNeedsAFreshOnset) {
  auto vad = make("SSSS" "SSS");
  drive(vad, 4);
  vad.reset();
  const auto run = drive(vad, 3, 4);
  // Frame 4 is only the first of a new onset and is held back; frame 5 completes it and brings
  // both out. Frames 0 to 3 do not return, so the reset also emptied the lead-in.
  EXPECT_EQ(run.answer_frames, (std::vector<size_t>{0, 2, 1}));
  EXPECT_EQ(run.kept, (std::vector<float>{4, 5, 6}));
}

TEST(SmoothedVad, SpeechResumingSoonAfterAnEndIsNotKeptTwice) {
  // Segment, hangover of 15, end, 3 noise frames, new onset: the lead-in may only hold
  // frames that were not handed out before.
  auto vad = make("SS" + std::string(19, 'N') + "SS");
  const auto run = drive(vad, 23);
  std::set<float> unique(run.kept.begin(), run.kept.end());
  EXPECT_EQ(unique.size(), run.kept.size());
  // Counting back 15 from frame 22 would reach frame 7, but frames up to 16 already went out as
  // hangover. What remains is 17 to 22, six frames.
  EXPECT_EQ(run.answer_frames.back(), 6u);  // frames 17..22: the end frame, 3 noise, onset
}

TEST(SmoothedVad, InnerErrorPassesThroughWithoutChangingCounters) {
  // The first 'S' counts one towards the onset of two, the error leaves that count alone, and the
  // last 'S' completes it.
  auto vad = make("SES");
  ::testing::internal::CaptureStdout();
  std::vector<float> frame(480, 0.0f);
  EXPECT_FALSE(vad.push_frame(frame)->is_speech());
  auto failed = vad.push_frame(frame);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "model failed");
  EXPECT_TRUE(vad.push_frame(frame)->is_speech());  // onset count survived the error
  ::testing::internal::GetCapturedStdout();
}

TEST(SileroVad, CreationAndFrameLengthErrors) {
  auto missing = SileroVad::create("/nonexistent/silero.onnx", 16000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "File at `/nonexistent/silero.onnx` does not exist");
  auto vad = SileroVad::create(MURVELLE_SILERO_MODEL, 16000);
  ASSERT_TRUE(vad) << vad.error();
  EXPECT_FLOAT_EQ((*vad)->threshold(), 0.3f);
  std::vector<float> short_frame(479, 0.0f);
  auto r = (*vad)->push_frame(short_frame);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "expected 480 samples, got 479");
}

TEST(SileroVad, RealModelTellsSilenceFromSpeech) {
  auto created = SileroVad::create(MURVELLE_SILERO_MODEL, 16000);
  ASSERT_TRUE(created) << created.error();
  SileroVad& vad = **created;

  // A fixed seed makes the hiss the same on each run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> hiss(-0.002f, 0.002f);
  // The first 20 frames are pure zeros, the other 20 quiet noise; neither may count as speech.
  for (int i = 0; i < 40; ++i) {
    std::vector<float> frame(480, 0.0f);
    if (i >= 20)
      for (float& s : frame) s = hiss(rng);
    auto r = vad.push_frame(frame);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->is_speech()) << "frame " << i << " p=" << vad.last_probability();
  }

  auto speech = read_audio_file(testing::audio_fixture("ref_16k.wav"));
  ASSERT_TRUE(speech) << speech.error();
  // The model carries state from frame to frame, so what it took from the hiss must be cleared
  // before the speech.
  vad.reset();
  std::vector<float> probabilities;
  size_t speech_frames = 0;
  // A remainder shorter than 480 samples is left out, since push_frame refuses other lengths.
  for (size_t at = 0; at + 480 <= speech->size(); at += 480) {
    auto r = vad.push_frame(std::span(*speech).subspan(at, 480));
    ASSERT_TRUE(r) << r.error();
    speech_frames += r->is_speech();
    probabilities.push_back(vad.last_probability());
  }
  EXPECT_GT(speech_frames, probabilities.size() / 3) << "of " << probabilities.size();

  // After reset the model replays exactly; a probability equal to the threshold is not speech.
  const size_t loudest =
      std::max_element(probabilities.begin(), probabilities.end()) - probabilities.begin();
  // Runs from the first frame up to the loudest one again and returns the decision for that last
  // frame. The probabilities must equal the first pass exactly, which also shows that the
  // threshold affects only the decision.
  auto replay = [&](float threshold) {
    vad.set_threshold(threshold);
    vad.reset();
    bool last = false;
    for (size_t i = 0; i <= loudest; ++i) {
      auto r = vad.push_frame(std::span(*speech).subspan(i * 480, 480));
      EXPECT_EQ(vad.last_probability(), probabilities[i]) << i;
      last = r && r->is_speech();
    }
    return last;
  };
  EXPECT_FALSE(replay(probabilities[loudest]));
  // The next smaller float is the least step below the peak. Speech here, after no speech at
  // equality, pins the comparison as strictly greater.
  EXPECT_TRUE(replay(std::nextafter(probabilities[loudest], 0.0f)));
}

}  // namespace
}  // namespace murvelle::audio_toolkit
