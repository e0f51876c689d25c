#pragma once
// Standard base64 (RFC 4648): padded, one line, no line breaks.
#include <cstddef>
#include <string>
#include <string_view>

namespace murvelle::utils {

// 4 * ceil(n / 3).
constexpr size_t base64_length(size_t bytes) { return (bytes + 2) / 3 * 4; }
std::string base64_encode(std::string_view bytes);
// Appends the encoding of `bytes` to `out`, which grows once: a large body is built without
// a second copy of the text.
void base64_append(std::string& out, std::string_view bytes);

}  // namespace murvelle::utils
