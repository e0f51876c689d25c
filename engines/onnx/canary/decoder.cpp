// The Canary decode loop: the prompt once, then one id per step with the cache the previous
// step returned.
#include <array>
#include <utility>

#include <fmt/format.h>

#include "engines/decode/greedy.hpp"
#include "engines/onnx/canary/canary.hpp"
#include "engines/onnx/tensor.hpp"
#include "lib/logging.hpp"

namespace murvelle::engines::onnx {
namespace {

constexpr std::string_view kTarget = log_target::kCanaryDecoder;

// The empty cache of the first step, [num_layers, 1, 0, hidden_dim] from the declaration.
EngineResult<Ort::Value> initial_cache(const Session& decoder) {
  // The cache size is read from the model's own declaration, so decoders with different layer
  // counts or widths need no separate settings.
  const ValueInfo* info = decoder.input("decoder_mems");
  if (!info) return fail(EngineError::inference("Decoder model missing 'decoder_mems' input"));
  if (!info->is_tensor())
    return fail(EngineError::inference("decoder_mems input is not a tensor: " + info->type_text));
  if (info->shape.size() != 4)
    return fail(EngineError::inference(
        fmt::format("Expected 4D decoder_mems, got {}D", info->shape.size())));
  const int64_t layers = info->shape[0], hidden = info->shape[3];
  // Only the first and last dimensions must be fixed, since the tensor is sized from them. The
  // middle two may be dynamic: they are set here to batch 1 and length 0.
  if (layers <= 0 || hidden <= 0)
    return fail(EngineError::inference(fmt::format(
        "decoder_mems has dynamic num_layers ({}) or hidden_dim ({}); expected fixed", layers,
        hidden)));
  logging::debug(kTarget, "Decoder cache dimensions: num_layers={}, hidden_dim={}", layers,
                 hidden);
  // With length 0 the tensor has no elements: a declaration of [4, -1, -1, 1024] gives [4, 1, 0,
  // 1024].
  const std::array<int64_t, 4> shape{layers, 1, 0, hidden};
  return zero_tensor<float>(shape);
}

// The scores of the last position of the first batch item.
EngineResult<std::span<const float>> last_row(const RunOutputs& outputs) {
  // Looked up, not taken: the returned span points into the tensor that the outputs still own, so
  // the outputs must outlive its use.
  const Ort::Value* value = outputs.find("logits");
  if (!value) return fail(EngineError::inference("Missing logits output"));
  auto logits = tensor_view<float>(*value);
  if (!logits)
    return fail(EngineError::inference("Failed to extract logits: " + logits.error().payload()));
  // Checked before slicing, so that a malformed shape becomes an error instead of a read past the
  // data.
  if (logits->rank() < 3 || logits->dim(1) < 1 || logits->dim(2) < 1 ||
      logits->data.size() < static_cast<size_t>(logits->dim(1) * logits->dim(2)))
    return fail(EngineError::inference(
        fmt::format("Unexpected logits shape {}", format_list(logits->shape))));
  const auto positions = static_cast<size_t>(logits->dim(1));
  const auto width = static_cast<size_t>(logits->dim(2));
  // For shape [1, 9, 100] this is the 100 scores from offset 800. Only the last position predicts
  // the next id; the others belong to ids already known.
  return logits->data.subspan((positions - 1) * width, width);
}

}  // namespace

// Greedy decoding: each step runs the decoder, picks one id from the last row of scores and
// appends it, until the step reports the end or the budget runs out. The cache, the vocabulary's
// end id and the prompt are checked before the first run.
EngineResult<std::vector<int64_t>> CanaryModel::decode_tokens(Session& decoder,
                                                              const CanaryEncoded& encoded,
                                                              std::vector<int64_t> prompt,
                                                              const CanaryVocab& vocab,
                                                              size_t max_len) {
  auto cache = initial_cache(decoder);
  if (!cache) return fail(cache.error());
  if (vocab.end_of_text_id < 0)
    // No score index can match it, so the decode could never end on its own.
    return fail(EngineError::config(
        fmt::format("Vocabulary gives <|endoftext|> the negative id {}", vocab.end_of_text_id)));
  if (prompt.empty()) return fail(EngineError::inference("Token list is empty"));

  GreedyState state = GreedyState::start(static_cast<uint64_t>(vocab.end_of_text_id));
  std::vector<int64_t> tokens = std::move(prompt);
  const size_t prompt_len = tokens.size();
  // A limit of 1024 with 9 prompt ids leaves 1015 steps. A prompt over the limit gives 0 instead
  // of wrapping round; the loop is then skipped and the prompt returned as it came.
  const size_t max_steps = prompt_len > max_len ? 0 : max_len - prompt_len;
  logging::debug(kTarget, "Starting autoregressive decode with {} prompt tokens, max_steps={}",
                 prompt_len, max_steps);
  tokens.reserve(prompt_len + max_steps);

  Ort::Value mems = std::move(*cache);
  bool stopped = false;
  for (size_t step = 0; step < max_steps; ++step) {
    std::span<const int64_t> feed(tokens);
    // The first step feeds the whole prompt; later ones feed just the newest id, because the cache
    // stands for everything before it.
    if (step > 0) feed = feed.last(1);
    const std::array<int64_t, 2> shape{1, static_cast<int64_t>(feed.size())};
    auto ids = copy_tensor<int64_t>(feed, shape);
    if (!ids) return fail(ids.error());
    RunInputs inputs;
    inputs.add("input_ids", std::move(*ids));
    // The encoder outputs are lent, not moved, because each step needs them again.
    inputs.add_ref("encoder_embeddings", encoded.embeddings);
    inputs.add_ref("encoder_mask", encoded.mask);
    // The cache moves into the run and its successor comes back out: never copied.
    inputs.add("decoder_mems", std::move(mems));
    auto outputs = decoder.run(inputs);
    if (!outputs) return fail(outputs.error());
    auto row = last_row(*outputs);
    if (!row) return fail(row.error());

    const GreedyStep next = greedy_decode_step(state, *row);
    // The id that ends the decode is not appended, and this step's cache is left behind, as no
    // further step will need it.
    if (!next.keep_going) {
      logging::debug(kTarget, "Decode stopped at step {}", step);
      stopped = true;
      break;
    }
    logging::debug(kTarget, "Step {}: predicted token ID {}", step, next.token);
    tokens.push_back(static_cast<int64_t>(next.token));
    // Taken only after the row has been used, as the row is a view into these outputs. mems was
    // emptied by the move above and must be refilled before the next step.
    auto hidden = outputs->take("decoder_hidden_states");
    if (!hidden) return fail(EngineError::inference("Missing decoder_hidden_states output"));
    mems = std::move(*hidden);
  }
  // Also reached when the prompt alone used up the limit and no step ran. The tokens so far are
  // still returned; a cut decode is a warning, not an error.
  if (!stopped)
    logging::warn(kTarget, "Decode reached the limit of {} tokens before the end of the text",
                  max_len);
  return tokens;
}

// The ids still begin with the prompt here; its "<|...|>" pieces are dropped when the text is
// assembled.
EngineResult<std::string> CanaryModel::decode(Session& decoder, const CanaryEncoded& encoded,
                                              std::vector<int64_t> prompt,
                                              const CanaryVocab& vocab, size_t max_len) {
  auto tokens = decode_tokens(decoder, encoded, std::move(prompt), vocab, max_len);
  if (!tokens) return fail(tokens.error());
  return assemble_text(*tokens, vocab);
}

}  // namespace murvelle::engines::onnx
