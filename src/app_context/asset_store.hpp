#pragma once
// The web pages, their scripts, styles and images, compiled into the program as
// Brotli-compressed bytes under their URL paths ("/index.html").
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_context/perfect_hash.hpp"
#include "platform/shell.hpp"
#include "utils/result.hpp"

namespace murvelle::app_context {

struct AssetEntry {
  std::string_view key;            // "/" + path below the front-end folder
  std::span<const uint8_t> bytes;  // Brotli stream
};

// A content-security source expression: "'sha256-<base64 of the digest>'".
using ScriptHash = std::string_view;

struct PageScriptHashes {
  std::string_view page_key;
  std::span<const ScriptHash> hashes;
};

// Views of constant data; whoever builds one keeps the data alive (the generated
// table is static).
struct AssetTable {
  std::span<const AssetEntry> entries;  // in slot order of the perfect hash
  uint64_t seed = 0;
  std::span<const Displacement> displacements;
  std::span<const ScriptHash> global_script_hashes;
  std::span<const PageScriptHashes> page_script_hashes;
};

// Immutable and cheap to copy; safe to use from any thread.
class AssetStore {
 public:
  explicit AssetStore(AssetTable table) : table_(table) {}

  // Exact key match, then decompression into a fresh buffer. Absent when the key is
  // unknown or the stored bytes do not decompress.
  std::optional<std::vector<uint8_t>> lookup(std::string_view key) const;
  // Every (key, stored bytes) pair in table order.
  std::vector<std::pair<std::string_view, std::span<const uint8_t>>> enumerate() const;
  // The global hashes followed by the page's own.
  std::vector<ScriptHash> script_hashes(std::string_view page_key) const;

 private:
  const AssetEntry* find(std::string_view key) const;

  AssetTable table_;
};

// The store generated from the front-end build.
const AssetStore& embedded_assets();

// Answers a web-view request for `url_path` (the path of a murvelle://localhost/ URL):
// the file itself, else "<name>.html", "<name>/index.html" and finally the main page.
// `debug_log` receives one line per fallback step.
Result<platform::Asset> resolve_asset_request(
    const AssetStore& store, std::string_view url_path,
    const std::function<void(std::string)>& debug_log = {});

// Content type of an answer: from the bytes' signature when it is a known format,
// else from the key's extension ("text/html" when it has none).
std::string asset_mime_type(std::string_view key, std::span<const uint8_t> bytes);

}  // namespace murvelle::app_context
