/*
 * Turns a clip of 16 kHz samples into text with two ONNX sessions: the encoder runs once over the
 * whole clip, then the decoder runs once per token and the next token is picked greedily.
 * `transcribe` sets the token budget, `generate` runs the loop and the tokenizer turns the ids
 * into text. The decoder's attention cache moves from one run's outputs into the next run's
 * inputs, so a step feeds just the latest token. That cache lives inside a single `generate` call,
 * while input names and cache geometry are read once at construction.
 */
#include "engines/onnx/moonshine/moonshine.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engines/decode/greedy.hpp"
#include "lib/logging.hpp"

namespace murvelle::engines::onnx {
namespace {

constexpr std::string_view kTarget = log_target::kMoonshine;
constexpr float kSampleRate = 16000.0f;
constexpr std::array<std::string_view, 2> kParts{"decoder", "encoder"};
constexpr std::array<std::string_view, 2> kKinds{"key", "value"};

// An error from the status call counts as absent; the error_code overload reports it without
// throwing.
bool file_present(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

float seconds_of(size_t samples) { return static_cast<float>(samples) / kSampleRate; }

// Layer count and cache shape from what the decoder declares, so that every size of the
// family is fed the inputs it names.
MoonshineGeometry geometry_of(const Session& decoder) {
  MoonshineGeometry g;
  size_t layers = 0;
  while (decoder.has_input(fmt::format("past_key_values.{}.decoder.key", layers))) ++layers;
  if (layers == 0) return g;
  g.layers = layers;
  const ValueInfo* first = decoder.input("past_key_values.0.decoder.key");
  if (first->shape.size() == 4) {
    // A size that is not positive, as ONNX Runtime reports for a dynamic axis, leaves the default
    // in place.
    if (first->shape[1] > 0) g.heads = first->shape[1];
    if (first->shape[3] > 0) g.head_size = first->shape[3];
  }
  return g;
}

}  // namespace

size_t moonshine_max_length(size_t samples, float tokens_per_second) {
  // Rounded up, so a started token counts: 24000 samples at 6 per second give 9, and 16001 samples
  // give 7.
  const float budget = std::ceil(tokens_per_second * seconds_of(samples));
  // Written as a negation so that NaN ends here too, along with zero and negative budgets.
  if (!(budget > 0.0f)) return 0;
  // As a float the maximum rounds up to the first power of two that no longer fits, so the cast
  // below is reached only with values it can represent.
  if (budget >= static_cast<float>(std::numeric_limits<size_t>::max()))
    return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(budget);
}

// Members are initialised in the order the class declares them. The name lists and the geometry
// read the sessions already moved into `encoder_` and `decoder_`, so those two fields must stay
// declared first.
MoonshineModel::MoonshineModel(Session encoder, Session decoder, MoonshineTokenizer tokenizer)
    : encoder_(std::move(encoder)),
      decoder_(std::move(decoder)),
      encoder_input_names_(encoder_.input_names()),
      decoder_input_names_(decoder_.input_names()),
      tokenizer_(std::move(tokenizer)),
      geometry_(geometry_of(decoder_)) {}

EngineResult<MoonshineModel> MoonshineModel::load(const std::filesystem::path& model_dir) {
  const auto encoder_path = resolve_model_file(model_dir, "encoder_model", Quantization::FP32);
  const auto decoder_path =
      resolve_model_file(model_dir, "decoder_model_merged", Quantization::FP32);
  // Both files are checked before either is opened, so a folder without a decoder fails without
  // the cost of loading the encoder.
  if (!file_present(encoder_path)) return fail(EngineError::model_not_found(encoder_path));
  if (!file_present(decoder_path)) return fail(EngineError::model_not_found(decoder_path));

  logging::info(kTarget, "Loading Moonshine encoder from {}...", encoder_path.string());
  auto encoder = create_onnx_session(encoder_path);
  if (!encoder) return fail(encoder.error());
  logging::info(kTarget, "Loading Moonshine decoder from {}...", decoder_path.string());
  auto decoder = create_onnx_session(decoder_path);
  if (!decoder) return fail(decoder.error());
  auto tokenizer = MoonshineTokenizer::load(model_dir / "tokenizer.json");
  if (!tokenizer) return fail(tokenizer.error());
  return MoonshineModel(std::move(*encoder), std::move(*decoder), std::move(*tokenizer));
}

EngineResult<TranscriptionResult> MoonshineModel::transcribe(std::span<const float> samples) {
  return transcribe(samples, moonshine_max_length(samples.size(), kTokensPerSecond));
}

EngineResult<TranscriptionResult> MoonshineModel::transcribe(std::span<const float> samples,
                                                             size_t max_length) {
  logging::debug(kTarget, "Transcribing {} samples ({:.2f}s), max_length={}", samples.size(),
                 seconds_of(samples.size()), max_length);
  auto ids = generate(samples, max_length);
  if (!ids) return fail(ids.error());
  // The ids still begin with the start token; it stays out of the text when the tokenizer marks it
  // special or has no piece for it.
  return TranscriptionResult{tokenizer_.decode(*ids), std::nullopt};
}

EngineResult<std::vector<int64_t>> MoonshineModel::generate(std::span<const float> samples,
                                                            size_t max_length) {
  const size_t n = samples.size();
  const float seconds = seconds_of(n);
  // Both ends are included: 1600 samples pass and 1599 fail. An empty clip is refused here as
  // well, before a session runs.
  if (seconds < 0.1f || seconds > 64.0f)
    return fail(EngineError::inference(
        fmt::format("Audio duration must be between 0.1s and 64s, got {:.2f}s", seconds)));
  const std::array<int64_t, 2> audio_shape{1, static_cast<int64_t>(n)};

  // The runtime only reads its inputs, so the caller's samples are bound without a copy.
  RunInputs encoder_inputs;
  auto audio = borrow_tensor<float>(
      std::span<float>(const_cast<float*>(samples.data()), n), audio_shape);
  if (!audio) return fail(audio.error());
  encoder_inputs.add("input_values", std::move(*audio));
  // Declared outside the branch because the mask tensor borrows this memory, which must last until
  // the encoder has run.
  std::vector<int64_t> audio_mask(n, 1);
  if (contains(encoder_input_names_, "attention_mask")) {
    auto mask = borrow_tensor<int64_t>(audio_mask, audio_shape);
    if (!mask) return fail(mask.error());
    encoder_inputs.add("attention_mask", std::move(*mask));
  }
  auto encoded = encoder_.run(encoder_inputs);
  if (!encoded) return fail(encoded.error());
  // The encoder states stay in the runtime's own tensor and are bound to every step.
  std::optional<Ort::Value> states = encoded->take("last_hidden_state");
  if (!states) return fail(EngineError::inference("Missing output: last_hidden_state"));
  auto states_view = tensor_view<float>(*states);
  if (!states_view) return fail(states_view.error());

  // The decoder's mask covers the encoder frames it attends to.
  std::vector<int64_t> frame_mask;
  // Kept outside the branch, together with the vector it borrows from, because each decoder run
  // binds it by reference.
  std::optional<Ort::Value> frame_mask_value;
  if (contains(decoder_input_names_, "encoder_attention_mask")) {
    if (states_view->rank() < 2)
      return fail(EngineError::inference(fmt::format(
          "last_hidden_state must have shape [batch, frames, ...], got {}",
          format_list(states_view->shape))));
    frame_mask.assign(static_cast<size_t>(states_view->dim(1)), 1);
    const std::array<int64_t, 2> shape{1, states_view->dim(1)};
    auto mask = borrow_tensor<int64_t>(frame_mask, shape);
    if (!mask) return fail(mask.error());
    frame_mask_value = std::move(*mask);
  }

  // The cache: runtime tensors handed from one step's outputs to the next step's inputs.
  const MoonshineGeometry& g = geometry_;
  std::vector<std::string> cache_names;
  std::vector<std::string> present_names;
  std::vector<bool> encoder_part;
  std::vector<Ort::Value> cache;
  // A batch of 0 gives the placeholder no elements while keeping its rank and head sizes. It is
  // what the first run is fed, when the cache flag is still false.
  const std::array<int64_t, 4> placeholder{0, g.heads, 1, g.head_size};
  // The three lists and `cache` share one index. A layer takes four entries in the order decoder
  // key, decoder value, encoder key, encoder value, so entry 6 is the encoder key of layer 1.
  for (size_t layer = 0; layer < g.layers; ++layer)
    for (std::string_view part : kParts)
      for (std::string_view kind : kKinds) {
        cache_names.push_back(fmt::format("past_key_values.{}.{}.{}", layer, part, kind));
        present_names.push_back(fmt::format("present.{}.{}.{}", layer, part, kind));
        encoder_part.push_back(part == "encoder");
        auto empty = zero_tensor<float>(placeholder);
        if (!empty) return fail(empty.error());
        cache.push_back(std::move(*empty));
      }

  GreedyState greedy = GreedyState::start(static_cast<uint64_t>(kEndToken), kMaxRepeats);
  std::vector<int64_t> tokens{kStartToken};
  int64_t current = kStartToken;
  bool use_cache = false;
  const std::array<int64_t, 2> token_shape{1, 1};
  const std::array<int64_t, 1> flag_shape{1};
  size_t step = 0;
  bool ended = false;
  for (; step < max_length; ++step) {
    // The first run has nothing cached and takes the branch that computes everything; later runs
    // build on the tensors kept below.
    use_cache = step > 0;
    RunInputs inputs;
    auto token = borrow_tensor<int64_t>(std::span<int64_t>(&current, 1), token_shape);
    if (!token) return fail(token.error());
    inputs.add("input_ids", std::move(*token));
    inputs.add_ref("encoder_hidden_states", *states);
    auto flag = borrow_tensor<bool>(std::span<bool>(&use_cache, 1), flag_shape);
    if (!flag) return fail(flag.error());
    inputs.add("use_cache_branch", std::move(*flag));
    if (frame_mask_value) inputs.add_ref("encoder_attention_mask", *frame_mask_value);
    for (size_t i = 0; i < cache.size(); ++i) inputs.add_ref(cache_names[i], cache[i]);

    auto outputs = decoder_.run(inputs);
    if (!outputs) return fail(outputs.error());
    auto logits = outputs->get<float>("logits");
    if (!logits) return fail(logits.error());
    if (logits->rank() != 3 || logits->dim(0) < 1 || logits->dim(1) < 1)
      return fail(EngineError::inference(
          fmt::format("logits must have shape [batch, positions, vocabulary], got {}",
                      format_list(logits->shape))));
    const auto vocab = static_cast<size_t>(logits->dim(2));
    const auto last = static_cast<size_t>(logits->dim(1) - 1);
    // Only the last position predicts the next token. With logits of shape [1, 3, 100] its row
    // starts at value 200.
    const GreedyStep next = greedy_decode_step(greedy, logits->data.subspan(last * vocab, vocab));
    // The token that stops the loop is not added to the list, and `break` leaves `step` at the
    // index of this run.
    if (!next.keep_going) {
      ended = true;
      break;
    }
    // The borrowed input tensor points at this variable, so it may change only once the run is
    // over.
    current = static_cast<int64_t>(next.token);
    tokens.push_back(current);

    for (size_t i = 0; i < cache.size(); ++i) {
      // Encoder keys and values depend on the encoder states, which stay the same for the clip, so
      // those of the first run serve all later ones.
      if (encoder_part[i] && step > 0) continue;
      std::optional<Ort::Value> present = outputs->take(present_names[i]);
      // A cache output the decoder does not return leaves the previous tensor in use.
      if (!present) continue;
      if (auto checked = tensor_view<float>(*present); !checked) return fail(checked.error());
      cache[i] = std::move(*present);
    }
  }
  // A budget of 0 makes no run and gives no warning.
  if (!ended && step > 0)
    logging::warn(kTarget,
                  "Token budget of {} reached before the end token ({:.2f}s of audio); the "
                  "transcript may be incomplete",
                  max_length, seconds);
  // The start token is not counted as generated. If the fifth run ends the loop, `step` is 4: 4
  // tokens in 5 runs.
  logging::debug(kTarget, "Generated {} tokens in {} decoder runs", tokens.size() - 1,
                 ended ? step + 1 : step);
  return tokens;
}

}  // namespace murvelle::engines::onnx
