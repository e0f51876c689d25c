// Parakeet models scripted to score tokens by tone energies: a sox recording goes through the
// preprocessor, the encoder and the decoder-joint to a known text with known times.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "engines/onnx/parakeet/parakeet.hpp"
#include "lib/log_capture.hpp"
#include "test_support.hpp"

namespace murvelle::engines::onnx {
namespace {

using testing::fixture;

// Runs ParakeetModel from its files to timed segments, with synthetic tones in place of speech.
// infer_batch takes rows that already hold the lead-in silence and reports times from the start of
// the row; transcribe adds the lead-in and shifts the times back, while transcribe_padded and
// transcribe_owned must reach the same result from a padded or a given-up buffer. The remaining
// tests cover silence, batches of unequal length, encoder lengths that are too large, and folders
// that fail at load or at the first run.
ParakeetModel load_ok(const std::string& folder) {
  auto model = ParakeetModel::load(fixture(folder));
  if (!model) throw std::runtime_error(model.error().display());
  return std::move(*model);
}

// `seconds` of the first token's tone (500 Hz) after `offset` samples of silence.
std::vector<float> tone_at(size_t offset, float seconds = 0.24f) {
  // Digital silence up to the offset, then about 3,840 samples for the default 0.24 s.
  std::vector<float> s(offset + static_cast<size_t>(seconds * 16000), 0.0f);
  for (size_t i = offset; i < s.size(); ++i)
    s[i] = 0.5f * std::sin(2.0f * 3.14159265f * 500.0f * static_cast<float>(i - offset) / 16000);
  return s;
}

TEST(Parakeet, LoadsPreferredFilesAndVocabulary) {
  testing::LogCapture log;
  auto model = load_ok("pk_tones");  // its plain encoder file is not a model
  EXPECT_EQ(model.vocab_size(), 6u);
  // The blank is the last of the six entries here, which leaves five tokens that can produce text.
  EXPECT_EQ(model.blank_idx(), 5u);
  EXPECT_EQ(model.vocab()[0], " hel");
  // The int8 file wins where there is one. The decoder-joint has none, so the plain file is used
  // and the fallback is logged as a warning.
  EXPECT_EQ(model.encoder().path().filename(), "encoder-model.int8.onnx");
  EXPECT_EQ(model.decoder_joint().path().filename(), "decoder_joint-model.onnx");
  EXPECT_EQ(model.preprocessor().path().filename(), "nemo128.onnx");
  EXPECT_TRUE(log.contains("[vokrun::onnx::parakeet][INFO] Loaded vocabulary with 6 tokens, "
                           "blank_idx=5"));
  const auto dir = fixture("pk_tones");
  EXPECT_TRUE(log.contains("[vokrun::onnx::session][WARN] int8 model not found at " +
                           (dir / "decoder_joint-model.int8.onnx").string() +
                           ", falling back to decoder_joint-model.onnx"));
}

TEST(Parakeet, TonesTranscribeThroughEveryNetwork) {
  auto model = load_ok("pk_tones");
  testing::LogCapture log;
  auto result = model.transcribe(testing::read_wav("hello_world_tones.wav"));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->text, "hello. world!");
  ASSERT_TRUE(result->segments);
  // A segment closes after the token that ends a sentence, so the five tokens fall into three and
  // two.
  ASSERT_EQ(result->segments->size(), 2u);
  const auto& first = (*result->segments)[0];
  const auto& second = (*result->segments)[1];
  EXPECT_EQ(first.text, "hello.");
  EXPECT_EQ(second.text, "world!");
  // Tones start every 0.4 s; a token lands on the encoder frame (0.08 s) its tone begins in.
  EXPECT_FLOAT_EQ(first.start, 0.0f);  // inside the lead-in, clamped
  // The tolerance is one encoder frame of 0.08 s and a little slack, because a tone can begin
  // anywhere inside its frame.
  EXPECT_NEAR(first.end, 1.2f, 0.081f);
  EXPECT_NEAR(second.start, 1.2f, 0.081f);
  // A segment ends where the next token starts, so there is no gap between the two.
  EXPECT_FLOAT_EQ(first.end, second.start);
  // No token follows the last one, so its end is its own start, about 1.6 s, plus a fixed length.
  EXPECT_NEAR(second.end, 1.6f + LAST_TOKEN_SECONDS, 0.081f);
  // Neither the transcript nor token ids reach the info level.
  for (const auto& line : log.lines()) {
    // Any line that is not debug or trace is checked, so a new warning or error that quotes the
    // text would fail here too.
    if (line.find("[DEBUG]") == std::string::npos && line.find("[TRACE]") == std::string::npos) {
      EXPECT_EQ(line.find("hel"), std::string::npos) << line;
    }
  }
}

TEST(Parakeet, LeadInIsAddedOnceAndSegmentsShiftBack) {
  auto model = load_ok("pk_tones");
  // The tone starts at 21600 samples, so with the lead-in exactly at encoder frame 20.
  const auto samples = tone_at(21600);
  const auto padded = with_parakeet_lead_in(samples);
  // Frame 20 begins at 20 × 0.08 = 1.6 s, which is sample 25,600. Taking off the 21,600 samples
  // before the tone leaves 4,000 for the lead-in, or 0.25 s.
  ASSERT_EQ(padded.size(), samples.size() + kParakeetLeadInSamples);
  const std::array<int64_t, 1> lens{static_cast<int64_t>(padded.size())};
  auto items = model.infer_batch(TensorView<float>{padded, {1, lens[0]}}, lens);
  ASSERT_TRUE(items) << items.error().display();
  ASSERT_EQ(items->size(), 1u);
  // The token keeps its leading space; the joined text loses it.
  EXPECT_EQ((*items)[0].text, "hel");
  EXPECT_EQ((*items)[0].tokens, (std::vector<std::string>{" hel"}));
  // infer_batch knows nothing of the lead-in, so the time stays at 1.6 s from the start of the
  // padded row.
  EXPECT_EQ((*items)[0].timestamps, (std::vector<float>{20 * FRAME_SECONDS}));

  auto result = model.transcribe(samples);
  ASSERT_TRUE(result) << result.error().display();
  const std::vector<TranscriptionSegment> want{
      {20 * FRAME_SECONDS - 0.25f, 20 * FRAME_SECONDS + LAST_TOKEN_SECONDS - 0.25f, "hel"}};
  EXPECT_EQ(result->segments, want);
  // A plain number beside the formula: 1.6 − 0.25. Without it a wrong frame constant would change
  // both sides alike and go unnoticed.
  EXPECT_FLOAT_EQ(want[0].start, 1.35f);
  // A caller that built the lead-in gets the same, not a second lead-in.
  auto again = model.transcribe_padded(padded);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->text, "hel");
  EXPECT_EQ(again->segments, want);
  // So does one that gives up its buffer, whether it has room for the lead-in or not.
  for (size_t room : {size_t{0}, kParakeetLeadInSamples}) {
    std::vector<float> owned;
    owned.reserve(samples.size() + room);
    owned.assign(samples.begin(), samples.end());
    // The buffer is given away here, so each round builds a new one.
    auto taken = model.transcribe_owned(std::move(owned));
    ASSERT_TRUE(taken) << taken.error().display();
    EXPECT_EQ(taken->text, "hel") << room;
    EXPECT_EQ(taken->segments, want) << room;
  }
}

TEST(Parakeet, SilenceAndNoSamplesGiveEmptyTextWithSegments) {
  auto model = load_ok("pk_tones");
  for (size_t n : {size_t{0}, size_t{16000}}) {
    auto result = model.transcribe(std::vector<float>(n, 0.0f));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->text, "") << n;
    // Silence gives a list of segments that is present but empty; the Moonshine models return none
    // at all.
    ASSERT_TRUE(result->segments) << n;
    EXPECT_TRUE(result->segments->empty()) << n;
  }
}

TEST(Parakeet, BatchItemsKeepTheirOrderAndLengths) {
  auto model = load_ok("pk_tones");
  const auto one = with_parakeet_lead_in(testing::read_wav("hello_world_tones.wav"));
  const auto n = static_cast<int64_t>(one.size());
  // The rows of a batch share one length, so both copies are whole and only lens tells the engine
  // to stop early in the second.
  std::vector<float> both(one);
  both.insert(both.end(), one.begin(), one.end());
  // The second item is cut at 0.8 s of its audio, before the third tone.
  const std::array<int64_t, 2> lens{n, static_cast<int64_t>(kParakeetLeadInSamples) + 12800};
  auto items = model.infer_batch(TensorView<float>{both, {2, n}}, lens);
  ASSERT_TRUE(items) << items.error().display();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].text, "hello. world!");
  EXPECT_EQ((*items)[1].text, "hello");
  // Tones at 0 and 0.4 s lie before the cut and the one at 0.8 s does not, so the full stop is
  // missing although its samples are in the row.
  EXPECT_EQ((*items)[1].tokens, (std::vector<std::string>{" hel", "lo"}));

  // One length for two rows must be refused; the second row would have none to go by.
  auto mismatch = model.infer_batch(TensorView<float>{both, {2, n}}, std::span(lens).first(1));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), EngineError::Kind::Inference);
}

TEST(Parakeet, EncodedLengthsPastTheFramesAreClampedWithAWarning) {
  auto model = load_ok("pk_long_lengths");
  testing::LogCapture log;
  auto result = model.transcribe(testing::read_wav("hello_world_tones.wav"));
  ASSERT_TRUE(result) << result.error().display();
  // The text is the same as with correct lengths, so the clamp loses no token and adds none.
  EXPECT_EQ(result->text, "hello. world!");
  bool warned = false;
  for (const auto& line : log.lines())
    warned |= line.starts_with("[vokrun::onnx::parakeet][WARN] Encoded length");
  EXPECT_TRUE(warned);
}

TEST(Parakeet, MalformedFoldersAreRefused) {
  struct Case {
    const char* folder;
    bool at_load;
    EngineError::Kind kind;
    // A prefix is enough because some messages go on with details that vary, such as the frame
    // count after "got [1, ".
    std::string display;  // a prefix of the display text
  };
  const auto missing_nemo = fixture("pk_no_nemo") / "nemo128.onnx";
  // Vocabulary faults are Io errors, while an absent network file is an Inference error here,
  // unlike the "model not found" of the Moonshine loaders. The folders marked false load, and fail
  // on their first audio.
  const Case cases[] = {
      {"pk_no_blank", true, EngineError::Kind::Io, "Missing <blk> token in vocabulary"},
      {"pk_huge_id", true, EngineError::Kind::Io, "invalid vocabulary id 99999999"},
      {"pk_no_nemo", true, EngineError::Kind::Inference,
       "inference error: File at `" + missing_nemo.string() + "` does not exist"},
      {"pk_absent", true, EngineError::Kind::Inference, "inference error: File at `"},
      {"pk_feature_lengths", false, EngineError::Kind::Inference,
       "inference error: Missing output: features_lens"},
      {"pk_flat_encoder", false, EngineError::Kind::Inference,
       "inference error: Encoder outputs must have the axes [batch, values, frames], got [1, "},
      {"pk_no_encoded_lengths", false, EngineError::Kind::Inference,
       "inference error: Missing output: encoded_lengths"},
      {"pk_dynamic_state", false, EngineError::Kind::Inference,
       "inference error: Unsupported declared shape of input_states_1: [-1, -1, 4]"},
  };
  for (const auto& c : cases) {
    auto model = ParakeetModel::load(fixture(c.folder));
    // Holds the error from whichever stage failed first. If it is still empty after both, the
    // folder was accepted and the assertion below fails.
    std::optional<EngineError> error;
    if (!model) {
      error = model.error();
    } else {
      // A short but valid tone, so the failure comes from the folder and not from the input.
      auto result = model->transcribe(tone_at(100));
      if (!result) error = result.error();
    }
    ASSERT_TRUE(error) << c.folder;
    // Also checks the stage: a fault that moves from load to the first run, or back, fails even
    // with the right message.
    EXPECT_EQ(!model, c.at_load) << c.folder;
    EXPECT_EQ(error->kind(), c.kind) << c.folder;
    EXPECT_TRUE(error->display().starts_with(c.display)) << c.folder << ": " << error->display();
  }
}

}  // namespace
}  // namespace murvelle::engines::onnx
