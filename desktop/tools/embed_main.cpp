// pelno-embed --out FILE --pictures DIR [--dist DIR] [--icon FILE] [--quality N]
// Writes the C++ source of the page store: every file of the page build
// folder and of the drawn pictures as a Brotli stream, the script digests,
// and the raw window icon. Fails (exit 1) on anything that would make a
// page refuse its own scripts or styles.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/embed.hpp"

namespace fs = std::filesystem;

namespace {

int usage() {
  std::cerr << "usage: pelno-embed --out FILE --pictures DIR [--dist DIR] [--icon FILE] [--quality N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  pelno::tools::EmbedOptions options;
  fs::path out, icon;
  bool have_pictures = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--out") {
      out = v;
    } else if (a == "--pictures") {
      options.pictures = v;
      have_pictures = true;
    } else if (a == "--dist") {
      options.dist = fs::path(v);
    } else if (a == "--icon") {
      icon = v;
    } else if (a == "--quality") {
      options.quality = std::atoi(v.c_str());
      if (options.quality < 0 || options.quality > 11) return usage();
    } else {
      return usage();
    }
  }
  if (out.empty() || !have_pictures) return usage();
  try {
    std::vector<uint8_t> icon_rgba;
    if (!icon.empty()) {
      std::ifstream in(icon, std::ios::binary);
      if (!in) throw pelno::tools::EmbedError("cannot read " + icon.string());
      icon_rgba.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    auto result = pelno::tools::collect_assets(options);
    for (const auto& note : result.notes) std::cout << "pelno-embed: " << note << "\n";
    std::string source = pelno::tools::generate_source(result, icon_rgba);
    // Rewrite only a changed source, so an unchanged front end compiles nothing.
    {
      std::ifstream old(out, std::ios::binary);
      if (old && std::string(std::istreambuf_iterator<char>(old), std::istreambuf_iterator<char>()) == source) return 0;
    }
    fs::create_directories(out.parent_path());
    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    f << source;
    if (!f) throw pelno::tools::EmbedError("cannot write " + out.string());
  } catch (const std::exception& e) {
    std::cerr << "pelno-embed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
