/*
 * Checks how a page build and a folder of pictures become embedded C++ source. Dist lays out both
 * trees in a temporary folder, collect_assets reads them into files, notes and script digests, and
 * generate_source turns that result into source text. Tests that need a broken or missing input
 * change a fresh Dist before collecting. The remaining tests cover the helpers: digests, the HTML
 * scan, PNG coding, the drawn icon and the update key files.
 */
#include "tools/embed.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "fw/base64.hpp"
#include "testkit/temp_dir.hpp"
#include "tools/minisign_key.hpp"
#include "tools/pictures.hpp"
#include "tools/png.hpp"

namespace {

namespace fs = std::filesystem;
using pelno::tools::EmbedError;
using pelno::tools::EmbedOptions;

// The line breaks and blanks belong to the script: its digest covers the exact text between the
// tags. The same constant is written into index.html and hashed for the expected value.
const std::string kCheck = "\n  setTimeout(function () { check(); }, 3000);\n";

// A small valid input with awkward spots: a script inside an HTML comment, an upper-case SCRIPT
// tag, a single-quoted src, a manifest in a hidden folder, and a bell.png in both trees.
class Dist {
 public:
  Dist() {
    write("dist/index.html",
          "<!doctype html><html><head><script type=\"module\" crossorigin "
          "src=\"/assets/main-AAAAAAAA.js\"></script></head><body><div id=\"app\"></div>"
          "<!-- <script>not this</script> --><SCRIPT>" +
              kCheck + "</SCRIPT></body></html>");
    write("dist/popup.html",
          "<html><head><style nonce=\"__PELNO_STYLE_NONCE__\">body{}</style>"
          "<script type=\"module\" src='/assets/popup-BBBBBBBB.js'></script></head></html>");
    write("dist/assets/main-AAAAAAAA.js", "export const a = 1;\n");
    write("dist/assets/popup-BBBBBBBB.js", "import './shared-CCCCCCCC.js';\n");
    write("dist/assets/shared-CCCCCCCC.js", "export const s = 2;\n");
    write("dist/assets/main-DDDDDDDD.css", "body{color:red}");
    write("dist/bell.png", "a picture of the page build");
    write("dist/.vite/manifest.json", "{}");
    write("pictures/bell.png", "the drawn bell");
    write("pictures/skins/cat.png", "the drawn cat");
  }

  // Replaces a file that already exists, so a test can spoil one default file and leave the rest
  // valid. Binary mode keeps line breaks as given, which the digests depend on.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  EmbedOptions options() const { return {root_ / "dist", root_ / "pictures", 5}; }
  const fs::path& root() const { return root_; }

 private:
  // Must stay above root_: members are initialised in declaration order and root_ is read from
  // tmp_.
  testkit::TempDir tmp_{"pelno-embed"};
  const fs::path root_ = tmp_.path();
};

// The result points into r.files, so it lasts only as long as that vector is unchanged; it is null
// when no file has the path.
const pelno::tools::EmbeddedFile* find(const pelno::tools::EmbedResult& r, const std::string& path) {
  for (const auto& f : r.files)
    if (f.path == path) return &f;
  return nullptr;
}

TEST(Embed, FilesDigestsAndPages) {
  Dist dist;
  auto r = pelno::tools::collect_assets(dist.options());
  std::vector<std::string> paths;
  for (const auto& f : r.files) paths.push_back(f.path);
  // The list is in path order, has /bell.png once although both trees hold one, and leaves out
  // .vite/manifest.json.
  EXPECT_EQ(paths, (std::vector<std::string>{"/assets/main-AAAAAAAA.js", "/assets/main-DDDDDDDD.css",
                                             "/assets/popup-BBBBBBBB.js", "/assets/shared-CCCCCCCC.js", "/bell.png",
                                             "/index.html", "/popup.html", "/skins/cat.png"}));
  for (const auto& f : r.files) {
    // Unpacking the compressed copy must give back the plain bytes kept beside it.
    auto back = pelno::tools::brotli_decompress(f.brotli.data(), f.brotli.size());
    ASSERT_TRUE(back) << f.path;
    EXPECT_EQ(*back, std::string(f.bytes.begin(), f.bytes.end())) << f.path;
  }
  // The drawn picture wins over a file of the same path, and says so.
  EXPECT_EQ(std::string(find(r, "/bell.png")->bytes.begin(), find(r, "/bell.png")->bytes.end()), "the drawn bell");
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_NE(r.notes[0].find("/bell.png"), std::string::npos);

  // One digest for each .js file, in path order; the style sheet and the pictures add none.
  EXPECT_EQ(r.script_digests, (std::vector<std::string>{pelno::tools::script_digest("export const a = 1;\n"),
                                                        pelno::tools::script_digest("import './shared-CCCCCCCC.js';\n"),
                                                        pelno::tools::script_digest("export const s = 2;\n")}));
  ASSERT_EQ(r.page_digests.size(), 2u);
  // Only the inline script counts here: the module script has a src, and the one in the HTML
  // comment is no script at all.
  EXPECT_EQ(r.page_digests["/index.html"], (std::vector<std::string>{pelno::tools::script_digest(kCheck)}));
  EXPECT_TRUE(r.page_digests["/popup.html"].empty());
}

TEST(Embed, DigestForm) {
  // SHA-256 of the empty text, in the policy's hash-source form.
  EXPECT_EQ(pelno::tools::script_digest(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  // 53 characters are 8 for the opening quote and "sha256-", 44 for the base64 of 32 bytes, and 1
  // for the closing quote.
  EXPECT_EQ(pelno::tools::script_digest("alert(1)").size(), 53u);
  // A blank more is another digest.
  EXPECT_NE(pelno::tools::script_digest(kCheck), pelno::tools::script_digest(kCheck + " "));
}

TEST(Embed, InlineScriptsOfAPage) {
  // A tab may follow the tag name and a blank may precede the closing bracket. "scripts" is a
  // different element, and data-src is not src, so "c" still counts as inline.
  auto scan = pelno::tools::scan_html(
      "<script>a</script><script src=x></script><script\ttype=module>b</script ><scripts>no</scripts>"
      "<script data-src=\"y\">c</script><style nonce=\"__PELNO_STYLE_NONCE__\">x</style><style>y</style>",
      "/p.html");
  EXPECT_EQ(scan.inline_scripts, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(scan.style_elements, 2u);
  EXPECT_EQ(scan.styles_without_nonce, 1u);
}

TEST(Embed, FatalMismatches) {
  struct Case {
    std::string file;
    std::string text;
    std::string message_part;
  };
  // Each row spoils one file of a valid layout. An inline script is refused in popup.html, while
  // the default index.html carries one and is accepted.
  const std::vector<Case> cases = {
      {"dist/popup.html", "<html><script>inline()</script></html>", "/popup.html: an inline script"},
      {"dist/index.html", "<html><style>body{}</style></html>", "without the nonce placeholder"},
      {"dist/index.html", "<html><script>never closed", "never closed"},
      {"dist/index.html", "<html><!-- never closed", "never closed"},
      {"dist/bad\nname.js", "x", "cannot be served"},
  };
  for (const auto& c : cases) {
    Dist dist;
    dist.write(c.file, c.text);
    try {
      pelno::tools::collect_assets(dist.options());
      // Reached only when nothing was thrown; ADD_FAILURE does not end the test, so the later rows
      // still run.
      ADD_FAILURE() << c.file << " was accepted";
    } catch (const EmbedError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
  Dist dist;
  // A page build folder without index.html is an error, unlike having no page build at all.
  fs::remove(dist.root() / "dist/index.html");
  EXPECT_THROW(pelno::tools::collect_assets(dist.options()), EmbedError);
}

TEST(Embed, PicturesOnlyWithoutAPageBuild) {
  Dist dist;
  EmbedOptions o = dist.options();
  // Without a page build the bell.png in dist is not read, so the two files left are the drawn
  // pictures.
  o.dist.reset();
  auto r = pelno::tools::collect_assets(o);
  ASSERT_EQ(r.files.size(), 2u);
  EXPECT_TRUE(r.script_digests.empty());
  EXPECT_TRUE(r.page_digests.empty());
  std::string src = pelno::tools::generate_source(r, std::vector<uint8_t>(4096, 7));
  EXPECT_NE(src.find("FrontEndAssets embedded_assets()"), std::string::npos);
  EXPECT_NE(src.find("{\"/bell.png\", {kFile0, "), std::string::npos);
  EXPECT_NE(src.find("return {kIcon, 4096}"), std::string::npos);
}

TEST(Embed, GeneratedSourceListsEverything) {
  Dist dist;
  auto r = pelno::tools::collect_assets(dist.options());
  std::string src = pelno::tools::generate_source(r, {});
  for (const auto& f : r.files) EXPECT_NE(src.find("\"" + f.path + "\""), std::string::npos) << f.path;
  for (const auto& d : r.script_digests) EXPECT_NE(src.find(d), std::string::npos);
  // A page without inline scripts is still listed, with an empty digest list.
  EXPECT_NE(src.find("{\"/popup.html\", {}}"), std::string::npos);
}

TEST(Drawing, PngRoundTripAndTheCompiledIcon) {
  // Three by two pixels of four bytes, 24 in all. The alpha values differ and one is 0 over a full
  // blue, so a coder that premultiplied or dropped hidden colours would fail.
  std::vector<uint8_t> rgba = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 9, 9, 9, 9, 1, 2, 3, 4, 5, 6, 7, 8};
  auto png = pelno::tools::encode_png(rgba, 3, 2);
  std::vector<uint8_t> back;
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(pelno::tools::decode_png(png, back, w, h));
  EXPECT_EQ(w, 3u);
  EXPECT_EQ(h, 2u);
  EXPECT_EQ(back, rgba);
  // Byte 20 lies in the height field of the header chunk, which the chunk's checksum covers.
  png[20] ^= 1;  // a damaged header fails its check
  EXPECT_FALSE(pelno::tools::decode_png(png, back, w, h));

  // The icon compiled into the program is the one the drawer makes.
  auto icon = pelno::tools::draw_app_icon(32);
  auto embedded = pelno::context::embedded_icon_rgba();
  // Compared byte for byte, so a change to the drawer fails here until the compiled icon is made
  // again.
  EXPECT_EQ(icon.rgba, std::vector<uint8_t>(embedded.begin(), embedded.end()));
}

TEST(UpdateKey, MinisignPublicKeyFile) {
  auto pair = pelno::tools::make_minisign_key_pair();
  std::string b64 = fw::base64_encode(pair.public_file);
  EXPECT_EQ(b64.size(), 152u);
  EXPECT_TRUE(pair.public_file.starts_with("untrusted comment: minisign public key "));
  EXPECT_EQ(std::count(pair.public_file.begin(), pair.public_file.end(), '\n'), 2);
  // Sixteen hex digits and the terminator; the format pads with zeros, so a small id still fills
  // the width.
  char id[17];
  std::snprintf(id, sizeof id, "%016llX", static_cast<unsigned long long>(pair.key_id));
  EXPECT_NE(pair.public_file.find(id), std::string::npos);
  EXPECT_TRUE(pair.secret_file.starts_with("untrusted comment: "));
  // A second call must draw a new pair, not return the same one.
  EXPECT_NE(pelno::tools::make_minisign_key_pair().public_file, pair.public_file);
}

}  // namespace
