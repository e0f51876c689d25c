/*
 * Turns SentencePiece pieces into text, treating pieces such as "<0x0A>" as raw bytes. Both
 * overloads of decode_byte_pieces share one template, which gathers neighbouring byte pieces and
 * decodes them together, because one character may be spread over several pieces.
 * sentencepiece_to_text first picks the vocabulary pieces to keep, then runs that decoding, and
 * cleans up the spacing last.
 */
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

template <class Piece>
DecodedPieces decode_pieces(std::span<const Piece> pieces) {
  DecodedPieces out;
  out.texts.reserve(pieces.size());
  out.sources.reserve(pieces.size());
  // The header has no step because the body moves i: by one for a plain piece, by the whole run
  // for byte pieces. "<0xC3>", "<0xA9>", "x" gives the texts "é", "x" with sources 0, 2.
  for (size_t i = 0; i < pieces.size();) {
    out.sources.push_back(i);
    if (!parse_byte_piece(pieces[i])) {
      out.texts.emplace_back(pieces[i]);
      ++i;
      continue;
    }
    std::string bytes;
    for (; i < pieces.size(); ++i) {
      auto byte = parse_byte_piece(pieces[i]);
      if (!byte) break;
      bytes += static_cast<char>(*byte);
    }
    out.texts.push_back(decode_utf8_lossy(bytes));
  }
  return out;
}

}  // namespace

DecodedPieces decode_byte_pieces(std::span<const std::string_view> pieces) {
  return decode_pieces(pieces);
}

DecodedPieces decode_byte_pieces(std::span<const std::string> pieces) {
  return decode_pieces(pieces);
}

std::optional<uint8_t> parse_byte_piece(std::string_view piece) {
  if (piece.size() != 6 || piece.substr(0, 3) != "<0x" || piece[5] != '>') return std::nullopt;
  // An unsigned base-16 parse of the two characters, which admits a leading '+'.
  char a = piece[3], b = piece[4];
  // "<0x+A>" therefore reads as byte 10, the same as "<0x0A>".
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
  std::vector<std::string_view> selected;
  for (uint64_t id : ids) {
    if (id >= vocabulary.size()) continue;
    const std::string& piece = vocabulary[static_cast<size_t>(id)];
    // Filtering comes before byte decoding, so a byte run continues across a dropped piece:
    // "<0xC3>", "<pad>", "<0xA9>" still gives "é".
    if (trim_white_space(piece).empty()) continue;
    if (piece.starts_with("<|") || piece == "<unk>" || piece == "<pad>") continue;
    selected.push_back(piece);
  }
  std::string joined;
  for (const auto& text : decode_byte_pieces(selected).texts) joined += text;
  // A piece built by hand need not be UTF-8; the text always is.
  std::string text = decode_utf8_lossy(joined);
  return replace_all(trim_white_space(text), " '", "'");
}

}  // namespace murvelle::engines
