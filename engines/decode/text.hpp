#pragma once
// Unicode text helpers shared by the decoders.
#include <cstddef>
#include <string>
#include <string_view>

namespace murvelle::engines {

// U+2581, the word-start mark of SentencePiece vocabularies.
inline constexpr std::string_view kWordMark = "\xE2\x96\x81";

// Bytes decoded as UTF-8 with one U+FFFD per maximal invalid subpart.
std::string decode_utf8_lossy(std::string_view bytes);
// Every occurrence of `from` replaced by `to`, left to right without overlap.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);
// Unicode White_Space trimmed from both ends.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_end_white_space(std::string_view text);
bool is_white_space(char32_t c);
// \w of Unicode regular expressions: Alphabetic, Mark, Decimal_Number,
// Connector_Punctuation, Join_Control.
bool is_word_char(char32_t c);
// Characters (code points) of UTF-8 text, for log lines that give a text's length only.
size_t count_code_points(std::string_view text);
// The code point at text[i] and its length; malformed bytes read as U+FFFD of length 1.
char32_t next_code_point(std::string_view text, size_t i, size_t& length);

}  // namespace murvelle::engines
