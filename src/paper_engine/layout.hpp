#pragma once
// The document flattened into one ordered element sequence, and the one analysis of it that finds
// the title, the front matter, notes, the bibliography and the figure and table numbers.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "paper_engine/model.hpp"

namespace vessa::paper_engine {

struct Elem {
  enum class Kind { SectionHeader, Text, Footnote, Code, Formula, Picture, Table, List, Inline };
  Kind kind = Kind::Text;
  const TextItem* text = nullptr;        // SectionHeader, Text, Footnote, Code, Formula
  const PictureItem* picture = nullptr;  // Picture
  const TableItem* table = nullptr;      // Table
  const GroupItem* group = nullptr;      // List, Inline (one paragraph of runs and inline formulas)
};

struct BibliographyEntry {
  std::string id;
  std::string text;
  std::optional<std::string> marker;
  std::optional<std::string> url;
};

// Where a document comes from. Our own converter labels the paper's title "title"; documents from
// elsewhere take their title from the section headers, and a "title" text is a paragraph there.
enum class DocumentSource { Elsewhere, OwnConverter };

struct Layout {
  std::optional<std::pair<std::size_t, std::size_t>> bibliography;  // heading, end (exclusive)
  std::vector<std::size_t> front_notes;
  std::vector<std::string> footnote_marks;
  std::vector<BibliographyEntry> entries;
  std::optional<std::string> title;
  std::set<std::size_t> author_headings;  // the headings right after the title that read as author lines
  std::set<std::size_t> spurious_headings;
  std::map<std::string, std::string> figure_ids;
  std::map<std::string, std::string> table_ids;
  std::size_t title_index = 0;
  std::size_t start = 0;

  static Layout analyse(const DoclingDoc& doc, const std::vector<Elem>& elems,
                        DocumentSource source = DocumentSource::Elsewhere);
};

// Appends the elements for a list of child references. Non-list groups are opened in place, one
// depth deeper, up to depth 8; a group is opened at most once per call so cyclic groups stay finite.
void collect(const DoclingDoc& doc, const std::vector<RefNode>& children, std::vector<Elem>& elems,
             std::uint32_t depth);
// Running heads, footers and page numbers that the converter left in the body: texts lying wholly in
// the top or bottom tenth of their page whose wording, numbers aside, stands in that band on at least
// two pages (labelled headers and footers count towards that). They are dropped like labelled ones.
void drop_page_furniture(const DoclingDoc& doc, std::vector<Elem>& elems);
// The author headings become text elements, so the author line never opens a section.
void demote_author_headings(std::vector<Elem>& elems, const Layout& layout);

bool is_title_candidate(std::string_view text);
bool is_spurious_heading(const DoclingDoc& doc, const std::vector<Elem>& elems, std::size_t index);
std::string fold_title(std::string_view text);
void push_entry(const DoclingDoc& doc, const TextItem& item, std::vector<BibliographyEntry>& entries);
std::optional<std::string> first_hyperlink(const DoclingDoc& doc, const TextItem& item);
std::optional<std::string> caption_text(const DoclingDoc& doc, const std::vector<RefNode>& captions);
std::optional<std::string> caption_number(const DoclingDoc& doc, const std::vector<RefNode>& captions);

}  // namespace vessa::paper_engine
