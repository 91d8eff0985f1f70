/*
 * Builds the application context and compares it with the values the desktop app must ship with:
 * identity, window, content policy, package data, updater settings and icon. Each test builds a
 * context of its own, so they share no state and can run in any order. Only the first passes the
 * embedded assets; the others pass an empty set, since the parts they check do not depend on it.
 * The updater key and the icon are taken apart and checked for inner consistency, not compared
 * with a stored copy.
 */
#include "context/context.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fw/base64.hpp"

namespace {

using pelno::context::build_app_context;
using pelno::context::embedded_assets;

// Bad input gives a marker instead of an exception. It ends in '>' and has nine characters, so it
// fails the newline and length checks made on the results below.
std::string from_base64(const std::string& text) {
  auto bytes = fw::base64_decode(text);
  return bytes ? *bytes : "<invalid>";
}

TEST(AppContext, IdentityAndTheMainWindow) {
  auto ctx = build_app_context(embedded_assets());
  EXPECT_EQ(ctx.product_name, "Pelno");
  EXPECT_EQ(ctx.version, "2.0.5");
  EXPECT_EQ(ctx.identifier, "com.pelno.desktop");
  EXPECT_EQ(ctx.identifier.size(), 17u);
  const auto& w = ctx.main_window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Pelno");
  // ASSERT ends the test here if there is no position, as the next lines dereference it.
  ASSERT_TRUE(w.position.has_value());
  EXPECT_EQ(w.position->x, 480);
  EXPECT_EQ(w.position->y, 200);
  EXPECT_EQ(w.inner_size.width, 380);
  EXPECT_EQ(w.inner_size.height, 96);
  EXPECT_FALSE(w.resizable);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.transparent);
  EXPECT_TRUE(w.always_on_top);
  EXPECT_TRUE(w.skip_taskbar);
  EXPECT_FALSE(w.shadow);
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.focused);
  EXPECT_TRUE(w.file_drop);
  EXPECT_EQ(ctx.csp,
            "default-src 'self'; img-src 'self' data: blob:; media-src 'self' data: blob:; style-src 'self' "
            "'unsafe-inline'; connect-src 'self'");
}

TEST(AppContext, BundleAndPackage) {
  auto ctx = build_app_context({});
  EXPECT_EQ(ctx.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                        "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(ctx.package.name, "Pelno");
  EXPECT_EQ(ctx.package.version, "2.0.5");
  EXPECT_EQ(ctx.package.authors, "you");
  EXPECT_EQ(ctx.package.description, "Pelno 电脑端 - 接收手机通知并语音播报");
  // The size is in UTF-8 bytes: 9 ASCII characters and 14 Chinese ones of three bytes each, 9 + 42
  // = 51.
  EXPECT_EQ(ctx.package.description.size(), 51u);
  EXPECT_EQ(ctx.package.crate_name, "desktop");
  EXPECT_EQ(ctx.frontend_dist, "../dist");
}

TEST(AppContext, UpdaterSettings) {
  auto ctx = build_app_context({});
  ASSERT_EQ(ctx.plugin_config.size(), 1u);
  const auto& u = ctx.plugin_config.at("updater");
  std::vector<std::string> keys;
  for (auto it = u.begin(); it != u.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  ASSERT_EQ(u.at("endpoints").size(), 1u);
  std::string endpoint = u.at("endpoints")[0];
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/latest.json")) << endpoint;
  EXPECT_EQ(u.at("windows"), fw::Json({{"installMode", "basicUi"}}));

  // The key: Base64 of a two-line minisign public key file.
  std::string pubkey = u.at("pubkey");
  // The length follows from the file inside: a comment of 39 + 16 characters, a key line of 56 and
  // two newlines make 113 bytes, which Base64 turns into 38 groups of four, or 152 characters.
  EXPECT_EQ(pubkey.size(), 152u);
  std::string file = from_base64(pubkey);
  ASSERT_EQ(file.back(), '\n');
  size_t nl = file.find('\n');
  // The 2 takes off both newlines, the one between the lines and the one at the end, so that only
  // Base64 is decoded below.
  std::string comment = file.substr(0, nl), line = file.substr(nl + 1, file.size() - nl - 2);
  ASSERT_TRUE(comment.starts_with("untrusted comment: minisign public key ")) << comment;
  // The fixed text before the identifier is 39 characters long.
  std::string id = comment.substr(39);
  EXPECT_EQ(id.size(), 16u);
  std::string key = from_base64(line);
  // 42 bytes are the two-letter algorithm mark, an 8-byte key number and a 32-byte Ed25519 public
  // key.
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  uint64_t keynum = 0;
  // The key number is stored with its lowest byte first, in bytes 2 to 9. Reading from 9 down to 2
  // puts the highest byte in front, as the comment line prints it.
  for (int i = 9; i >= 2; --i) keynum = (keynum << 8) | static_cast<unsigned char>(key[i]);
  // Sixteen hex digits and the closing zero.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(keynum));
  EXPECT_EQ(id, hex) << "the comment names the key's identifier";
}

TEST(AppContext, BellIcon) {
  auto ctx = build_app_context({});
  // 32 * 32 pixels of four bytes each, in the order red, green, blue, alpha.
  ASSERT_EQ(ctx.icon_rgba.size(), 4096u);
  EXPECT_EQ(ctx.icon_width, 32u);
  EXPECT_EQ(ctx.icon_height, 32u);
  size_t orange = 0, white = 0, yellow = 0;
  for (size_t i = 0; i < ctx.icon_rgba.size(); i += 4) {
    const uint8_t* p = &ctx.icon_rgba[i];
    ASSERT_EQ(p[3], 255) << "every pixel is opaque";
    // The three colour ranges do not overlap, so the order of the tests does not matter. Blended
    // pixels at the edges may fall in none of them, which is why the totals below are lower bounds
    // and not exact counts.
    if (p[0] > 230 && p[1] > 230 && p[2] > 230)
      ++white;
    else if (p[0] > 220 && p[1] < 170 && p[2] < 80)
      ++orange;
    else if (p[0] > 230 && p[1] > 180 && p[2] < 140)
      ++yellow;
  }
  EXPECT_GT(orange, 150u);
  EXPECT_GT(white, 60u);
  EXPECT_GT(yellow, 300u);
  // The corners are the yellow square.
  EXPECT_GT(ctx.icon_rgba[1], 180);
  // Indexes 1 and 2 are the green and blue of the first pixel.
  EXPECT_LT(ctx.icon_rgba[2], 140);
}

}  // namespace
