/*
 * Encodes raw pixel rows as a PNG held in memory, through libpng. The library hands its output
 * piece by piece to a callback that appends to a string, and its errors come back by a jump to one
 * cleanup point. RGB rows go in as they are, while cairo's 32-bit pixels are first repacked into a
 * row buffer.
 */
#include "paper_engine/png_writer.hpp"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

namespace vessa::paper_engine {
namespace {

void append_to_string(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// Given explicitly because libpng's default flush would treat the string pointer as a C file
// stream.
void no_flush(png_structp) {}

}  // namespace

std::optional<std::string> encode_png(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                      std::size_t stride, PixelLayout layout) {
  if (pixels == nullptr || width == 0 || height == 0 || width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX) return std::nullopt;
  const std::size_t row_bytes = static_cast<std::size_t>(width) * (layout == PixelLayout::Rgb ? 3 : 4);
  // A stride shorter than a row would make rows overlap and the last one run past the image: 100
  // pixels need 300 bytes as RGB, 400 as cairo words.
  if (stride < row_bytes) return std::nullopt;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return std::nullopt;
  }
  // Made before the jump point, so a failure inside the library leaves nothing unreleased.
  std::string out;
  std::vector<png_byte> row(layout == PixelLayout::Rgb ? 0 : static_cast<std::size_t>(width) * 3);
  // The first pass returns 0 and goes on; a libpng error jumps back here with a nonzero value.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::nullopt;
  }
  png_set_write_fn(png, &out, append_to_string, no_flush);
  // Level 1 with the "up" filter alone: several times faster than the library's default (level 6
  // trying every filter on every row) for files a tenth or two larger.
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* src = pixels + static_cast<std::size_t>(y) * stride;
    if (layout == PixelLayout::Rgb) {
      png_write_row(png, src);
      continue;
    }
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint32_t word;
      // Read as a whole word, so the shifts work in either byte order, and by memcpy, so no
      // alignment is needed. 0x00123456 gives 12, 34, 56; the unused top byte falls away.
      std::memcpy(&word, src + static_cast<std::size_t>(x) * 4, sizeof word);
      row[x * 3] = static_cast<png_byte>(word >> 16);
      row[x * 3 + 1] = static_cast<png_byte>(word >> 8);
      row[x * 3 + 2] = static_cast<png_byte>(word);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace vessa::paper_engine
