/*
 * Builds the id-to-piece table of a model from the text of its tokenizer JSON and joins generated
 * ids into text. `load` reads the file and hands it to `parse`, which refuses a vocabulary without
 * a single usable entry. `decode` collects the pieces first and converts them together, because
 * the bytes of one character may be spread over several pieces.
 */
#include "engines/onnx/moonshine/moonshine_tokenizer.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "utils/strict_json.hpp"

#include "engines/decode/sentencepiece.hpp"
#include "engines/decode/text.hpp"
#include "engines/onnx/moonshine/side_file.hpp"

namespace murvelle::engines::onnx {
namespace {

constexpr std::string_view kNoVocabulary = "No vocabulary found in tokenizer.json";

// A JSON integer >= 0 (fractions, negatives and other types are not ids).
std::optional<uint64_t> non_negative_integer(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

}  // namespace

EngineResult<MoonshineTokenizer> MoonshineTokenizer::load(const std::filesystem::path& path) {
  auto text = read_model_side_file(path);
  if (!text) return fail(text.error());
  return parse(*text);
}

EngineResult<MoonshineTokenizer> MoonshineTokenizer::parse(std::string_view json_text) {
  // The reader's text names the line and column.
  auto parsed = utils::read_json_bounded(json_text);
  if (!parsed) return fail(EngineError::config(parsed.error()));
  const nlohmann::json root = std::move(*parsed);
  if (!root.is_object()) return fail(EngineError::config(std::string(kNoVocabulary)));
  auto model = root.find("model");
  if (model == root.end() || !model->is_object())
    return fail(EngineError::config(std::string(kNoVocabulary)));
  auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_object())
    return fail(EngineError::config(std::string(kNoVocabulary)));

  MoonshineTokenizer tokenizer;
  // Members come in ascending byte order of the piece, so of two pieces sharing an id the
  // later one wins.
  for (const auto& [piece, value] : vocab->items()) {
    // An entry whose value is not an id is skipped rather than refused. Ids are cut to 32 bits,
    // the same width `decode` looks up.
    if (auto id = non_negative_integer(value))
      tokenizer.vocab_[static_cast<uint32_t>(*id)] = piece;
  }
  if (tokenizer.vocab_.empty()) return fail(EngineError::config(std::string(kNoVocabulary)));

  auto added = root.find("added_tokens");
  // The list is optional: when it is missing or not an array, no id counts as special.
  if (added != root.end() && added->is_array()) {
    for (const auto& token : *added) {
      if (!token.is_object()) continue;
      auto special = token.find("special");
      auto id = token.find("id");
      // Only an explicit boolean true marks a token as special; a missing flag leaves it in the
      // text.
      if (special == token.end() || !special->is_boolean() || !special->get<bool>()) continue;
      if (id == token.end()) continue;
      if (auto value = non_negative_integer(*id))
        tokenizer.special_ids_.push_back(static_cast<uint32_t>(*value));
    }
  }
  return tokenizer;
}

std::string MoonshineTokenizer::decode(std::span<const int64_t> ids) const {
  std::vector<std::string> pieces;
  for (int64_t raw : ids) {
    // Negative ids wrap instead of failing: -1 becomes 4294967295, which is then looked up like
    // any other id.
    const auto id = static_cast<uint32_t>(static_cast<uint64_t>(raw));
    if (std::find(special_ids_.begin(), special_ids_.end(), id) != special_ids_.end()) continue;
    auto it = vocab_.find(id);
    if (it == vocab_.end()) continue;
    pieces.push_back(replace_all(it->second, kWordMark, " "));
  }
  std::string text;
  for (const auto& piece : decode_byte_pieces(pieces).texts) text += piece;
  // Just one space goes, the one a leading word mark leaves behind; a second one stays.
  if (text.starts_with(' ')) text.erase(0, 1);
  return text;
}

}  // namespace murvelle::engines::onnx
