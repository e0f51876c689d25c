#pragma once
// UTF-8 walking and the Unicode properties and case mappings the clean-up relies on (ICU).
// Internal to this folder.
#include <cstddef>
#include <string>
#include <string_view>

namespace murvelle::text::unicode {

// The code point at `pos`, advancing `pos`; an ill-formed byte reads as U+FFFD and is skipped.
char32_t next(std::string_view s, std::size_t& pos);
void append(std::string& out, char32_t c);

bool is_alphabetic(char32_t c);
// Alphabetic, or a number of any kind (decimal, letter or other).
bool is_alphanumeric(char32_t c);
bool is_uppercase(char32_t c);
bool is_white_space(char32_t c);

// Full, context-sensitive case mappings of the root locale ("ß" -> "SS").
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// The first character of the upper-case mapping of `c` alone.
char32_t first_of_upper(char32_t c);

// `s` without white space at either end.
std::string_view trim(std::string_view s);

}  // namespace murvelle::text::unicode
