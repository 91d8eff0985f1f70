// The page store: look-up with its fall-backs, content types, and the
// served policy of each page with its digests and fresh style nonces.
#include <brotli/decode.h>

#include <algorithm>
#include <array>

#include "context/context.hpp"
#include "fw/base64.hpp"
#include "fw/text.hpp"

namespace pelno::context {
namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  // The size test comes first because the subtraction would wrap around for a tail longer than the
  // text.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Gives the whole decompressed content or nothing; partial output is never returned.
std::optional<std::string> decompress(std::span<const uint8_t> stream) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  out.reserve(stream.size());
  size_t avail_in = stream.size();
  const uint8_t* next_in = stream.data();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t used = out.size();
    // Each pass offers at least 4,096 free bytes and at least doubles what is there: 4,096, then
    // 8,192, then 16,384 when every pass fills up. The write pointer is taken after the resize,
    // which may move the buffer.
    out.resize(std::max<size_t>(out.size() * 2, used + 4096));
    size_t avail_out = out.size() - used;
    auto* next_out = reinterpret_cast<uint8_t*>(out.data() + used);
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Cuts off what the decoder left unused, so that size() is again the count of real bytes.
    out.resize(out.size() - avail_out);
  }
  BrotliDecoderDestroyInstance(st);
  // The whole stream was offered at once, so a request for more input means it is cut short. Bytes
  // left over behind its end count as a failure too.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

// A nonce for one style element: Base64 of 16 random bytes.
std::string make_nonce(fw::Random& random) {
  std::array<unsigned char, 16> bytes{};
  // Four 32-bit draws fill the 16 bytes, lowest byte first: 0x11223344 is stored as 44 33 22 11.
  for (size_t i = 0; i < bytes.size(); i += 4) {
    uint32_t w = random.next_u32();
    for (size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<unsigned char>(w >> (8 * k));
  }
  return fw::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

// A binary search, so the entries must be sorted by plain byte order; out of order, a path that is
// present could be missed.
std::optional<std::string> lookup_asset(const FrontEndAssets& assets, std::string_view path) {
  auto it = std::lower_bound(assets.entries.begin(), assets.entries.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  if (it == assets.entries.end() || it->path != path) return std::nullopt;
  return decompress(it->brotli);
}

// The result holds views into the record, not copies, and must not outlive its storage.
std::vector<std::string_view> page_script_digests(const FrontEndAssets& assets, std::string_view page) {
  std::vector<std::string_view> out(assets.global_digests.begin(), assets.global_digests.end());
  for (const auto& p : assets.page_digests)
    if (p.page == page) out.insert(out.end(), p.digests.begin(), p.digests.end());
  return out;
}

std::string content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},       {".htm", "text/html"},         {".js", "text/javascript"},
      {".mjs", "text/javascript"},  {".css", "text/css"},          {".json", "application/json"},
      {".map", "application/json"}, {".png", "image/png"},         {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},     {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},        {".webp", "image/webp"},       {".avif", "image/avif"},
      {".woff2", "font/woff2"},     {".woff", "font/woff"},        {".ttf", "font/ttf"},
      {".otf", "font/otf"},         {".wasm", "application/wasm"}, {".txt", "text/plain"},
      {".mp3", "audio/mpeg"},       {".wav", "audio/wav"},         {".ogg", "audio/ogg"},
      {".mp4", "video/mp4"},        {".webm", "video/webm"},       {".xml", "application/xml"},
  };
  std::string lower = fw::ascii_lower(path);
  // Each extension includes its dot, so "app.mjs" does not match ".js" and the order of the table
  // has no effect.
  for (const auto& [ext, type] : kTypes)
    if (ends_with(lower, ext)) return std::string(type);
  return "application/octet-stream";
}

// Splits the policy into directives, adds the sources and joins it again. With the policy
// "style-src 'self'", the digest 'sha256-x' (quotes included) and the nonce N, the result is
// "style-src 'self' 'nonce-N'; script-src 'self' 'sha256-x'". Digests go in as they are, so they
// must already carry their quotes.
std::string page_policy(std::string_view policy, const std::vector<std::string_view>& digests,
                        const std::vector<std::string>& style_nonces) {
  // The directives in their order, each as its name and sources.
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;
  size_t start = 0;
  while (start <= policy.size()) {
    size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view part = fw::trim(policy.substr(start, end - start));
    if (!part.empty()) {
      std::vector<std::string> words;
      size_t i = 0;
      while (i < part.size()) {
        size_t j = part.find(' ', i);
        if (j == std::string_view::npos) j = part.size();
        if (j > i) words.emplace_back(part.substr(i, j - i));
        i = j + 1;
      }
      std::string name = fw::ascii_lower(words.front());
      words.erase(words.begin());
      directives.emplace_back(std::move(name), std::move(words));
    }
    start = end + 1;
  }
  // Finds a directive or appends an empty one. The reference points into the vector, and a later
  // call that appends may move its elements: `scripts` must not be used once style-src has been
  // asked for.
  auto directive = [&](const std::string& name) -> std::vector<std::string>& {
    for (auto& d : directives)
      if (d.first == name) return d.second;
    directives.emplace_back(name, std::vector<std::string>{});
    return directives.back().second;
  };
  auto& scripts = directive("script-src");
  // A script-src replaces default-src for scripts, so the page's own origin has to be named here
  // again.
  if (std::find(scripts.begin(), scripts.end(), "'self'") == scripts.end()) scripts.insert(scripts.begin(), "'self'");
  for (auto d : digests) scripts.emplace_back(d);
  // Without nonces style-src is left alone; a new, empty one would override default-src and block
  // styles. Once a nonce is present, browsers that know nonces ignore 'unsafe-inline', so each
  // inline style element then needs its own.
  if (!style_nonces.empty()) {
    auto& styles = directive("style-src");
    for (const auto& n : style_nonces) styles.push_back("'nonce-" + n + "'");
  }
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
  }
  return out;
}

fw::PageResponse AppContext::serve(const std::string& request_path, fw::Random& random) const {
  // Drops query and fragment; when there is neither, find_first_of gives npos and the whole path
  // stays.
  std::string path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  // The exact path, then as a page, then as a folder's page, then the main page.
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "/index.html"};
  // "/popup" is tried as "/popup", "/popup.html", "/popup/index.html" and "/index.html". An
  // unknown path therefore gets the main page with status 200, and 404 is left for when that page
  // cannot be had either.
  for (const auto& candidate : candidates) {
    auto body = lookup_asset(assets, candidate);
    if (!body) continue;
    fw::PageResponse response;
    response.status = 200;
    // Type and digests follow the candidate that was found, not the request: "/popup" served from
    // "/popup.html" must count as a page to get its policy header.
    response.content_type = content_type_for(candidate);
    if (response.content_type == "text/html") {
      std::vector<std::string> nonces;
      for (size_t at = body->find(kStyleNoncePlaceholder); at != std::string::npos;
           at = body->find(kStyleNoncePlaceholder, at)) {
        nonces.push_back(make_nonce(random));
        body->replace(at, kStyleNoncePlaceholder.size(), nonces.back());
        // Continue behind the inserted nonce, so that inserted text is not searched again.
        at += nonces.back().size();
      }
      response.headers.emplace_back("Content-Security-Policy",
                                    page_policy(csp, page_script_digests(assets, candidate), nonces));
    }
    response.body = std::move(*body);
    return response;
  }
  return {404, "text/plain", "not found", {}};
}

}  // namespace pelno::context
