/*
 * Tests the compressed asset store, the resolution of request paths to stored files, and the
 * choice of MIME type. The embedded store is compared with a build folder on disk, so both must
 * come from the same build. For damaged or unusual files, CustomStore builds a small store through
 * the perfect hash. A request is percent-decoded and looked up, then tried under a chain of
 * fallback names ending at /index.html.
 */
#include "app_context/asset_store.hpp"

#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

namespace murvelle::app_context {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const fs::path kDist = MURVELLE_EMBEDDED_DIST_DIR;

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Every file of the embedded build folder, by key.
std::map<std::string, Bytes> dist_files() {
  // Keys are paths relative to the folder, with a leading slash and forward slashes on each
  // platform, to match the form the store uses.
  std::map<std::string, Bytes> files;
  for (const auto& e : fs::recursive_directory_iterator(kDist))
    if (e.is_regular_file())
      files["/" + fs::relative(e.path(), kDist).generic_string()] = read_file(e.path());
  return files;
}

// Finds a script whose name has a variable part after the stem, as in "/assets/main-" plus
// anything plus ".js". Returns the first match, or an empty string if there is none.
std::string key_of_script(std::string_view stem) {
  const std::string prefix = "/assets/" + std::string(stem) + "-";
  for (const auto& [key, bytes] : embedded_assets().enumerate())
    if (key.starts_with(prefix) && key.ends_with(".js")) return std::string(key);
  return {};
}

TEST(EmbeddedAssets, HoldsEveryFileOfTheBuildCompressed) {
  const auto files = dist_files();
  const auto& store = embedded_assets();
  std::map<std::string, size_t> stored;
  for (const auto& [key, bytes] : store.enumerate()) stored[std::string(key)] = bytes.size();
  // Equal counts plus the lookup of each disk file below prove both directions: nothing is missing
  // from the store and nothing extra is in it.
  ASSERT_EQ(stored.size(), files.size());
  for (const auto& [key, plain] : files) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(stored.count(key));
    auto restored = store.lookup(key);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->size(), plain.size());
    EXPECT_TRUE(*restored == plain);
  }
}

TEST(EmbeddedAssets, RejectsNearMisses) {
  const auto& store = embedded_assets();
  EXPECT_FALSE(store.lookup(""));
  EXPECT_FALSE(store.lookup("/"));
  for (const auto& [key_view, bytes] : store.enumerate()) {
    const std::string key(key_view);
    SCOPED_TRACE(key);
    std::string upper = key;
    // A key that did not begin with a lowercase letter after its slash would be unchanged here and
    // then be found, so the test relies on such names in the build.
    upper[1] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[1])));
    std::string changed = key;
    // Flips the lowest bit of the last character, so "/index.html" becomes "/index.htmm". A
    // perfect hash sends unknown text to some slot as well, so only a comparison with the key
    // stored there can refuse it.
    changed.back() ^= 1;
    for (const std::string& miss : {key.substr(1), key + "/", key + "x", key.substr(0, key.size() - 1),
                                    upper, changed, key + std::string(1, '\0')})
      EXPECT_FALSE(store.lookup(miss)) << miss;
  }
}

std::string script_hash(const Bytes& plain) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(plain.data(), plain.size(), digest);
  unsigned char b64[45];
  EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

TEST(EmbeddedAssets, ScriptHashesAreThoseOfThePlainScriptsInOrder) {
  const auto& store = embedded_assets();
  std::vector<std::string> expected;
  for (const char* stem : {"main", "overlay", "theme"}) {
    const std::string key = key_of_script(stem);
    ASSERT_FALSE(key.empty()) << stem;
    // The leading slash has to go: joining kDist with an absolute path would discard kDist.
    expected.push_back(script_hash(read_file(kDist / key.substr(1))));
  }
  // The hashes belong to the whole store, so a page that does not exist gets the same list.
  for (const char* page : {"/index.html", "/src/overlay/index.html", "/elsewhere"}) {
    const auto hashes = store.script_hashes(page);
    ASSERT_EQ(std::vector<std::string>(hashes.begin(), hashes.end()), expected) << page;
  }
  // One quote, 7 characters of "sha256-", 44 of base64 and one quote make 53.
  for (const auto& h : expected) EXPECT_EQ(h.size(), 53u);
}

TEST(EmbeddedAssets, PagesLoadTheirScriptsFromTheStoreWithoutAPolicy) {
  const auto& store = embedded_assets();
  struct Page {
    std::string key, title, program;
    bool viewport;
  };
  for (const Page& page : {Page{"/index.html", "Murvelle", key_of_script("main"), true},
                           Page{"/src/overlay/index.html", "Recording Overlay",
                                key_of_script("overlay"), false}}) {
    SCOPED_TRACE(page.key);
    const std::string html = text_of(*store.lookup(page.key));
    EXPECT_THAT(html, testing::HasSubstr("<html lang=\"en\" dir=\"ltr\">"));
    EXPECT_THAT(html, testing::HasSubstr("<meta charset=\"UTF-8\" />"));
    EXPECT_THAT(html, testing::HasSubstr("<title>" + page.title + "</title>"));
    EXPECT_THAT(html, testing::HasSubstr("<div id=\"root\"></div>"));
    EXPECT_EQ(html.find("name=\"viewport\"") != std::string::npos, page.viewport);
    const size_t program = html.find("<script type=\"module\" crossorigin src=\"" + page.program + "\">");
    const size_t preload = html.find("<link rel=\"modulepreload\" crossorigin href=\"" +
                                     key_of_script("theme") + "\">");
    ASSERT_NE(program, std::string::npos);
    ASSERT_NE(preload, std::string::npos);
    EXPECT_LT(program, preload);
    std::string lower = html;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    EXPECT_EQ(lower.find("content-security-policy"), std::string::npos);
    // Every file the page names is in the store.
    for (size_t at = html.find("\"/"); at != std::string::npos; at = html.find("\"/", at + 1)) {
      // The position is that of the opening quote; the reference runs from the slash after it up
      // to the next quote.
      const std::string ref = html.substr(at + 1, html.find('"', at + 1) - at - 1);
      EXPECT_TRUE(store.lookup(ref)) << ref;
    }
  }
  EXPECT_THAT(text_of(*store.lookup("/src/overlay/index.html")),
              testing::HasSubstr("<style>"));
}

TEST(AssetRequest, AnswersEachPathWithTheExpectedFile) {
  const auto& store = embedded_assets();
  const std::string main_program = key_of_script("main");
  std::string encoded = main_program;
  // Replaces each "-" by its escape. The search can restart from the front because "%2D" contains
  // no "-", so the loop ends.
  for (size_t at; (at = encoded.find('-')) != std::string::npos;) encoded.replace(at, 1, "%2D");
  struct Case {
    std::string path, key, mime;
  };
  // For "/src/overlay" the exact name is missing, then "/src/overlay.html" is missing, then
  // "/src/overlay/index.html" is found. Matching is case-sensitive, so "/Index.html" falls through
  // to the main page. A missing script also gets the main page, and its type is then text/html,
  // which follows the file found and not the path asked for.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index.html/", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/src/overlay/", "/src/overlay/index.html", "text/html"},
      {"/src/overlay", "/src/overlay/index.html", "text/html"},
      {"src/overlay/index.html", "/src/overlay/index.html", "text/html"},
      {"/history", "/index.html", "text/html"},
      {"/Index.html", "/index.html", "text/html"},
      {"/assets/missing.js", "/index.html", "text/html"},
      {encoded, main_program, "text/javascript"},
      {key_of_script("theme"), key_of_script("theme"), "text/javascript"},
      {"/release-notes/0.9.0/overlay.png", "/release-notes/0.9.0/overlay.png", "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto asset = resolve_asset_request(store, c.path);
    ASSERT_TRUE(asset) << asset.error();
    EXPECT_TRUE(asset->bytes == *store.lookup(c.key));
    EXPECT_EQ(asset->mime_type, c.mime);
  }
  for (const auto& [key, plain] : dist_files()) {
    if (!key.ends_with(".css")) continue;
    auto css = resolve_asset_request(store, key);
    ASSERT_TRUE(css);
    EXPECT_EQ(css->mime_type, "text/css");
  }
}

TEST(AssetRequest, LogsEachFallbackStep) {
  std::vector<std::string> lines;
  auto log = [&](std::string line) { lines.push_back(std::move(line)); };
  ASSERT_TRUE(resolve_asset_request(embedded_assets(), "/history", log));
  EXPECT_THAT(lines, testing::ElementsAre("asset /history not found, trying /history.html",
                                          "asset /history.html not found, trying /history/index.html",
                                          "asset /history/index.html not found, trying /index.html"));
  // "/" maps to the main page directly, without counting as a fallback, hence no lines.
  lines.clear();
  ASSERT_TRUE(resolve_asset_request(embedded_assets(), "/", log));
  EXPECT_TRUE(lines.empty());
}

// A store built in the test from chosen files, some of them deliberately damaged.
class CustomStore {
 public:
  // Places each file at the slot the hash assigns to its key, as lookups read the entry at that
  // slot. The loops use files_, since stored_files is empty after the move. Keys must be distinct,
  // or no hash is built.
  explicit CustomStore(std::vector<std::pair<std::string, Bytes>> stored_files)
      : files_(std::move(stored_files)) {
    std::vector<std::string> keys;
    for (const auto& f : files_) keys.push_back(f.first);
    auto index = build_perfect_hash(keys);
    EXPECT_TRUE(index);
    displacements_ = index->displacements;
    entries_.resize(files_.size());
    for (size_t i = 0; i < files_.size(); ++i)
      entries_[index->slot_of_key[i]] = {files_[i].first, files_[i].second};
    store_ = std::make_unique<AssetStore>(AssetTable{entries_, index->seed, displacements_, {}, {}});
  }
  const AssetStore& store() const { return *store_; }

  static Bytes compress(std::string_view plain) {
    // The size goes in as the room available and comes back as the number of bytes written; the
    // resize below cuts off the unused rest.
    size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 16;
    Bytes out(size);
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                      reinterpret_cast<const uint8_t*>(plain.data()), &size,
                                      out.data()));
    out.resize(size);
    return out;
  }

 private:
  std::vector<std::pair<std::string, Bytes>> files_;
  std::vector<AssetEntry> entries_;
  std::vector<Displacement> displacements_;
  std::unique_ptr<AssetStore> store_;
};

TEST(AssetStore, DamagedEntriesAreAbsent) {
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  Bytes truncated = CustomStore::compress(big);
  // Half of a valid stream ends too early, and a byte after a complete stream does not belong to
  // it. Both must be reported as absent, not as partial content.
  truncated.resize(truncated.size() / 2);
  Bytes trailing = CustomStore::compress("body");
  trailing.push_back(0x42);
  CustomStore custom({{"/big.bin", CustomStore::compress(big)},
                      {"/empty.txt", CustomStore::compress("")},
                      {"/truncated.bin", truncated},
                      {"/trailing.txt", trailing},
                      {"/plain.txt", bytes_of("not compressed at all")}});
  const auto& store = custom.store();
  auto restored = store.lookup("/big.bin");
  ASSERT_TRUE(restored);
  EXPECT_TRUE(*restored == bytes_of(big));
  ASSERT_TRUE(store.lookup("/empty.txt"));
  EXPECT_TRUE(store.lookup("/empty.txt")->empty());
  EXPECT_FALSE(store.lookup("/truncated.bin"));
  EXPECT_FALSE(store.lookup("/trailing.txt"));
  EXPECT_FALSE(store.lookup("/plain.txt"));
}

// Each path is decoded to bytes and then read as UTF-8, with U+FFFD (EF BF BD) for bad parts.
// "%FF" and the cut-off sequence "%E2%82" give one mark each, while the surrogate "%ED%A0%80"
// gives three, one per byte. "%zz" is not an escape and stays as written; "/a%2" matches no key
// and ends at the main page.
TEST(AssetRequest, DecodesPercentEscapesAndRepairsBadText) {
  CustomStore custom({{"/index.html", CustomStore::compress("<p>main</p>")},
                      {"/caf\xC3\xA9.txt", CustomStore::compress("valid")},
                      {"/caf\xEF\xBF\xBD.txt", CustomStore::compress("one")},
                      {"/caf\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.txt", CustomStore::compress("three")},
                      {"/a%zz", CustomStore::compress("literal")},
                      {"/a b", CustomStore::compress("space")}});
  struct Case {
    std::string path, body;
  };
  for (const auto& c : {Case{"/caf%C3%A9.txt", "valid"}, Case{"/caf%FF.txt", "one"},
                        Case{"/caf%E2%82.txt", "one"}, Case{"/caf%ED%A0%80.txt", "three"},
                        Case{"/a%zz", "literal"}, Case{"/a%20b", "space"},
                        Case{"/a%2", "<p>main</p>"}}) {
    SCOPED_TRACE(c.path);
    auto asset = resolve_asset_request(custom.store(), c.path);
    ASSERT_TRUE(asset) << asset.error();
    EXPECT_EQ(text_of(asset->bytes), c.body);
  }
}

TEST(AssetRequest, FailsWhenEvenTheMainPageIsMissing) {
  CustomStore custom({{"/other.html", CustomStore::compress("x")}});
  auto asset = resolve_asset_request(custom.store(), "/nothing/here");
  // The error names the path asked for, not the last fallback tried.
  ASSERT_FALSE(asset);
  EXPECT_EQ(asset.error(), "asset not found: /nothing/here");
}

TEST(AssetMimeType, PrefersTheSignatureOverTheExtension) {
  const Bytes png = bytes_of("\x89PNG\r\n\x1a\n rest");
  const Bytes text = bytes_of("body {}");
  struct Case {
    std::string key;
    const Bytes* bytes;
    std::string mime;
  };
  // The PNG signature decides before the name does, so a PNG called "/a.js" is still image/png.
  // Otherwise the extension counts, searched in the last path part only: the dot in "/v1.2/noext"
  // is ignored. No extension means text/html, and the unlisted ".bin" gives
  // application/octet-stream.
  for (const auto& c : {Case{"/a.png", &png, "image/png"}, Case{"/a.js", &png, "image/png"},
                        Case{"/a.js", &text, "text/javascript"}, Case{"/a.css", &text, "text/css"},
                        Case{"/a.html", &text, "text/html"}, Case{"/noext", &text, "text/html"},
                        Case{"/v1.2/noext", &text, "text/html"},
                        Case{"/a.bin", &text, "application/octet-stream"}}) {
    EXPECT_EQ(asset_mime_type(c.key, *c.bytes), c.mime) << c.key;
  }
}

}  // namespace
}  // namespace murvelle::app_context
