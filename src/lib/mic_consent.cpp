/*
 * Turns a stored consent value, a type tag with UTF-16LE bytes, into Allow, Deny or Undetermined,
 * and folds three such states into one yes-or-no answer. Whatever cannot be read as a plain allow
 * or deny comes out Undetermined, so the microphone counts as denied only through an explicit
 * Deny.
 */
#include "lib/mic_consent.hpp"

namespace murvelle::consent {
namespace {

constexpr uint32_t kString = 1, kExpandString = 2, kMultiString = 7;

// UTF-8 of the UTF-16 units; an unpaired surrogate becomes U+FFFD.
std::string utf16le_to_utf8(const std::vector<uint8_t>& bytes) {
  std::vector<uint16_t> units;
  // A lone last byte is dropped: five bytes give two units.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    units.push_back(static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
  std::string out;
  auto put = [&out](uint32_t cp) {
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
  };
  for (size_t i = 0; i < units.size(); ++i) {
    const uint16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      put(0x10000 + ((u - 0xD800u) << 10) + (units[i + 1] - 0xDC00u));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      put(0xFFFD);
    } else {
      put(u);
    }
  }
  return out;
}

}  // namespace

ConsentState decode_consent(const std::optional<StoredValue>& value) {
  if (!value) return ConsentState::Undetermined;
  if (value->type != kString && value->type != kExpandString && value->type != kMultiString)
    return ConsentState::Undetermined;
  std::string text = utf16le_to_utf8(value->bytes);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text) {
    // Trailing NULs are already gone, so this one separates entries; allow and deny in one list
    // become two lines and match neither word below.
    if (c == '\0' && value->type == kMultiString) c = '\n';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (text == "allow") return ConsentState::Allow;
  if (text == "deny") return ConsentState::Deny;
  return ConsentState::Undetermined;
}

// Device and desktop each deny alone. A user Deny counts only while desktop is Undetermined, so a
// desktop Allow overrides it.
bool consent_denied(ConsentState device, ConsentState user, ConsentState desktop) {
  if (device == ConsentState::Deny) return true;
  if (desktop == ConsentState::Deny) return true;
  return desktop == ConsentState::Undetermined && user == ConsentState::Deny;
}

// No consent store on this platform: every reading is Undetermined.
bool is_microphone_consent_denied() {
  // With no Deny among them the result is false.
  return consent_denied(decode_consent(std::nullopt), decode_consent(std::nullopt), decode_consent(std::nullopt));
}

}  // namespace murvelle::consent
