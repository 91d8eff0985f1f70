#pragma once
// The program's pictures, drawn from shapes in code: the bell icon of the
// window and tray, the bundle icons, and the pictures the pages show (the
// golden bell of the docked ball and the three animal skins).
#include <cstdint>
#include <string>
#include <vector>

namespace pelno::tools {

struct Picture {
  std::string path;  // relative to its output folder, e.g. "skins/cat.png"
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // straight RGBA, rows from the top
};

// The application icon: an orange bell with a white outline on a square of
// warm yellow, every pixel opaque.
Picture draw_app_icon(uint32_t size);

// The page pictures at their fixed paths and sizes: "bell.png" (256),
// "skins/cat.png" (256), "skins/dog.png" (256), "skins/frog.png" (232).
std::vector<Picture> draw_page_pictures();

// The bundle icons Linux uses: "32x32.png", "128x128.png", "128x128@2x.png".
std::vector<Picture> draw_bundle_icons();

}  // namespace pelno::tools
