#pragma once
// Right-to-left scripts: PDF pages hold their glyphs in visual order (left to right as drawn);
// readers and search need the logical order, in which the text was written.
#include <string>
#include <string_view>
#include <vector>

namespace vessa::paper_engine::converter {

// True when the text holds a letter of a right-to-left script (Hebrew, Arabic, Syriac, Thaana...).
bool has_right_to_left(std::string_view utf8);

// One character of a word as the PDF library gives it, with the left and right edges of its box.
struct PlacedChar {
  char32_t c = 0;
  double l = 0, r = 0;
};

// The text of one word with right-to-left letters in visual order (left to right as drawn). A word
// drawn from right to left comes from the library in logical order and is turned round. In a word
// drawn from left to right, a lam-alef ligature is one glyph whose text (its two letters, the
// glyph's width split between them) is in logical order: the pair is turned into visual order.
std::string visual_word(const std::vector<PlacedChar>& chars);

struct LogicalLine {
  std::string text;
  bool right_to_left = false;  // the line's own direction: its first strong letter's
};

// One line's text in visual order turned into logical order with the Unicode bidirectional
// algorithm run in reverse; a line without right-to-left letters comes back unchanged. Arabic
// presentation forms (the text of glyphs already joined, a lam-alef ligature among them) become the
// letters they show first, a ligature its two letters in visual order.
LogicalLine logical_order(std::string_view visual_utf8);

}  // namespace vessa::paper_engine::converter
