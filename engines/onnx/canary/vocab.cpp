// Canary vocabulary reading and task prompts.
#include <array>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "engines/decode/sentencepiece.hpp"
#include "engines/decode/text.hpp"
#include "engines/decode/tokens.hpp"
#include "engines/onnx/canary/canary.hpp"
#include "lib/logging.hpp"

namespace murvelle::engines::onnx {
namespace {

constexpr std::string_view kTarget = log_target::kCanaryVocab;
constexpr std::string_view kEndOfText = "<|endoftext|>";

// Signed decimal with an optional sign; the reasons read as the integer parser's own.
tl::expected<int64_t, std::string> parse_id(std::string_view text) {
  // The sign is split off only so the rest can be checked digit by digit. A lone "-" therefore
  // leaves no digits and is refused, and "+5" is handed on as "5", because std::from_chars accepts
  // no leading plus.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (text.empty()) return tl::unexpected(std::string("cannot parse integer from empty string"));
  if (digits.empty()) return tl::unexpected(std::string("invalid digit found in string"));
  // This check must come before std::from_chars: "+-5" leaves "-5" after the first sign is
  // removed, which from_chars would gladly read as minus five.
  for (char c : digits)
    if (c < '0' || c > '9') return tl::unexpected(std::string("invalid digit found in string"));
  // Parsed with its sign so that the most negative value fits.
  std::string signed_digits = negative ? "-" + std::string(digits) : std::string(digits);
  int64_t value = 0;
  auto [end, ec] =
      std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  // The digits are known to be good here, so only the size can be at fault. 9223372036854775808 is
  // refused as too large, while -9223372036854775808 still fits.
  if (ec == std::errc::result_out_of_range)
    return tl::unexpected(std::string(negative ? "number too small to fit in target type"
                                               : "number too large to fit in target type"));
  if (ec != std::errc() || end != signed_digits.data() + signed_digits.size())
    return tl::unexpected(std::string("invalid digit found in string"));
  return value;
}

}  // namespace

std::string_view canary_variant_name(CanaryVariant variant) {
  return variant == CanaryVariant::V2 ? "V2" : "Flash";
}

EngineResult<CanaryVocab> CanaryVocab::load(const std::filesystem::path& path) {
  // Failures name the file: "cannot read <path>: <reason>".
  auto text = read_token_text(path);
  if (!text) return fail(EngineError::config("Failed to read vocab file: " + text.error().payload()));
  return parse(*text, path.string());
}

// Reads one "piece id" pair per line and fails on the first bad line, so a partly filled
// vocabulary is never returned. `source` serves only the final log message; the errors give a line
// number but not the file.
EngineResult<CanaryVocab> CanaryVocab::parse(std::string_view text, std::string_view source) {
  CanaryVocab vocab;
  size_t line_no = 0;
  // A last line without a newline ends at the text's size, and the next position then lies past
  // it, which ends the loop.
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // Counted before blank lines are skipped, so the numbers in the errors match those an editor
    // shows.
    ++line_no;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line);
    if (line.empty()) continue;
    // The last space separates the two, so a piece may hold spaces itself: "a b 7" gives the piece
    // "a b" with id 7.
    const size_t space = line.rfind(' ');
    if (space == std::string_view::npos)
      return fail(EngineError::config(
          fmt::format("Invalid vocab line {}: missing space separator", line_no)));
    auto id = parse_id(line.substr(space + 1));
    if (!id)
      return fail(
          EngineError::config(fmt::format("Invalid token ID on line {}: {}", line_no, id.error())));
    std::string piece(line.substr(0, space));
    // The piece is copied here and moved on the next line, so the order matters. A repeated key
    // keeps its last value in each map separately: after "a 1" and "b 1", id 1 reads back as "b",
    // yet both texts still map to 1.
    vocab.id_to_token[*id] = piece;
    vocab.token_to_id[std::move(piece)] = *id;
  }
  auto eot = vocab.token_to_id.find(std::string(kEndOfText));
  if (eot == vocab.token_to_id.end())
    return fail(EngineError::config("Vocabulary missing required <|endoftext|> token"));
  vocab.end_of_text_id = eot->second;
  // Counts distinct texts, so a piece listed twice counts once.
  vocab.token_count = vocab.token_to_id.size();
  logging::info(kTarget, "Loaded vocabulary with {} tokens from {}", vocab.token_count, source);
  return vocab;
}

EngineResult<std::vector<int64_t>> CanaryModel::build_prompt(
    const std::unordered_map<std::string, int64_t>& token_to_id, std::string_view source_language,
    std::string_view target_language, bool punctuation, bool itn) {
  const std::array<std::string, 9> pieces{
      "<|startofcontext|>",
      "<|startoftranscript|>",
      "<|emo:undefined|>",
      fmt::format("<|{}|>", source_language),
      fmt::format("<|{}|>", target_language),
      punctuation ? "<|pnc|>" : "<|nopnc|>",
      itn ? "<|itn|>" : "<|noitn|>",
      "<|notimestamp|>",
      "<|nodiarize|>"};
  // The order of the pieces is the order of the prompt, and one missing piece fails the whole
  // call, so success means exactly nine ids. Transcribing "en" to "en" puts the same id in both
  // language slots.
  std::vector<int64_t> ids;
  ids.reserve(pieces.size());
  for (const auto& piece : pieces) {
    auto it = token_to_id.find(piece);
    if (it == token_to_id.end())
      return fail(EngineError::config("Prompt token not found in vocabulary: " + piece));
    // A negative id can only index the decoder's embedding from its end.
    if (it->second < 0)
      return fail(EngineError::config(
          fmt::format("Prompt token {} has the negative id {}", piece, it->second)));
    ids.push_back(it->second);
  }
  logging::debug(kTarget, "Built prompt ({} tokens): {}", ids.size(), format_list(ids));
  return ids;
}

std::string CanaryModel::assemble_text(std::span<const int64_t> ids, const CanaryVocab& vocab) {
  std::vector<std::string> pieces;
  for (int64_t id : ids) {
    auto it = vocab.id_to_token.find(id);
    if (it == vocab.id_to_token.end()) continue;
    const std::string& piece = it->second;
    // Only the opening "<|" is tested, so control tokens such as <|endoftext|> drop out of the
    // text, as does any other piece that starts this way.
    if (piece.size() >= 2 && piece.starts_with("<|")) continue;
    pieces.push_back(replace_all(piece, kWordMark, " "));
  }
  std::string joined;
  for (const auto& text : decode_byte_pieces(pieces).texts) joined += text;
  // A word mark on the first piece has become a leading space, which this trim removes.
  return std::string(trim_white_space(joined));
}

}  // namespace murvelle::engines::onnx
