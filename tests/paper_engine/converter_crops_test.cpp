// Picture crops: the PNG writer's files decode to the very pixels it was given, and a crop of a
// page holds the page's colours where the page has them.
#include <gtest/gtest.h>

#include <cairo-pdf.h>
#include <cairo.h>
#include <png.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "paper_engine/converter/pdf_pages.hpp"
#include "paper_engine/png_writer.hpp"
#include "paper_fs.hpp"

using namespace vessa::paper_engine;
using paper_test::slurp;
using paper_test::TempDir;
namespace fs = std::filesystem;

namespace {

struct Decoded {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // rows packed
};

// Reads a PNG with the library's own reader, whatever the file's colour type, as 8-bit RGB.
std::optional<Decoded> decode(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  Decoded out;
  out.width = image.width;
  out.height = image.height;
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) return std::nullopt;
  return out;
}

}  // namespace

// Noise and flat runs (so every filter and match length is used), odd sizes, rows with padding
// after them, and cairo's 32-bit words: each file decodes to exactly the pixels given.
TEST(PngWriter, FilesDecodeToThePixelsGiven) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    std::size_t padding;  // bytes after each row
    PixelLayout layout;
  };
  const Case cases[] = {
      {"one pixel", 1, 1, 0, PixelLayout::Rgb},
      {"packed rows", 157, 61, 0, PixelLayout::Rgb},
      {"padded rows", 33, 70, 5, PixelLayout::Rgb},
      {"cairo words", 131, 47, 0, PixelLayout::CairoRgb24},
      {"cairo words, padded rows", 9, 300, 12, PixelLayout::CairoRgb24},
  };
  std::mt19937 random(7);
  for (const auto& c : cases) {
    const std::size_t bytes_per_pixel = c.layout == PixelLayout::Rgb ? 3 : 4;
    const std::size_t stride = c.width * bytes_per_pixel + c.padding;
    std::vector<std::uint8_t> pixels(stride * c.height, 0xA5);
    std::vector<std::uint8_t> expected;
    for (std::uint32_t y = 0; y < c.height; ++y) {
      for (std::uint32_t x = 0; x < c.width; ++x) {
        const bool flat = (x / 8 + y / 8) % 2 == 0;
        const std::uint8_t r = flat ? 200 : static_cast<std::uint8_t>(random());
        const std::uint8_t g = flat ? 30 : static_cast<std::uint8_t>(random());
        const std::uint8_t b = flat ? static_cast<std::uint8_t>(x) : static_cast<std::uint8_t>(random());
        expected.insert(expected.end(), {r, g, b});
        std::uint8_t* at = pixels.data() + y * stride + x * bytes_per_pixel;
        if (c.layout == PixelLayout::Rgb) {
          at[0] = r, at[1] = g, at[2] = b;
        } else {
          // The unused top byte holds rubbish, as a renderer may leave it.
          const std::uint32_t word = 0x5Au << 24 | std::uint32_t{r} << 16 | std::uint32_t{g} << 8 | b;
          std::memcpy(at, &word, sizeof word);
        }
      }
    }
    auto png = encode_png(pixels.data(), c.width, c.height, stride, c.layout);
    ASSERT_TRUE(png) << c.name;
    auto decoded = decode(*png);
    ASSERT_TRUE(decoded) << c.name;
    EXPECT_EQ(decoded->width, c.width) << c.name;
    EXPECT_EQ(decoded->height, c.height) << c.name;
    EXPECT_TRUE(decoded->rgb == expected) << c.name;
    if (c.layout == PixelLayout::Rgb && c.padding == 0) {
      EXPECT_EQ(encode_png_rgb(pixels.data(), c.width, c.height), png) << c.name;
    }
  }
  const std::uint8_t some[16] = {};
  EXPECT_FALSE(encode_png(some, 0, 4, 12, PixelLayout::Rgb));
  EXPECT_FALSE(encode_png(some, 4, 0, 12, PixelLayout::Rgb));
  EXPECT_FALSE(encode_png(some, 4, 1, 11, PixelLayout::Rgb));  // a row longer than the stride
  EXPECT_FALSE(encode_png(some, 4, 1, 15, PixelLayout::CairoRgb24));
  EXPECT_FALSE(encode_png(nullptr, 1, 1, 3, PixelLayout::Rgb));
}

// A crop of three coloured bands holds each band's colour in its place (red is red, not blue),
// at two pixels a point, and is white where the page is.
TEST(ConverterCrops, CropHoldsThePagesColoursInPlace) {
  TempDir dir;
  const fs::path path = dir.path() / "bands.pdf";
  {
    cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 200, 100);
    cairo_t* cr = cairo_create(surface);
    const double colours[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (int k = 0; k < 3; ++k) {
      cairo_set_source_rgb(cr, colours[k][0], colours[k][1], colours[k][2]);
      cairo_rectangle(cr, 20 + 30 * k, 20, 30, 40);
      cairo_fill(cr);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
  auto pdf = converter::PdfFile::open(slurp(path));
  ASSERT_TRUE(pdf) << pdf.error();
  auto png = (*pdf)->render_png(1, converter::Rect{10, 10, 120, 70}, 2);
  ASSERT_TRUE(png);
  auto image = decode(*png);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 220u);
  ASSERT_EQ(image->height, 120u);
  auto at = [&](double x, double y) {  // page points
    const std::size_t i = (static_cast<std::size_t>((y - 10) * 2) * image->width + static_cast<std::size_t>((x - 10) * 2)) * 3;
    return std::vector<int>{image->rgb[i], image->rgb[i + 1], image->rgb[i + 2]};
  };
  EXPECT_EQ(at(35, 40), (std::vector<int>{255, 0, 0}));
  EXPECT_EQ(at(65, 40), (std::vector<int>{0, 255, 0}));
  EXPECT_EQ(at(95, 40), (std::vector<int>{0, 0, 255}));
  EXPECT_EQ(at(115, 40), (std::vector<int>{255, 255, 255}));
  EXPECT_EQ(at(35, 65), (std::vector<int>{255, 255, 255}));
  EXPECT_FALSE((*pdf)->render_png(1, converter::Rect{10, 10, 10, 70}, 2));  // an empty region
  EXPECT_FALSE((*pdf)->render_png(3, converter::Rect{10, 10, 20, 20}, 2));  // no such page
}
