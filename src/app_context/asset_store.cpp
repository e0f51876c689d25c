/*
 * Finds embedded pages by key, unpacks them and names their type. A request enters at
 * resolve_asset_request, which decodes the path, forms four candidate keys and tries
 * AssetStore::lookup on them in turn. lookup finds the entry by perfect hash and decompresses it
 * on every call, as nothing is cached here. asset_mime_type then judges the unpacked bytes and
 * falls back on the key's extension.
 */
#include "app_context/asset_store.hpp"

#include <brotli/decode.h>

#include <array>
#include <memory>

namespace murvelle::app_context {
namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};
using Decoder = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

constexpr size_t kWindow = 4096;

std::optional<std::vector<uint8_t>> decompress(std::span<const uint8_t> stored) {
  Decoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(stored.size());
  std::array<uint8_t, kWindow> window;
  size_t offset = 0;
  size_t avail_in = 0;
  const uint8_t* next_in = nullptr;
  for (;;) {
    // The next chunk is handed over only when the decoder has used up the last one, otherwise its
    // unread bytes would be skipped. An entry of 10000 bytes goes in as 4096, 4096 and 1808.
    if (avail_in == 0 && offset < stored.size()) {
      next_in = stored.data() + offset;
      avail_in = std::min(kWindow, stored.size() - offset);
      offset += avail_in;
    }
    size_t avail_out = window.size();
    uint8_t* next_out = window.data();
    const BrotliDecoderResult r = BrotliDecoderDecompressStream(
        decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), window.data(), next_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is not what was stored.
        if (avail_in != 0 || offset != stored.size()) return std::nullopt;
        return out;
      // An empty entry ends here on the first round, since there is no input left to give.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (offset == stored.size()) return std::nullopt;  // truncated
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      default:
        return std::nullopt;
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text. A malformed or cut-off escape such as "%zz" or "%4"
    // stays as written; "%2F" gives 2 * 16 + 15 = 47, a slash. Decoded bytes are not looked at
    // again, so "%2541" becomes "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Replaces each ill-formed sequence (its maximal subpart) with U+FFFD.
std::string utf8_lossy(std::string_view in) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const auto b0 = static_cast<unsigned char>(in[i]);
    if (b0 < 0x80) {
      out.push_back(in[i++]);
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    // Lead bytes C0, C1 and above F4 match no branch and keep len 0, as do stray continuation
    // bytes. The narrowed second-byte ranges bar overlong forms (E0, F0), surrogates (ED) and code
    // points above U+10FFFF (F4).
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
    else if (b0 == 0xE0) len = 3, lo = 0xA0;
    else if (b0 == 0xED) len = 3, hi = 0x9F;
    else if (b0 >= 0xE1 && b0 <= 0xEF) len = 3;
    else if (b0 == 0xF0) len = 4, lo = 0x90;
    else if (b0 >= 0xF1 && b0 <= 0xF3) len = 4;
    else if (b0 == 0xF4) len = 4, hi = 0x8F;
    size_t j = i + 1;
    if (len != 0) {
      for (; j < i + len && j < in.size(); ++j) {
        const auto b = static_cast<unsigned char>(in[j]);
        const bool ok = (j == i + 1) ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) break;
      }
    }
    if (len != 0 && j == i + len) {
      out.append(in.substr(i, len));
    } else {
      out.append(kReplacement);
    }
    // `j` rests on the byte that broke the sequence, which is then read as a new start: E2 82 41
    // gives one U+FFFD followed by "A".
    i = std::max(j, i + 1);
  }
  return out;
}

bool starts_with(std::span<const uint8_t> bytes, std::string_view magic, size_t at = 0) {
  if (bytes.size() < at + magic.size()) return false;
  // A plain char may be signed, so the magic byte is cast before the comparison; without that,
  // 0x89 could fail to match.
  return std::equal(magic.begin(), magic.end(), bytes.begin() + static_cast<ptrdiff_t>(at),
                    [](char m, uint8_t b) { return static_cast<uint8_t>(m) == b; });
}

std::optional<std::string> sniff(std::span<const uint8_t> b) {
  using namespace std::string_view_literals;
  if (starts_with(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with(b, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts_with(b, "GIF87a"sv) || starts_with(b, "GIF89a"sv)) return "image/gif";
  if (starts_with(b, "RIFF"sv) && starts_with(b, "WEBP"sv, 8)) return "image/webp";
  // The sv suffix keeps the length of the literal, so the zero bytes count; a C string would end
  // at the first.
  if (starts_with(b, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  if (starts_with(b, "wOFF"sv)) return "font/woff";
  if (starts_with(b, "wOF2"sv)) return "font/woff2";
  // The literal is split because "\x00asm" would take the `a` as another hex digit.
  if (starts_with(b, "\x00" "asm"sv)) return "application/wasm";
  if (starts_with(b, "%PDF-"sv)) return "application/pdf";
  return std::nullopt;
}

std::string from_extension(std::string_view key) {
  const size_t slash = key.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const size_t dot = file.rfind('.');
  // Only the last path segment is searched, so a dot in a folder name does not count, and a key
  // without an extension is taken for a page.
  if (dot == std::string_view::npos) return "text/html";
  const std::string_view ext = file.substr(dot + 1);
  struct Type {
    std::string_view ext, mime;
  };
  static constexpr Type kTypes[] = {
      {"html", "text/html"},          {"htm", "text/html"},
      {"js", "text/javascript"},      {"mjs", "text/javascript"},
      {"css", "text/css"},            {"json", "application/json"},
      {"map", "application/json"},    {"svg", "image/svg+xml"},
      {"png", "image/png"},           {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},         {"gif", "image/gif"},
      {"webp", "image/webp"},         {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},          {"woff2", "font/woff2"},
      {"wasm", "application/wasm"},   {"txt", "text/plain"},
  };
  for (const auto& t : kTypes)
    if (t.ext == ext) return std::string(t.mime);
  return "application/octet-stream";
}

}  // namespace

const AssetEntry* AssetStore::find(std::string_view key) const {
  if (table_.entries.empty() || table_.displacements.empty()) return nullptr;
  const size_t slot =
      perfect_hash_slot(key, table_.seed, table_.displacements, table_.entries.size());
  // The hash gives a slot for keys that are not in the table too, so the stored key decides
  // whether this is a hit.
  const AssetEntry& entry = table_.entries[slot];
  return entry.key == key ? &entry : nullptr;
}

std::optional<std::vector<uint8_t>> AssetStore::lookup(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (!entry) return std::nullopt;
  // An entry that does not unpack looks the same to the caller as a missing one.
  return decompress(entry->bytes);
}

std::vector<std::pair<std::string_view, std::span<const uint8_t>>> AssetStore::enumerate() const {
  std::vector<std::pair<std::string_view, std::span<const uint8_t>>> all;
  all.reserve(table_.entries.size());
  for (const auto& e : table_.entries) all.emplace_back(e.key, e.bytes);
  return all;
}

std::vector<ScriptHash> AssetStore::script_hashes(std::string_view page_key) const {
  std::vector<ScriptHash> hashes(table_.global_script_hashes.begin(),
                                 table_.global_script_hashes.end());
  // The shared hashes come first; a hash listed in both places appears twice.
  for (const auto& page : table_.page_script_hashes)
    if (page.page_key == page_key) hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
  return hashes;
}

std::string asset_mime_type(std::string_view key, std::span<const uint8_t> bytes) {
  // Content wins over the name: PNG bytes under a .txt key are served as image/png.
  if (auto sniffed = sniff(bytes)) return *sniffed;
  return from_extension(key);
}

Result<platform::Asset> resolve_asset_request(const AssetStore& store, std::string_view url_path,
                                              const std::function<void(std::string)>& debug_log) {
  std::string_view trimmed = url_path;
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::string path = utf8_lossy(percent_decode(trimmed));
  std::string name = path.empty() ? "index.html" : path;
  if (!path.empty() && name.front() == '/') name.erase(0, 1);

  // For "/settings/" the keys are /settings, /settings.html, /settings/index.html and at last
  // /index.html, so an unknown path still gets the start page.
  const std::string candidates[] = {"/" + name, "/" + name + ".html", "/" + name + "/index.html",
                                    "/index.html"};
  for (size_t i = 0; i < std::size(candidates); ++i) {
    if (i > 0 && debug_log)
      debug_log("asset " + candidates[i - 1] + " not found, trying " + candidates[i]);
    if (auto bytes = store.lookup(candidates[i])) {
      // The type describes the bytes sent, so it follows the key that answered.
      std::string mime = asset_mime_type(candidates[i], *bytes);
      return platform::Asset{std::move(*bytes), std::move(mime)};
    }
  }
  // Reached only if /index.html itself is absent or does not unpack.
  return fail("asset not found: " + std::string(url_path));
}

}  // namespace murvelle::app_context
