#pragma once
// Whether the system's privacy choices deny this program the microphone. The decoding of a
// stored choice and the rule that combines the device, user and desktop-app choices are
// platform-free; Linux keeps no such store, so there the answer is "not denied".
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace murvelle::consent {

enum class ConsentState { Allow, Deny, Undetermined };

// A stored value: its bytes and its type number (1 string, 2 expandable string, 7 string list).
struct StoredValue {
  std::vector<uint8_t> bytes;
  uint32_t type = 0;
};

// Little-endian UTF-16 text of a string type, trailing NULs removed, list NULs as line feeds,
// ASCII lower-cased; "allow" and "deny" decide, anything else (or no value) is Undetermined.
ConsentState decode_consent(const std::optional<StoredValue>& value);

// Device "Deny" denies; else desktop-app "Deny"; else the user's "Deny" when the desktop-app
// choice is Undetermined.
bool consent_denied(ConsentState device, ConsentState user, ConsentState desktop);

// The three stored choices, read in this order: the whole device's, the user's apps', and the
// desktop apps' (this program's kind).
enum class ConsentScope { Device, User, DesktopApps };
using ConsentReader = std::function<std::optional<StoredValue>(ConsentScope)>;

// A store other than the platform's, registered as shell state (tests); none: the platform's.
struct ConsentStore {
  ConsentReader read;
};

// The rule over what `read` finds; all three scopes are always read.
bool is_microphone_consent_denied(const ConsentReader& read);
// Over the platform's store.
bool is_microphone_consent_denied();

}  // namespace murvelle::consent
