/*
 * Writes RGBA pixels as a PNG file and reads 8-bit RGBA PNGs back, with zlib doing the compression
 * and the checksums. The encoder filters every row, deflates all rows as one stream and wraps it
 * in chunks; the decoder checks and unwraps the chunks, inflates, then undoes the filters. Both
 * sides share the Paeth predictor, which must give them identical results. The encoder throws on
 * failure, while the decoder returns false.
 */
#include "tools/png.hpp"

#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace pelno::tools {
namespace {

// PNG stores its numbers with the highest byte first; get_u32 is the inverse.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

uint32_t get_u32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The length counts the data alone, while the CRC covers the type and the data, hence start is
// taken after the length. An empty chunk still has a CRC over its four type bytes.
void put_chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, out.data() + start, static_cast<uInt>(out.size() - start));
  put_u32(out, static_cast<uint32_t>(crc));
}

// Picks the neighbour (left, above, above left) nearest to a + b - c. For 50, 60, 50 the estimate
// is 60, so b wins. Ties go to a, then b; another order would break decoding.
int paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = p > a ? p - a : a - p;
  int pb = p > b ? p - b : b - p;
  int pc = p > c ? p - c : c - p;
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

}  // namespace

std::vector<uint8_t> encode_png(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height) {
  const size_t stride = size_t{width} * 4;
  if (rgba.size() != stride * height) throw std::invalid_argument("encode_png: pixel buffer size mismatch");
  // Every row with the Paeth filter: pictures with smooth gradients shrink well.
  std::vector<uint8_t> raw;
  raw.reserve((stride + 1) * height);
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(4);
    const uint8_t* row = rgba.data() + y * stride;
    const uint8_t* prev = y > 0 ? row - stride : nullptr;
    for (size_t i = 0; i < stride; ++i) {
      int a = i >= 4 ? row[i - 4] : 0;
      int b = prev ? prev[i] : 0;
      int c = (prev && i >= 4) ? prev[i - 4] : 0;
      // Differences wrap modulo 256: 3 with a prediction of 5 is stored as 254, and the decoder
      // gets 254 + 5 = 259, which is 3 again.
      raw.push_back(static_cast<uint8_t>(row[i] - paeth(a, b, c)));
    }
  }
  // zlen goes in as the buffer's capacity and comes back as the compressed size, so the buffer is
  // trimmed afterwards.
  uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> z(zlen);
  if (compress2(z.data(), &zlen, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK)
    throw std::runtime_error("encode_png: deflate failed");
  z.resize(zlen);

  std::vector<uint8_t> out(kSignature, kSignature + 8);
  std::vector<uint8_t> ihdr;
  put_u32(ihdr, width);
  put_u32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, deflate, adaptive filters, no interlace
  put_chunk(out, "IHDR", ihdr);
  put_chunk(out, "IDAT", z);
  put_chunk(out, "IEND", {});
  return out;
}

// When this returns false, the output arguments may already have been changed.
bool decode_png(const std::vector<uint8_t>& png, std::vector<uint8_t>& rgba, uint32_t& width, uint32_t& height) {
  if (png.size() < 8 || std::memcmp(png.data(), kSignature, 8) != 0) return false;
  size_t pos = 8;
  std::vector<uint8_t> z;
  bool have_header = false;
  while (pos + 12 <= png.size()) {
    uint32_t len = get_u32(png.data() + pos);
    // The loop condition keeps this subtraction from wrapping; the check keeps the data and its
    // CRC inside the file.
    if (len > png.size() - pos - 12) return false;
    const uint8_t* type = png.data() + pos + 4;
    const uint8_t* data = type + 4;
    uLong crc = crc32(crc32(0L, Z_NULL, 0), type, len + 4);
    if (crc != get_u32(data + len)) return false;
    if (std::memcmp(type, "IHDR", 4) == 0) {
      if (len != 13) return false;
      width = get_u32(data);
      height = get_u32(data + 4);
      // The size limit also bounds the memory: 16384 by 16384 pixels need about 1 GiB.
      if (data[8] != 8 || data[9] != 6 || data[12] != 0 || width == 0 || height == 0 || width > 16384 || height > 16384)
        return false;
      have_header = true;
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      // The compressed stream may be split over several IDAT chunks, so they are joined before
      // inflating.
      z.insert(z.end(), data, data + len);
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      break;
    }
    pos += size_t{len} + 12;
  }
  if (!have_header) return false;
  const size_t stride = size_t{width} * 4;
  std::vector<uint8_t> raw((stride + 1) * height);
  uLongf rawlen = static_cast<uLongf>(raw.size());
  // The stream must fill the expected size exactly; both shorter and longer data are refused.
  if (uncompress(raw.data(), &rawlen, z.data(), static_cast<uLong>(z.size())) != Z_OK || rawlen != raw.size())
    return false;
  rgba.assign(stride * height, 0);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* in = raw.data() + y * (stride + 1);
    uint8_t filter = in[0];
    ++in;
    uint8_t* row = rgba.data() + y * stride;
    const uint8_t* prev = y > 0 ? row - stride : nullptr;
    for (size_t i = 0; i < stride; ++i) {
      // Neighbours come from pixels already restored, so rows must be rebuilt from the top and
      // bytes from the left.
      int a = i >= 4 ? row[i - 4] : 0;
      int b = prev ? prev[i] : 0;
      int c = (prev && i >= 4) ? prev[i - 4] : 0;
      int pred = 0;
      switch (filter) {
        case 0: pred = 0; break;
        case 1: pred = a; break;
        case 2: pred = b; break;
        case 3: pred = (a + b) / 2; break;
        case 4: pred = paeth(a, b, c); break;
        default: return false;
      }
      row[i] = static_cast<uint8_t>(in[i] + pred);
    }
  }
  return true;
}

}  // namespace pelno::tools
