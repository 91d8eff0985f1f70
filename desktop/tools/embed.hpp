#pragma once
// The page store's build step: reads the page build folder and the drawn
// pictures, compresses every file as a Brotli stream, computes the script
// digests of the content security policy, and writes the C++ source that
// holds them all.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pelno::tools {

// A problem that must stop the build (the text says what and where).
struct EmbedError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The placeholder the page build writes into every inline style element;
// each serve of the page puts a fresh nonce in its place.
inline constexpr std::string_view kStyleNoncePlaceholder = "__PELNO_STYLE_NONCE__";

struct EmbeddedFile {
  std::string path;  // "/index.html"
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> brotli;
};

struct EmbedResult {
  std::vector<EmbeddedFile> files;                               // sorted by path
  std::vector<std::string> script_digests;                       // one per script file, in path order
  std::map<std::string, std::vector<std::string>> page_digests;  // every HTML page, inline scripts in document order
  std::vector<std::string> notes;                                // things worth telling at build time
};

struct EmbedOptions {
  std::optional<std::filesystem::path> dist;  // nothing: pictures only
  std::filesystem::path pictures;             // files below it are served by their relative path
  int quality = 11;                           // Brotli quality
};

// The script digest of a content security policy: "'sha256-" + Base64 of
// the SHA-256 of the bytes + "'" (53 characters).
std::string script_digest(std::string_view bytes);

// One Brotli stream (window 2^22) of the bytes.
std::vector<uint8_t> brotli_compress(std::string_view bytes, int quality);
// The whole stream decoded, or nothing when it is not a valid stream.
std::optional<std::string> brotli_decompress(const uint8_t* data, size_t size);

struct HtmlScan {
  std::vector<std::string> inline_scripts;  // the exact text between <script ...> and </script>
  size_t style_elements = 0;
  size_t styles_without_nonce = 0;
};
// Scans a page for its inline script and style elements (comments skipped).
// Throws EmbedError for an element that is never closed.
HtmlScan scan_html(std::string_view html, const std::string& page);

// Reads, checks and compresses everything. Fatal: a dist folder without
// "/index.html", an inline script in "/popup.html", an inline style element
// without the nonce placeholder, an unclosed script or style element, a file
// name that is not plain printable UTF-8.
EmbedResult collect_assets(const EmbedOptions& options);

// The C++ source defining pelno::context::embedded_assets() and
// embedded_icon_rgba().
std::string generate_source(const EmbedResult& result, const std::vector<uint8_t>& icon_rgba);

}  // namespace pelno::tools
