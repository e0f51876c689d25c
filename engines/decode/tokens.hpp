#pragma once
// Token lists ("tokens.txt": text and id per line) and vocabularies ("vocab.txt": token and
// id per line, with a "<blk>" blank), and turning ids into text with them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engines/engine.hpp"

namespace murvelle::engines {

// Token texts as stored in the file, by id.
using TokenMap = std::unordered_map<int64_t, std::string>;

struct Vocabulary {
  // Dense by id (largest id + 1 entries, "" where the file has none), "▁" replaced by " ".
  std::vector<std::string> tokens;
  std::optional<int32_t> blank_id;  // the id of "<blk>"
};

// Largest vocabulary table read_vocabulary builds; a file naming a larger id is malformed.
// Real vocabularies hold some thousands to tens of thousands of pieces, and the table is
// sized by the largest id, so a one-line file must not make it much larger than that.
inline constexpr uint64_t kMaxVocabularySize = uint64_t{1} << 20;
// Largest token or vocabulary file read.
inline constexpr uint64_t kMaxTokenFileBytes = uint64_t{256} << 20;

// A token or vocabulary file's text: Io when it is missing, not a regular file, larger than
// kMaxTokenFileBytes, unreadable or not UTF-8.
EngineResult<std::string> read_token_text(const std::filesystem::path& path);

// Malformed lines are skipped; reading failures (missing, unreadable, not UTF-8) are Io.
EngineResult<TokenMap> read_token_file(const std::filesystem::path& path);
// Texts that are canonical standard base64 of UTF-8 are replaced by the decoded text.
void decode_base64_tokens(TokenMap& tokens);
// Io also for an id at or above kMaxVocabularySize.
EngineResult<Vocabulary> read_vocabulary(const std::filesystem::path& path);

// The texts of the ids, skipping ids out of range and "<unk>"; views into `vocabulary`.
std::vector<std::string_view> collect_vocabulary_pieces(std::span<const int64_t> ids,
                                                        const Vocabulary& vocabulary);
// Concatenated with byte pieces decoded and "▁" as " ", trimmed, " '" joined to "'".
std::string join_vocabulary_pieces(std::span<const std::string_view> pieces);

// Canonical standard base64 (A-Z a-z 0-9 + /, "=" padding); nullopt when not canonical.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace murvelle::engines
