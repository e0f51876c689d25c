/*
 * Transcribes audio with five ONNX sessions whose progress is kept in one `StreamingState`.
 * `process_audio_chunk` appends feature frames, `encode_pending` turns the new frames into decoder
 * memory, and `decode_state` derives the cross-attention keys and values from that memory and
 * generates ids greedily; `generate` runs them in this order. Counters in the state record how far
 * each stage has got, and `cross_valid` tells whether the cross keys and values still match the
 * memory. The stages check the sizes of the model's outputs before they write to the state.
 */
#include "engines/onnx/moonshine_streaming/streaming_moonshine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/strict_json.hpp"

#include "engines/decode/greedy.hpp"
#include "engines/decode/text.hpp"
#include "engines/onnx/moonshine/side_file.hpp"
#include "lib/logging.hpp"
#include "utils/text.hpp"

namespace murvelle::engines::onnx {
namespace {

constexpr std::string_view kTarget = log_target::kMoonshineStreaming;
constexpr float kTokensPerSecond = 6.5f;

// Status errors count as absent, so the component search moves on to its next candidate instead of
// throwing.
bool file_present(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

// a x b x ..., or nothing past kMaxTensorElements.
std::optional<size_t> checked_product(std::initializer_list<size_t> factors) {
  uint64_t total = 1;
  for (size_t f : factors) {
    // Dividing tests the limit before the multiplication, so `total` cannot wrap. A zero factor
    // skips the division and makes the product 0.
    if (f != 0 && total > kMaxTensorElements / f) return std::nullopt;
    total *= f;
  }
  if (total > kMaxTensorElements) return std::nullopt;
  return static_cast<size_t>(total);
}

// Number of values in one key or value cache: with depth 6, 8 heads, 10 positions and a head_dim
// of 64 it is 30720. A negative length is refused before the cast could turn it into a huge one.
EngineResult<size_t> kv_count(const StreamingConfig& c, int64_t length, std::string_view what) {
  auto n = length < 0 ? std::nullopt
                      : checked_product({c.depth, c.nheads, static_cast<size_t>(length), c.head_dim});
  if (!n)
    return fail(EngineError::inference(
        fmt::format("{} has an unusable length of {} positions", what, length)));
  return *n;
}

// A dimension read as a 32-bit count; the runtime never hands out negative sizes, but a
// model can announce more frames than the engine counts.
EngineResult<int32_t> count_of(int64_t dim, std::string_view what) {
  if (dim < 0 || dim > std::numeric_limits<int32_t>::max())
    return fail(EngineError::inference(fmt::format("{} has an unusable size of {}", what, dim)));
  return static_cast<int32_t>(dim);
}

EngineError too_few(std::string_view name, size_t have, size_t need) {
  return EngineError::inference(
      fmt::format("{} holds {} values, expected at least {}", name, have, need));
}

// An input over state memory: the runtime only reads inputs, so nothing is copied.
template <class T>
EngineResult<Ort::Value> over(std::span<const T> data, std::span<const int64_t> shape) {
  // The tensor points into `data`, so that memory must stay alive and must not be reallocated
  // until the run is over.
  return borrow_tensor<T>(std::span<T>(const_cast<T*>(data.data()), data.size()), shape);
}

int64_t i64(size_t v) { return static_cast<int64_t>(v); }

}  // namespace

EngineResult<StreamingConfig> StreamingConfig::parse(std::string_view json_text) {
  // The reader's text names the line and column.
  auto parsed = utils::read_json_bounded(json_text);
  if (!parsed) return fail(EngineError::config(parsed.error()));
  const nlohmann::json root = std::move(*parsed);
  StreamingConfig c;
  std::optional<EngineError> error;
  // The first negative size is kept in `error` and turns the remaining reads into no-ops, so one
  // check after the last read covers them all. A missing key, a fraction or a value of another
  // type reads as 0.
  auto read = [&](const char* key, size_t& out) {
    out = 0;
    if (error || !root.is_object()) return;
    auto it = root.find(key);
    if (it == root.end()) return;
    if (it->is_number_unsigned()) {
      const auto v = it->get<uint64_t>();
      // A value beyond the signed 64-bit range stays 0, so what is kept can be used as a signed
      // tensor dimension.
      if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        out = static_cast<size_t>(v);
    } else if (it->is_number_integer()) {
      // A negative size would wrap to an enormous buffer.
      error = EngineError::config(fmt::format(
          "Invalid streaming config: {} must not be negative, got {}", key, it->get<int64_t>()));
    }
  };
  read("max_seq_len", c.max_seq_len);
  read("encoder_dim", c.encoder_dim);
  read("decoder_dim", c.decoder_dim);
  read("depth", c.depth);
  read("nheads", c.nheads);
  read("head_dim", c.head_dim);
  read("vocab_size", c.vocab_size);
  read("bos_id", c.bos_id);
  read("eos_id", c.eos_id);
  read("frame_len", c.frame_len);
  read("total_lookahead", c.total_lookahead);
  read("d_model_frontend", c.d_model_frontend);
  read("c1", c.c1);
  read("c2", c.c2);
  if (error) return fail(*error);
  // Absent and 0 are treated alike. A limit of 0 would otherwise cap the token budget of every
  // clip at 0.
  if (c.max_seq_len == 0) c.max_seq_len = kStreamingDefaultMaxSeqLen;
  // Missing keys have been read as 0, so this also refuses a root that is not an object.
  if (c.depth == 0 || c.decoder_dim == 0 || c.vocab_size == 0)
    return fail(EngineError::config(
        "Invalid streaming config: depth, decoder_dim, and vocab_size must be > 0"));
  // The products match the buffers and shapes built from these sizes later: the two convolution
  // states, the keys or values of one position, and the encoder's look-back. Bounding them here
  // keeps that later arithmetic from wrapping. `depth` is listed twice because it takes part in
  // two of them.
  const std::pair<const char*, std::optional<size_t>> sizes[] = {
      {"encoder_dim", checked_product({c.encoder_dim})},
      {"decoder_dim", checked_product({c.decoder_dim})},
      {"vocab_size", checked_product({c.vocab_size})},
      {"d_model_frontend", checked_product({c.d_model_frontend, kStreamingConvWidth})},
      {"c1", checked_product({c.c1, kStreamingConvWidth})},
      {"depth", checked_product({c.depth, c.nheads, c.head_dim})},
      {"depth", checked_product({c.depth, kStreamingLookBackPerLayer})},
  };
  for (const auto& [key, size] : sizes)
    if (!size) return fail(EngineError::config(fmt::format("Invalid streaming config: {} is too large", key)));
  return c;
}

// Reads length-prefixed pieces whose position in the list is their id. Empty pieces are therefore
// kept, since dropping one would shift all later ids. A record cut off by the end of the data
// stops the reading, and the pieces before it are returned.
std::vector<std::string> read_tokenizer_bin(std::span<const uint8_t> bytes) {
  std::vector<std::string> tokens;
  size_t at = 0;
  while (at < bytes.size()) {
    const uint8_t b = bytes[at++];
    size_t length = b;
    // Lengths from 128 up take two bytes: the first carries the low 7 bits, the second counts
    // units of 128. The bytes 133 and 2 give 2 * 128 + 5 = 261.
    if (b >= 128) {
      if (at >= bytes.size()) break;
      length = size_t{bytes[at++]} * 128 + (b - 128);
    }
    // `at` never passes the end, so this subtraction cannot wrap, whereas adding `length` to `at`
    // would need its own check.
    if (length > bytes.size() - at) break;
    tokens.emplace_back(reinterpret_cast<const char*>(bytes.data() + at), length);
    at += length;
  }
  return tokens;
}

std::string decode_streaming_tokens(std::span<const std::string> tokens,
                                    std::span<const int64_t> ids) {
  std::string bytes;
  for (int64_t id : ids) {
    if (id < 0 || static_cast<uint64_t>(id) >= tokens.size()) continue;
    const std::string& piece = tokens[static_cast<size_t>(id)];
    if (piece.empty()) continue;
    // Pieces in angle brackets such as `<s>` are treated as markers and left out of the text. `<>`
    // has only two bytes and is kept.
    if (piece.size() >= 3 && piece.front() == '<' && piece.back() == '>') continue;
    bytes += piece;
  }
  // The pieces are joined as bytes before decoding, so a character split over two of them is
  // restored; decoding piece by piece would lose it.
  const std::string text = replace_all(decode_utf8_lossy(bytes), kWordMark, " ");
  return std::string(trim_white_space(text));
}

// Tokens allowed for a clip: 32000 samples are 2 s, which gives 13, and 16000 samples give 6.5,
// rounded up to 7. With a max_seq_len of 10 the first clip gets 10.
size_t streaming_token_budget(size_t samples, size_t max_seq_len) {
  const float budget = std::ceil(static_cast<float>(samples) / 16000.0f * kTokensPerSecond);
  size_t count = 0;
  if (budget >= static_cast<float>(std::numeric_limits<uint64_t>::max()))
    count = std::numeric_limits<size_t>::max();
  else if (budget > 0.0f)
    count = static_cast<size_t>(budget);
  return std::min(count, max_seq_len);
}

// The first file that exists wins, and the format outranks the quantization. For `encoder` with
// the suffix `int8` the order is encoder.int8.ort, encoder.ort, encoder.int8.onnx, encoder.onnx,
// so a plain .ort file is preferred to a quantized .onnx file.
EngineResult<Session> load_streaming_component(const std::filesystem::path& model_dir,
                                               std::string_view name, Quantization quantization) {
  std::vector<std::filesystem::path> candidates;
  if (auto suffix = quantization_suffix(quantization)) {
    candidates = {model_dir / fmt::format("{}.{}.ort", name, *suffix),
                  model_dir / fmt::format("{}.ort", name),
                  model_dir / fmt::format("{}.{}.onnx", name, *suffix),
                  model_dir / fmt::format("{}.onnx", name)};
  } else {
    candidates = {model_dir / fmt::format("{}.ort", name), model_dir / fmt::format("{}.onnx", name)};
  }
  for (const auto& path : candidates) {
    if (!file_present(path)) continue;
    logging::info(kTarget, "Loading streaming model component: {}", path.string());
    // A file that exists but cannot be opened ends the search with its error; the later candidates
    // are not tried.
    return create_onnx_session(path, 0u);
  }
  // The error names the preferred file, although the others were looked for as well.
  return fail(EngineError::model_not_found(candidates.front()));
}

EngineResult<StreamingMoonshineModel> StreamingMoonshineModel::load(
    const std::filesystem::path& model_dir, StreamingOptions options) {
  // The configuration comes first because it is cheap to read: a bad one fails before any of the
  // five sessions is opened.
  auto config_text = read_model_side_file(model_dir / "streaming_config.json");
  if (!config_text) return fail(config_text.error());
  // Checked before parsing, so bad bytes are reported as a read error of this file and not as a
  // mistake in the JSON.
  if (!utils::is_valid_utf8(*config_text))
    return fail(EngineError::io(model_dir / "streaming_config.json",
                                "stream did not contain valid UTF-8"));
  auto config = StreamingConfig::parse(*config_text);
  if (!config) return fail(config.error());

  StreamingMoonshineModel model;
  model.config_ = *config;
  const std::pair<const char*, Session*> components[] = {
      {"frontend", &model.frontend_}, {"encoder", &model.encoder_}, {"adapter", &model.adapter_},
      {"cross_kv", &model.cross_kv_}, {"decoder_kv", &model.decoder_kv_}};
  // Each session goes straight into its field of the local `model`. If one fails, the half-filled
  // model goes out of scope together with the sessions opened so far.
  for (const auto& [name, slot] : components) {
    auto session = load_streaming_component(model_dir, name, options.quantization);
    if (!session) return fail(session.error());
    *slot = std::move(*session);
  }

  auto table = read_model_side_file(model_dir / "tokenizer.bin");
  if (!table) return fail(table.error());
  model.tokens_ = read_tokenizer_bin(
      std::span(reinterpret_cast<const uint8_t*>(table->data()), table->size()));
  // The table reader has no error result, so an empty list is its only sign that the file is empty
  // or cut off within its first record.
  if (model.tokens_.empty()) return fail(EngineError::config("No tokens found in tokenizer.bin"));
  logging::info(kTarget, "Loaded streaming model from {:?}", model_dir.string());
  return model;
}

// The two convolution buffers get their sizes here and keep them for the life of the state;
// `process_audio_chunk` binds them with shapes computed from the same configuration.
StreamingState StreamingMoonshineModel::new_state() const {
  StreamingState state;
  state.conv1_buffer.assign(config_.d_model_frontend * kStreamingConvWidth, 0.0f);
  state.conv2_buffer.assign(config_.c1 * kStreamingConvWidth, 0.0f);
  return state;
}

// Runs the front end on one chunk and appends the frames it yields. The sample buffer, convolution
// buffers and counters left by the previous chunk are fed back in, so the chunks of one recording
// must pass through the same state in order.
EngineResult<void> StreamingMoonshineModel::process_audio_chunk(StreamingState& state,
                                                                std::span<const float> chunk) {
  const std::array<int64_t, 2> chunk_shape{1, i64(chunk.size())};
  const std::array<int64_t, 2> buffer_shape{1, i64(kStreamingSampleBuffer)};
  const std::array<int64_t, 1> scalar_shape{1};
  const std::array<int64_t, 3> conv1_shape{1, i64(config_.d_model_frontend),
                                           i64(kStreamingConvWidth)};
  const std::array<int64_t, 3> conv2_shape{1, i64(config_.c1), i64(kStreamingConvWidth)};
  RunInputs inputs;
  auto add = [&](const char* name, EngineResult<Ort::Value> value) -> EngineResult<void> {
    if (!value) return fail(value.error());
    inputs.add(name, std::move(*value));
    return {};
  };
  // The list is built in full before the loop looks at it. The first failure in this order is
  // returned, and the session is not run.
  for (auto r : {add("audio_chunk", over<float>(chunk, chunk_shape)),
                 add("sample_buffer", over<float>(state.sample_buffer, buffer_shape)),
                 add("sample_len", over<int64_t>(std::span(&state.sample_len, 1), scalar_shape)),
                 add("conv1_buffer", over<float>(state.conv1_buffer, conv1_shape)),
                 add("conv2_buffer", over<float>(state.conv2_buffer, conv2_shape)),
                 add("frame_count", over<int64_t>(std::span(&state.frame_count, 1), scalar_shape))})
    if (!r) return r;
  auto outputs = frontend_.run(inputs);
  if (!outputs) return fail(outputs.error());

  // Every output is checked before the state changes, so a failed chunk leaves it as it was.
  auto features = outputs->get<float>("features");
  if (!features) return fail(features.error());
  if (features->rank() < 3)
    return fail(EngineError::inference(fmt::format(
        "features must have shape [batch, frames, encoder_dim], got {}", format_list(features->shape))));
  auto frames = count_of(features->dim(1), "features");
  if (!frames) return fail(frames.error());
  size_t feature_values = 0;
  // A chunk may yield no frames. The width is then not checked and nothing is appended, yet the
  // buffers and counters below are still taken over for the next chunk.
  if (*frames > 0) {
    if (static_cast<uint64_t>(features->dim(2)) != config_.encoder_dim)
      return fail(EngineError::inference(fmt::format(
          "features has {} values per frame, expected encoder_dim {}", features->dim(2),
          config_.encoder_dim)));
    feature_values = static_cast<size_t>(*frames) * config_.encoder_dim;
    if (features->data.size() < feature_values)
      return fail(too_few("features", features->data.size(), feature_values));
    // Compared by subtraction, since adding first could overflow the signed 32-bit counter.
    if (*frames > std::numeric_limits<int32_t>::max() - state.feature_frames)
      return fail(EngineError::inference("too many feature frames"));
  }
  auto sample_buffer = outputs->get<float>("sample_buffer_out");
  if (!sample_buffer) return fail(sample_buffer.error());
  // The copy below reads exactly this many values, so a shorter output must be refused here.
  if (sample_buffer->data.size() < kStreamingSampleBuffer)
    return fail(too_few("sample_buffer_out", sample_buffer->data.size(), kStreamingSampleBuffer));
  auto sample_len = outputs->get<int64_t>("sample_len_out");
  if (!sample_len) return fail(sample_len.error());
  if (sample_len->data.empty()) return fail(too_few("sample_len_out", 0, 1));
  auto conv1 = outputs->get<float>("conv1_buffer_out");
  if (!conv1) return fail(conv1.error());
  auto conv2 = outputs->get<float>("conv2_buffer_out");
  if (!conv2) return fail(conv2.error());
  auto frame_count = outputs->get<int64_t>("frame_count_out");
  if (!frame_count) return fail(frame_count.error());
  if (frame_count->data.empty()) return fail(too_few("frame_count_out", 0, 1));

  // Only the counted frames are appended, even if the output holds more values. Row i of the
  // vector therefore starts at i * encoder_dim, which `encode_pending` relies on.
  state.features.insert(state.features.end(), features->data.begin(),
                        features->data.begin() + static_cast<std::ptrdiff_t>(feature_values));
  state.feature_frames += *frames;
  std::copy_n(sample_buffer->data.begin(), kStreamingSampleBuffer, state.sample_buffer.begin());
  state.sample_len = sample_len->data[0];
  // The convolution states keep their size: shorter outputs are padded with zeros.
  auto refill = [](std::vector<float>& buffer, std::span<const float> values) {
    // A buffer of 8 values that receives 6 ends in two zeros; one that receives 10 ignores the
    // last two.
    const size_t kept = std::min(buffer.size(), values.size());
    std::copy_n(values.begin(), kept, buffer.begin());
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(kept), buffer.end(), 0.0f);
  };
  refill(state.conv1_buffer, conv1->data);
  refill(state.conv2_buffer, conv2->data);
  state.frame_count = frame_count->data[0];
  return {};
}

// Encodes the frames that came after `encoded_frames` and returns how many rows were added to the
// memory, or 0 when none are pending. The encoder is shown earlier frames again as context, but
// only the rows of the new frames go on to the adapter.
EngineResult<int32_t> StreamingMoonshineModel::encode_pending(StreamingState& state) {
  if (state.feature_frames == 0) return 0;
  const int32_t fresh = state.feature_frames - state.encoded_frames;
  if (fresh <= 0) return 0;
  // If the look-back came to 64 frames, with 100 frames encoded and 150 present, the window would
  // start at 36 and span 114 frames. The 50 new rows would then follow an offset of 64 inside it.
  const auto look_back = static_cast<int64_t>(kStreamingLookBackPerLayer * config_.depth);
  const auto start = static_cast<int32_t>(
      std::max<int64_t>(0, int64_t{state.encoded_frames} - look_back));
  const int32_t window = state.feature_frames - start;
  const size_t dim = config_.encoder_dim;
  const auto first = static_cast<size_t>(start) * dim;
  const auto window_values = static_cast<size_t>(window) * dim;
  // The frame counter and the vector are separate fields, so their agreement is checked before a
  // span is cut from the vector.
  if (state.features.size() < first + window_values)
    return fail(too_few("features", state.features.size(), first + window_values));

  const std::array<int64_t, 3> window_shape{1, window, i64(dim)};
  RunInputs encoder_inputs;
  auto features = over<float>(std::span(state.features).subspan(first, window_values), window_shape);
  if (!features) return fail(features.error());
  encoder_inputs.add("features", std::move(*features));
  auto encoder_outputs = encoder_.run(encoder_inputs);
  if (!encoder_outputs) return fail(encoder_outputs.error());
  auto encoded = encoder_outputs->get<float>("encoded");
  if (!encoded) return fail(encoded.error());
  if (encoded->rank() < 2)
    return fail(EngineError::inference(fmt::format(
        "encoded must have shape [batch, frames, encoder_dim], got {}", format_list(encoded->shape))));
  auto total = count_of(encoded->dim(1), "encoded");
  if (!total) return fail(total.error());
  const int32_t offset = state.encoded_frames - start;
  // Output row i is taken as frame start + i, so the encoder must return at least the old context
  // plus the new frames. The sum is made in 64 bits so that it cannot overflow.
  if (int64_t{offset} + fresh > *total)
    return fail(EngineError::inference(fmt::format(
        "Encoder window misaligned: start={}, new_frames={}, total={}", offset, fresh, *total)));
  const size_t rows_begin = static_cast<size_t>(offset) * dim;
  const size_t rows_values = static_cast<size_t>(fresh) * dim;
  if (encoded->data.size() < rows_begin + rows_values)
    return fail(too_few("encoded", encoded->data.size(), rows_begin + rows_values));

  // The new rows go to the adapter straight from the encoder's output.
  const std::array<int64_t, 3> rows_shape{1, fresh, i64(dim)};
  const std::array<int64_t, 1> scalar_shape{1};
  RunInputs adapter_inputs;
  // `encoder_outputs` owns these rows and has to stay alive until the adapter has run.
  auto rows = over<float>(encoded->data.subspan(rows_begin, rows_values), rows_shape);
  if (!rows) return fail(rows.error());
  adapter_inputs.add("encoded", std::move(*rows));
  auto offset_value = over<int64_t>(std::span(&state.pos_offset, 1), scalar_shape);
  if (!offset_value) return fail(offset_value.error());
  adapter_inputs.add("pos_offset", std::move(*offset_value));
  auto adapter_outputs = adapter_.run(adapter_inputs);
  if (!adapter_outputs) return fail(adapter_outputs.error());
  auto memory = adapter_outputs->get<float>("memory");
  if (!memory) return fail(memory.error());
  const size_t memory_values = static_cast<size_t>(fresh) * config_.decoder_dim;
  if (memory->data.size() < memory_values)
    return fail(too_few("memory", memory->data.size(), memory_values));
  if (fresh > std::numeric_limits<int32_t>::max() - state.memory_frames)
    return fail(EngineError::inference("too many memory frames"));

  // The state has not been touched up to this point, so after a failure the same frames are still
  // pending and the call can be repeated.
  state.memory.insert(state.memory.end(), memory->data.begin(),
                      memory->data.begin() + static_cast<std::ptrdiff_t>(memory_values));
  state.memory_frames += fresh;
  // Cross keys and values built from the shorter memory lack the new rows, so they are marked
  // stale.
  state.cross_valid = false;
  state.encoded_frames = state.feature_frames;
  // Moves by the rows added, so the next call continues the positions: 50 rows and then 30 advance
  // it by 80. The adapter input borrowed this field, which is why it changes only after the run.
  state.pos_offset += fresh;
  return fresh;
}

// Runs over the whole memory rather than its new rows, and replaces both cross buffers. The memory
// must hold at least one frame.
EngineResult<void> StreamingMoonshineModel::compute_cross_kv(StreamingState& state) {
  if (state.memory_frames == 0)
    return fail(EngineError::inference("Memory is empty, cannot compute cross K/V"));
  const size_t values = static_cast<size_t>(state.memory_frames) * config_.decoder_dim;
  if (state.memory.size() < values) return fail(too_few("memory", state.memory.size(), values));
  const std::array<int64_t, 3> shape{1, state.memory_frames, i64(config_.decoder_dim)};
  RunInputs inputs;
  auto memory = over<float>(std::span(state.memory).first(values), shape);
  if (!memory) return fail(memory.error());
  inputs.add("memory", std::move(*memory));
  auto outputs = cross_kv_.run(inputs);
  if (!outputs) return fail(outputs.error());
  auto k = outputs->get<float>("k_cross");
  if (!k) return fail(k.error());
  auto v = outputs->get<float>("v_cross");
  if (!v) return fail(v.error());
  if (k->rank() < 4)
    return fail(EngineError::inference(fmt::format(
        "k_cross must have shape [depth, batch, heads, frames, head_dim], got {}",
        format_list(k->shape))));
  auto cross_len = count_of(k->dim(3), "k_cross");
  if (!cross_len) return fail(cross_len.error());
  auto count = kv_count(config_, *cross_len, "k_cross");
  if (!count) return fail(count.error());
  if (k->data.size() < *count) return fail(too_few("k_cross", k->data.size(), *count));
  // The length is read from `k_cross` alone; `v_cross` only has to hold as many values.
  if (v->data.size() < *count) return fail(too_few("v_cross", v->data.size(), *count));
  // Copied once per memory; every decoder step then binds these buffers.
  state.k_cross.assign(k->data.begin(), k->data.begin() + static_cast<std::ptrdiff_t>(*count));
  state.v_cross.assign(v->data.begin(), v->data.begin() + static_cast<std::ptrdiff_t>(*count));
  state.cross_len = *cross_len;
  // Set last, once both buffers and `cross_len` describe the same memory.
  state.cross_valid = true;
  return {};
}

// Runs the decoder on one token and returns vocab_size logits. `compute_cross_kv` must have filled
// the cross buffers beforehand. On success the self-attention cache in the state is replaced by
// the one the decoder returned.
EngineResult<std::vector<float>> StreamingMoonshineModel::decode_step(StreamingState& state,
                                                                     int64_t token) {
  const auto& c = config_;
  auto self_count = kv_count(c, state.self_len, "k_self");
  if (!self_count) return fail(self_count.error());
  auto cross_count = kv_count(c, state.cross_len, "k_cross");
  if (!cross_count) return fail(cross_count.error());
  // The whole vectors are bound under `cross_shape`, so their sizes must match it exactly and not
  // merely be large enough.
  if (state.k_cross.size() != *cross_count || state.v_cross.size() != *cross_count)
    return fail(EngineError::inference("cross K/V do not match cross_len"));
  const std::array<int64_t, 2> token_shape{1, 1};
  const std::array<int64_t, 5> self_shape{i64(c.depth), 1, i64(c.nheads), state.self_len,
                                          i64(c.head_dim)};
  const std::array<int64_t, 5> cross_shape{i64(c.depth), 1, i64(c.nheads), state.cross_len,
                                           i64(c.head_dim)};
  // The caches are bound where the previous step's outputs left them; a cache that is
  // missing or too short (only when the state was edited by hand) starts over as zeros.
  auto self_input = [&](std::optional<Ort::Value>& cache) -> EngineResult<Ort::Value> {
    // Two tests: the optional must hold a value, and that value must own a tensor.
    if (cache && *cache) {
      auto view = tensor_view<float>(*cache);
      // A larger tensor is accepted and only its leading values are bound. With a self_len of 0
      // the count is 0 and the input has no positions.
      if (view && view->data.size() >= *self_count)
        return over<float>(view->data.first(*self_count), self_shape);
    }
    return zero_tensor<float>(self_shape);
  };
  RunInputs inputs;
  auto add = [&](const char* name, EngineResult<Ort::Value> value) -> EngineResult<void> {
    if (!value) return fail(value.error());
    inputs.add(name, std::move(*value));
    return {};
  };
  for (auto r : {add("token", over<int64_t>(std::span(&token, 1), token_shape)),
                 add("k_self", self_input(state.k_self)), add("v_self", self_input(state.v_self)),
                 add("out_k_cross", over<float>(state.k_cross, cross_shape)),
                 add("out_v_cross", over<float>(state.v_cross, cross_shape))})
    if (!r) return fail(r.error());
  auto outputs = decoder_kv_.run(inputs);
  if (!outputs) return fail(outputs.error());

  auto k_self = outputs->get<float>("out_k_self");
  if (!k_self) return fail(k_self.error());
  auto v_self = outputs->get<float>("out_v_self");
  if (!v_self) return fail(v_self.error());
  if (k_self->rank() < 4)
    return fail(EngineError::inference(fmt::format(
        "out_k_self must have shape [depth, batch, heads, positions, head_dim], got {}",
        format_list(k_self->shape))));
  auto new_len = count_of(k_self->dim(3), "out_k_self");
  if (!new_len) return fail(new_len.error());
  auto count = kv_count(c, *new_len, "out_k_self");
  if (!count) return fail(count.error());
  if (k_self->data.size() < *count) return fail(too_few("out_k_self", k_self->data.size(), *count));
  if (v_self->data.size() < *count) return fail(too_few("out_v_self", v_self->data.size(), *count));
  auto logits = outputs->get<float>("logits");
  if (!logits) return fail(logits.error());
  if (logits->data.size() < c.vocab_size)
    return fail(too_few("logits", logits->data.size(), c.vocab_size));
  // Copied because `outputs` ends with this call, while the caller picks the token from the logits
  // afterwards.
  std::vector<float> step_logits(logits->data.begin(),
                                 logits->data.begin() + static_cast<std::ptrdiff_t>(c.vocab_size));
  // The cache is replaced only after the checks above have passed, so a step that fails one of
  // them leaves the old cache and its length together. The tensors are taken over rather than
  // copied, which matters because the cache is passed on at every token.
  state.k_self = outputs->take("out_k_self");
  state.v_self = outputs->take("out_v_self");
  state.self_len = *new_len;
  return step_logits;
}

// Generates at most `budget` ids from the encoded memory, with one decoder run for each id and one
// more if a run ends the loop.
EngineResult<std::vector<int64_t>> StreamingMoonshineModel::decode_state(StreamingState& state,
                                                                        size_t budget) {
  std::vector<int64_t> ids;
  // A state without memory gives an empty list; `compute_cross_kv` would report it as an error.
  if (state.memory_frames == 0) return ids;
  if (auto r = compute_cross_kv(state); !r) return fail(r.error());
  GreedyState greedy = GreedyState::start(config_.eos_id, kMaxRepeats);
  // The start token is fed to the decoder but not stored, so `ids` holds generated tokens alone.
  auto current = static_cast<int64_t>(config_.bos_id);
  bool ended = false;
  while (ids.size() < budget) {
    if (!state.cross_valid)
      if (auto r = compute_cross_kv(state); !r) return fail(r.error());
    auto logits = decode_step(state, current);
    if (!logits) return fail(logits.error());
    const GreedyStep next = greedy_decode_step(greedy, *logits);
    // The token that ends the loop is dropped, and `ended` tells this case from a spent budget.
    if (!next.keep_going) {
      ended = true;
      break;
    }
    current = static_cast<int64_t>(next.token);
    ids.push_back(current);
  }
  // A budget of 0 makes no run in the loop and is not worth a warning.
  if (!ended && budget > 0)
    logging::warn(kTarget,
                  "Token budget of {} reached before the end token (max_seq_len {}); the "
                  "transcript may be incomplete",
                  budget, config_.max_seq_len);
  logging::debug(kTarget, "Generated {} tokens from {} memory frames", ids.size(),
                 state.memory_frames);
  return ids;
}

// Works on a fresh state, so one clip cannot influence the next.
EngineResult<std::vector<int64_t>> StreamingMoonshineModel::generate(std::span<const float> samples) {
  StreamingState state = new_state();
  // The last chunk may be shorter. If the chunk size were 1280, a clip of 3000 samples would be
  // cut into 1280, 1280 and 440.
  for (size_t at = 0; at < samples.size(); at += kStreamingChunkSamples) {
    const size_t n = std::min(kStreamingChunkSamples, samples.size() - at);
    if (auto r = process_audio_chunk(state, samples.subspan(at, n)); !r) return fail(r.error());
  }
  // Called once, after all chunks are in, so the whole clip is encoded in a single pass and no
  // frames are encoded again as context.
  if (auto r = encode_pending(state); !r) return fail(r.error());
  // The budget follows the length of the whole clip, not the number of frames or chunks.
  return decode_state(state, streaming_token_budget(samples.size(), config_.max_seq_len));
}

EngineResult<TranscriptionResult> StreamingMoonshineModel::transcribe(
    std::span<const float> samples) {
  auto ids = generate(samples);
  if (!ids) return fail(ids.error());
  return TranscriptionResult{decode_tokens(*ids), std::nullopt};
}

}  // namespace murvelle::engines::onnx
