/*
 * Decodes, trims, searches and classifies UTF-8 text for the decoders. Malformed input is handled
 * in two ways: decode_utf8_lossy rewrites a whole string into valid UTF-8, while next_code_point
 * reads one code point in place and steps a single byte past bad input. trim_end_white_space is
 * built on next_code_point and is_white_space and returns a view, so the storage of its argument
 * must outlive the result.
 */
#include "engines/decode/text.hpp"

#include <unicode/uchar.h>

#include "utils/text.hpp"

namespace murvelle::engines {
namespace {

// Does not check cp, which must be at most 0x10FFFF; the byte ranges in decode_utf8_lossy ensure
// that.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<uint8_t>(bytes[i]);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    size_t need;
    // These bounds hold for the first continuation byte only; the loop widens them afterwards.
    // They shut out overlong forms after E0 and F0, surrogates after ED and values above 0x10FFFF
    // after F4. E0 80 fails at 80, so it gives two replacements, one for each byte.
    uint8_t lower = 0x80, upper = 0xBF;
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      cp = b0 & 0x0F;
      if (b0 == 0xE0) lower = 0xA0;
      if (b0 == 0xED) upper = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      cp = b0 & 0x07;
      if (b0 == 0xF0) lower = 0x90;
      if (b0 == 0xF4) upper = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = i + 1, got = 0;
    while (got < need && j < bytes.size()) {
      const auto b = static_cast<uint8_t>(bytes[j]);
      if (b < lower || b > upper) break;
      cp = (cp << 6) | (b & 0x3F);
      lower = 0x80;
      upper = 0xBF;
      ++j;
      ++got;
    }
    if (got == need)
      append_utf8(out, cp);
    else
      out += kReplacement;  // the maximal subpart i..j-1; byte j starts afresh
    i = j;
  }
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  // find() matches an empty string at every position, so without this return i would never
  // advance.
  if (from.empty()) return std::string(text);
  out.reserve(text.size());
  size_t i = 0;
  while (true) {
    size_t k = text.find(from, i);
    if (k == std::string_view::npos) break;
    out.append(text.substr(i, k - i));
    out.append(to);
    i = k + from.size();
  }
  out.append(text.substr(i));
  return out;
}

std::string_view trim_white_space(std::string_view text) { return utils::trim_unicode(text); }

std::string_view trim_end_white_space(std::string_view text) {
  // Ends up just behind the last code point that is not white space; it stays 0 for blank text,
  // which gives an empty view.
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    size_t n;
    char32_t c = next_code_point(text, i, n);
    i += n;
    if (!is_white_space(c)) end = i;
  }
  return text.substr(0, end);
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_word_char(char32_t c) {
  auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_hasBinaryProperty(u, UCHAR_JOIN_CONTROL))
    return true;
  auto mask = U_GET_GC_MASK(u);
  return (mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

size_t count_code_points(std::string_view text) {
  size_t n = 0;
  // A code point has exactly one byte that is not of the form 10xxxxxx, so "é" (C3 A9) counts 1.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Requires i < text.size(). The length is at least 1 even for bad bytes, so loops that advance by
// it end.
char32_t next_code_point(std::string_view text, size_t i, size_t& length) {
  const auto b0 = static_cast<uint8_t>(text[i]);
  length = 1;
  if (b0 < 0x80) return b0;
  size_t need = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : 0;
  if (need == 0 || i + need >= text.size()) return 0xFFFD;
  if (!utils::is_valid_utf8(text.substr(i, need + 1))) return 0xFFFD;
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for 1, 2 or 3 trailing bytes.
  char32_t cp = b0 & (0x3F >> need);
  for (size_t k = 1; k <= need; ++k) cp = (cp << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
  length = need + 1;
  return cp;
}

}  // namespace murvelle::engines
