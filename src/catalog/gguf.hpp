#pragma once
// Metadata of a GGUF model file: the few keys discovery needs.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murvelle::catalog {

struct GgufMetadata {
  std::optional<std::string> name;          // general.name
  std::optional<std::string> architecture;  // general.architecture
  std::optional<std::string> variant;       // stt.variant
  std::optional<std::vector<std::string>> languages;  // general.languages
  std::optional<bool> streaming;            // stt.capability.streaming
  std::optional<bool> translate;            // stt.capability.translate
  std::optional<bool> lang_detect;          // stt.capability.lang_detect
  std::optional<bool> unsupported;          // filled whenever the file parsed

  bool operator==(const GgufMetadata&) const = default;
};

// Whether the architecture is one the speech library can run.
bool is_supported_architecture(std::string_view architecture);

// Never fails: an unreadable or malformed file gives the empty record.
GgufMetadata read_gguf_metadata(const std::filesystem::path& path);

}  // namespace murvelle::catalog
