/*
 * Turns a recording into text and timed segments by running a preprocessor, an encoder and a
 * decoder-joint network in turn. transcribe and transcribe_owned put the silent lead-in in front
 * and meet in transcribe_padded, which hands the audio as a batch of one to infer_batch. That
 * method chains the first two networks, swaps the encoder's last two axes and searches each item
 * greedily, so that token ids and their frames become an utterance. Times refer to the padded
 * audio until parakeet_segments subtracts the lead-in. Errors are returned as values, and the
 * first one ends the call.
 */
#include "engines/onnx/parakeet/parakeet.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "engines/decode/tokens.hpp"
#include "lib/logging.hpp"

namespace murvelle::engines::onnx {
namespace {

constexpr std::string_view kTarget = log_target::kParakeet;

}  // namespace

std::vector<float> with_parakeet_lead_in(std::span<const float> samples) {
  // The vector starts as all zeros, so only the part after the lead-in is copied: 16000 samples
  // give 20000 values. Empty input gives just the 4000 zeros.
  std::vector<float> padded(kParakeetLeadInSamples + samples.size(), 0.0f);
  std::copy(samples.begin(), samples.end(), padded.begin() + kParakeetLeadInSamples);
  return padded;
}

std::vector<TranscriptionSegment> parakeet_segments(const ParakeetUtterance& utterance,
                                                    float lead_in_seconds) {
  if (utterance.tokens.empty() || utterance.timestamps.empty()) return {};
  auto words = group_words(build_timed_tokens(utterance.tokens, utterance.timestamps));
  auto segments = group_segments(words);
  for (auto& s : segments) {
    // A segment that begins inside the lead-in would get a negative time, so both ends stop at 0.
    // With a lead-in of 0.25, a segment from 0.10 to 0.90 becomes 0.0 to 0.65.
    s.start = std::max(s.start - lead_in_seconds, 0.0f);
    s.end = std::max(s.end - lead_in_seconds, 0.0f);
  }
  return segments;
}

// Private, so callers get a model only through load, after the three sessions have opened and the
// blank id has been checked.
ParakeetModel::ParakeetModel(Session encoder, Session decoder_joint, Session preprocessor,
                             std::vector<std::string> vocab, uint32_t blank_idx)
    : encoder_(std::move(encoder)),
      decoder_joint_(std::move(decoder_joint)),
      preprocessor_(std::move(preprocessor)),
      vocab_(std::move(vocab)),
      blank_idx_(blank_idx) {}

EngineResult<ParakeetModel> ParakeetModel::load(const std::filesystem::path& model_dir) {
  const auto encoder_path = resolve_model_file(model_dir, "encoder-model", Quantization::Int8);
  const auto joint_path = resolve_model_file(model_dir, "decoder_joint-model", Quantization::Int8);
  const auto preprocessor_path = model_dir / "nemo128.onnx";

  auto encoder = create_onnx_session(encoder_path);
  if (!encoder) return fail(encoder.error());
  auto joint = create_onnx_session(joint_path);
  if (!joint) return fail(joint.error());
  auto preprocessor = create_onnx_session(preprocessor_path);
  if (!preprocessor) return fail(preprocessor.error());

  auto vocab = read_vocabulary(model_dir / "vocab.txt");
  if (!vocab) return fail(vocab.error());
  // The sign is tested before the cast below, where -1 would turn into 4294967295.
  if (!vocab->blank_id || *vocab->blank_id < 0)
    return fail(EngineError::io("Missing <blk> token in vocabulary"));
  const auto blank = static_cast<uint32_t>(*vocab->blank_id);
  // Logged before the return, which moves the token table out of `vocab`.
  logging::info(kTarget, "Loaded vocabulary with {} tokens, blank_idx={}", vocab->tokens.size(),
                blank);
  return ParakeetModel(std::move(*encoder), std::move(*joint), std::move(*preprocessor),
                       std::move(vocab->tokens), blank);
}

EngineResult<TranscriptionResult> ParakeetModel::transcribe(std::span<const float> samples) {
  // The temporary vector lives until the end of this statement, so the span over it stays valid
  // for the whole call.
  return transcribe_padded(with_parakeet_lead_in(samples));
}

EngineResult<TranscriptionResult> ParakeetModel::transcribe_owned(std::vector<float> samples) {
  // Existing samples move back by 4000 places. A new buffer is allocated only when the capacity is
  // below size + 4000, so a caller can avoid that by reserving the extra room.
  samples.insert(samples.begin(), kParakeetLeadInSamples, 0.0f);
  return transcribe_padded(samples);
}

EngineResult<TranscriptionResult> ParakeetModel::transcribe_padded(std::span<const float> padded) {
  const auto n = static_cast<int64_t>(padded.size());
  // The length counts the lead-in too, so frame times include it. A recording of 16000 samples
  // arrives here as n = 20000 and shape [1, 20000].
  const std::array<int64_t, 1> lengths{n};
  auto items = infer_batch(TensorView<float>{padded, {1, n}}, lengths);
  if (!items) return fail(items.error());
  // infer_batch may return fewer utterances than items, even none, so front() needs this test.
  if (items->empty()) return fail(EngineError::inference("No transcription result returned"));
  auto& first = items->front();
  auto segments = parakeet_segments(first, kParakeetLeadInSeconds);
  return TranscriptionResult{std::move(first.text), std::move(segments)};
}

EngineResult<std::vector<ParakeetUtterance>> ParakeetModel::infer_batch(
    const TensorView<float>& waveforms, std::span<const int64_t> lengths) {
  // The rank is tested first, so dim(0) is read only on a shape with two axes. A shape of [2,
  // 16000] needs exactly two lengths.
  if (waveforms.rank() != 2 || static_cast<size_t>(waveforms.dim(0)) != lengths.size())
    return fail(EngineError::inference(
        fmt::format("waveforms of shape {} do not match {} lengths",
                    format_list(waveforms.shape), lengths.size())));

  // The runtime only reads its inputs, so the caller's buffers are bound without a copy.
  auto wave = borrow_tensor<float>(
      std::span<float>(const_cast<float*>(waveforms.data.data()), waveforms.data.size()),
      waveforms.shape);
  if (!wave) return fail(wave.error());
  const std::array<int64_t, 1> lengths_shape{static_cast<int64_t>(lengths.size())};
  auto lens = copy_tensor<int64_t>(lengths, lengths_shape);
  if (!lens) return fail(lens.error());
  RunInputs pre_inputs;
  pre_inputs.add("waveforms", std::move(*wave));
  pre_inputs.add("waveforms_lens", std::move(*lens));
  auto pre = preprocessor_.run(pre_inputs);
  if (!pre) return fail(pre.error());
  auto features = pre->get<float>("features");
  if (!features) return fail(features.error());
  auto feature_lens = pre->get<int64_t>("features_lens");
  if (!feature_lens) return fail(feature_lens.error());
  logging::debug(kTarget, "Features shape: {}", format_list(features->shape));

  // The preprocessor's values go to the encoder as they are.
  RunInputs enc_inputs;
  // These are references into `pre`, which must therefore outlive the encoder run. The
  // dereferences rely on the two get calls above having succeeded for the same names.
  enc_inputs.add_ref("audio_signal", *pre->find("features"));
  enc_inputs.add_ref("length", *pre->find("features_lens"));
  auto enc = encoder_.run(enc_inputs);
  if (!enc) return fail(enc.error());
  auto encoded = enc->get<float>("outputs");
  if (!encoded) return fail(encoded.error());
  if (encoded->rank() != 3)
    return fail(EngineError::inference(
        fmt::format("Encoder outputs must have the axes [batch, values, frames], got {}",
                    format_list(encoded->shape))));
  // The search takes [frames, values] for each item, so the last two axes are swapped: [2, 3, 5]
  // becomes [2, 5, 3], with the values of one frame next to each other.
  const std::array<size_t, 3> order{0, 2, 1};
  auto frames = permute(*encoded, order);
  if (!frames) return fail(frames.error());
  auto encoded_lens = enc->get<int64_t>("encoded_lengths");
  if (!encoded_lens) return fail(encoded_lens.error());
  logging::debug(kTarget, "Encoder output shape: {}", format_list(encoded->shape));

  // The smaller count bounds the loop, so neither the frames nor the lengths are indexed past
  // their end.
  const auto batch = std::min(static_cast<size_t>(frames->shape[0]), encoded_lens->data.size());
  std::vector<ParakeetUtterance> out;
  out.reserve(batch);
  const auto all = frames->view();
  for (size_t i = 0; i < batch; ++i) {
    auto item = all.slice0(static_cast<int64_t>(i));
    if (!item) return fail(item.error());
    // The encoder's own length for this item goes along, because in a batch a shorter item can be
    // followed by padding frames.
    auto emissions = greedy_decode(*item, encoded_lens->data[i]);
    if (!emissions) return fail(emissions.error());
    logging::debug(kTarget, "Item {}: {} frames, {} tokens emitted", i, encoded_lens->data[i],
                   emissions->ids.size());
    out.push_back(assemble_utterance(emissions->ids, emissions->frames, vocab_));
  }
  return out;
}

// Binds the shared transducer search to this model's decoder-joint session, table size and blank
// id.
EngineResult<TransducerEmissions> ParakeetModel::greedy_decode(const TensorView<float>& frames,
                                                               int64_t valid_frames) {
  return transducer_greedy_decode(decoder_joint_, frames, valid_frames, vocab_.size(),
                                  blank_idx_);
}

}  // namespace murvelle::engines::onnx
