#pragma once
// A small PNG writer for 8-bit RGBA pictures (zlib for the deflate stream).
#include <cstdint>
#include <string>
#include <vector>

namespace pelno::tools {

// The PNG file of a `width` x `height` picture given as straight RGBA
// bytes, rows from the top.
std::vector<uint8_t> encode_png(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height);

// Reads back what encode_png wrote (8-bit RGBA, non-interlaced): the pixels,
// or false for anything else. Used by the tests and the tools' checks.
bool decode_png(const std::vector<uint8_t>& png, std::vector<uint8_t>& rgba, uint32_t& width, uint32_t& height);

}  // namespace pelno::tools
