// Audio becomes text: a sox WAV of tones goes through log-mel features, an ONNX model that
// scores tokens from band energies, CTC decoding and the vocabulary.
#include <gtest/gtest.h>

#include <array>

#include "engines/decode/ctc.hpp"
#include "engines/decode/tokens.hpp"
#include "engines/features/mel.hpp"
#include "engines/onnx/session.hpp"
#include "test_support.hpp"

namespace murvelle::engines {
namespace {

using testing::fixture;

TEST(CtcEndToEnd, TonesTranscribeToKnownText) {
  auto samples = testing::read_wav("hello_world_tones.wav");
  MelConfig cfg;
  cfg.n_mels = 64;
  cfg.frame_length = 320;
  cfg.frame_shift = 160;
  cfg.f_max = 8000.0f;
  cfg.window = WindowType::Hann;
  auto features = MelFeatureExtractor(cfg).compute(samples).transposed();  // bands x frames

  auto session = onnx::create_onnx_session(fixture("ctc_bands.onnx"));
  ASSERT_TRUE(session) << session.error().display();
  auto vocab = read_vocabulary(fixture("ctc_vocab.txt"));
  ASSERT_TRUE(vocab && vocab->blank_id);

  const auto frames = static_cast<int64_t>(features.cols);
  const std::array<int64_t, 3> shape{1, 64, frames};
  std::array<int64_t, 1> lengths{frames};
  const std::array<int64_t, 1> length_shape{1};
  onnx::RunInputs inputs;
  inputs.add("features", *onnx::borrow_tensor<float>(features.data, shape));
  inputs.add("feature_lengths", *onnx::borrow_tensor<int64_t>(lengths, length_shape));
  auto out = session->run(inputs);
  ASSERT_TRUE(out) << out.error().display();
  auto scores = onnx::tensor_view<float>(*out->first());
  ASSERT_TRUE(scores);
  ASSERT_EQ(scores->rank(), 3u);
  auto view = CtcScores::contiguous(scores->data, 1, scores->dim(1), scores->dim(2));
  ASSERT_TRUE(view);
  const size_t len[] = {static_cast<size_t>(scores->dim(1))};
  auto decoded = ctc_greedy_decode(*view, len, static_cast<size_t>(*vocab->blank_id));
  ASSERT_TRUE(decoded);
  auto pieces = collect_vocabulary_pieces((*decoded)[0].token_ids, *vocab);
  EXPECT_EQ(join_vocabulary_pieces(pieces), "hello world");
  // Each tone starts its token within a frame or two of its onset (0.23 s per tone + gap).
  ASSERT_EQ((*decoded)[0].frame_indices.size(), 5u);
  for (size_t k = 0; k < 5; ++k)
    EXPECT_NEAR((*decoded)[0].frame_indices[k], k * 23.0, 2.0) << k;
}

}  // namespace
}  // namespace murvelle::engines
