/*
 * Runs a greedy transducer search and turns its result into timed text. transducer_greedy_decode
 * feeds the network one encoder frame at a time, together with the last emitted token and two
 * prediction states, and records each emitted id with its frame. assemble_utterance maps those ids
 * and frames to token texts and seconds. From there build_timed_tokens gives the tokens an end,
 * group_words joins them into words and group_segments cuts the words into sentences, each step
 * working on the result of the one before.
 */
#include "engines/decode/transducer.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "engines/decode/sentencepiece.hpp"
#include "engines/decode/text.hpp"
#include "lib/logging.hpp"

namespace murvelle::engines {
namespace {

// The search is the decoding half of the Parakeet engine and logs under its target.
constexpr std::string_view kTarget = log_target::kParakeet;

// The middle axis is set to 1 whatever the model declares, so only the outer two must be known
// sizes: a declared [2, -1, 640] gives zeros of [2, 1, 640], while a negative outer size cannot be
// allocated and is an error.
EngineResult<Ort::Value> initial_state(const onnx::Session& session, const std::string& name) {
  const onnx::ValueInfo* info = session.input(name);
  if (!info) return fail(EngineError::inference("Missing input: " + name));
  if (!info->is_tensor())
    return fail(EngineError::inference("Failed to get tensor shape for " + name));
  const auto& s = info->shape;
  if (s.size() < 3 || s[0] < 0 || s[2] < 0)
    return fail(EngineError::inference(
        fmt::format("Unsupported declared shape of {}: {}", name, format_list(s))));
  std::array<int64_t, 3> shape{s[0], 1, s[2]};
  return onnx::zero_tensor<float>(shape);
}

}  // namespace

EngineResult<TransducerEmissions> transducer_greedy_decode(onnx::Session& decoder_joint,
                                                           const onnx::TensorView<float>& frames,
                                                           int64_t valid_frames,
                                                           size_t vocab_size, uint32_t blank_idx) {
  auto state_1 = initial_state(decoder_joint, "input_states_1");
  if (!state_1) return fail(state_1.error());
  auto state_2 = initial_state(decoder_joint, "input_states_2");
  if (!state_2) return fail(state_2.error());
  if (frames.rank() != 2)
    return fail(EngineError::inference(
        fmt::format("Encoder frames must have two axes, got {}", format_list(frames.shape))));

  const auto total = static_cast<size_t>(frames.dim(0));
  const auto depth = static_cast<size_t>(frames.dim(1));
  size_t length = 0;
  if (valid_frames < 0 || static_cast<uint64_t>(valid_frames) > total) {
    // A length outside the frames would walk past them; decode what exists.
    logging::warn(kTarget, "Encoded length {} outside the {} encoder frames; clamped",
                  valid_frames, total);
    length = valid_frames < 0 ? 0 : total;
  } else {
    length = static_cast<size_t>(valid_frames);
  }

  TransducerEmissions out;
  std::vector<float> frame(depth);
  const std::array<int64_t, 3> frame_shape{1, static_cast<int64_t>(depth), 1};
  // The blank stands in as the previous token until something has been emitted.
  std::array<int32_t, 1> target{static_cast<int32_t>(blank_idx)};
  std::array<int32_t, 1> target_length{1};
  const std::array<int64_t, 2> target_shape{1, 1};
  const std::array<int64_t, 1> length_shape{1};
  Ort::Value s1 = std::move(*state_1), s2 = std::move(*state_2);

  // `symbols` counts the emissions on frame t, and `loaded` is the frame now held in `frame`, so
  // that several emissions on one frame copy it once. Its start value matches no t, which forces
  // the first copy.
  size_t t = 0, symbols = 0, loaded = std::numeric_limits<size_t>::max();
  // A pass either moves to the next frame or emits, and the emission that reaches
  // MAX_SYMBOLS_PER_FRAME moves on as well. The network therefore runs at most 10 times per frame
  // and the loop ends.
  while (t < length) {
    if (loaded != t) {
      std::copy_n(frames.data.begin() + static_cast<ptrdiff_t>(t * depth), depth, frame.begin());
      loaded = t;
    }
    onnx::RunInputs inputs;
    auto enc = onnx::borrow_tensor<float>(frame, frame_shape);
    auto tgt = onnx::borrow_tensor<int32_t>(target, target_shape);
    auto len = onnx::borrow_tensor<int32_t>(target_length, length_shape);
    if (!enc) return fail(enc.error());
    if (!tgt) return fail(tgt.error());
    if (!len) return fail(len.error());
    inputs.add("encoder_outputs", std::move(*enc));
    inputs.add("targets", std::move(*tgt));
    inputs.add("target_length", std::move(*len));
    inputs.add_ref("input_states_1", s1);
    inputs.add_ref("input_states_2", s2);
    auto run = decoder_joint.run(inputs);
    if (!run) return fail(run.error());

    auto scores = run->get<float>("outputs");
    if (!scores) return fail(scores.error());
    auto next_1 = run->get<float>("output_states_1");
    if (!next_1) return fail(next_1.error());
    auto next_2 = run->get<float>("output_states_2");
    if (!next_2) return fail(next_2.error());
    for (const auto* st : {&*next_1, &*next_2})
      if (st->rank() != 3)
        return fail(EngineError::inference(fmt::format(
            "incompatible shapes: a prediction state of shape {} needs three axes",
            format_list(st->shape))));
    if (scores->rank() < 1 || scores->dim(0) < 1)
      return fail(EngineError::inference(
          fmt::format("Unexpected shape of outputs: {}", format_list(scores->shape))));
    // Row-major output: item 0 is the first 1/dim(0) of the values.
    auto row = scores->data.first(scores->data.size() / static_cast<size_t>(scores->dim(0)));
    const size_t n = std::min(row.size(), vocab_size);
    size_t k = blank_idx;
    if (n > 0) {
      // Starting at -infinity and comparing with ">=" lets a row of nothing but -infinity still
      // pick an index, and gives ties to the later one: {0.5, 0.9, 0.9} picks 2. A NaN score never
      // passes the comparison.
      float best = -std::numeric_limits<float>::infinity();
      k = 0;
      for (size_t i = 0; i < n; ++i)
        if (row[i] >= best) {
          best = row[i];
          k = i;
        }
    }

    // A blank, or a row without scores, only moves on in time. The target and both states stay
    // those of the last emission, and the new states of this run are discarded.
    if (n == 0 || k == blank_idx) {
      ++t;
      symbols = 0;
      continue;
    }
    // The states and the target change together, so the next run continues from the token just
    // emitted.
    s1 = std::move(*run->take("output_states_1"));
    s2 = std::move(*run->take("output_states_2"));
    out.ids.push_back(static_cast<int32_t>(k));
    out.frames.push_back(t);
    target[0] = static_cast<int32_t>(k);
    if (++symbols == MAX_SYMBOLS_PER_FRAME) {
      ++t;
      symbols = 0;
    }
  }
  return out;
}

std::string clean_token_spacing(std::string_view joined) {
  std::string out;
  out.reserve(joined.size());
  for (size_t i = 0; i < joined.size();) {
    size_t n;
    char32_t c = next_code_point(joined, i, n);
    if (!is_white_space(c)) {
      out.append(joined.substr(i, n));
      i += n;
      continue;
    }
    const bool at_start = i == 0;
    i += n;
    if (at_start || i >= joined.size()) continue;
    size_t m;
    // Only the last white space of a run can have a word character next, so "a  b" keeps one
    // space. In "Hi , you" the space before the comma goes, which gives "Hi, you".
    if (is_word_char(next_code_point(joined, i, m))) out += ' ';
  }
  return out;
}

ParakeetUtterance assemble_utterance(std::span<const int32_t> ids,
                                     std::span<const size_t> frames,
                                     std::span<const std::string> vocab) {
  // An id outside the vocabulary still adds an empty piece, so that pieces[i] keeps matching
  // frames[i]; decoded.sources is used as an index into `frames` below. An empty piece also ends a
  // run of byte pieces.
  std::vector<std::string_view> pieces;
  pieces.reserve(ids.size());
  for (int32_t id : ids)
    pieces.push_back(id >= 0 && static_cast<size_t>(id) < vocab.size()
                         ? std::string_view(vocab[static_cast<size_t>(id)])
                         : std::string_view());
  // A run of byte pieces is one token, timed where its first byte was emitted.
  auto decoded = decode_byte_pieces(pieces);
  ParakeetUtterance u;
  std::string joined;
  for (size_t i = 0; i < decoded.texts.size(); ++i) {
    joined += decoded.texts[i];
    const size_t source = decoded.sources[i];
    // Frame 25 becomes 2.0 seconds. With fewer frames than ids, timestamps can come out shorter
    // than tokens; build_timed_tokens then pairs only as many as the shorter list has.
    if (source < frames.size())
      u.timestamps.push_back(static_cast<float>(frames[source]) * FRAME_SECONDS);
  }
  u.tokens = std::move(decoded.texts);
  u.text = clean_token_spacing(joined);
  return u;
}

std::vector<TimedToken> build_timed_tokens(std::span<const std::string> tokens,
                                           std::span<const float> timestamps) {
  std::vector<TimedToken> out;
  const size_t n = std::min(tokens.size(), timestamps.size());
  for (size_t i = 0; i < n; ++i) {
    TimedToken t;
    t.text = tokens[i];
    t.start = timestamps[i];
    // Timestamps 0.8 and 1.2 give the spans 0.8 to 1.2 and 1.2 to 1.25. The test uses
    // timestamps.size() rather than n, so a surplus timestamp still ends the last token.
    t.end = i + 1 < timestamps.size() ? timestamps[i + 1] : t.start + LAST_TOKEN_SECONDS;
    t.whitespace_only = trim_white_space(t.text).empty();
    out.push_back(std::move(t));
  }
  return out;
}

TimedWord build_word(std::span<const TimedToken> tokens) {
  TimedWord w;
  std::string text;
  for (const auto& t : tokens) {
    std::string_view piece = t.text;
    // Removes one leading space per token, so " Hel" and "lo" join to "Hello"; the trim after the
    // loop deals with the outer ends.
    if (piece.starts_with(' ')) piece.remove_prefix(1);
    text += piece;
  }
  w.text = std::string(trim_white_space(text));
  if (!tokens.empty()) {
    w.start = tokens.front().start;
    w.end = tokens.back().end;
  }
  w.tokens.assign(tokens.begin(), tokens.end());
  return w;
}

std::vector<TimedWord> group_words(std::span<const TimedToken> tokens) {
  std::vector<TimedWord> words;
  std::vector<TimedToken> current;
  for (const auto& t : tokens) {
    if (t.whitespace_only) continue;
    // A token without a leading space, such as ".", stays with the word before it. That is how a
    // sentence mark gets into the word text that group_segments searches.
    if (t.text.starts_with(' ') && !current.empty()) {
      words.push_back(build_word(current));
      current.clear();
    }
    current.push_back(t);
  }
  if (!current.empty()) words.push_back(build_word(current));
  return words;
}

std::vector<TranscriptionSegment> group_segments(std::span<const TimedWord> words) {
  std::vector<TranscriptionSegment> segments;
  size_t first = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    const bool closes = words[i].text.find_first_of(".!?") != std::string::npos;
    // The last word closes a segment even without a mark, so trailing words are not lost: "Hi.",
    // "you", "there" gives "Hi." and "you there".
    if (!closes && i + 1 < words.size()) continue;
    TranscriptionSegment s;
    for (size_t k = first; k <= i; ++k) {
      if (k > first) s.text += ' ';
      s.text += words[k].text;
    }
    s.start = words[first].start;
    s.end = words[i].end;
    segments.push_back(std::move(s));
    first = i + 1;
  }
  return segments;
}

}  // namespace murvelle::engines
