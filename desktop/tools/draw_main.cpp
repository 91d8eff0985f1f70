// pelno-draw OUT_DIR: draws the program's pictures.
//   OUT_DIR/www/...          the page pictures (bell.png, skins/*.png)
//   OUT_DIR/icons/...        the bundle icons (32x32.png, 128x128.png, 128x128@2x.png)
//   OUT_DIR/icon-32x32.rgba  the raw 32 x 32 window and tray icon
// A file whose content is unchanged is left alone, so the build does not
// redo what depends on it.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/pictures.hpp"
#include "tools/png.hpp"

namespace fs = std::filesystem;

namespace {

bool write_if_changed(const fs::path& file, const std::vector<uint8_t>& bytes) {
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::vector<uint8_t> old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (old == bytes) return true;
    }
  }
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: pelno-draw OUT_DIR\n";
    return 2;
  }
  const fs::path out = argv[1];
  bool ok = true;
  for (const auto& p : pelno::tools::draw_page_pictures())
    ok &= write_if_changed(out / "www" / p.path, pelno::tools::encode_png(p.rgba, p.width, p.height));
  for (const auto& p : pelno::tools::draw_bundle_icons())
    ok &= write_if_changed(out / "icons" / p.path, pelno::tools::encode_png(p.rgba, p.width, p.height));
  ok &= write_if_changed(out / "icon-32x32.rgba", pelno::tools::draw_app_icon(32).rgba);
  if (!ok) {
    std::cerr << "pelno-draw: cannot write below " << out << "\n";
    return 1;
  }
  return 0;
}
