/*
 * Loads a Canary model folder and runs transcriptions over it. Samples go through the preprocessor
 * to features, through the encoder to embeddings and a mask, and then, with a prompt built from
 * the vocabulary, into the decode loop that yields the text. Tensors are moved from one stage to
 * the next, so shapes are logged before the move. The first failing stage ends the call and its
 * error is passed up unchanged.
 */
#include "engines/onnx/canary/canary.hpp"

#include <array>
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engines/decode/text.hpp"
#include "engines/onnx/tensor.hpp"
#include "lib/logging.hpp"

namespace murvelle::engines::onnx {
namespace {

constexpr std::string_view kTarget = log_target::kCanary;
using Clock = std::chrono::steady_clock;

std::string elapsed(Clock::time_point since) { return format_duration(Clock::now() - since); }

// "[1, 128, 93]"; "[]" for a value whose shape cannot be read.
std::string shape_text(const Ort::Value& value) {
  auto shape = ort_guard([&] { return value.GetTensorTypeAndShapeInfo().GetShape(); });
  return shape ? format_list(*shape) : "[]";
}

// Moves the named value out of the outputs, so that the caller owns it and can hand it to the next
// session; an absent name becomes an Inference error.
EngineResult<Ort::Value> take_output(RunOutputs& outputs, std::string_view name) {
  auto value = outputs.take(name);
  if (!value) return fail(EngineError::inference(fmt::format("Missing {} output", name)));
  return std::move(*value);
}

}  // namespace

// Members are initialised in declaration order, so vocab_ must stay declared before variant_,
// which reads the count from the member. A count of 10000 gives V2, 9999 gives Flash.
CanaryModel::CanaryModel(Session preprocessor, Session encoder, Session decoder, CanaryVocab vocab)
    : preprocessor_(std::move(preprocessor)),
      encoder_(std::move(encoder)),
      decoder_(std::move(decoder)),
      vocab_(std::move(vocab)),
      variant_(vocab_.token_count >= kCanaryV2VocabSize ? CanaryVariant::V2
                                                        : CanaryVariant::Flash) {}

// Stops at the first part that cannot be loaded. The constructor is private and reached only at
// the end, so a caller never receives a partly loaded model.
EngineResult<CanaryModel> CanaryModel::load(const std::filesystem::path& model_dir) {
  std::error_code ec;
  // The error_code overload does not throw; a folder whose existence cannot be checked is reported
  // as not found too.
  if (!std::filesystem::exists(model_dir, ec) || ec)
    return fail(EngineError::model_not_found(model_dir));
  const auto start = Clock::now();

  const auto preprocessor_path = model_dir / "nemo128.onnx";
  logging::info(kTarget, "Loading Canary preprocessor from {}...", preprocessor_path.string());
  auto preprocessor = create_onnx_session(preprocessor_path);
  if (!preprocessor) return fail(preprocessor.error());

  // The encoder and decoder names are stems resolved with an Int8 preference, while the
  // preprocessor above has one fixed file name.
  const auto encoder_path = resolve_model_file(model_dir, "encoder-model", Quantization::Int8);
  logging::info(kTarget, "Loading Canary encoder from {}...", encoder_path.string());
  auto encoder = create_onnx_session(encoder_path);
  if (!encoder) return fail(encoder.error());

  const auto decoder_path = resolve_model_file(model_dir, "decoder-model", Quantization::Int8);
  logging::info(kTarget, "Loading Canary decoder from {}...", decoder_path.string());
  auto decoder = create_onnx_session(decoder_path);
  if (!decoder) return fail(decoder.error());

  auto vocab = CanaryVocab::load(model_dir / "vocab.txt");
  if (!vocab) return fail(vocab.error());
  CanaryModel model(std::move(*preprocessor), std::move(*encoder), std::move(*decoder),
                    std::move(*vocab));
  logging::info(kTarget, "Canary model loaded in {} (variant: {}, vocab: {} tokens)",
                elapsed(start), canary_variant_name(model.variant_), model.vocab_.token_count);
  return model;
}

// Runs the two acoustic sessions in sequence. The input and output names are fixed, so a model
// exported with other names fails here.
EngineResult<CanaryEncoded> CanaryModel::encode(std::span<const float> samples) {
  auto start = Clock::now();
  const auto n = static_cast<int64_t>(samples.size());
  logging::debug(kTarget, "Preprocessor input: waveforms shape [1, {}]", n);
  // The batch holds one waveform: 16000 samples give a [1, 16000] tensor beside a one-element
  // length tensor holding 16000.
  const std::array<int64_t, 2> wave_shape{1, n};
  const std::array<int64_t, 1> lens_shape{1};
  const std::array<int64_t, 1> lens{n};
  // The runtime only reads its inputs, so the samples are bound without a copy.
  auto wave = borrow_tensor<float>(
      std::span<float>(const_cast<float*>(samples.data()), samples.size()), wave_shape);
  if (!wave) return fail(wave.error());
  auto wave_lens = copy_tensor<int64_t>(lens, lens_shape);
  if (!wave_lens) return fail(wave_lens.error());
  RunInputs pre_inputs;
  pre_inputs.add("waveforms", std::move(*wave));
  pre_inputs.add("waveforms_lens", std::move(*wave_lens));
  auto pre = preprocessor_.run(pre_inputs);
  if (!pre) return fail(pre.error());
  auto features = take_output(*pre, "features");
  if (!features) return fail(features.error());
  logging::debug(kTarget, "Preprocessor output: features shape {} ({})", shape_text(*features),
                 elapsed(start));
  auto features_lens = take_output(*pre, "features_lens");
  if (!features_lens) return fail(features_lens.error());

  // The clock restarts so that the time logged below covers the encoder alone.
  start = Clock::now();
  RunInputs enc_inputs;
  // The preprocessor's outputs are passed on as they are, length included, under the names the
  // encoder expects.
  enc_inputs.add("audio_signal", std::move(*features));
  enc_inputs.add("length", std::move(*features_lens));
  auto enc = encoder_.run(enc_inputs);
  if (!enc) return fail(enc.error());
  auto embeddings = take_output(*enc, "encoder_embeddings");
  if (!embeddings) return fail(embeddings.error());
  auto mask = take_output(*enc, "encoder_mask");
  if (!mask) return fail(mask.error());
  logging::debug(kTarget, "Encoder output: embeddings shape {}, mask shape {} ({})",
                 shape_text(*embeddings), shape_text(*mask), elapsed(start));
  return CanaryEncoded{std::move(*embeddings), std::move(*mask)};
}

// Sets just the languages and leaves the other options at their defaults. Normalisation is on by
// default, which the overload below narrows to V2 models.
EngineResult<TranscriptionResult> CanaryModel::transcribe(std::span<const float> samples,
                                                          std::string_view source_language,
                                                          std::string_view target_language) {
  CanaryOptions options;
  options.source_language = source_language;
  options.target_language = target_language;
  return transcribe(samples, options);
}

EngineResult<TranscriptionResult> CanaryModel::transcribe(std::span<const float> samples,
                                                          const CanaryOptions& options) {
  const auto start = Clock::now();
  auto encoded = encode(samples);
  if (!encoded) return fail(encoded.error());

  // A Flash model gets false here even when the caller asked for normalisation, so the option can
  // be left on for either variant.
  const bool itn = options.itn && variant_ == CanaryVariant::V2;
  // A language without a piece in the vocabulary surfaces here as build_prompt's Config error,
  // before any decoder step is run.
  auto prompt = build_prompt(vocab_.token_to_id, options.source_language,
                             options.target_language, options.punctuation, itn);
  if (!prompt) return fail(prompt.error());
  logging::debug(kTarget, "Prompt tokens ({}): {}", prompt->size(), format_list(*prompt));

  const auto decode_start = Clock::now();
  // The prompt is given away because the decode loop extends that same list, so it is logged
  // first. max_len covers prompt and generated ids together.
  auto text = decode(decoder_, *encoded, std::move(*prompt), vocab_, options.max_len);
  if (!text) return fail(text.error());
  logging::debug(kTarget, "Decoding completed in {}", elapsed(decode_start));
  // The transcript is the user's dictation: only its length above the trace level.
  logging::info(kTarget, "Transcription completed in {}", elapsed(start));
  logging::debug(kTarget, "Transcription completed in {} ({} chars)", elapsed(start),
                 count_code_points(*text));
  logging::trace(kTarget, "Transcription text: \"{}\"", *text);
  // No timing comes out of the decode, so the segments are absent rather than an empty list.
  return TranscriptionResult{std::move(*text), std::nullopt};
}

}  // namespace murvelle::engines::onnx
