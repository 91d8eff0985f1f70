#pragma once
// The application context: everything the framework needs to know about the
// program before it builds the application, fixed at build time. Built once
// at start on a thread of its own.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/host.hpp"
#include "framework/json.hpp"
#include "framework/result.hpp"
#include "framework/seams.hpp"

namespace desktop_lib::context {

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

// The record the build embedded into this program.
FrontEndAssets embedded_assets();

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

class AppContext {
 public:
  std::string product_name;
  std::string version;
  std::string identifier;
  fw::WindowRecord main_window;
  std::string csp;
  fw::Json plugin_config;  // {"updater": {...}}
  std::vector<std::string> bundle_icons;
  PackageInfo package;
  std::vector<uint8_t> icon_rgba;  // 32 x 32, RGBA
  uint32_t icon_width = 32;
  uint32_t icon_height = 32;
  FrontEndAssets assets;

  // Serves a request path of our origin: look-up with its fall-backs, the
  // content type, and for pages the Content-Security-Policy header.
  fw::PageResponse serve(const std::string& path, fw::Random& random) const;

  // The grant check of framework and plugin commands ("plugin:ns|cmd").
  fw::Result<void> check_access(const std::string& label, const std::string& origin, const std::string& key) const;

  // Whether the opener may open this URL (its global scope).
  fw::Result<void> check_open_url(const std::string& url) const;
};

AppContext build_app_context(FrontEndAssets assets);

}  // namespace desktop_lib::context
