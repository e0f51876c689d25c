#pragma once
// SentencePiece text: byte-fallback pieces ("<0x0A>") and generated ids to text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace murvelle::engines {

// The byte of a piece "<0xHH>" (exactly six bytes, lower-case x, two hex digits).
std::optional<uint8_t> parse_byte_piece(std::string_view piece);

// Drops ids out of range, blank pieces, "<|...|>" specials, "<unk>" and "<pad>"; joins the
// rest with byte pieces as raw bytes; lossy UTF-8; trimmed; " '" joined to "'".
std::string sentencepiece_to_text(std::span<const std::string> vocabulary,
                                  std::span<const uint64_t> ids);

}  // namespace murvelle::engines
