/*
 * Transcribes audio samples with a single ONNX model: mel features go in, scores per frame come
 * out, and greedy CTC decoding turns them into text. load checks that both files exist, opens the
 * session and reads the vocabulary, from which the constructor settles the blank index. transcribe
 * relies on that index and on the mel settings fixed at construction, and runs each recording as a
 * batch of one.
 */
#include "engines/onnx/gigaam/gigaam.hpp"

#include <array>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engines/decode/ctc.hpp"
#include "lib/logging.hpp"

namespace murvelle::engines::onnx {
namespace {

constexpr std::string_view kTarget = log_target::kGigaAm;

// True when the file's metadata can be read.
bool file_present(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

}  // namespace

// At 16 kHz a frame of 320 samples lasts 20 ms and a shift of 160 is 10 ms; f_max is half the
// sample rate, the highest frequency it can hold. The settings shape what the model is fed, so
// they can't be tuned independently of it.
MelConfig GigaAmModel::default_mel_config() {
  MelConfig c;
  c.sample_rate = 16000;
  c.n_mels = 64;
  c.frame_length = 320;
  c.frame_shift = 160;
  c.f_min = 0.0f;
  c.f_max = 8000.0f;
  c.pre_emphasis = std::nullopt;
  c.window = WindowType::Hann;
  c.snip_edges = false;
  c.normalize_samples = true;
  return c;
}

GigaAmModel::GigaAmModel(Session session, Vocabulary vocab)
    : session_(std::move(session)), vocab_(std::move(vocab)), mel_config_(default_mel_config()) {
  // Without a blank in the vocabulary, the class just past the last token is used: 33 tokens have
  // ids 0 to 32, so the blank is 33.
  blank_idx_ = vocab_.blank_id ? *vocab_.blank_id : static_cast<int32_t>(vocab_.tokens.size());
}

EngineResult<GigaAmModel> GigaAmModel::load(const std::filesystem::path& model_dir) {
  const auto model_path = resolve_model_file(model_dir, "model", Quantization::Int8);
  const auto vocab_path = model_dir / "vocab.txt";
  if (!file_present(model_path)) return fail(EngineError::model_not_found(model_path));
  if (!file_present(vocab_path)) return fail(EngineError::model_not_found(vocab_path));
  logging::info(kTarget, "Loading GigaAM model from {}...", model_path.string());

  auto session = create_onnx_session(model_path);
  if (!session) return fail(session.error());
  if (session->outputs().empty())
    return fail(EngineError::config("model declares no output"));
  auto vocab = read_vocabulary(vocab_path);
  if (!vocab) return fail(vocab.error());
  GigaAmModel model(std::move(*session), std::move(*vocab));
  logging::info(kTarget, "Loaded vocabulary with {} tokens, blank_idx={}",
                model.vocab_.tokens.size(), model.blank_idx_);
  return model;
}

EngineResult<TranscriptionResult> GigaAmModel::transcribe(std::span<const float> samples) {
  // Less than one full frame, 320 samples, gives the empty result without running the model.
  if (samples.size() < mel_config_.frame_length) return TranscriptionResult{};
  auto mel = MelFeatureExtractor(mel_config_).compute(samples);
  logging::debug(kTarget, "Mel spectrogram shape: [{}, {}]", mel.rows, mel.cols);
  const auto frames = static_cast<int64_t>(mel.rows);
  // The extractor returns frames by bands, but the model takes bands by frames, so the data is
  // transposed to match feature_shape.
  auto bands = mel.transposed();

  const std::array<int64_t, 3> feature_shape{1, static_cast<int64_t>(mel_config_.n_mels), frames};
  const std::array<int64_t, 1> length_shape{1};
  const std::array<int64_t, 1> length{frames};
  RunInputs inputs;
  // This tensor borrows the memory of `bands`, which must stay alive until the run is over.
  auto features = borrow_tensor<float>(bands.data, feature_shape);
  if (!features) return fail(features.error());
  inputs.add("features", std::move(*features));
  auto lengths = copy_tensor<int64_t>(length, length_shape);
  if (!lengths) return fail(lengths.error());
  inputs.add("feature_lengths", std::move(*lengths));

  auto outputs = session_.run(inputs);
  if (!outputs) return fail(outputs.error());
  if (!outputs->first()) return fail(EngineError::inference("model returned no output"));
  // The view reads memory owned by `outputs`, so `outputs` must outlive the decoding below.
  auto log_probs = tensor_view<float>(*outputs->first());
  if (!log_probs) return fail(log_probs.error());
  if (log_probs->rank() != 3)
    return fail(EngineError::inference(
        fmt::format("expected log probabilities of shape [batch, frame, vocabulary], got {}",
                    format_list(log_probs->shape))));
  logging::debug(kTarget, "Log probs shape: {}", format_list(log_probs->shape));

  auto scores = CtcScores::contiguous(log_probs->data, static_cast<size_t>(log_probs->dim(0)),
                                      static_cast<size_t>(log_probs->dim(1)),
                                      static_cast<size_t>(log_probs->dim(2)));
  if (!scores) return fail(scores.error());
  // The length is taken from the output rather than from `frames`, since a model may shorten the
  // time axis.
  const std::array<size_t, 1> ctc_lengths{static_cast<size_t>(log_probs->dim(1))};
  // A negative index would turn into a huge one in the cast to size_t below.
  if (blank_idx_ < 0)
    return fail(EngineError::inference(fmt::format("invalid blank index {}", blank_idx_)));
  auto decoded = ctc_greedy_decode(*scores, ctc_lengths, static_cast<size_t>(blank_idx_));
  if (!decoded) return fail(decoded.error());
  // Calling front() on an empty result would be undefined behaviour.
  if (decoded->empty()) return fail(EngineError::inference("model returned an empty batch"));
  auto pieces = collect_vocabulary_pieces(decoded->front().token_ids, vocab_);
  return TranscriptionResult{join_vocabulary_pieces(pieces), std::nullopt};
}

}  // namespace murvelle::engines::onnx
