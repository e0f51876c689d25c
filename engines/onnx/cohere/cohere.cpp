/*
 * Turns raw audio samples into text with an encoder session and a decoder session that writes one
 * token at a time. load finds the model files and the token list, and the constructor builds the
 * lookup from token text to id on which the language choice and the prompt depend. transcribe
 * chains the steps: language code, prompt ids, encode, decode, text. The encoder's tensors stay
 * fixed for a recording, while decode alternates between self-attention caches kept in the model,
 * so decode calls on one CohereModel must not overlap.
 */
#include "engines/onnx/cohere/cohere.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engines/decode/greedy.hpp"
#include "engines/decode/sentencepiece.hpp"
#include "engines/decode/tokens.hpp"
#include "engines/onnx/tensor.hpp"
#include "lib/logging.hpp"

namespace murvelle::engines::onnx {
namespace {

constexpr std::string_view kTarget = log_target::kCohere;
// The output names are given to the runtime through data(), which must be null-terminated, so
// these views have to cover whole string literals.
constexpr std::string_view kOutSelfK = "out_n_layer_self_k_cache";
constexpr std::string_view kOutSelfV = "out_n_layer_self_v_cache";
constexpr std::string_view kLogits = "logits";
// Layers, batch, heads, positions, head size: 8 * 1 * 8 * 1024 * 128 is 8,388,608 floats, or 32
// MiB for each of the four buffers.
constexpr std::array<int64_t, 5> kCacheShape{kCohereLayers, 1, kCohereHeads,
                                             kCohereCachePositions, kCohereHeadSize};

// A prompt of no token leaves the decoder no position to answer from.
EngineError empty_prompt_error() {
  return EngineError::inference(
      "Cohere prompt is empty: the vocabulary holds none of the prompt tokens");
}

// The error_code overload keeps a path whose status can't be read from throwing; it counts as
// absent. A directory of that name counts as present.
bool file_present(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

}  // namespace

EngineResult<std::filesystem::path> find_model_file(const std::filesystem::path& dir,
                                                    std::span<const std::string_view> names,
                                                    std::string_view missing_name) {
  // The folder outranks the name: the second name in `dir` wins over the first name in its "onnx"
  // subfolder.
  for (const auto& folder : {dir, dir / "onnx"})
    for (std::string_view name : names) {
      auto candidate = folder / name;
      if (file_present(candidate)) return candidate;
    }
  return fail(EngineError::model_not_found(dir / missing_name));
}

// Never reports a mismatch itself: when nothing matches, the caller gets back a name the model
// doesn't declare.
std::string resolve_input_name(std::span<const std::string> declared, std::string_view preferred,
                               std::span<const std::string_view> alternatives) {
  auto has = [&](std::string_view name) {
    return std::find(declared.begin(), declared.end(), name) != declared.end();
  };
  if (has(preferred)) return std::string(preferred);
  for (std::string_view alt : alternatives)
    if (has(alt)) return std::string(alt);
  return std::string(preferred);
}

EngineResult<Ort::Value> take_output(RunOutputs& outputs, std::string_view name) {
  auto value = outputs.take(name);
  if (!value)
    return fail(EngineError::inference(fmt::format("Missing expected output: {}", name)));
  // Ort::Value can be moved but not copied, hence the explicit move into the result.
  return std::move(*value);
}

CohereDecoderNames CohereDecoderNames::resolve(std::span<const std::string> declared) {
  using Alts = std::initializer_list<std::string_view>;
  // The list behind `alts` lives only until the pick call is complete, so the span over it must
  // not be stored.
  auto pick = [&](std::string_view preferred, Alts alts) {
    return resolve_input_name(declared, preferred, std::span(alts.begin(), alts.size()));
  };
  // The fields are filled by position and are all strings, so the compiler won't notice a swap:
  // keep this order equal to the declaration in CohereDecoderNames.
  return CohereDecoderNames{
      pick("tokens", {"input_ids"}),
      pick("in_n_layer_self_k_cache", {"past_key_values", "past_key_values.key"}),
      pick("in_n_layer_self_v_cache", {"past_key_values.value"}),
      pick("n_layer_cross_k", {"encoder_kv_cache.key"}),
      pick("n_layer_cross_v", {"encoder_kv_cache.value"}),
      pick("offset", {"cache_position"})};
}

// Members are initialised in the order of their declaration, so decoder_ is ready when its input
// names are read. The names come from the member because the parameter has already been moved
// from.
CohereModel::CohereModel(Session encoder, Session decoder, std::vector<std::string> vocabulary)
    : encoder_(std::move(encoder)),
      decoder_(std::move(decoder)),
      vocabulary_(std::move(vocabulary)),
      decoder_input_names_(decoder_.input_names()) {
  // The encoder's input is chosen by position, not by name, so the samples go to whichever input
  // it declares first.
  encoder_input_name_ = encoder_.inputs().empty() ? "audio" : encoder_.inputs().front().name;
  // A token's id is its index in the list. Empty entries are gaps and get no lookup, and a text
  // that occurs twice keeps its higher index.
  for (size_t i = 0; i < vocabulary_.size(); ++i)
    if (!vocabulary_[i].empty()) token_to_id_[vocabulary_[i]] = static_cast<int64_t>(i);
  auto eos = token_to_id_.find("<|endoftext|>");
  // Without this token, eos_token_id_ keeps kCohereDefaultEos.
  if (eos != token_to_id_.end()) eos_token_id_ = static_cast<uint64_t>(eos->second);
}

EngineResult<CohereModel> CohereModel::load(const std::filesystem::path& model_dir) {
  constexpr std::array<std::string_view, 2> kEncoders{"cohere-encoder.int8.onnx",
                                                      "encoder_model.int8.onnx"};
  constexpr std::array<std::string_view, 2> kDecoders{"cohere-decoder.int8.onnx",
                                                      "decoder_model_merged.int8.onnx"};
  constexpr std::array<std::string_view, 2> kVocabularies{"tokens.txt", "vocabulary.txt"};
  // All three paths are resolved before a session is created, so a missing token list is reported
  // without first loading two large models.
  auto encoder_path = find_model_file(model_dir, kEncoders, "cohere-encoder.int4.onnx");
  if (!encoder_path) return fail(encoder_path.error());
  auto decoder_path = find_model_file(model_dir, kDecoders, "cohere-decoder.int4.onnx");
  if (!decoder_path) return fail(decoder_path.error());
  auto vocabulary_path = find_model_file(model_dir, kVocabularies, "tokens.txt");
  if (!vocabulary_path) return fail(vocabulary_path.error());

  logging::info(kTarget, "Loading Cohere encoder from {}...", encoder_path->string());
  auto encoder = create_onnx_session(*encoder_path);
  if (!encoder) return fail(encoder.error());
  logging::info(kTarget, "Loading Cohere decoder from {}...", decoder_path->string());
  auto decoder = create_onnx_session(*decoder_path);
  if (!decoder) return fail(decoder.error());
  auto vocabulary = read_vocabulary(*vocabulary_path);
  if (!vocabulary) return fail(vocabulary.error());
  return CohereModel(std::move(*encoder), std::move(*decoder), std::move(vocabulary->tokens));
}

std::string CohereModel::resolve_language(std::string_view language) const {
  std::string code(language);
  if (code == "auto") code = "en";
  if (code == "zh-Hans" || code == "zh-Hant") code = "zh";
  // The result is "en" even if the vocabulary lacks <|en|> as well; prompt_tokens then leaves out
  // both language slots.
  if (!token_to_id_.contains(fmt::format("<|{}|>", code))) code = "en";
  return code;
}

std::vector<int64_t> CohereModel::prompt_tokens(std::string_view language) const {
  // `texts` holds views, so this string must outlive the loop below. It fills two slots, the ones
  // that CanaryModel::build_prompt gives to the source and target languages.
  const std::string lang = fmt::format("<|{}|>", language);
  const std::array<std::string_view, 9> texts{
      "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", lang, lang,
      "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"};
  std::vector<int64_t> ids;
  for (std::string_view text : texts) {
    auto it = token_to_id_.find(std::string(text));
    if (it == token_to_id_.end()) {
      logging::warn(kTarget, "Prompt token not found in vocab: {}", text);
      continue;
    }
    ids.push_back(it->second);
  }
  return ids;
}

EngineResult<CohereEncoding> CohereModel::encode(std::span<const float> samples) {
  // One recording is a batch of one: 16000 samples give the shape [1, 16000]. The tensor points
  // into the caller's memory, which must stay valid until the run returns.
  const std::array<int64_t, 2> shape{1, static_cast<int64_t>(samples.size())};
  // The runtime only reads its inputs, so the samples are bound without a copy.
  auto audio = borrow_tensor<float>(std::span<float>(const_cast<float*>(samples.data()), samples.size()), shape);
  if (!audio) return fail(audio.error());
  RunInputs inputs;
  inputs.add(encoder_input_name_, std::move(*audio));
  auto outputs = encoder_.run(inputs);
  if (!outputs) return fail(outputs.error());
  auto cross_k = take_output(*outputs, "n_layer_cross_k");
  if (!cross_k) return fail(cross_k.error());
  auto cross_v = take_output(*outputs, "n_layer_cross_v");
  if (!cross_v) return fail(cross_v.error());
  return CohereEncoding{std::move(*cross_k), std::move(*cross_v)};
}

EngineResult<std::vector<uint64_t>> CohereModel::decode(const CohereEncoding& encoding,
                                                        std::span<const int64_t> prompt) {
  // Checked here as well as in transcribe, because callers may run the steps themselves.
  if (prompt.empty()) return fail(empty_prompt_error());
  const size_t positions = static_cast<size_t>(kCohereCachePositions);
  // Prompt and answer share the 1024 cache positions. A prompt of 9 tokens leaves min(512, 1015) =
  // 512 steps, and one of 600 leaves 424. The comparison comes first because the unsigned
  // subtraction would wrap for a prompt longer than the cache.
  const size_t budget =
      prompt.size() > positions ? 0 : std::min(kCohereMaxNewTokens, positions - prompt.size());
  const auto names = CohereDecoderNames::resolve(decoder_input_names_);
  const bool has_logits = decoder_.output(kLogits) != nullptr;
  const bool has_self_k = decoder_.output(kOutSelfK) != nullptr;
  const bool has_self_v = decoder_.output(kOutSelfV) != nullptr;

  // Two buffers per cache: a step reads one and the decoder writes the next step's cache
  // straight into the other, so nothing is copied or allocated per step. The buffers stay
  // with the model: touching fresh pages and unmapping them again cost more than the engine's
  // whole decode loop. Only the pair read first needs zeros; outputs are written in full.
  auto elements = element_count(kCacheShape);
  if (!elements) return fail(elements.error());
  // Slots 0 and 1 hold keys, 2 and 3 values. Each value borrows its buffer in cache_buffers_, so
  // those vectors must not be resized while the loop runs.
  std::array<Ort::Value, 4> caches{Ort::Value{nullptr}, Ort::Value{nullptr},
                                   Ort::Value{nullptr}, Ort::Value{nullptr}};
  auto prepared = ort_guard([&]() -> EngineResult<void> {
    for (size_t i = 0; i < cache_buffers_.size(); ++i) {
      auto& buffer = cache_buffers_[i];
      // A first use zeroes a whole buffer. Later calls clear only slots 0 and 2, which step 0
      // reads, so that nothing of the previous recording is left in them; slots 1 and 3 are
      // written before they are read.
      if (buffer.size() != *elements) buffer.assign(*elements, 0.0f);
      else if (i % 2 == 0) std::fill(buffer.begin(), buffer.end(), 0.0f);
      auto value = borrow_tensor<float>(std::span(buffer), kCacheShape);
      if (!value) return fail(value.error());
      caches[i] = std::move(*value);
    }
    return {};
  });
  if (!prepared) return fail(prepared.error());

  return ort_guard([&]() -> EngineResult<std::vector<uint64_t>> {
    Ort::IoBinding binding(decoder_.raw());
    binding.BindInput(names.cross_k.c_str(), encoding.cross_k);
    binding.BindInput(names.cross_v.c_str(), encoding.cross_v);
    const auto cpu = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);

    auto state = GreedyState::start(eos_token_id_);
    std::vector<int64_t> pending(prompt.begin(), prompt.end());
    int64_t offset = 0;
    // Step 0 reads slots 0 and 2 and writes 1 and 3, step 1 does the reverse, and so on.
    size_t current = 0;  // caches[current] and caches[2 + current] are read next
    std::vector<uint64_t> generated;
    bool ended = false;
    for (size_t step = 0; step < budget; ++step) {
      // The first step carries the whole prompt, for example [1, 9]; each later one carries just
      // the token chosen last, [1, 1].
      const std::array<int64_t, 2> token_shape{1, static_cast<int64_t>(pending.size())};
      auto tokens = copy_tensor<int64_t>(pending, token_shape);
      if (!tokens) return fail(tokens.error());
      // The empty shape makes this a scalar. It tells the decoder how many cache positions are
      // already filled.
      auto position = copy_tensor<int64_t>(std::span(&offset, 1), std::span<const int64_t>());
      if (!position) return fail(position.error());
      binding.BindInput(names.tokens.c_str(), *tokens);
      binding.BindInput(names.self_k.c_str(), caches[current]);
      binding.BindInput(names.self_v.c_str(), caches[2 + current]);
      binding.BindInput(names.offset.c_str(), *position);
      // Rebound each step: the runtime would otherwise reuse the last step's logits, whose
      // shape differs after the prompt.
      if (has_logits) binding.BindOutput(kLogits.data(), cpu);
      if (has_self_k) binding.BindOutput(kOutSelfK.data(), caches[1 - current]);
      if (has_self_v) binding.BindOutput(kOutSelfV.data(), caches[3 - current]);

      auto run = decoder_.run(binding);
      if (!run) return fail(run.error());
      // Must precede the use of outputs.front(): logits are bound before the caches and so come
      // first, but without them the front would be a cache.
      if (!has_logits) return fail(EngineError::inference("Missing logits output"));
      auto outputs = binding.GetOutputValues();
      auto logits = tensor_view<float>(outputs.front());
      if (!logits) return fail(logits.error());
      if (logits->rank() != 3)
        return fail(EngineError::inference("ShapeError/IncompatibleShape: incompatible shapes"));
      // With 9 rows the last position's scores start at 8 * width; with a single row they start at
      // 0. The check below keeps the start from going negative when a dimension is 0.
      const auto rows = logits->dim(1), width = logits->dim(2);
      if (logits->dim(0) < 1 || rows < 1 || width < 1)
        return fail(EngineError::inference(fmt::format(
            "Cohere decoder returned logits of shape {} with no scores to choose from",
            format_list(logits->shape))));
      // Batch 0, last position: contiguous in row-major order, so it is read in place.
      const auto row = logits->data.subspan(static_cast<size_t>((rows - 1) * width),
                                            static_cast<size_t>(width));
      const auto choice = greedy_decode_step(state, row);
      // The token that ends decoding is not added to the result.
      if (!choice.keep_going) {
        ended = true;
        break;
      }
      generated.push_back(choice.token);
      // The cache outputs are required only once another step needs them, so a decoder that ends
      // at its first choice gets by without them.
      if (!has_self_k)
        return fail(EngineError::inference(fmt::format("Missing expected output: {}", kOutSelfK)));
      if (!has_self_v)
        return fail(EngineError::inference(fmt::format("Missing expected output: {}", kOutSelfV)));
      current = 1 - current;
      // The offset must grow before `pending` is replaced, as it counts the tokens just fed: after
      // a prompt of 9 it goes 0, 9, 10, 11.
      offset += static_cast<int64_t>(pending.size());
      pending.assign(1, static_cast<int64_t>(choice.token));
    }
    // A budget of 0 also ends up here: no step runs, the warning is logged and the result is
    // empty.
    if (!ended)
      logging::warn(kTarget,
                    "Cohere decode stopped at its limit of {} new tokens; the transcript may "
                    "miss the end of the recording",
                    budget);
    return generated;
  });
}

std::string CohereModel::text(std::span<const uint64_t> ids) const {
  return sentencepiece_to_text(vocabulary_, ids);
}

EngineResult<TranscriptionResult> CohereModel::transcribe(std::span<const float> samples,
                                                          std::string_view language) {
  if (samples.empty()) return TranscriptionResult{};
  const auto prompt = prompt_tokens(resolve_language(language));
  // Refused before the encoder runs.
  if (prompt.empty())
    return fail(empty_prompt_error());
  logging::debug(kTarget, "Prompt tokens ({}): {}", prompt.size(), format_list(prompt));
  auto encoding = encode(samples);
  if (!encoding) return fail(encoding.error());
  auto ids = decode(*encoding, prompt);
  if (!ids) return fail(ids.error());
  return TranscriptionResult{text(*ids), std::nullopt};
}

}  // namespace murvelle::engines::onnx
