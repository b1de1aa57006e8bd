#pragma once
// Pure text functions of the paper reader: splitting numbers and marks off headings, captions and
// notes, recognising common titles, finding identifiers, tidying and escaping text for the page.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vessa::paper_engine::text {

struct Heading {
  std::optional<std::string> number;
  std::string title;
};

struct Caption {
  std::optional<std::string> number;  // normalised (normalize_asset_number)
  std::string text;
};

struct DetachedMark {
  enum class Kind { Leading, Trailing };
  Kind kind = Kind::Leading;
  std::string mark;
  std::string rest;         // Leading: the text after the mark, untrimmed
  std::string before;       // Trailing: the text up to the mark
  std::string punctuation;  // Trailing: ".", ",", ";", ":" or empty
};

// The eight footnote symbols, "∗*†‡§¶⋆※".
bool is_note_symbol(char32_t c);
// Unicode Alphabetic, or a number of category Nd, Nl or No.
bool is_alphanumeric(char32_t c);

std::string tidy_spacing(std::string_view text);
std::string escape(std::string_view text);
std::string cut(std::string_view text, std::size_t max_chars);
std::string run_glue(std::string_view previous, std::string_view next);
Heading split_heading(std::string_view text, bool allow_bare_letter);
Caption split_caption(std::string_view text);
std::optional<std::string> normalize_asset_number(std::string_view text);
std::optional<std::vector<std::int64_t>> parse_roman(std::string_view text);
// Mark (absent when none was found) and the body.
std::pair<std::optional<std::string>, std::string> split_footnote(std::string_view text);
// A note text that a converter merged from several notes, cut where the next note's marker begins:
// "1) ... 2) ..." and "1 ... . 2 ..." at the number after the last one, and a note symbol after
// white space in a note that opens with one. A text with one note gives itself.
std::vector<std::string> split_merged_notes(std::string_view text);
std::optional<DetachedMark> detached_note_mark(std::string_view text, const std::vector<std::string>& known_marks);
std::pair<std::optional<std::string>, std::string> split_bib_marker(std::string_view text);
std::optional<std::pair<std::string, std::string>> split_run_in_heading(std::string_view text);
std::optional<std::string> equation_number(std::string_view text);
bool is_author_line(std::string_view text);
// Reads as person names, affiliations or addresses: short, no label colon, its words capitalised
// apart from connectives such as "of" and "and" (short, in scripts without case).
bool has_name_form(std::string_view text);
bool is_abstract_heading(std::string_view text);
bool is_bibliography_heading(std::string_view text);
bool is_back_matter_title(std::string_view text);
bool is_common_section_title(std::string_view text);
std::optional<std::string> find_arxiv_id(std::string_view text);
std::optional<std::string> find_doi(std::string_view text);
std::optional<std::string> find_url(std::string_view text);
// Media type and bytes of a "data:{type};base64,{data}" address.
std::optional<std::pair<std::string, std::string>> decode_data_uri(std::string_view text);

// The scalar values of a UTF-8 text (invalid bytes read as U+FFFD).
std::vector<char32_t> code_points(std::string_view text);

}  // namespace vessa::paper_engine::text
