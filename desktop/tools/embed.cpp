/*
 * Turns the built web pages and the drawn pictures into one C++ source that holds them as
 * compressed byte arrays. collect_assets gathers the files by served path, scans the HTML pages,
 * computes script digests and compresses; generate_source then prints that result as arrays and
 * the tables pointing to them. Problems with the input are thrown as EmbedError and stop the run.
 * Files are kept in path order, so the same input gives the same order of output.
 */
#include "tools/embed.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "fw/base64.hpp"

namespace pelno::tools {
namespace fs = std::filesystem;

namespace {

// Only s is lowered, so word must be given in lower case. at must not lie beyond the end of s,
// because the subtraction is unsigned.
bool istarts_with(std::string_view s, size_t at, std::string_view word) {
  if (s.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[at + i])) != word[i]) return false;
  return true;
}

size_t ifind(std::string_view s, std::string_view word, size_t from) {
  for (size_t i = from; i + word.size() <= s.size(); ++i)
    if (istarts_with(s, i, word)) return i;
  return std::string_view::npos;
}

// Tells where an element name ends, so that a longer name such as <scripts is not taken for
// <script.
bool is_tag_end(char c) { return c == '>' || c == '/' || std::isspace(static_cast<unsigned char>(c)); }

// What scan_html needs to know of a start tag. Attribute values are not kept apart; they can be
// found in text alone.
struct Tag {
  std::set<std::string> attributes;  // lower-case names
  std::string text;                  // the whole tag, for placeholder checks
  size_t end = 0;                    // one past the closing '>'
};

// Reads the start tag beginning at `at` (the '<').
Tag read_tag(std::string_view html, size_t at, const std::string& page) {
  Tag tag;
  size_t i = at + 1;
  while (i < html.size() && !is_tag_end(html[i])) ++i;  // the element name
  while (i < html.size()) {
    char c = html[i];
    // Reached only outside quoted values, so the '>' in title="a>b" does not end the tag.
    if (c == '>') {
      tag.end = i + 1;
      tag.text = std::string(html.substr(at, tag.end - at));
      return tag;
    }
    // White space and slashes separate attributes; a slash before the '>' is skipped the same way.
    if (std::isspace(static_cast<unsigned char>(c)) || c == '/') {
      ++i;
      continue;
    }
    size_t name_start = i;
    while (i < html.size() && !std::isspace(static_cast<unsigned char>(html[i])) && html[i] != '=' && html[i] != '>' &&
           html[i] != '/')
      ++i;
    std::string name(html.substr(name_start, i - name_start));
    // HTML attribute names ignore case, so SRC has to be found as src.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
    tag.attributes.insert(name);
    while (i < html.size() && std::isspace(static_cast<unsigned char>(html[i]))) ++i;
    // An attribute without '=' is complete here, its name already noted. White space on both sides
    // of the '=' is accepted.
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && std::isspace(static_cast<unsigned char>(html[i]))) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        // Jumps to the matching quote of the same kind. Without one the tag cannot end, and
        // leaving the loop leads to the error below.
        size_t close = html.find(html[i], i + 1);
        if (close == std::string_view::npos) break;
        i = close + 1;
      } else {
        while (i < html.size() && !std::isspace(static_cast<unsigned char>(html[i])) && html[i] != '>') ++i;
      }
    }
  }
  throw EmbedError(page + ": a tag that is never closed");
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw EmbedError("cannot read " + file.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw EmbedError("cannot read " + file.string());
  return ss.str();
}

bool plain_path(const std::string& p) {
  // Printable ASCII or UTF-8 (no controls, quotes or backslashes); the
  // served paths are typed by the page build, never by a user.
  for (size_t i = 0; i < p.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    // Besides the characters named above, '?' and '#' are refused: in a URL they start the query
    // or the fragment, so such a file could not be asked for by its path.
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\' || c == '?' || c == '#') return false;
  }
  return true;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence: 0xE4 shifted right by 4 is 14, so 3 bytes. A
    // continuation byte in lead position matches no case and gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// Every regular file below `root`, by its served path.
std::map<std::string, fs::path> list_files(const fs::path& root) {
  // The map is ordered, which makes the numbering of the generated arrays independent of the order
  // in which the directory is read.
  std::map<std::string, fs::path> out;
  std::error_code ec;
  // The error_code forms report through ec, so a directory that cannot be read ends in an
  // EmbedError like other bad input.
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  if (ec) throw EmbedError("cannot list " + root.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) throw EmbedError("cannot list " + root.string() + ": " + ec.message());
    if (!it->is_regular_file()) continue;
    std::string rel = fs::relative(it->path(), root).generic_string();
    // Tests the start of the path and every "/.", so files inside hidden directories are left out
    // too.
    if (rel.empty() || rel.front() == '.' || rel.find("/.") != std::string::npos) continue;  // hidden files
    std::string served = "/" + rel;
    if (!is_valid_utf8(served) || !plain_path(served))
      throw EmbedError("a file name that cannot be served: " + it->path().string());
    out[served] = it->path();
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Escapes quotes and backslashes only. That is enough for its callers: served paths have passed
// plain_path, and digests are Base64 in single quotes.
std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Builds a hash source as Content-Security-Policy writes it, single quotes included. A browser
// compares it with its own hash of the script, so bytes must be exactly what is served.
std::string script_digest(std::string_view bytes) {
  // sodium_init returns 1 when the library is already running, so only a negative value is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) throw EmbedError("libsodium cannot start");
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return "'sha256-" + fw::base64_encode(std::string_view(reinterpret_cast<const char*>(hash), sizeof hash)) + "'";
}

std::vector<uint8_t> brotli_compress(std::string_view bytes, int quality) {
  size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  // Brotli reports 0 when it cannot give a bound; the input size plus some room is used instead.
  if (size == 0) size = bytes.size() + 1024;
  std::vector<uint8_t> out(size);
  // size goes in as the room in out and comes back as the compressed length, to which out is then
  // cut.
  if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size, out.data()))
    throw EmbedError("Brotli compression failed");
  out.resize(size);
  return out;
}

// Unpacks in steps of 16 KiB, so the unpacked size need not be known. Returns nothing for data
// that is damaged, cut short or followed by extra bytes.
std::optional<std::string> brotli_decompress(const uint8_t* data, size_t size) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  size_t avail_in = size;
  const uint8_t* next_in = data;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  uint8_t buf[16384];
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // avail_out is what the decoder left unused, so the difference is the number of bytes it wrote
    // in this step.
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  }
  BrotliDecoderDestroyInstance(st);
  // A stream cut short ends the loop asking for more input, which is not success. Input left over
  // after a complete stream is refused as well.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

// A small scanner and not an HTML parser: it looks for comments, scripts and styles and passes
// over other markup one '<' at a time.
HtmlScan scan_html(std::string_view html, const std::string& page) {
  HtmlScan scan;
  size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    // Comments are skipped whole, so a script that is commented out yields no digest.
    if (html.compare(i, 4, "<!--") == 0) {
      size_t close = html.find("-->", i + 4);
      if (close == std::string_view::npos) throw EmbedError(page + ": a comment that is never closed");
      i = close + 3;
      continue;
    }
    // The length check comes before html[i + 7] is read; at the end of the page there is no such
    // character.
    bool script = istarts_with(html, i, "<script") && i + 7 < html.size() && is_tag_end(html[i + 7]);
    bool style = istarts_with(html, i, "<style") && i + 6 < html.size() && is_tag_end(html[i + 6]);
    if (!script && !style) {
      ++i;
      continue;
    }
    Tag tag = read_tag(html, i, page);
    std::string_view end_tag = script ? "</script" : "</style";
    // The first end tag closes the element, even within a string of the script, just as a browser
    // reads it. A '<' inside the content is thus not taken for a tag.
    size_t close = ifind(html, end_tag, tag.end);
    if (close == std::string_view::npos)
      throw EmbedError(page + ": a " + std::string(script ? "script" : "style") + " element that is never closed");
    if (script) {
      // The text between the tags is kept exactly, white space included, since its digest has to
      // match what the browser hashes. A script with src has its code elsewhere and is left out.
      if (!tag.attributes.count("src")) scan.inline_scripts.emplace_back(html.substr(tag.end, close - tag.end));
    } else {
      ++scan.style_elements;
      // Searches the start tag alone; a placeholder inside the style rules does not count.
      if (tag.text.find(kStyleNoncePlaceholder) == std::string::npos) ++scan.styles_without_nonce;
    }
    size_t gt = html.find('>', close);
    i = gt == std::string_view::npos ? html.size() : gt + 1;
  }
  return scan;
}

// Pictures are added after the page build so that they win on equal paths. All checks run before
// anything is returned, so a refused page leaves no partial result.
EmbedResult collect_assets(const EmbedOptions& options) {
  EmbedResult result;
  std::map<std::string, fs::path> files;
  // Without a page build the result holds the pictures alone, and index.html is not demanded.
  if (options.dist) {
    files = list_files(*options.dist);
    if (!files.count("/index.html")) throw EmbedError(options.dist->string() + " holds no index.html");
  }
  for (auto& [served, file] : list_files(options.pictures)) {
    if (files.count(served)) result.notes.push_back(served + ": the drawn picture replaces the file of the page build");
    files[served] = file;
  }
  for (const auto& [served, file] : files) {
    std::string bytes = read_file(file);
    // Script files go into one list for all pages, while digests of inline scripts are kept with
    // the page they stand in.
    if (ends_with(served, ".js") || ends_with(served, ".mjs")) result.script_digests.push_back(script_digest(bytes));
    if (ends_with(served, ".html")) {
      HtmlScan scan = scan_html(bytes, served);
      if (served == "/popup.html" && !scan.inline_scripts.empty())
        throw EmbedError("/popup.html: an inline script; the bubble page may run its script file only");
      if (scan.styles_without_nonce > 0)
        throw EmbedError(served + ": an inline style element without the nonce placeholder " +
                         std::string(kStyleNoncePlaceholder));
      // The lookup creates the entry even if the page has no inline script, so each HTML page
      // appears in the table, if need be with an empty list.
      auto& digests = result.page_digests[served];
      for (const auto& s : scan.inline_scripts) digests.push_back(script_digest(s));
    }
    EmbeddedFile f;
    f.path = served;
    // generate_source embeds the compressed form; of the plain bytes it uses just the count, for a
    // comment.
    f.brotli = brotli_compress(bytes, options.quality);
    f.bytes.assign(bytes.begin(), bytes.end());
    result.files.push_back(std::move(f));
  }
  return result;
}

// Prints in the order the compiler needs: byte arrays, then the tables that name them, then the
// two functions that hand them out. Tables without entries are left out, as C++ has no arrays of
// length 0.
std::string generate_source(const EmbedResult& r, const std::vector<uint8_t>& icon_rgba) {
  std::string out;
  out += "// Generated by pelno-embed at build time: the embedded pages and pictures.\n";
  out += "#include <cstdint>\n#include <span>\n#include <string_view>\n\n#include \"context/context.hpp\"\n\n";
  out += "namespace pelno::context {\nnamespace {\n\n";
  auto bytes_array = [&out](const std::string& name, const std::vector<uint8_t>& bytes) {
    out += "const uint8_t " + name + "[] = {";
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i % 24 == 0) out += "\n ";
      out += std::to_string(bytes[i]);
      out += ',';
    }
    // An empty array would not compile, so it gets one dummy 0. The length printed elsewhere comes
    // from the vector and stays 0.
    if (bytes.empty()) out += "0";
    out += "\n};\n";
  };
  for (size_t i = 0; i < r.files.size(); ++i) {
    // The path stands in a line comment, which a line break or a trailing backslash would upset;
    // plain_path has refused both.
    out += "// " + r.files[i].path + " (" + std::to_string(r.files[i].bytes.size()) + " bytes)\n";
    // The array is named by its index, and the kEntries loop below builds the same name; both must
    // walk r.files in the same order.
    bytes_array("kFile" + std::to_string(i), r.files[i].brotli);
  }
  bytes_array("kIcon", icon_rgba);
  out += "\n";
  if (!r.files.empty()) {
    out += "const AssetEntry kEntries[] = {\n";
    for (size_t i = 0; i < r.files.size(); ++i)
      out += "    {" + cpp_string(r.files[i].path) + ", {kFile" + std::to_string(i) + ", " +
             std::to_string(r.files[i].brotli.size()) + "}},\n";
    out += "};\n";
  }
  if (!r.script_digests.empty()) {
    out += "const std::string_view kScriptDigests[] = {\n";
    for (const auto& d : r.script_digests) out += "    " + cpp_string(d) + ",\n";
    out += "};\n";
  }
  // Counts all pages, also those without digests, so that the second loop arrives at the same
  // names. If /a.html has none and /b.html has two, only kPage1 is printed and the rows end in {}
  // and {kPage1, 2}.
  size_t n = 0;
  for (const auto& [page, digests] : r.page_digests) {
    if (!digests.empty()) {
      out += "const std::string_view kPage" + std::to_string(n) + "[] = {\n";
      for (const auto& d : digests) out += "    " + cpp_string(d) + ",\n";
      out += "};\n";
    }
    ++n;
  }
  if (!r.page_digests.empty()) {
    out += "const PageDigests kPageDigests[] = {\n";
    n = 0;
    for (const auto& [page, digests] : r.page_digests) {
      out += "    {" + cpp_string(page) + ", ";
      out += digests.empty() ? std::string("{}")
                             : "{kPage" + std::to_string(n) + ", " + std::to_string(digests.size()) + "}";
      out += "},\n";
      ++n;
    }
    out += "};\n";
  }
  out += "\n}  // namespace\n\n";
  out += "FrontEndAssets embedded_assets() {\n  return FrontEndAssets{\n";
  // A table that was left out above must not be named here; {} gives an empty span in its place.
  out += r.files.empty() ? "      {},\n" : "      kEntries,\n";
  out += r.script_digests.empty() ? "      {},\n" : "      kScriptDigests,\n";
  out += r.page_digests.empty() ? "      {},\n" : "      kPageDigests,\n";
  out += "  };\n}\n\n";
  // The real length is printed, not the size of the array, so an empty icon gives an empty span
  // despite the dummy byte.
  out +=
      "std::span<const uint8_t> embedded_icon_rgba() { return {kIcon, " + std::to_string(icon_rgba.size()) + "}; }\n\n";
  out += "}  // namespace pelno::context\n";
  return out;
}

}  // namespace pelno::tools
