// SPDX-License-Identifier: MIT
// The --wallpaper picture: a PNG's rows averaged in blocks as libpng decodes them, gdk-pixbuf's
// loader told the size for every other format, the fill, and the pixmap put together from
// the visual's channel masks.
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "desktop/picture.h"

namespace desktop {

namespace {

struct Unref {
  void operator()(void *object) const { g_object_unref(object); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, Unref>;
using Loader = std::unique_ptr<GdkPixbufLoader, Unref>;

struct Close {
  void operator()(FILE *file) const { fclose(file); }
};
using File = std::unique_ptr<FILE, Close>;

File open_file(const std::string &path, std::string &error) {
  File file(fopen(path.c_str(), "rbe"));
  if (!file) {
    error = strerror(errno);
  }
  return file;
}

// Copies a pixbuf of 8-bit RGB or RGBA into `picture`; alpha darkens towards black, as
// the picture would look over a black screen.
void copy_pixbuf(GdkPixbuf *pixbuf, RgbPicture &picture) {
  picture.width = gdk_pixbuf_get_width(pixbuf);
  picture.height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guchar *data = gdk_pixbuf_read_pixels(pixbuf);
  picture.pixels.resize(size_t(picture.width) * size_t(picture.height));
  for (int y = 0; y < picture.height; ++y) {
    const guchar *row = data + size_t(y) * size_t(stride);
    for (int x = 0; x < picture.width; ++x) {
      const guchar *p = row + size_t(x) * size_t(channels);
      unsigned a = alpha ? p[3] : 255;
      uint32_t r = p[0] * a / 255, g = p[1] * a / 255, b = p[2] * a / 255;
      picture.pixels[size_t(y) * size_t(picture.width) + size_t(x)] = r << 16 | g << 8 | b;
    }
  }
}

std::string dimensions(long long width, long long height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// ---- PNG, row by row ------------------------------------------------------------------
// gdk-pixbuf decodes a PNG whole at its full size whatever size it is asked for, and a
// small PNG can hold a picture of gigabytes: libpng hands its rows over one at a time.

bool is_png(FILE *file) {
  unsigned char signature[8];
  bool png = fread(signature, 1, sizeof signature, file) == sizeof signature &&
             png_sig_cmp(signature, 0, sizeof signature) == 0;
  rewind(file);
  return png;
}

uint32_t big_endian(const unsigned char *at) {
  return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3];
}

// Reads a PNG's chunks to its end and checks the CRC of each that a decoder needs (the
// ancillary ones libpng drops when damaged), without inflating anything: a file cut short
// or damaged is told before anything starts, for the cost of reading it once.
bool png_whole(FILE *file, std::string &error) {
  if (fseek(file, 8, SEEK_SET) != 0) {
    error = strerror(errno);
    return false;
  }
  for (;;) {
    unsigned char head[8], stored[4], buffer[65536];
    if (fread(head, 1, sizeof head, file) != sizeof head) {
      error = "the file ends before the picture does";
      return false;
    }
    std::string type(reinterpret_cast<const char *>(head + 4), 4);
    uLong crc = crc32(0, head + 4, 4);
    for (uint32_t left = big_endian(head); left > 0;) {
      size_t got = fread(buffer, 1, std::min<size_t>(left, sizeof buffer), file);
      if (got == 0) {
        error = "the file ends within its " + type + " chunk";
        return false;
      }
      crc = crc32(crc, buffer, uInt(got));
      left -= uint32_t(got);
    }
    if (fread(stored, 1, sizeof stored, file) != sizeof stored) {
      error = "the file ends within its " + type + " chunk";
      return false;
    }
    bool critical = (head[4] & 0x20) == 0;
    if (critical && big_endian(stored) != crc) {
      error = "its " + type + " chunk is damaged (CRC)";
      return false;
    }
    if (type == "IEND") {
      rewind(file);
      return true;
    }
  }
}

// libpng's state and its last error; libpng reports errors by longjmp, so every function
// that calls it holds nothing but this record and plain values.
struct PngRead {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string why;
  PngRead() = default;
  PngRead(const PngRead &) = delete;
  PngRead &operator=(const PngRead &) = delete;
  ~PngRead() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

void png_failed(png_structp png, png_const_charp message) {
  static_cast<PngRead *>(png_get_error_ptr(png))->why = message;
  png_longjmp(png, 1);
}

void png_warned(png_structp, png_const_charp) {}

// Reads the header and asks for rows of 8-bit RGB or RGBA, whatever the file holds (a
// palette, grey, 16 bits, a transparent colour), as gdk-pixbuf's reader does.
bool png_begin(FILE *file, PngRead &read) {
  read.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &read, png_failed, png_warned);
  if (read.png == nullptr || (read.info = png_create_info_struct(read.png)) == nullptr) {
    read.why = "out of memory";
    return false;
  }
  if (setjmp(png_jmpbuf(read.png))) {
    return false;
  }
  png_init_io(read.png, file);
  png_read_info(read.png, read.info);
  png_set_expand(read.png);
  png_set_strip_16(read.png);
  png_set_gray_to_rgb(read.png);
  png_read_update_info(read.png, read.info);
  return true;
}

bool png_interlaced(const PngRead &read) {
  return png_get_interlace_type(read.png, read.info) != PNG_INTERLACE_NONE;
}

// Averages each block of k x k pixels of the rows it is given (the last ones of a row or
// of the picture narrower), each composited over black, into one pixel of `out`.
struct Reducer {
  int width = 0, height = 0, channels = 3, k = 1;
  int out_width = 0, out_height = 0;
  std::vector<unsigned char> row; // the row libpng decodes into
  std::vector<uint64_t> sums;     // of the block row being taken, 3 a column of out
  int rows_taken = 0;
  Pixbuf out; // 8-bit RGB
};

void take_row(Reducer &r) {
  const unsigned char *p = r.row.data();
  uint64_t *sum = r.sums.data();
  for (int x = 0; x < r.width; sum += 3) {
    int end = std::min(x + r.k, r.width);
    uint64_t red = 0, green = 0, blue = 0;
    if (r.channels == 4) {
      for (; x < end; ++x, p += 4) {
        red += unsigned(p[0]) * p[3];
        green += unsigned(p[1]) * p[3];
        blue += unsigned(p[2]) * p[3];
      }
    } else {
      for (; x < end; ++x, p += 3) {
        red += p[0];
        green += p[1];
        blue += p[2];
      }
    }
    sum[0] += red;
    sum[1] += green;
    sum[2] += blue;
  }
  ++r.rows_taken;
  if (r.rows_taken % r.k != 0 && r.rows_taken != r.height) {
    return;
  }
  int out_y = (r.rows_taken - 1) / r.k, rows = (r.rows_taken - 1) % r.k + 1;
  guchar *out = gdk_pixbuf_get_pixels(r.out.get()) +
                size_t(out_y) * size_t(gdk_pixbuf_get_rowstride(r.out.get()));
  for (int out_x = 0; out_x < r.out_width; ++out_x) {
    uint64_t count = uint64_t(rows) * uint64_t(std::min(r.k, r.width - out_x * r.k)) *
                     (r.channels == 4 ? 255 : 1);
    for (int c = 0; c < 3; ++c) {
      uint64_t &s = r.sums[size_t(out_x) * 3 + size_t(c)];
      out[size_t(out_x) * 3 + size_t(c)] = guchar((s + count / 2) / count);
      s = 0;
    }
  }
}

bool png_rows(PngRead &read, Reducer &reducer) {
  if (setjmp(png_jmpbuf(read.png))) {
    return false;
  }
  for (int y = 0; y < reducer.height; ++y) {
    png_read_row(read.png, reducer.row.data(), nullptr);
    take_row(reducer);
  }
  return true;
}

// The PNG at its size divided by the largest whole factor that still covers `cover_width`
// x `cover_height`: at most about twice the cover each way, and one row of the file held.
Pixbuf png_reduced(FILE *file, int cover_width, int cover_height, std::string &error) {
  PngRead read;
  if (!png_begin(file, read)) {
    error = read.why;
    return nullptr;
  }
  Reducer r;
  r.width = int(png_get_image_width(read.png, read.info));
  r.height = int(png_get_image_height(read.png, read.info));
  r.channels = png_get_channels(read.png, read.info);
  double scale = std::max(double(cover_width) / r.width, double(cover_height) / r.height);
  r.k = scale >= 1 ? 1 : std::max(1, int(std::floor(1 / scale)));
  r.out_width = (r.width + r.k - 1) / r.k;
  r.out_height = (r.height + r.k - 1) / r.k;
  if ((r.channels != 3 && r.channels != 4) ||
      png_get_rowbytes(read.png, read.info) != size_t(r.width) * size_t(r.channels)) {
    error = "not an 8-bit RGB picture";
    return nullptr;
  }
  if ((long long)r.out_width * r.out_height > max_decoded_pixels) {
    error = "decoded at " + dimensions(r.out_width, r.out_height) + " pixels it would pass the " +
            std::to_string(max_decoded_pixels / 1'000'000) + " megapixels a picture may take";
    return nullptr;
  }
  r.out.reset(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, r.out_width, r.out_height));
  if (!r.out) {
    error = "out of memory for " + dimensions(r.out_width, r.out_height) + " pixels";
    return nullptr;
  }
  r.row.resize(size_t(r.width) * size_t(r.channels));
  r.sums.assign(size_t(r.out_width) * 3, 0);
  if (!png_rows(read, r)) {
    error = read.why;
    return nullptr;
  }
  return std::move(r.out);
}

// ---- Every other format, through gdk-pixbuf's loader ----------------------------------

// What the loader is asked for (the size to cover, 1 x 1 for a check) and what it found.
struct Sizing {
  int cover_width = 1, cover_height = 1;
  int width = 0, height = 0;
  std::string format;
  long long held = 0; // pixels the decoder holds at once
  bool too_large = false;
};

// Before it decodes, the loader says the picture's size and takes the one wanted. libjpeg
// decodes at down to an eighth of the size, librsvg draws at any size; every other decoder
// holds the picture whole. The size asked covers the screen in either orientation: the
// picture's EXIF orientation is known only once it is decoded.
void size_prepared(GdkPixbufLoader *loader, int width, int height, gpointer data) {
  Sizing &s = *static_cast<Sizing *>(data);
  s.width = width;
  s.height = height;
  if (GdkPixbufFormat *format = gdk_pixbuf_loader_get_format(loader)) {
    gchar *name = gdk_pixbuf_format_get_name(format);
    s.format = name != nullptr ? name : "";
    g_free(name);
  }
  double scale = std::max({double(s.cover_width) / width, double(s.cover_height) / height,
                           double(s.cover_width) / height, double(s.cover_height) / width});
  long long pixels = (long long)width * height;
  bool drawn = s.format == "svg";
  long long asked = (long long)std::ceil(width * std::min(scale, 1.0)) *
                    (long long)std::ceil(height * std::min(scale, 1.0));
  s.held = drawn ? (long long)std::ceil(width * scale) * (long long)std::ceil(height * scale)
           : s.format == "jpeg" ? std::max(pixels / 64, asked)
                                : pixels;
  if (s.held > max_decoded_pixels) {
    s.too_large = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0); // a loader told 0 x 0 stops
  } else if (scale < 1 || drawn) {
    gdk_pixbuf_loader_set_size(loader, std::max(1, int(std::ceil(width * scale))),
                               std::max(1, int(std::ceil(height * scale))));
  }
}

// The picture decoded by gdk-pixbuf at about the size `sizing` asks, turned as its EXIF
// orientation says.
Pixbuf gdk_decoded(FILE *file, Sizing &sizing, std::string &error) {
  Loader loader(gdk_pixbuf_loader_new());
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(size_prepared), &sizing);
  GError *failure = nullptr;
  bool fed = true;
  unsigned char buffer[65536];
  for (size_t got = 0;
       fed && !sizing.too_large && (got = fread(buffer, 1, sizeof buffer, file)) > 0;) {
    fed = gdk_pixbuf_loader_write(loader.get(), buffer, got, &failure) != FALSE;
  }
  bool read_error = ferror(file) != 0;
  bool closed = gdk_pixbuf_loader_close(loader.get(), fed ? &failure : nullptr) != FALSE;
  std::string said = failure != nullptr ? failure->message : "";
  g_clear_error(&failure);
  if (sizing.too_large) {
    error = dimensions(sizing.width, sizing.height) + " pixels" +
            (sizing.format.empty() ? "" : " in " + sizing.format) + " would take " +
            std::to_string(sizing.held * 4 / 1'000'000) + " MB to decode, past the " +
            std::to_string(max_decoded_pixels * 4 / 1'000'000) +
            " MB a picture may take (a PNG without interlacing is read row by row, a JPEG "
            "at an eighth of its size)";
    return nullptr;
  }
  if (read_error) {
    error = strerror(errno);
    return nullptr;
  }
  GdkPixbuf *decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!fed || !closed || decoded == nullptr) {
    error = !said.empty() ? said : "not a picture gdk-pixbuf can read";
    return nullptr;
  }
  Pixbuf turned(gdk_pixbuf_apply_embedded_orientation(decoded));
  if (!turned || gdk_pixbuf_get_bits_per_sample(turned.get()) != 8 ||
      gdk_pixbuf_get_n_channels(turned.get()) < 3) {
    error = "not an 8-bit RGB picture";
    return nullptr;
  }
  return turned;
}

// ---- The fill ---------------------------------------------------------------------------

// The picture decoded at about the size that covers cover_width x cover_height.
Pixbuf decoded_to_cover(const std::string &path, int cover_width, int cover_height,
                        std::string &error) {
  File file = open_file(path, error);
  if (!file) {
    return nullptr;
  }
  if (is_png(file.get())) {
    PngRead header;
    if (!png_begin(file.get(), header)) {
      error = header.why;
      return nullptr;
    }
    bool interlaced = png_interlaced(header);
    rewind(file.get());
    if (!interlaced) {
      return png_reduced(file.get(), cover_width, cover_height, error);
    }
  }
  Sizing sizing;
  sizing.cover_width = cover_width;
  sizing.cover_height = cover_height;
  return gdk_decoded(file.get(), sizing, error);
}

} // namespace

bool open_wallpaper(const char *path, Wallpaper &wallpaper, std::string &error) {
  File file = open_file(path, error);
  if (!file) {
    return false;
  }
  wallpaper = {path, 0, 0};
  if (is_png(file.get())) {
    PngRead header;
    if (!png_begin(file.get(), header)) {
      error = header.why;
      return false;
    }
    wallpaper.width = int(png_get_image_width(header.png, header.info));
    wallpaper.height = int(png_get_image_height(header.png, header.info));
    if (!png_interlaced(header)) {
      if ((long long)wallpaper.width * wallpaper.height > max_streamed_pixels) {
        error = dimensions(wallpaper.width, wallpaper.height) + " pixels, past the " +
                std::to_string(max_streamed_pixels / 1'000'000) +
                " megapixels a PNG may have to be decoded in a few seconds";
        return false;
      }
      return png_whole(file.get(), error);
    }
    rewind(file.get());
  }
  // Decoded whole at the smallest size the loader makes: the file is read to its end.
  Sizing sizing;
  if (!gdk_decoded(file.get(), sizing, error)) {
    return false;
  }
  wallpaper.width = sizing.width;
  wallpaper.height = sizing.height;
  return true;
}

bool fill_picture(const Wallpaper &wallpaper, int width, int height, RgbPicture &filled,
                  std::string &error) {
  filled = RgbPicture();
  if (width <= 0 || height <= 0) {
    return true;
  }
  Pixbuf source = decoded_to_cover(wallpaper.file, width, height, error);
  if (!source) {
    return false;
  }
  const int source_width = gdk_pixbuf_get_width(source.get());
  const int source_height = gdk_pixbuf_get_height(source.get());
  Pixbuf dest(
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, gdk_pixbuf_get_has_alpha(source.get()), 8, width, height));
  if (!dest) {
    error = "out of memory for " + dimensions(width, height) + " pixels";
    return false;
  }
  // The larger of the two ratios covers the screen; the offsets centre the picture, the
  // part outside width x height being cut away.
  double scale = std::max(double(width) / source_width, double(height) / source_height);
  double offset_x = (width - source_width * scale) / 2,
         offset_y = (height - source_height * scale) / 2;
  gdk_pixbuf_scale(source.get(), dest.get(), 0, 0, width, height, offset_x, offset_y, scale, scale,
                   GDK_INTERP_BILINEAR);
  source.reset();
  copy_pixbuf(dest.get(), filled);
  return true;
}

bool decode_picture(const Wallpaper &wallpaper, int cover_width, int cover_height,
                    RgbPicture &picture, std::string &error) {
  picture = RgbPicture();
  Pixbuf decoded =
      decoded_to_cover(wallpaper.file, std::max(cover_width, 1), std::max(cover_height, 1), error);
  if (!decoded) {
    return false;
  }
  copy_pixbuf(decoded.get(), picture);
  return true;
}

RgbPicture fill_picture(const Wallpaper &wallpaper, int width, int height) {
  RgbPicture filled;
  std::string why;
  if (!fill_picture(wallpaper, width, height, filled, why)) {
    fprintf(stderr, "xpursuit-desktop: cannot show the wallpaper %s: %s\n", wallpaper.file.c_str(),
            why.c_str());
  }
  return filled;
}

bool draw_picture(Display *display, int screen, Drawable drawable, int x, int y,
                  const RgbPicture &picture) {
  Visual *visual = DefaultVisual(display, screen);
  if (visual->c_class != TrueColor && visual->c_class != DirectColor) {
    return false;
  }
  if (picture.width <= 0 || picture.height <= 0) {
    return true;
  }
  // A band of rows at a time: the pixels in the server's format never cost as much as the
  // picture itself.
  constexpr int band_rows = 64;
  const int rows = std::min(band_rows, picture.height);
  const unsigned depth = unsigned(DefaultDepth(display, screen));
  XImage *image = XCreateImage(display, visual, depth, ZPixmap, 0, nullptr, unsigned(picture.width),
                               unsigned(rows), 32, 0);
  if (image == nullptr) {
    return false;
  }
  image->data = static_cast<char *>(malloc(size_t(image->bytes_per_line) * size_t(rows)));
  if (image->data == nullptr) {
    XDestroyImage(image);
    return false;
  }
  GC gc = XCreateGC(display, drawable, 0, nullptr);
  for (int top = 0; top < picture.height; top += rows) {
    const int band = std::min(rows, picture.height - top);
    for (int row = 0; row < band; ++row) {
      const uint32_t *from = &picture.pixels[size_t(top + row) * size_t(picture.width)];
      for (int column = 0; column < picture.width; ++column) {
        uint32_t rgb = from[column];
        XPutPixel(image, column, row,
                  into_mask(rgb >> 16 & 0xff, visual->red_mask) |
                      into_mask(rgb >> 8 & 0xff, visual->green_mask) |
                      into_mask(rgb & 0xff, visual->blue_mask));
      }
    }
    XPutImage(display, drawable, gc, image, 0, 0, x, y + top, unsigned(picture.width),
              unsigned(band));
  }
  XFreeGC(display, gc);
  XDestroyImage(image);
  return true;
}

Pixmap picture_pixmap(Display *display, int screen, const RgbPicture &picture) {
  if (picture.width <= 0 || picture.height <= 0) {
    return None;
  }
  Pixmap pixmap = XCreatePixmap(display, RootWindow(display, screen), unsigned(picture.width),
                                unsigned(picture.height), unsigned(DefaultDepth(display, screen)));
  if (!draw_picture(display, screen, pixmap, 0, 0, picture)) {
    XFreePixmap(display, pixmap);
    return None;
  }
  return pixmap;
}

bool read_wallpaper_option(const char *file, Wallpaper &wallpaper) {
  std::string why;
  if (file != nullptr && !open_wallpaper(file, wallpaper, why)) {
    fprintf(stderr, "xpursuit-desktop: cannot read the wallpaper %s: %s\n", file, why.c_str());
    return false;
  }
  return true;
}

unsigned long into_mask(unsigned value, unsigned long mask) {
  if (mask == 0) {
    return 0;
  }
  int shift = 0;
  while (((mask >> shift) & 1) == 0) {
    ++shift;
  }
  unsigned long width = mask >> shift;
  return ((value * width + 127) / 255) << shift;
}

} // namespace desktop
