// Placeholder bodies until the context unit is filled in.
#include "context/context.hpp"

namespace desktop_lib::context {

FrontEndAssets embedded_assets() { return {}; }

fw::PageResponse AppContext::serve(const std::string&, fw::Random&) const { return {404, "text/plain", "", {}}; }

fw::Result<void> AppContext::check_access(const std::string&, const std::string&, const std::string&) const {
  return {};
}

fw::Result<void> AppContext::check_open_url(const std::string&) const { return {}; }

AppContext build_app_context(FrontEndAssets assets) {
  AppContext ctx;
  ctx.product_name = "Pelno";
  ctx.version = "2.0.5";
  ctx.identifier = "com.pelno.desktop";
  ctx.main_window.label = "main";
  ctx.main_window.page = "index.html";
  ctx.assets = assets;
  return ctx;
}

}  // namespace desktop_lib::context
