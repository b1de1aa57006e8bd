#pragma once
// PNG files of the images the engine cuts from pages: formula crops and picture crops.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vessa::paper_engine {

// How the pixels handed to the writer are laid out in memory.
enum class PixelLayout {
  Rgb,        // three bytes per pixel: red, green, blue
  CairoRgb24  // a 32-bit word per pixel in the machine's byte order, 0x??RRGGBB (cairo's RGB24)
};

// An 8-bit RGB PNG of `width` x `height` pixels whose rows start `stride` bytes apart; nullopt for
// an empty image or when encoding fails. Written for speed (fast deflate, one simple filter): the
// crops of a long paper are many and large, and a smaller file is not worth several times the time.
std::optional<std::string> encode_png(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                      std::size_t stride, PixelLayout layout);

// Rows packed, three bytes per pixel.
inline std::optional<std::string> encode_png_rgb(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height) {
  return encode_png(rgb, width, height, static_cast<std::size_t>(width) * 3, PixelLayout::Rgb);
}

}  // namespace vessa::paper_engine
