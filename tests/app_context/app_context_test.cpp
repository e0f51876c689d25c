/*
 * Checks the built-in application context, the updater settings, the version and URL parsers, and
 * the window icon. The expected configuration values are written out here, so a change to the
 * configured product needs the same change in these tests. The updater test decodes the public key
 * down to its raw bytes and ties its id to the endpoint's query. The icon tests read raw pixels
 * and look for shape and colour instead of comparing with a stored picture.
 */
#include "app_context/app_context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

namespace murvelle::app_context {
namespace {

// Decodes one unbroken base64 text. The buffer holds three bytes for each four characters, the
// amount EVP_DecodeBlock writes, so 56 characters give 42 bytes. Text it rejects yields an empty
// string, which the size assertions of the callers then catch.
std::string base64_decode(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n));
  // EVP_DecodeBlock keeps the zero bytes that stand for padding.
  const size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  // One "=" marks one byte of filler and "==" two: "TQ==" decodes to three bytes, of which only
  // the first, "M", is content.
  out.resize(out.size() - padding);
  return out;
}

TEST(AppContext, CarriesTheConfiguredValues) {
  const AppContext context = app_context(embedded_assets());
  const ShellConfig& c = context.config;
  EXPECT_EQ(c.product_name, "Murvelle");
  EXPECT_FALSE(c.main_binary_name);
  EXPECT_EQ(c.version, (SemVer{1, 1, 1, "", ""}));
  EXPECT_EQ(c.version.text(), "1.1.1");
  EXPECT_EQ(version_text(), "1.1.1");
  EXPECT_EQ(c.identifier, "com.ostrel58.murvelle");

  EXPECT_FALSE(c.app.has_windows);
  EXPECT_FALSE(c.app.has_tray_icon);
  EXPECT_FALSE(c.app.security.csp);
  EXPECT_FALSE(c.app.security.dev_csp);
  EXPECT_FALSE(c.app.security.freeze_prototype);
  EXPECT_TRUE(c.app.security.asset_protocol.enabled);
  EXPECT_TRUE(c.app.security.capabilities.empty());

  EXPECT_EQ(c.build.dev_url.text, "http://localhost:1420/");
  EXPECT_EQ(c.build.dev_url.scheme, "http");
  EXPECT_EQ(c.build.dev_url.host, "localhost");
  EXPECT_EQ(c.build.dev_url.port, 1420);
  EXPECT_EQ(c.build.dev_url.path, "/");
  EXPECT_EQ(c.build.frontend_dist, "../dist");

  EXPECT_THAT(c.bundle.icons,
              testing::ElementsAre("icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                   "icons/icon.icns", "icons/icon.ico"));
  EXPECT_EQ(c.bundle.rpm_release, "1");
  EXPECT_EQ(c.bundle.macos_minimum_system_version, "10.13");
  EXPECT_EQ(c.bundle.dmg.window_width, 660u);
  EXPECT_EQ(c.bundle.dmg.window_height, 400u);
  EXPECT_EQ(c.bundle.dmg.app_position, std::make_pair(180, 170));
  EXPECT_EQ(c.bundle.dmg.applications_folder_position, std::make_pair(480, 170));
  EXPECT_EQ(c.bundle.ios_minimum_system_version, "14.0");
  EXPECT_EQ(c.bundle.android_min_sdk_version, 24u);

  ASSERT_EQ(c.plugins.size(), 1u);
  const auto& updater = c.plugins.at("updater");
  ASSERT_EQ(updater.size(), 2u);
  // The plugin entry is parsed into the same type that updater_settings() returns, so the
  // configuration and the built-in settings cannot drift apart unnoticed.
  auto settings = UpdaterSettings::from_json(updater);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->endpoints, updater_settings().endpoints);
  EXPECT_EQ(settings->pubkey, updater_settings().pubkey);

  const PackageIdentity& p = context.package;
  EXPECT_EQ(p.name, "Murvelle");
  EXPECT_EQ(p.version.text(), "1.1.1");
  EXPECT_FALSE(p.authors.empty());
  EXPECT_EQ(p.description, "Murvelle");
  EXPECT_EQ(p.package_name, "murvelle");

  EXPECT_EQ(context.window_icon, default_window_icon());
  EXPECT_EQ(context.assets.enumerate().size(), embedded_assets().enumerate().size());
}

TEST(UpdaterSettings, KeyAndEndpointNameTheSameSigningKey) {
  const UpdaterSettings s = updater_settings();
  ASSERT_EQ(s.endpoints.size(), 1u);
  auto url = parse_url(s.endpoints[0]);
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->path, "/api/updates/latest.json");
  ASSERT_THAT(url->query, testing::MatchesRegex("key=[0-9A-F]{16}"));
  const std::string key_id = url->query.substr(4);

  // 152 characters without padding decode to 114 bytes: a 56-byte comment line, its newline, 56
  // characters of key and a final newline.
  ASSERT_EQ(s.pubkey.size(), 152u);
  const std::string text = base64_decode(s.pubkey);
  ASSERT_EQ(text.size(), 114u);
  const size_t newline = text.find('\n');
  ASSERT_EQ(newline, 56u);
  const std::string comment = text.substr(0, newline);
  EXPECT_TRUE(comment.starts_with("untrusted comment: "));
  EXPECT_TRUE(comment.ends_with(key_id));
  const std::string key_line = text.substr(newline + 1, 56);
  EXPECT_EQ(text.substr(newline + 57), "\n");

  const std::string key = base64_decode(key_line);
  // The 42 bytes are the two-letter algorithm mark "Ed", an 8-byte key id and the 32-byte Ed25519
  // key.
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  std::string id_hex;
  // Walking from byte 9 down to byte 2 gives the usual reading order of a hex number. "%02X" keeps
  // leading zeros and the capitals that the endpoint uses, and the cast stops a negative char from
  // being widened to eight digits.
  for (int i = 9; i >= 2; --i) {  // stored least significant byte first
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(key[i]));
    id_hex += buf;
  }
  EXPECT_EQ(id_hex, key_id);
  // The key starts at offset 10, after the mark and the id. OpenSSL returns null if it cannot
  // build a key from these bytes.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data() + 10), 32),
      &EVP_PKEY_free);
  EXPECT_TRUE(pkey);
}

TEST(SemVer, ParsesOnlyWellFormedVersions) {
  struct Case {
    const char* text;
    std::optional<SemVer> parsed;
  };
  // The refused cases break rules such as a missing or extra part, a leading zero in a number
  // ("01.1.1", "-01"), an empty identifier or a value too large for the integer. Build metadata
  // has no leading-zero rule, so "+001" passes.
  const Case cases[] = {
      {"1.1.1", SemVer{1, 1, 1, "", ""}},
      {"0.0.0", SemVer{0, 0, 0, "", ""}},
      {"10.20.30-rc.1+build.7", SemVer{10, 20, 30, "rc.1", "build.7"}},
      {"1.0.0-alpha-beta.0", SemVer{1, 0, 0, "alpha-beta.0", ""}},
      {"1.0.0+001", SemVer{1, 0, 0, "", "001"}},
      {"", std::nullopt},
      {"1.1", std::nullopt},
      {"1.1.1.1", std::nullopt},
      {"01.1.1", std::nullopt},
      {"v1.1.1", std::nullopt},
      {"1..1", std::nullopt},
      {"1.1.a", std::nullopt},
      {"1.1.1 ", std::nullopt},
      {"1.1.1-", std::nullopt},
      {"1.1.1-01", std::nullopt},
      {"1.1.1-a..b", std::nullopt},
      {"1.1.1+", std::nullopt},
      {"99999999999999999999.0.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_semver(c.text);
    // An assertion, because *c.parsed below may be read only if both sides agree that the text
    // parses.
    ASSERT_EQ(v.has_value(), c.parsed.has_value());
    if (v) {
      EXPECT_EQ(*v, *c.parsed);
      EXPECT_EQ(v->text(), c.text);
    } else {
      EXPECT_EQ(v.error(), std::string("invalid semantic version: \"") + c.text + "\"");
    }
  }
}

TEST(ParseUrl, RefusesTextThatIsNoUrl) {
  EXPECT_FALSE(parse_url("not a url"));
  EXPECT_FALSE(parse_url("http://localhost:99999/"));
  auto url = parse_url("https://example.org/x?y=1");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->port, 443);
  EXPECT_EQ(url->query, "y=1");
}

TEST(WindowIcon, IsAnIndigoSquareWithSoftCornersAndALightZigzag) {
  const std::vector<uint8_t> icon = default_window_icon();
  ASSERT_EQ(kWindowIconSize, 16u);
  ASSERT_EQ(icon.size(), 1024u);
  // Pixels are stored row by row as red, green, blue, alpha: px(2, 2) starts at byte (2 * 16 + 2)
  // * 4 = 136.
  auto px = [&](int x, int y) { return &icon[(y * 16 + x) * 4]; };
  for (auto [x, y] : {std::pair{0, 0}, {15, 0}, {0, 15}, {15, 15}}) EXPECT_EQ(px(x, y)[3], 0);
  for (auto [x, y] : {std::pair{1, 0}, {0, 1}, {14, 0}, {15, 1}, {0, 14}, {1, 15}, {15, 14}, {14, 15}}) {
    EXPECT_GT(px(x, y)[3], 0);
    EXPECT_LT(px(x, y)[3], 255);
  }
  const uint8_t indigo[4] = {0x81, 0x8C, 0xF8, 0xFF};
  EXPECT_TRUE(std::equal(indigo, indigo + 4, px(2, 2)));
  EXPECT_TRUE(std::equal(indigo, indigo + 4, px(13, 13)));
  // The stroke: near-white, opaque, higher on the right than on the left.
  int left_x = 16, left_y = 0, right_x = -1, right_y = 0;
  // The start values lie outside the icon, so the first bright pixel replaces both ends. If none
  // is found, left_x stays 16 and the assertion below fails.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      if (px(x, y)[0] >= 0xF0 && px(x, y)[1] >= 0xF0 && px(x, y)[3] == 255) {
        if (x < left_x) left_x = x, left_y = y;
        if (x > right_x) right_x = x, right_y = y;
      }
  ASSERT_LT(left_x, 6);
  ASSERT_GT(right_x, 10);
  EXPECT_GT(left_y, right_y);
}

// Every side is the same picture drawn at that size: transparent corners, opaque edges, the
// indigo fill and a light stroke rising to the right whose share of the icon does not shrink
// or grow with the side (a stroke drawn at a fixed pixel width would). At 16 pixels the
// anti-aliased edges take most of the stroke, so its share is compared from 24 up.
TEST(WindowIcon, EverySideIsTheSamePictureDrawnAtThatSize) {
  // Returns the fraction of pixels that belong to the stroke and stores the rows of its leftmost
  // and rightmost pixels. The strict comparisons keep the first pixel found in a column, the
  // topmost one. The two outputs are untouched if no stroke pixel exists.
  auto stroke_share = [](const std::vector<uint8_t>& icon, uint32_t side, int* left_y, int* right_y) {
    size_t count = 0;
    int left_x = int(side), right_x = -1;
    for (uint32_t y = 0; y < side; ++y)
      for (uint32_t x = 0; x < side; ++x) {
        const uint8_t* p = &icon[(size_t{y} * side + x) * 4];
        if (p[0] < 0xF0 || p[1] < 0xF0 || p[3] != 255) continue;
        ++count;
        if (int(x) < left_x) left_x = int(x), *left_y = int(y);
        if (int(x) > right_x) right_x = int(x), *right_y = int(y);
      }
    return double(count) / (side * side);
  };
  int l = 0, r = 0;
  const double reference = stroke_share(window_icon(32), 32, &l, &r);
  // On a 32-pixel icon this needs at least 21 of 1024 pixels, so that the ratios below are not
  // taken from an almost missing stroke.
  ASSERT_GT(reference, 0.02);
  std::vector<uint32_t> sides(std::begin(kWindowIconSides), std::end(kWindowIconSides));
  sides.push_back(kProgramIconSide);
  for (uint32_t side : sides) {
    const std::vector<uint8_t> icon = window_icon(side);
    ASSERT_EQ(icon.size(), size_t{side} * side * 4) << side;
    auto alpha = [&](uint32_t x, uint32_t y) { return icon[(size_t{y} * side + x) * 4 + 3]; };
    for (auto [x, y] : {std::pair{0u, 0u}, {side - 1, 0u}, {0u, side - 1}, {side - 1, side - 1}})
      EXPECT_EQ(alpha(x, y), 0) << side;
    for (auto [x, y] : {std::pair{side / 2, 0u}, {0u, side / 2}, {side - 1, side / 2}, {side / 2, side - 1}})
      EXPECT_EQ(alpha(x, y), 255) << side;
    const uint8_t indigo[4] = {0x81, 0x8C, 0xF8, 0xFF};
    // An eighth of the side lands on the same spot of the picture at each size: pixel 2 at 16,
    // pixel 4 at 32.
    const uint32_t inset = side / 8;
    EXPECT_TRUE(std::equal(indigo, indigo + 4, &icon[(size_t{inset} * side + inset) * 4])) << side;
    int left_y = 0, right_y = 0;
    const double share = stroke_share(icon, side, &left_y, &right_y);
    EXPECT_GT(left_y, right_y) << side;
    if (side == kWindowIconSize) continue;
    EXPECT_GT(share, reference * 0.6) << side;
    EXPECT_LT(share, reference * 1.5) << side;
  }
  EXPECT_EQ(window_icon(kWindowIconSize), default_window_icon());
}

}  // namespace
}  // namespace murvelle::app_context
