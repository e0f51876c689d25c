#pragma once
// SentencePiece text: byte-fallback pieces ("<0x0A>") and generated ids to text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murvelle::engines {

// The byte of a piece "<0xHH>" (exactly six bytes, lower-case x, two hex digits).
std::optional<uint8_t> parse_byte_piece(std::string_view piece);

// Pieces with their byte pieces decoded. Each maximal run of byte pieces becomes one piece: the
// run's bytes as UTF-8, with U+FFFD for each invalid sequence (so a lone byte of a multi-byte
// character is U+FFFD). `sources[i]` is the index of the input piece that texts[i] starts at.
struct DecodedPieces {
  std::vector<std::string> texts;
  std::vector<size_t> sources;
};
DecodedPieces decode_byte_pieces(std::span<const std::string_view> pieces);
DecodedPieces decode_byte_pieces(std::span<const std::string> pieces);

// Drops ids out of range, blank pieces, "<|...|>" specials, "<unk>" and "<pad>"; joins the
// rest with byte pieces as raw bytes; lossy UTF-8; trimmed; " '" joined to "'".
std::string sentencepiece_to_text(std::span<const std::string> vocabulary,
                                  std::span<const uint64_t> ids);

}  // namespace murvelle::engines
