#pragma once
// What the converter reads of a PDF: per page its size, its words with boxes and fonts in the PDF
// library's reading order, and the rectangles where images are drawn.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vessa::paper_engine::converter {

// Boxes are in page points with the origin at the page's top-left corner.
struct Rect {
  double l = 0, t = 0, r = 0, b = 0;
  double width() const { return r - l; }
  double height() const { return b - t; }
};

struct Word {
  std::string text;
  Rect box;
  double size = 0;   // font size in points
  std::string font;  // font name without subset prefix
  bool space_after = false;
};

struct PageText {
  std::uint32_t page_no = 0;  // counted from 1
  double width = 0, height = 0;
  std::vector<Word> words;
  std::vector<Rect> images;
};

class PdfFile {
 public:
  static core::Result<std::unique_ptr<PdfFile>> open(std::string_view bytes);
  ~PdfFile();
  PdfFile(const PdfFile&) = delete;
  PdfFile& operator=(const PdfFile&) = delete;

  std::uint32_t page_count() const;
  PageText read_page(std::uint32_t page_no) const;
  // PNG of a page region at the given pixels per point; nullopt when the region is empty.
  std::optional<std::string> render_png(std::uint32_t page_no, const Rect& region, double scale) const;

 private:
  PdfFile() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vessa::paper_engine::converter
