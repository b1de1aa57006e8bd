#pragma once
// Right-to-left scripts: PDF pages hold their glyphs in visual order (left to right as drawn);
// readers and search need the logical order, in which the text was written.
#include <string>
#include <string_view>

namespace vessa::paper_engine::converter {

// True when the text holds a letter of a right-to-left script (Hebrew, Arabic, Syriac, Thaana...).
bool has_right_to_left(std::string_view utf8);

struct LogicalLine {
  std::string text;
  bool right_to_left = false;  // the line's own direction: its first strong letter's
};

// One line's text in visual order turned into logical order with the Unicode bidirectional
// algorithm run in reverse; a line without right-to-left letters comes back unchanged.
LogicalLine logical_order(std::string_view visual_utf8);

}  // namespace vessa::paper_engine::converter
