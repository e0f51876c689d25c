/*
 * Cleans text on both sides of a chat completion: the placeholder leaves the prompt, a leading
 * think block and invisible characters leave the reply.
 */
#include "llm_client/llm_client.hpp"
#include "utils/text.hpp"

namespace murvelle::llm_client {

std::string strip_output_placeholder(std::string_view prompt) {
  constexpr std::string_view kPlaceholder = "${output}";
  std::string out;
  out.reserve(prompt.size());
  // One pass from left to right; text joined by a removal is not searched again.
  for (size_t at; (at = prompt.find(kPlaceholder)) != std::string_view::npos;) {
    out += prompt.substr(0, at);
    prompt.remove_prefix(at + kPlaceholder.size());
  }
  out += prompt;
  return std::string(utils::trim_unicode(out));
}

namespace {

std::string_view trim_start(std::string_view text) {
  std::string_view trimmed = utils::trim_unicode(text);
  // An empty view need not point into the text, so no offset is computed from it.
  if (trimmed.empty()) return {};
  return text.substr(static_cast<size_t>(trimmed.data() - text.data()));
}

}  // namespace

// The result points into the caller's buffer. Without a complete block the reply comes back whole,
// leading blanks included.
std::string_view strip_think_block(std::string_view reply) {
  constexpr std::string_view kOpen = "<think>", kClose = "</think>";
  std::string_view t = trim_start(reply);
  if (t.substr(0, kOpen.size()) != kOpen) return reply;
  size_t close = t.find(kClose, kOpen.size());
  if (close == std::string_view::npos) return reply;
  return trim_start(t.substr(close + kClose.size()));
}

std::string strip_invisible_chars(std::string_view text) {
  // U+200B, U+200C, U+200D and U+FEFF in UTF-8.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    // The length test keeps a sequence cut off at the end from being read past it; its bytes are
    // copied.
    if (i + 2 < text.size() &&
        ((b(0) == 0xE2 && b(1) == 0x80 && (b(2) == 0x8B || b(2) == 0x8C || b(2) == 0x8D)) ||
         (b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF))) {
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace murvelle::llm_client
