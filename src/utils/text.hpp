#pragma once
#include <string>
#include <string_view>

namespace murvelle::utils {

// Strips Unicode white space (UTF-8) from both ends.
std::string_view trim_unicode(std::string_view text);
// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text);
// The text with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string repair_utf8(std::string_view text);

}  // namespace murvelle::utils
