/*
 * Decides whether stored privacy choices deny the microphone. A reader supplies the raw value of
 * each scope, decode_consent reduces it to a state, and consent_denied combines the three states
 * into one answer. A missing or unreadable choice becomes Undetermined, which by itself denies
 * nothing.
 */
#include "app/desktop/mic_consent.hpp"

#include <unicode/unistr.h>

namespace murvelle::consent {
namespace {

constexpr uint32_t kString = 1, kExpandString = 2, kMultiString = 7;

// UTF-8 of the little-endian UTF-16 units (an odd last byte is ignored); ICU turns an
// unpaired surrogate into U+FFFD.
std::string utf16le_to_utf8(const std::vector<uint8_t>& bytes) {
  std::u16string units;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    units.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  std::string out;
  icu::UnicodeString(units.data(), static_cast<int32_t>(units.size())).toUTF8String(out);
  return out;
}

}  // namespace

ConsentState decode_consent(const std::optional<StoredValue>& value) {
  if (!value) return ConsentState::Undetermined;
  if (value->type != kString && value->type != kExpandString && value->type != kMultiString)
    return ConsentState::Undetermined;
  // Trailing NULs must go before the loop below turns a list's NULs into line feeds: the list
  // "Allow\0\0" becomes "allow" and matches, while "Allow\0Deny" becomes "allow\ndeny" and stays
  // Undetermined.
  std::string text = utf16le_to_utf8(value->bytes);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text) {
    if (c == '\0' && value->type == kMultiString) c = '\n';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (text == "allow") return ConsentState::Allow;
  if (text == "deny") return ConsentState::Deny;
  return ConsentState::Undetermined;
}

bool consent_denied(ConsentState device, ConsentState user, ConsentState desktop) {
  if (device == ConsentState::Deny) return true;
  if (desktop == ConsentState::Deny) return true;
  // A desktop-app Allow overrules the user's Deny: (Undetermined, Deny, Allow) gives false, but
  // (Undetermined, Deny, Undetermined) gives true.
  return desktop == ConsentState::Undetermined && user == ConsentState::Deny;
}

bool is_microphone_consent_denied(const ConsentReader& read) {
  const auto device = decode_consent(read(ConsentScope::Device));
  const auto user = decode_consent(read(ConsentScope::User));
  const auto desktop = decode_consent(read(ConsentScope::DesktopApps));
  return consent_denied(device, user, desktop);
}

// No consent store on this platform: every reading is Undetermined.
bool is_microphone_consent_denied() {
  return is_microphone_consent_denied([](ConsentScope) { return std::optional<StoredValue>(); });
}

}  // namespace murvelle::consent
