/*
 * Assembles the AppContext value with the product identity, main window, page policy, plugin
 * settings, grants and icon. build_app_context fills it in one pass, taking the page assets from
 * its caller and the updater settings and authority from their own builders. The two check methods
 * forward to the stored authority, so a context that was never built refuses every plugin command
 * and every URL.
 */
#include "context/context.hpp"

namespace pelno::context {

fw::Json updater_config() {
  fw::Json updater = fw::Json::object();
  updater["endpoints"] = fw::Json::array({PELNO_UPDATE_ENDPOINT});
  updater["pubkey"] = PELNO_UPDATE_PUBKEY;
  updater["windows"] = fw::Json{{"installMode", "basicUi"}};
  return updater;
}

fw::Result<void> AppContext::check_access(const std::string& label, const std::string& origin,
                                          const std::string& key) const {
  return authority.check(label, origin, key);
}

fw::Result<void> AppContext::check_open_url(const std::string& url, const std::string& program) const {
  return authority.check_open_url(url, program);
}

AppContext build_app_context(FrontEndAssets assets) {
  AppContext ctx;
  ctx.product_name = "Pelno";
  ctx.version = "2.0.5";
  ctx.identifier = "com.pelno.desktop";

  fw::WindowRecord& main = ctx.main_window;
  main.label = "main";
  main.page = "index.html";
  main.title = "Pelno";
  main.position = fw::LogicalPosition{480, 200};
  main.inner_size = fw::LogicalSize{380, 96};
  main.resizable = false;
  main.decorations = false;
  main.transparent = true;
  main.always_on_top = true;
  main.skip_taskbar = true;
  main.shadow = false;
  main.visible = true;
  main.focused = true;
  main.file_drop = true;

  // There is no script-src here: page_policy adds one when a page is served, with the digests of
  // that page.
  ctx.csp =
      "default-src 'self'; img-src 'self' data: blob:; media-src 'self' data: blob:; "
      "style-src 'self' 'unsafe-inline'; connect-src 'self'";
  ctx.dev_url = "http://localhost:11422";
  ctx.frontend_dist = "../dist";
  ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
  ctx.plugin_config = fw::Json::object();
  ctx.plugin_config["updater"] = updater_config();
  ctx.package = {"Pelno", "2.0.5", "you", "Pelno 电脑端 - 接收手机通知并语音播报", "desktop"};
  ctx.authority = Authority::build();

  // Copies views only, so the storage behind the assets must outlive the context.
  ctx.assets = assets;
  auto icon = embedded_icon_rgba();
  // The context owns this copy of the pixels. Width and height must agree with it: 32 x 32 x 4
  // bytes is 4,096.
  ctx.icon_rgba.assign(icon.begin(), icon.end());
  ctx.icon_width = 32;
  ctx.icon_height = 32;
  return ctx;
}

}  // namespace pelno::context
