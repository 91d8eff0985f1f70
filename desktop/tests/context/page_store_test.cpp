/*
 * Checks the in-memory page store: path lookup and its fall-backs, content types, the
 * Content-Security-Policy header, and the pictures embedded in the build. Tests with made-up
 * content use Fixture, which compresses small bodies with Brotli, sorts them by path and hands
 * them to build_app_context. From there serve takes a path and a random source and gives status,
 * body, type and headers. The random source supplies the nonce bytes, so a scripted one makes the
 * popup page's output exact.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "fw/seams.hpp"
#include "testkit/test_seams.hpp"
#include "tools/embed.hpp"
#include "tools/png.hpp"

namespace {

using pelno::context::AppContext;
using pelno::context::AssetEntry;
using pelno::context::FrontEndAssets;
using pelno::context::PageDigests;

// The base policy expected on each page of the fixture. It has no script-src, so that directive
// shows up at the end of the header.
const std::string kPolicy =
    "default-src 'self'; img-src 'self' data: blob:; media-src 'self' data: blob:; "
    "style-src 'self' 'unsafe-inline'; connect-src 'self'";

// A small store of its own, built the way the embedder builds one.
class Fixture {
 public:
  // Order matters here: bodies first, then sorting, then the broken entry, and the context last,
  // once the lists no longer change.
  Fixture() {
    // "main" in the body is what the fall-back cases look for.
    add("/index.html", "<html><body>main<script>start()</script></body></html>");
    // Two placeholders in one page, so that a nonce shared between them would show.
    add("/popup.html",
        "<html><head><style nonce=\"__PELNO_STYLE_NONCE__\">a{}</style>"
        "<style nonce=\"__PELNO_STYLE_NONCE__\">b{}</style></head></html>");
    add("/assets/main-abcdefgh.js", "console.log(1)");
    add("/assets/main-abcdefgh.css", "body{}");
    add("/docs/index.html", "<p>docs</p>");
    add("/about.html", "<p>about</p>");
    add("/skins/cat.png", "PNG!");
    add("/fonts/a.woff2", "font");
    // Kept out of add, which would compress it into a valid stream. It must be filled before the
    // entry below is made from it.
    broken_ = {1, 2, 3, 4, 5};
    std::sort(entries_.begin(), entries_.end(), [](auto& a, auto& b) { return a.path < b.path; });
    // lower_bound needs the sorted range from the step above; "/broken.js" lands between
    // "/assets/main-abcdefgh.js" and "/docs/index.html".
    entries_.insert(std::lower_bound(entries_.begin(), entries_.end(), std::string_view("/broken.js"),
                                     [](const AssetEntry& e, std::string_view p) { return e.path < p; }),
                    AssetEntry{"/broken.js", broken_});
    global_ = {"'sha256-global1'", "'sha256-global2'"};
    index_digests_ = {"'sha256-inline'"};
    // The popup has an empty digest list, while /about.html has no list at all; both end up with
    // the global digests only.
    pages_ = {{"/index.html", index_digests_}, {"/popup.html", {}}};
    ctx = pelno::context::build_app_context(FrontEndAssets{entries_, global_, pages_});
  }

  AppContext ctx;

 private:
  void add(std::string path, std::string body) {
    paths_.push_back(std::make_unique<std::string>(std::move(path)));
    streams_.push_back(pelno::tools::brotli_compress(body, 5));
    entries_.push_back({*paths_.back(), streams_.back()});
  }
  // Each path has its own allocation, so growing the vector leaves views of earlier paths valid.
  std::vector<std::unique_ptr<std::string>> paths_;
  // A deque does not move its elements on push_back, so earlier streams stay where they are.
  std::deque<std::vector<uint8_t>> streams_;
  std::vector<uint8_t> broken_;
  std::vector<AssetEntry> entries_;
  std::vector<std::string_view> global_;
  std::vector<std::string_view> index_digests_;
  std::vector<PageDigests> pages_;
};

// The name is compared exactly, case included. A missing header reads as "", the same as an empty
// one.
std::string header(const fw::PageResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

struct ServeCase {
  std::string request;
  std::string body_part;
  std::string content_type;
};

// Paths that are not stored as written are tried in other forms: "/about" finds /about.html and
// "/docs" finds /docs/index.html. A query or fragment is ignored, letter case counts, and whatever
// is still not found gets the main page.
TEST(PageStore, LookUpWithItsFallBacks) {
  Fixture f;
  fw::SystemRandom random;
  const std::vector<ServeCase> cases = {
      {"/index.html", "main", "text/html"},
      {"index.html", "main", "text/html"},
      {"/", "main", "text/html"},
      {"", "main", "text/html"},
      {"/about", "about", "text/html"},
      {"/docs", "docs", "text/html"},
      {"/assets/main-abcdefgh.js", "console.log(1)", "text/javascript"},
      {"/assets/main-abcdefgh.css", "body{}", "text/css"},
      {"/skins/cat.png", "PNG!", "image/png"},
      {"/fonts/a.woff2", "font", "font/woff2"},
      {"/skins/cat.png?v=2#x", "PNG!", "image/png"},
      {"/nothing/here", "main", "text/html"},
      {"/missing.js", "main", "text/html"},
      {"/SKINS/CAT.PNG", "main", "text/html"},
      {"/../../etc/passwd", "main", "text/html"},
      {"/etc/passwd", "main", "text/html"},
      {"/broken.js", "main", "text/html"},  // a stream that does not decode counts as missing
  };
  for (const auto& c : cases) {
    auto r = f.ctx.serve(c.request, random);
    // A fall-back answers 200 too, and its type is that of the page served: "/missing.js" comes
    // back as text/html.
    EXPECT_EQ(r.status, 200) << c.request;
    EXPECT_NE(r.body.find(c.body_part), std::string::npos) << c.request << ": " << r.body;
    EXPECT_EQ(r.content_type, c.content_type) << c.request;
  }
}

TEST(PageStore, PolicyOfEachPage) {
  Fixture f;
  fw::SystemRandom random;
  auto index = f.ctx.serve("/index.html", random);
  // Script sources come in a fixed order: 'self', the global digests, then the page's own.
  EXPECT_EQ(header(index, "Content-Security-Policy"),
            kPolicy + "; script-src 'self' 'sha256-global1' 'sha256-global2' 'sha256-inline'");
  // An unknown path gets the main page with the main page's policy.
  auto unknown = f.ctx.serve("/no/such/page", random);
  EXPECT_EQ(header(unknown, "Content-Security-Policy"), header(index, "Content-Security-Policy"));
  // A page without a digest list of its own gets the script files' digests only.
  auto about = f.ctx.serve("/about.html", random);
  EXPECT_EQ(header(about, "Content-Security-Policy"),
            kPolicy + "; script-src 'self' 'sha256-global1' 'sha256-global2'");
  // Scripts, styles and pictures carry no policy.
  EXPECT_TRUE(f.ctx.serve("/assets/main-abcdefgh.js", random).headers.empty());
}

TEST(PageStore, EveryStylePlaceholderGetsAFreshNonce) {
  Fixture f;
  // Eight 32-bit values make two 16-byte nonces. Each value is used low byte first, so 0x03020100
  // gives the bytes 0, 1, 2, 3.
  testkit::SequenceRandom random(
      {0x03020100, 0x07060504, 0x0B0A0908, 0x0F0E0D0C, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF});
  auto popup = f.ctx.serve("/popup.html", random);
  const std::string n1 = "AAECAwQFBgcICQoLDA0ODw==";  // bytes 0..15
  // Sixteen 0xFF bytes are 128 one bits: 126 of them make 21 slashes, and the last two, filled up
  // to 110000, make "w".
  const std::string n2 = "/////////////////////w==";
  EXPECT_EQ(popup.body,
            "<html><head><style nonce=\"" + n1 + "\">a{}</style><style nonce=\"" + n2 + "\">b{}</style></head></html>");
  // The nonces join the existing style-src in page order.
  EXPECT_EQ(header(popup, "Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data: blob:; media-src 'self' data: blob:; style-src 'self' "
            "'unsafe-inline' 'nonce-" +
                n1 + "' 'nonce-" + n2 +
                "'; connect-src 'self'; script-src 'self' "
                "'sha256-global1' 'sha256-global2'");

  fw::SystemRandom sys;
  auto a = f.ctx.serve("/popup.html", sys);
  auto b = f.ctx.serve("/popup.html", sys);
  // 24 characters are the Base64 form of 16 bytes.
  std::regex nonce("'nonce-([A-Za-z0-9+/=]{24})'");
  std::smatch ma, mb;
  // The matches keep iterators into the searched text, so both headers need named strings that
  // outlive them.
  std::string ha = header(a, "Content-Security-Policy"), hb = header(b, "Content-Security-Policy");
  ASSERT_TRUE(std::regex_search(ha, ma, nonce));
  ASSERT_TRUE(std::regex_search(hb, mb, nonce));
  EXPECT_NE(ma[1], mb[1]);
  EXPECT_NE(a.body, b.body);
  EXPECT_EQ(a.body.find("__PELNO_STYLE_NONCE__"), std::string::npos);
}

TEST(PageStore, PolicyBuilder) {
  using pelno::context::page_policy;
  EXPECT_EQ(page_policy("default-src 'self'", {}, {}), "default-src 'self'; script-src 'self'");
  // An existing directive is extended in place and the spacing is tidied. The missing style-src is
  // added because there is a nonce to carry.
  EXPECT_EQ(page_policy("script-src 'self' https://x;  img-src *;", {"'sha256-a'"}, {"N"}),
            "script-src 'self' https://x 'sha256-a'; img-src *; style-src 'nonce-N'");
  // Directive names match in any letter case and are written in lower case; 'self' is put in front
  // when absent.
  EXPECT_EQ(page_policy("Script-Src https://x", {}, {}), "script-src 'self' https://x");
}

// With no main page to fall back on, a lookup can fail.
TEST(PageStore, EmptyStoreAnswersNotFound) {
  auto ctx = pelno::context::build_app_context({});
  fw::SystemRandom random;
  auto r = ctx.serve("/index.html", random);
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.headers.empty());
}

// The type follows from the extension alone, in any letter case; without one it is plain binary.
TEST(PageStore, ContentTypes) {
  using pelno::context::content_type_for;
  EXPECT_EQ(content_type_for("/a.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/a.json"), "application/json");
  EXPECT_EQ(content_type_for("/favicon.ico"), "image/x-icon");
  EXPECT_EQ(content_type_for("/A.PNG"), "image/png");
  EXPECT_EQ(content_type_for("/a.mjs"), "text/javascript");
  EXPECT_EQ(content_type_for("/noext"), "application/octet-stream");
}

// The store this program was built with: the drawn pictures are always in
// it, at their sizes.
TEST(PageStore, EmbeddedPictures) {
  auto assets = pelno::context::embedded_assets();
  EXPECT_TRUE(std::is_sorted(assets.entries.begin(), assets.entries.end(),
                             [](const AssetEntry& a, const AssetEntry& b) { return a.path < b.path; }));
  const std::vector<std::pair<std::string, uint32_t>> pictures = {
      {"/bell.png", 256}, {"/skins/cat.png", 256}, {"/skins/dog.png", 256}, {"/skins/frog.png", 232}};
  auto ctx = pelno::context::build_app_context(assets);
  fw::SystemRandom random;
  for (const auto& [path, size] : pictures) {
    auto r = ctx.serve(path, random);
    ASSERT_EQ(r.status, 200) << path;
    // Status 200 alone would not prove the picture is there, since a missing path can be answered
    // with the main page.
    EXPECT_EQ(r.content_type, "image/png");
    std::vector<uint8_t> png(r.body.begin(), r.body.end()), rgba;
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(pelno::tools::decode_png(png, rgba, w, h)) << path;
    EXPECT_EQ(w, size);
    EXPECT_EQ(h, size);
    EXPECT_EQ(rgba[3], 0) << path << ": the corner is transparent";
    // Four bytes a pixel, alpha last: for 256 by 256 the middle pixel is 128 * 256 + 128 = 32896,
    // its alpha at byte 131587.
    EXPECT_EQ(rgba[(size_t{h / 2} * w + w / 2) * 4 + 3], 255) << path << ": the middle is opaque";
  }
  // Each page of the build has its digest list; the bubble page none.
  for (const auto& p : assets.page_digests) {
    if (p.page == "/popup.html") {
      EXPECT_TRUE(p.digests.empty());
    }
  }
  // A quoted digest is two quotes, the 7 characters of "sha256-" and 44 of Base64: 53.
  for (auto d : assets.global_digests) EXPECT_EQ(d.size(), 53u);
}

}  // namespace
