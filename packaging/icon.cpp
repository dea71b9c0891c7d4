// SPDX-License-Identifier: MIT
// xpursuit-icon: the runaway car as the desktop icon, PNGs at whole multiples and an SVG.
//
//   xpursuit-icon DIR
//
// writes DIR/xpursuit-32.png, DIR/xpursuit-64.png, DIR/xpursuit-128.png and DIR/xpursuit.svg
// from the program's own bitmaps, in the colours it paints them by default: the body white, the
// windows and stripe black. A black outline round the body keeps the white car visible on light
// panels too. Scaling repeats each pixel, so the edges stay as sharp as the sprite's. The files
// depend on nothing but the bitmaps: no dates, no names, no compression settings.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "scene/bitmaps/runaway_body.xbm"
#include "scene/bitmaps/runaway_detail.xbm"

namespace {

constexpr int side = 32;
static_assert(sizeof runaway_body_bits == side * side / 8, "runaway_body.xbm is not 32x32");
static_assert(sizeof runaway_detail_bits == side * side / 8, "runaway_detail.xbm is not 32x32");

enum Ink { clear_ink, outline_ink, body_ink, detail_ink, ink_count };

struct Rgba {
  std::uint8_t red, green, blue, alpha;
};

constexpr std::array<Rgba, ink_count> ink_colour{{
    {0, 0, 0, 0},         // clear: the panel or desktop shows through
    {0, 0, 0, 255},       // outline
    {255, 255, 255, 255}, // body, white as the runaway is painted
    {0, 0, 0, 255},       // windows and stripe, black
}};

using Picture = std::array<Ink, side * side>;
using Bytes = std::vector<unsigned char>;

// XBM rows are padded to whole bytes, least significant bit leftmost.
bool bit_set(const unsigned char *bits, int x, int y) {
  return (bits[y * (side / 8) + x / 8] >> (x % 8)) & 1;
}

bool body_at(int x, int y) {
  return x >= 0 && x < side && y >= 0 && y < side && bit_set(runaway_body_bits, x, y);
}

Picture draw_car() {
  Picture picture{};
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      Ink &ink = picture[y * side + x];
      if (bit_set(runaway_detail_bits, x, y))
        ink = detail_ink;
      else if (body_at(x, y))
        ink = body_ink;
      else if (body_at(x - 1, y) || body_at(x + 1, y) || body_at(x, y - 1) || body_at(x, y + 1))
        ink = outline_ink;
    }
  return picture;
}

// ---- PNG: one IDAT of stored (uncompressed) deflate blocks ----------------------

void put_u32(Bytes &out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<unsigned char>(value >> shift));
}

std::uint32_t crc32(const Bytes &data, std::size_t from) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> entries{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k)
        c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      entries[n] = c;
    }
    return entries;
  }();
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = from; i < data.size(); ++i)
    crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
  return crc ^ 0xffffffffu;
}

std::uint32_t adler32(const Bytes &data) {
  std::uint32_t a = 1, b = 0;
  for (unsigned char byte : data) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return b << 16 | a;
}

// A zlib stream that stores the data as it is, in blocks of at most 65535 bytes.
Bytes zlib_stored(const Bytes &raw) {
  Bytes out{0x78, 0x01};
  std::size_t at = 0;
  do {
    const std::size_t length = std::min<std::size_t>(raw.size() - at, 65535);
    const bool last = at + length == raw.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<unsigned char>(length));
    out.push_back(static_cast<unsigned char>(length >> 8));
    out.push_back(static_cast<unsigned char>(~length));
    out.push_back(static_cast<unsigned char>(~length >> 8));
    out.insert(out.end(), raw.begin() + at, raw.begin() + at + length);
    at += length;
  } while (at < raw.size());
  put_u32(out, adler32(raw));
  return out;
}

void put_chunk(Bytes &png, const char *type, const Bytes &data) {
  put_u32(png, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  put_u32(png, crc32(png, start));
}

// 8-bit RGBA, every pixel of the picture repeated scale times across and down.
Bytes encode_png(const Picture &picture, int scale) {
  const int size = side * scale;
  Bytes rows;
  for (int y = 0; y < size; ++y) {
    rows.push_back(0); // filter type None
    for (int x = 0; x < size; ++x) {
      const Rgba colour = ink_colour[picture[(y / scale) * side + x / scale]];
      rows.insert(rows.end(), {colour.red, colour.green, colour.blue, colour.alpha});
    }
  }
  Bytes header;
  put_u32(header, static_cast<std::uint32_t>(size));
  put_u32(header, static_cast<std::uint32_t>(size));
  header.insert(header.end(), {8, 6, 0, 0, 0}); // depth 8, RGBA, deflate, adaptive, no interlace

  Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", zlib_stored(rows));
  put_chunk(png, "IEND", {});
  return png;
}

// ---- SVG: one square per painted pixel --------------------------------------------

std::string hex_colour(Rgba colour) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", colour.red, colour.green, colour.blue);
  return text;
}

std::string encode_svg(const Picture &picture) {
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"32\" height=\"32\" "
                    "viewBox=\"0 0 32 32\" shape-rendering=\"crispEdges\">\n";
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      const Ink ink = picture[y * side + x];
      if (ink == clear_ink)
        continue;
      svg += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) +
             "\" width=\"1\" height=\"1\" fill=\"" + hex_colour(ink_colour[ink]) + "\"/>\n";
    }
  svg += "</svg>\n";
  return svg;
}

bool write_file(const std::string &path, const void *data, std::size_t size) {
  std::FILE *file = std::fopen(path.c_str(), "wb");
  if (!file)
    return false;
  const bool written = std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && written;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const Picture car = draw_car();
  for (int scale : {1, 2, 4}) {
    const Bytes png = encode_png(car, scale);
    const std::string path = dir + "/xpursuit-" + std::to_string(side * scale) + ".png";
    if (!write_file(path, png.data(), png.size())) {
      std::perror(path.c_str());
      return 1;
    }
  }
  const std::string svg = encode_svg(car);
  const std::string path = dir + "/xpursuit.svg";
  if (!write_file(path, svg.data(), svg.size())) {
    std::perror(path.c_str());
    return 1;
  }
  return 0;
}
