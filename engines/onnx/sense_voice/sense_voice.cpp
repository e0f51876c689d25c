/*
 * Transcribes speech with a single CTC network: mel features are stacked into wider rows,
 * normalised where the model brings statistics, scored, and decoded greedily into text with timed
 * segments. load reads the model's metadata and settles there which of two variants it is. A nano
 * model takes the features alone, while a regular one also takes the row count, a language id and
 * a text normalisation id. transcribe follows that choice for its inputs, the decoded length and
 * the number of leading tokens dropped. The stacking shift from the metadata serves twice, for
 * building the rows and for turning frames into seconds.
 */
#include "engines/onnx/sense_voice/sense_voice.hpp"

#include <array>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engines/decode/sentencepiece.hpp"
#include "engines/decode/text.hpp"
#include "engines/features/lfr.hpp"
#include "lib/logging.hpp"

namespace murvelle::engines::onnx {
namespace {

constexpr std::string_view kTarget = log_target::kSenseVoice;
// Sets the mel band count and also the width checks on the metadata, so a window of 7 means rows
// of 7 x 80 = 560 values.
constexpr size_t kBands = 80;
// Used on both sides of the decoding: added to the row count for the decoded length, then taken
// off again as leading tokens and as frames in the segment times. The two uses have to agree.
constexpr size_t kRegularSkip = 4;
constexpr size_t kRegularInputs = 4;

// One language: the name callers pass, the metadata key holding its id, and the id used when the
// metadata has none of these keys.
struct LanguageKey {
  std::string_view language;
  std::string_view key;
  int32_t fallback;
};
constexpr std::array<LanguageKey, 6> kLanguages{{{"auto", "lang_auto", 0},
                                                 {"zh", "lang_zh", 3},
                                                 {"en", "lang_en", 4},
                                                 {"ja", "lang_ja", 11},
                                                 {"ko", "lang_ko", 12},
                                                 {"yue", "lang_yue", 7}}};

// True when the file's metadata can be read.
bool file_present(const std::filesystem::path& path) {
  // The error_code overload reports a failure instead of throwing, so an unreadable path gives
  // false just as a missing file does.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"' + names[i] + '"';
  }
  return out + "]";
}

EngineResult<int32_t> read_int(const Session& session, std::string_view key, int32_t fallback) {
  auto value = read_metadata_int(session, key, fallback);
  if (!value) return fail(value.error());
  // The first star opens the result, the second the optional inside it. The second relies on
  // read_metadata_int filling in the fallback when the key is absent.
  return **value;
}

// A window or shift below 1 (a negative value widens to a huge size) cannot stack frames.
EngineResult<size_t> lfr_size(const Session& session, std::string_view key, int32_t fallback) {
  auto value = read_int(session, key, fallback);
  if (!value) return fail(value.error());
  // The test for values below 1 comes first, so the cast sees only positive numbers. The shift is
  // held to the same limit as the window.
  if (*value < 1 || static_cast<size_t>(*value) * kBands > kMaxLfrColumns)
    return fail(EngineError::config(fmt::format("invalid {}: {}", key, *value)));
  return static_cast<size_t>(*value);
}

EngineResult<SenseVoiceMetadata> read_metadata(const Session& session) {
  SenseVoiceMetadata md;
  auto comment = read_model_metadata(session, "comment");
  if (!comment)
    return fail(EngineError::config(
        fmt::format("failed to read metadata 'comment': {}", comment.error().payload())));
  // The match is case-sensitive, and a model without a comment counts as regular.
  md.is_nano = *comment && (*comment)->find("Nano") != std::string::npos;

  // No fallback is passed, so an absent key can be told apart from a value that failed to read;
  // both are errors here.
  auto vocab_size = read_metadata_int(session, "vocab_size", std::nullopt);
  if (!vocab_size) return fail(vocab_size.error());
  if (!*vocab_size) return fail(EngineError::config("Missing required metadata key: vocab_size"));
  md.vocab_size = **vocab_size;

  auto blank = read_int(session, "blank_id", 0);
  if (!blank) return fail(blank.error());
  md.blank_id = *blank;
  // transcribe casts the id to size_t, where a negative one would become a huge index.
  if (md.blank_id < 0)
    return fail(EngineError::config(fmt::format("invalid blank_id: {}", md.blank_id)));
  auto window = lfr_size(session, "lfr_window_size", 7);
  if (!window) return fail(window.error());
  md.lfr_window_size = *window;
  auto shift = lfr_size(session, "lfr_window_shift", 6);
  if (!shift) return fail(shift.error());
  md.lfr_window_shift = *shift;
  auto normalize = read_int(session, "normalize_samples", 0);
  if (!normalize) return fail(normalize.error());
  md.normalize_samples = *normalize != 0;
  // A nano model stops here: the language ids, normalisation ids and statistics keep their
  // defaults, and transcribe does not read them for this variant.
  if (md.is_nano) return md;

  auto with_itn = read_int(session, "with_itn", 14);
  if (!with_itn) return fail(with_itn.error());
  md.with_itn = *with_itn;
  auto without_itn = read_int(session, "without_itn", 15);
  if (!without_itn) return fail(without_itn.error());
  md.without_itn = *without_itn;
  for (const auto& lang : kLanguages) {
    auto id = read_metadata_int(session, lang.key, std::nullopt);
    if (!id) return fail(id.error());
    if (*id) md.language_ids.emplace(lang.language, **id);
  }
  // The fallbacks apply as a whole or not at all. If the metadata holds only lang_en, then "en" is
  // the one known language and "ja" is rejected in transcribe.
  if (md.language_ids.empty())
    for (const auto& lang : kLanguages) md.language_ids.emplace(lang.language, lang.fallback);

  auto neg_mean = read_metadata_floats(session, "neg_mean");
  if (!neg_mean) return fail(neg_mean.error());
  if (*neg_mean) md.neg_mean = std::move(**neg_mean);
  auto inv_stddev = read_metadata_floats(session, "inv_stddev");
  if (!inv_stddev) return fail(inv_stddev.error());
  if (*inv_stddev) md.inv_stddev = std::move(**inv_stddev);
  // transcribe indexes both lists by column without a check, so their length is settled here. An
  // empty neg_mean passes and turns normalisation off, whatever inv_stddev holds.
  const size_t columns = md.lfr_window_size * kBands;
  if (!md.neg_mean.empty() && (md.neg_mean.size() < columns || md.inv_stddev.size() < columns))
    return fail(EngineError::config(fmt::format(
        "normalisation statistics too short: neg_mean has {}, inv_stddev {}, {} needed",
        md.neg_mean.size(), md.inv_stddev.size(), columns)));
  return md;
}

}  // namespace

MelConfig SenseVoiceModel::mel_config(bool normalize_samples) {
  MelConfig c;
  c.sample_rate = 16000;
  c.n_mels = kBands;
  c.frame_length = 400;
  // 160 samples at 16 kHz are 10 ms. assemble_sense_voice_result turns frames into seconds with a
  // fixed 0.01, so the two must change together.
  c.frame_shift = 160;
  c.f_min = 20.0f;
  c.f_max = std::nullopt;
  c.pre_emphasis = 0.97f;
  c.window = WindowType::Hamming;
  c.snip_edges = true;
  c.normalize_samples = normalize_samples;
  return c;
}

// input_names_ is read from the member session_, because the parameter has already been moved
// from. Members are initialised in declaration order, so session_ must be declared before
// input_names_.
SenseVoiceModel::SenseVoiceModel(Session session, SenseVoiceMetadata metadata, TokenMap tokens)
    : session_(std::move(session)),
      input_names_(session_.input_names()),
      metadata_(std::move(metadata)),
      tokens_(std::move(tokens)) {}

EngineResult<SenseVoiceModel> SenseVoiceModel::load(const std::filesystem::path& model_dir) {
  const auto model_path = resolve_model_file(model_dir, "model", Quantization::Int8);
  const auto tokens_path = model_dir / "tokens.txt";
  // Both files are checked before the session is created, so a missing token file is reported
  // without loading the network first.
  if (!file_present(model_path)) return fail(EngineError::model_not_found(model_path));
  if (!file_present(tokens_path)) return fail(EngineError::model_not_found(tokens_path));
  logging::info(kTarget, "Loading SenseVoice model from {}...", model_path.string());

  auto session = create_onnx_session(model_path);
  if (!session) return fail(session.error());
  logging::debug(kTarget, "Model inputs: {}", quoted_list(session->input_names()));

  auto md = read_metadata(*session);
  if (!md) return fail(md.error());
  logging::info(kTarget,
                "Model metadata: vocab_size={}, lfr_window_size={}, lfr_window_shift={}, "
                "is_nano={}",
                md->vocab_size, md->lfr_window_size, md->lfr_window_shift, md->is_nano);

  // transcribe addresses the inputs by position, 0 alone for a nano model and 0 to 3 for a regular
  // one, and relies on this check for the indexes to exist.
  const size_t needed = md->is_nano ? 1 : kRegularInputs;
  if (session->inputs().size() < needed || session->outputs().empty())
    return fail(EngineError::config(
        fmt::format("model declares {} inputs and {} outputs; {} inputs and an output needed",
                    session->inputs().size(), session->outputs().size(), needed)));

  auto tokens = read_token_file(tokens_path);
  if (!tokens) return fail(tokens.error());
  if (md->is_nano) {
    logging::info(kTarget, "FunASR Nano model detected, applying base64 decode to tokens");
    decode_base64_tokens(*tokens);
  }
  return SenseVoiceModel(std::move(*session), std::move(*md), std::move(*tokens));
}

// `language` and `use_itn` have no effect on a nano model. On a regular one an empty language
// selects id 0, and a name not in the table is a config error.
EngineResult<TranscriptionResult> SenseVoiceModel::transcribe(std::span<const float> samples,
                                                              std::string_view language,
                                                              bool use_itn) {
  const auto& md = metadata_;
  auto fbank = MelFeatureExtractor(mel_config(md.normalize_samples)).compute(samples);
  logging::debug(kTarget, "FBANK features: [{}, {}]", fbank.rows, kBands);
  auto lfr = apply_lfr(fbank, md.lfr_window_size, md.lfr_window_shift);
  if (!lfr) return fail(lfr.error());
  logging::debug(kTarget, "After LFR: [{}, {}]", lfr->rows, lfr->cols);
  // Audio too short for a single row gives an empty result without running the network, and before
  // the language is looked up.
  if (lfr->rows == 0) return TranscriptionResult{};
  // The row count is narrowed to int32_t below and is itself an input of a regular model.
  if (lfr->rows > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    return fail(EngineError::inference("recording too long"));

  if (!md.is_nano && !md.neg_mean.empty()) {
    for (size_t r = 0; r < lfr->rows; ++r)
      for (size_t k = 0; k < lfr->cols; ++k) {
        float& x = lfr->data[r * lfr->cols + k];
        // The statistics are stored as negated mean and inverse deviation, hence the sum and the
        // product: x = 5 with -3 and 0.5 gives (5 - 3) x 0.5 = 1.
        x = (x + md.neg_mean[k]) * md.inv_stddev[k];
      }
  }

  const int32_t rows = static_cast<int32_t>(lfr->rows);
  const std::array<int64_t, 3> feature_shape{1, rows, static_cast<int64_t>(lfr->cols)};
  const std::array<int64_t, 1> scalar_shape{1};
  RunInputs inputs;
  // The tensor borrows the feature buffer, so normalisation has to be finished by now and `lfr`
  // must stay alive until the run returns.
  auto features = borrow_tensor<float>(lfr->data, feature_shape);
  if (!features) return fail(features.error());
  inputs.add(input_names_[0], std::move(*features));
  if (!md.is_nano) {
    int32_t language_id = 0;
    if (!language.empty()) {
      auto it = md.language_ids.find(std::string(language));
      if (it == md.language_ids.end())
        return fail(EngineError::config(fmt::format("Unknown language: {}", language)));
      language_id = it->second;
    }
    // The order is that of model inputs 1 to 3. With 100 rows, "en" and text normalisation on, the
    // fallback ids give 100, 4, 14.
    const std::array<int32_t, 3> values{rows, language_id, use_itn ? md.with_itn : md.without_itn};
    for (size_t i = 0; i < values.size(); ++i) {
      auto value = copy_tensor<int32_t>(std::span(&values[i], 1), scalar_shape);
      if (!value) return fail(value.error());
      inputs.add(input_names_[i + 1], std::move(*value));
    }
  }

  auto outputs = session_.run(inputs);
  if (!outputs) return fail(outputs.error());
  if (!outputs->first()) return fail(EngineError::inference("model returned no output"));
  auto logits = tensor_view<float>(*outputs->first());
  if (!logits) return fail(logits.error());
  if (logits->rank() != 3)
    return fail(EngineError::inference(fmt::format(
        "expected logits of shape [batch, frame, vocabulary], got {}", format_list(logits->shape))));
  logging::debug(kTarget, "Logits shape: {}", format_list(logits->shape));

  auto scores = CtcScores::contiguous(logits->data, static_cast<size_t>(logits->dim(0)),
                                      static_cast<size_t>(logits->dim(1)),
                                      static_cast<size_t>(logits->dim(2)));
  if (!scores) return fail(scores.error());
  // For a regular model 100 rows mean 104 output frames to decode; a nano model's whole frame axis
  // is used.
  const std::array<size_t, 1> lengths{md.is_nano ? static_cast<size_t>(logits->dim(1))
                                                 : lfr->rows + kRegularSkip};
  auto decoded = ctc_greedy_decode(*scores, lengths, static_cast<size_t>(md.blank_id));
  if (!decoded) return fail(decoded.error());
  if (decoded->empty()) return fail(EngineError::inference("model returned an empty batch"));
  return assemble_sense_voice_result(decoded->front(), tokens_, md.is_nano ? 0 : kRegularSkip,
                                     md.lfr_window_shift);
}

// Each joined piece becomes one segment, while the full text is built alongside. When no more than
// `skip` tokens were decoded there is nothing after the prefix, and the result stays empty.
TranscriptionResult assemble_sense_voice_result(const CtcResult& decoded, const TokenMap& tokens,
                                                size_t skip, size_t lfr_window_shift) {
  TranscriptionResult result;
  if (decoded.token_ids.size() <= skip) return result;
  // One output frame covers `lfr_window_shift` feature frames of 10 ms, so a shift of 6 gives 0.06
  // s.
  const float step = static_cast<float>(lfr_window_shift) * 0.01f;
  std::vector<std::string_view> pieces;
  for (size_t i = skip; i < decoded.token_ids.size(); ++i) {
    auto it = tokens.find(decoded.token_ids[i]);
    // An unknown id still adds an empty piece. Without it the later positions would slip, and
    // joined.sources would point at the wrong tokens. The views point into `tokens`, so nothing is
    // copied here.
    pieces.push_back(it == tokens.end() ? std::string_view() : std::string_view(it->second));
  }
  // A run of byte pieces is one segment, starting at its first byte's frame.
  auto joined = decode_byte_pieces(pieces);
  std::string text;
  std::vector<TranscriptionSegment> segments;
  for (size_t k = 0; k < joined.texts.size(); ++k) {
    std::string piece = std::move(joined.texts[k]);
    // Sources count from the first piece after the prefix, so with skip = 4 source 2 is token 6.
    const size_t i = skip + joined.sources[k];
    text += replace_all(piece, kWordMark, " ");
    // Both sides are made signed before subtracting, so a frame below `skip` gives a negative
    // number instead of wrapping round. Frame 10 with skip = 4 gives 6, which is 0.36 s at a step
    // of 0.06.
    const auto frame =
        static_cast<int64_t>(decoded.frame_indices[i]) - static_cast<int64_t>(skip);
    const float start = static_cast<float>(frame) * step;
    // A segment lasts until the next one starts. The 0.06 s end set below is provisional, and only
    // the last segment keeps it.
    if (!segments.empty()) segments.back().end = start;
    segments.push_back({start, start + 0.06f, std::move(piece)});
  }
  // Closes the gap that a separate apostrophe piece leaves, so "it 's" reads "it's". This changes
  // the full text only; the segments keep their pieces.
  result.text = replace_all(trim_white_space(text), " '", "'");
  result.segments = std::move(segments);
  return result;
}

}  // namespace murvelle::engines::onnx
