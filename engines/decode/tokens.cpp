/*
 * Reads token and vocabulary files into tables and turns ids back into text. Both readers load the
 * file through read_token_text and walk it with for_each_line, but their layouts differ:
 * read_token_file takes the id after the last white space, read_vocabulary the field after the
 * first space. With a vocabulary, collect_vocabulary_pieces looks up the ids and
 * join_vocabulary_pieces makes one string of the result. decode_base64_tokens is a separate pass
 * over a finished TokenMap.
 */
#include "engines/decode/tokens.hpp"

#include <fmt/format.h>

#include "engines/decode/sentencepiece.hpp"
#include "engines/decode/text.hpp"
#include "engines/model_files.hpp"
#include "lib/logging.hpp"
#include "utils/text.hpp"

namespace murvelle::engines {
namespace {

constexpr std::string_view kTarget = log_target::kTokens;

// Lines split at "\n", one trailing "\r" removed.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  size_t start = 0;
  // "<=" lets start reach the end, so "a\n" yields "a" and then "", and an empty text yields one
  // empty line. Both readers skip empty lines.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (end == text.size()) break;
    start = end + 1;
  }
}

std::optional<int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d <= limit without overflowing. For 9223372036854775808 the last step
    // compares 922337203685477580 with (limit - 8) / 10: that is 922337203685477579 for a positive
    // number, which is refused, and 922337203685477580 after a minus sign, which passes as the
    // smallest int64_t.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Position of the last white-space code point and its length, or npos.
size_t last_white_space(std::string_view line, size_t& length) {
  // Scans from the front because next_code_point has to start at a lead byte; each hit overwrites
  // the one before. `length` is set only on a hit, so callers must test for npos before using it.
  size_t found = std::string_view::npos;
  for (size_t i = 0; i < line.size();) {
    size_t n;
    char32_t c = next_code_point(line, i, n);
    if (is_white_space(c)) {
      found = i;
      length = n;
    }
    i += n;
  }
  return found;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

EngineResult<std::string> read_token_text(const std::filesystem::path& path) {
  auto text = read_model_file(path, kMaxTokenFileBytes);
  if (!text) return fail(text.error());
  if (!utils::is_valid_utf8(*text))
    return fail(EngineError::io(path, "stream did not contain valid UTF-8"));
  return text;
}

EngineResult<TokenMap> read_token_file(const std::filesystem::path& path) {
  auto text = read_token_text(path);
  if (!text) return fail(text.error());
  TokenMap map;
  for_each_line(*text, [&](std::string_view raw) {
    std::string_view line = trim_white_space(raw);
    if (line.empty()) return;
    size_t ws_len = 0;
    // Splitting at the last white space lets a text contain spaces: "new york 7" gives "new york"
    // and 7. A line with a single field has none left after trimming and is skipped.
    size_t at = last_white_space(line, ws_len);
    if (at == std::string_view::npos) return;
    auto id = parse_i64(line.substr(at + ws_len));
    if (!id) return;
    // A later line with the same id replaces the earlier text.
    map[*id] = std::string(line.substr(0, at));
  });
  logging::info(kTarget, "Loaded {} tokens from {}", map.size(), path.string());
  return map;
}

std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    size_t pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding is accepted only in the last two places of the final group; elsewhere "=" falls
      // through to base64_value and is refused.
      if (c == '=' && last && k >= 2) {
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad) return std::nullopt;  // data after padding
      v[k] = base64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // "TQ==" has the values 19 and 16, so bits is 0x4D0000 and one byte, "M", comes out. "TR=="
    // would give the same byte but leaves 0x1000 in the unused bits, so it is refused.
    uint32_t bits = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) |
                    uint32_t(v[3]);
    // Canonical form: the bits that padding leaves unused are zero.
    if ((pad == 1 && (bits & 0xFF)) || (pad == 2 && (bits & 0xFFFF))) return std::nullopt;
    out += static_cast<char>(bits >> 16);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

void decode_base64_tokens(TokenMap& tokens) {
  for (auto& [id, text] : tokens) {
    auto decoded = decode_base64(text);
    // Text that merely looks like base64 is often kept by the UTF-8 test: "abcd" decodes to 69 B7
    // 1D, which is not UTF-8, so it stays "abcd".
    if (decoded && utils::is_valid_utf8(*decoded)) text = std::move(*decoded);
  }
}

EngineResult<Vocabulary> read_vocabulary(const std::filesystem::path& path) {
  auto text = read_token_text(path);
  if (!text) return fail(text.error());
  // The views point into *text, which must stay alive and unchanged until the table is filled.
  std::vector<std::pair<std::string_view, uint64_t>> entries;
  Vocabulary vocab;
  uint64_t largest = 0;
  std::optional<EngineError> error;
  for_each_line(*text, [&](std::string_view raw) {
    // for_each_line cannot be stopped early, so the lines after the first error are passed over
    // here.
    if (error) return;
    std::string_view line = trim_end_white_space(raw);
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return;
    std::string_view token = line.substr(0, sp);
    std::string_view rest = line.substr(sp + 1);
    std::string_view id_text = rest.substr(0, rest.find(' '));
    auto id = parse_u64(id_text);
    if (!id) return;
    // Checked before the id is used: it bounds the table allocated below and makes the cast of the
    // blank id to int32_t lossless.
    if (*id >= kMaxVocabularySize) {
      error = EngineError::io(fmt::format("invalid vocabulary id {} in {}: the limit is {}", *id,
                                          path.string(), kMaxVocabularySize));
      return;
    }
    if (token == "<blk>") vocab.blank_id = static_cast<int32_t>(*id);
    entries.emplace_back(token, *id);
    largest = std::max(largest, *id);
  });
  if (error) return fail(*error);
  // Sized once the largest id is known, since lines may come in any order. Ids without a line keep
  // "", and the last line wins for a repeated id.
  vocab.tokens.assign(largest + 1, std::string());
  for (const auto& [token, id] : entries) vocab.tokens[id] = replace_all(token, kWordMark, " ");
  logging::info(kTarget, "Loaded {} vocab tokens from {}", vocab.tokens.size(), path.string());
  return vocab;
}

std::vector<std::string_view> collect_vocabulary_pieces(std::span<const int64_t> ids,
                                                        const Vocabulary& vocabulary) {
  std::vector<std::string_view> pieces;
  for (int64_t id : ids) {
    if (id < 0 || static_cast<uint64_t>(id) >= vocabulary.tokens.size()) continue;
    const std::string& t = vocabulary.tokens[static_cast<size_t>(id)];
    // Only "<unk>" is dropped by name. An id whose text is "<blk>" would be kept, so blanks have
    // to be removed from `ids` beforehand.
    if (t == "<unk>") continue;
    pieces.push_back(t);
  }
  return pieces;
}

std::string join_vocabulary_pieces(std::span<const std::string_view> pieces) {
  // "▁" is replaced before byte pieces are decoded, so that bytes stay as they were written.
  std::vector<std::string> spaced;
  spaced.reserve(pieces.size());
  for (auto p : pieces) spaced.push_back(replace_all(p, kWordMark, " "));
  std::string joined;
  for (const auto& p : decode_byte_pieces(spaced).texts) joined += p;
  return replace_all(trim_white_space(joined), " '", "'");
}

}  // namespace murvelle::engines
