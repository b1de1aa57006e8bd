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
  // Where the PDF library's own reading (its text flows) puts the word, and which of its lines
  // holds it: the floor for our reading order.
  std::uint32_t order = 0;
  std::uint32_t line = 0;
};

// Numbers the words in the order given and starts a new line wherever a word does not follow the
// one before on its row.
void number_words(std::vector<Word>& words);

struct PageText {
  std::uint32_t page_no = 0;  // counted from 1
  double width = 0, height = 0;
  std::vector<Word> words;
  std::vector<Rect> images;
  // Words drawn in a font whose glyphs have no Unicode mapping (a CID-keyed font without its
  // character collection's tables, a subset without ToUnicode): they are left out of `words`.
  std::size_t unmapped_words = 0;
  // Neither text nor recognisable words: the page is given as one picture.
  bool whole_page_picture = false;
};

// A grey image of a page or of a part of it: one byte per pixel, rows packed. `left` and `top`
// are where its first pixel stands in the image of the whole page.
struct GreyImage {
  std::vector<std::uint8_t> pixels;
  int width = 0, height = 0;
  int left = 0, top = 0;
};

struct CropDocument;

class PdfFile {
 public:
  static core::Result<std::unique_ptr<PdfFile>> open(std::string_view bytes);
  // The same file opened once more over the same bytes (no copy), for another thread: one opened
  // file is never used by two threads at once.
  core::Result<std::unique_ptr<PdfFile>> reopen() const;
  ~PdfFile();
  PdfFile(const PdfFile&) = delete;
  PdfFile& operator=(const PdfFile&) = delete;

  std::uint32_t page_count() const;
  PageText read_page(std::uint32_t page_no) const;
  // PNG of a page region at the given pixels per point; nullopt when the region is empty.
  std::optional<std::string> render_png(std::uint32_t page_no, const Rect& region, double scale) const;
  // The whole page in grey at the given pixels per point, for text recognition.
  std::optional<GreyImage> render_grey(std::uint32_t page_no, double scale) const;
  // The pixels of the page's grey image that `region` (in points) covers, cut to the page: the
  // same pixels as the whole page's image holds there, for the cost of the region alone.
  std::optional<GreyImage> render_grey(std::uint32_t page_no, double scale, const Rect& region) const;

 private:
  PdfFile() = default;
  static core::Result<std::unique_ptr<PdfFile>> open_shared(std::shared_ptr<const std::string> bytes,
                                                           std::shared_ptr<CropDocument> crops);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vessa::paper_engine::converter
