#pragma once
// The converter's page analysis: words are grouped into lines, tables and pictures, put into
// reading order (columns included) and grouped into labelled blocks.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "paper_engine/converter/pdf_pages.hpp"

namespace vessa::paper_engine::converter {

struct Line {
  std::string text;
  // The text with raised and lowered pieces marked as exponents and indices: "a^2", "x_{ij}".
  std::string scripted;
  Rect box;
  double size = 0;
  bool bold = false, italic = false, mono = false;
  double math = 0;  // share of characters set in a math font
  bool rtl = false;  // a right-to-left line (its text is in logical order)
};

struct Cell {
  std::uint32_t row = 0, col = 0;
  std::string text;
  bool header = false;
  std::uint32_t col_span = 1;  // a header over several columns
};

struct Block {
  // Labels as the document format names them: "title", "section_header", "text", "list_item",
  // "caption", "footnote", "page_header", "page_footer", "formula", "code", "table", "picture".
  std::string label;
  std::string text;
  std::uint32_t page_no = 0;
  Rect box;
  std::uint32_t level = 1;          // section_header
  std::optional<std::string> marker;  // list_item
  bool enumerated = false;
  std::vector<Cell> cells;  // table
  std::uint32_t rows = 0, cols = 0;
  std::optional<std::string> image_png;  // picture
  double image_scale = 2;                // its pixels per point
  std::optional<std::size_t> caption;    // index of the caption block of a table or picture
  bool is_caption_of_float = false;
};

struct AnalysedDoc {
  std::vector<Block> blocks;  // reading order; furniture included in its place
  std::vector<std::pair<double, double>> page_sizes;  // width, height per page
};

// Groups the pages' words. Pictures get their crops through the renderer when one is given. Pages
// are laid out on up to `threads` threads; the result is the same for any count.
AnalysedDoc analyse(const std::vector<PageText>& pages, const PdfFile* renderer, unsigned threads = 1);

// The ink of a page's mask (one byte per pixel, 1 for ink, rows packed) counted per square cell
// of `cell` pixels: all of it, and the part on no straight horizontal or vertical run of
// `run_len` pixels or more (the part that is not a rule). Cells are rows of `cols`, top to bottom.
struct InkCells {
  int cell = 0, cols = 0, rows = 0;
  std::vector<int> ink, free;
};
InkCells count_ink(const std::uint8_t* ink, int width, int height, int run_len, int cell);
// The mask of a grey image's ink: 1 where a pixel is darker than the page's ink threshold, else 0.
void ink_mask(const std::uint8_t* grey, std::size_t count, std::uint8_t* mask);

// Text helpers shared with the tests.
std::string expand_ligatures(std::string text);
// Joins wrapped lines: a hyphen at a line end before a lower-case letter is dropped.
std::string join_lines(const std::vector<std::string>& lines);

}  // namespace vessa::paper_engine::converter
