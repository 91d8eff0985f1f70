#pragma once
// The application context: everything the framework needs to know about the
// program before it builds the application, fixed at build time. Built once
// at start on a thread of its own.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fw/host.hpp"
#include "fw/json.hpp"
#include "fw/result.hpp"
#include "fw/seams.hpp"
#include "context/grants.hpp"

namespace pelno::context {

// One embedded page file: its path ("/index.html") and its Brotli stream.
struct AssetEntry {
  std::string_view path;
  std::span<const uint8_t> brotli;
};

// The inline-script digests of one page.
struct PageDigests {
  std::string_view page;  // "/index.html"
  std::span<const std::string_view> digests;
};

// The embedded front end as one read-only record (generated at build time).
struct FrontEndAssets {
  std::span<const AssetEntry> entries;
  std::span<const std::string_view> global_digests;  // every script file's
  std::span<const PageDigests> page_digests;
};

// The record the build embedded into this program (entries sorted by path).
FrontEndAssets embedded_assets();
// The window and tray icon the build drew: 32 x 32 RGBA, 4,096 bytes.
std::span<const uint8_t> embedded_icon_rgba();

// The style nonce placeholder the page build writes into inline style
// elements; every serve of the page fills each with a fresh nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "__PELNO_STYLE_NONCE__";

// The page store over a record: all read-only, callable from any thread.
// Look-up decompresses the whole stream into a fresh buffer every time;
// nothing is cached. A stream that does not decompress counts as missing.
std::optional<std::string> lookup_asset(const FrontEndAssets& assets, std::string_view path);
// The digests for a page: every script file's, then the page's own inline
// scripts' (a path without a list of its own gives the first part alone).
std::vector<std::string_view> page_script_digests(const FrontEndAssets& assets, std::string_view page);
// The content type served for a path, by its extension.
std::string content_type_for(std::string_view path);
// The served policy of a page: `policy` with "'self'" and the digests in its
// script sources and one "'nonce-…'" per nonce in its style sources.
std::string page_policy(std::string_view policy, const std::vector<std::string_view>& digests,
                        const std::vector<std::string>& style_nonces);

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the program package name
};

// The update settings: {"endpoints": [...], "pubkey": ..., "windows": {"installMode": "basicUi"}}.
// Endpoint and key are build settings (PELNO_UPDATE_ENDPOINT, PELNO_UPDATE_PUBKEY).
fw::Json updater_config();

class AppContext {
 public:
  std::string product_name;
  std::string version;
  std::string identifier;
  fw::WindowRecord main_window;
  std::string csp;
  std::string dev_url;        // development builds only; this host always serves the store
  std::string frontend_dist;  // the page build folder, relative to the configuration folder
  fw::Json plugin_config;     // {"updater": {...}}
  std::vector<std::string> bundle_icons;
  PackageInfo package;
  std::vector<uint8_t> icon_rgba;  // 32 x 32, RGBA
  uint32_t icon_width = 32;
  uint32_t icon_height = 32;
  FrontEndAssets assets;
  Authority authority;  // the grants of `main` and `popup` and the opener's scope

  // Serves a request path of our origin: look-up with its fall-backs, the
  // content type, and for pages the Content-Security-Policy header.
  fw::PageResponse serve(const std::string& path, fw::Random& random) const;

  // The grant check of framework and plugin commands ("plugin:ns|cmd"),
  // run before the command's handler: "Command {} not allowed by ACL" for a
  // refused call, "Command {} not found" for a key no manifest publishes.
  // The program's own commands pass for every window.
  fw::Result<void> check_access(const std::string& label, const std::string& origin, const std::string& key) const;

  // Whether the opener may open this URL (its global scope); `program` is
  // the program the page named, if any (it only shows in the refusal).
  fw::Result<void> check_open_url(const std::string& url, const std::string& program = "") const;
};

AppContext build_app_context(FrontEndAssets assets);

}  // namespace pelno::context
