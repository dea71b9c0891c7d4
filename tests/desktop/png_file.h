// SPDX-License-Identifier: MIT
// PNG files the tests write themselves, row by row through zlib: pictures of any size in
// small files, and files damaged on purpose.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace desktop_test {

// Four quadrants of one colour each, in none of the scene's colours: where each lands after
// a fill tells what was scaled and what was cropped.
inline uint32_t quadrant(int x, int y, int w, int h) {
  static const uint32_t colours[4] = {0x806040, 0x408060, 0x604080, 0x708090};
  return colours[(x < w / 2 ? 0 : 1) + (y < h / 2 ? 0 : 2)];
}

inline void put_be32(std::string &out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(char(value >> shift));
  }
}

inline void put_chunk(FILE *file, const char *type, const std::string &data) {
  std::string chunk;
  put_be32(chunk, uint32_t(data.size()));
  chunk += type;
  chunk += data;
  put_be32(chunk, uint32_t(crc32(0, reinterpret_cast<const Bytef *>(chunk.data()) + 4,
                                 uInt(chunk.size() - 4))));
  fwrite(chunk.data(), 1, chunk.size(), file);
}

// Writes an 8-bit PNG of width x height, not interlaced: RGB, or RGBA when `alpha`, pixel
// (x, y) being colour(x, y) as 0xAARRGGBB (the alpha byte read only with `alpha`). A row the
// same as the one before is not asked for again: a picture of large plain parts costs its
// rows, not its pixels.
template <typename Colour>
void write_png(const std::string &path, int width, int height, bool alpha, Colour colour,
               bool same_as_row_above(int y) = nullptr) {
  FILE *file = fopen(path.c_str(), "wb");
  if (file == nullptr) {
    throw std::runtime_error("cannot write " + path);
  }
  fwrite("\x89PNG\r\n\x1a\n", 1, 8, file);
  std::string header;
  put_be32(header, uint32_t(width));
  put_be32(header, uint32_t(height));
  header += std::string("\x08", 1) + char(alpha ? 6 : 2) + std::string(3, '\0');
  put_chunk(file, "IHDR", header);
  z_stream stream = {};
  deflateInit(&stream, 9);
  const size_t channels = alpha ? 4 : 3;
  std::vector<unsigned char> row(1 + channels * size_t(width)), out(1 << 20);
  std::string data;
  for (int y = 0; y <= height; ++y) {
    if (y < height && (y == 0 || same_as_row_above == nullptr || !same_as_row_above(y))) {
      row[0] = 0; // no filter
      for (int x = 0; x < width; ++x) {
        uint32_t c = colour(x, y);
        unsigned char *p = &row[1 + channels * size_t(x)];
        p[0] = static_cast<unsigned char>(c >> 16);
        p[1] = static_cast<unsigned char>(c >> 8);
        p[2] = static_cast<unsigned char>(c);
        if (alpha) {
          p[3] = static_cast<unsigned char>(c >> 24);
        }
      }
    }
    stream.next_in = row.data();
    stream.avail_in = y < height ? uInt(row.size()) : 0;
    do {
      stream.next_out = out.data();
      stream.avail_out = uInt(out.size());
      deflate(&stream, y < height ? Z_NO_FLUSH : Z_FINISH);
      data.append(reinterpret_cast<const char *>(out.data()), out.size() - stream.avail_out);
    } while (stream.avail_out == 0);
    if (data.size() >= (1u << 20) || (y == height && !data.empty())) {
      put_chunk(file, "IDAT", data);
      data.clear();
    }
  }
  deflateEnd(&stream);
  put_chunk(file, "IEND", "");
  fclose(file);
}

} // namespace desktop_test
