#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace murvelle::utils {

// Strips Unicode white space (UTF-8) from both ends.
std::string_view trim_unicode(std::string_view text);
// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text);
// The text with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string repair_utf8(std::string_view text);
// A path as UTF-8 text for output: file names are bytes, and those that are not UTF-8 become
// U+FFFD, so what is printed stays valid text.
std::string path_text(const std::filesystem::path& path);

// Reply bodies quoted in messages and log lines are cut to this many bytes: a host's 1 MB
// error page must not become one log line.
inline constexpr size_t kMaxQuotedBodyBytes = 2048;
// The text cut to at most `max_bytes` at a character boundary, "…" marking a cut.
std::string cut_text(std::string_view text, size_t max_bytes = kMaxQuotedBodyBytes);

}  // namespace murvelle::utils
