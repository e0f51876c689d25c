#include "engines/decode/sentencepiece.hpp"

#include "engines/decode/text.hpp"

namespace murvelle::engines {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<uint8_t> parse_byte_piece(std::string_view piece) {
  if (piece.size() != 6 || piece.substr(0, 3) != "<0x" || piece[5] != '>') return std::nullopt;
  // An unsigned base-16 parse of the two characters, which admits a leading '+'.
  char a = piece[3], b = piece[4];
  if (a == '+') {
    int v = hex_value(b);
    return v < 0 ? std::nullopt : std::optional<uint8_t>(static_cast<uint8_t>(v));
  }
  int hi = hex_value(a), lo = hex_value(b);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<uint8_t>(hi * 16 + lo);
}

std::string sentencepiece_to_text(std::span<const std::string> vocabulary,
                                  std::span<const uint64_t> ids) {
  std::string bytes;
  for (uint64_t id : ids) {
    if (id >= vocabulary.size()) continue;
    const std::string& piece = vocabulary[static_cast<size_t>(id)];
    if (trim_white_space(piece).empty()) continue;
    if (piece.starts_with("<|") || piece == "<unk>" || piece == "<pad>") continue;
    if (auto byte = parse_byte_piece(piece))
      bytes += static_cast<char>(*byte);
    else
      bytes += piece;
  }
  std::string text = decode_utf8_lossy(bytes);
  return replace_all(trim_white_space(text), " '", "'");
}

}  // namespace murvelle::engines
