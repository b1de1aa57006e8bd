/*
 * Writes the whole page body from a list of elements and a layout: title, author block and front
 * notes first, then the remaining elements in order. Headings pass through heading_step, which
 * starts the abstract, an ordinary section or the bibliography. The open sections are kept on the
 * stack sections_ as pairs of depth and id; open_section closes what must end before it pushes,
 * and close_sections writes the end tags. The HTML goes to body_, while the table of contents and
 * the reference records go to structure_.
 */
#include <algorithm>
#include <set>

#include "core/text.hpp"
#include "paper_engine/emit/emitter.hpp"
#include "paper_engine/emit/floats.hpp"

namespace vessa::paper_engine::emit {
namespace {

struct DepthClasses {
  const char* section;
  const char* tag;
  const char* element;
  const char* title;
};

// Out-of-range depths are clamped, so 0 gives the first row and 7 the third. Section headings
// start at h2 because the document title has h1.
const DepthClasses& classes_for(std::uint32_t depth) {
  static const DepthClasses table[] = {
      {"ltx_section", "ltx_tag_section", "h2", "ltx_title_section"},
      {"ltx_subsection", "ltx_tag_subsection", "h3", "ltx_title_subsection"},
      {"ltx_subsubsection", "ltx_tag_subsubsection", "h4", "ltx_title_subsubsection"},
  };
  return table[std::clamp<std::uint32_t>(depth, 1, 3) - 1];
}

std::int64_t clamp_depth(std::int64_t v) { return std::clamp<std::int64_t>(v, 1, 3); }

// Pulls a neighbouring front line into the author block: short, no address, no closing
// punctuation, and read as names or an affiliation.
bool author_neighbour(const std::optional<std::string>& front) {
  // run fills this only for text elements, so a note, float or heading stops the spread of the
  // author block.
  if (!front) return false;
  std::string_view t = core::text::trim(*front);
  if (core::text::char_count(t) > 300) return false;
  if (t.find("://") != std::string_view::npos) return false;
  if (!t.empty() && (t.back() == '.' || t.back() == ':' || t.back() == ';')) return false;
  return text::has_name_form(t);
}

std::optional<std::uint32_t> first_page(const std::vector<Provenance>& prov) {
  for (const auto& p : prov) {
    if (p.page_no) return p.page_no;
  }
  return std::nullopt;
}

// The paper's prose has begun: an abstract written as a paragraph, or a long text that does not
// read as names. Author lines stand before it.
bool opens_prose(std::string_view text) {
  // Eight characters are enough for the longest of the three prefixes, so only the start of the
  // text is lowered.
  std::string_view t = core::text::trim(text);
  std::string head = core::text::to_lower(core::text::take_chars(t, 8));
  if (head.starts_with("abstract") || head.starts_with("summary") || head.starts_with("\u6458\u8981")) return true;
  // Tested before the words are counted, so that a long list of names is not taken for prose.
  if (text::has_name_form(t)) return false;
  std::size_t words = 0;
  bool in_word = false;
  for (char c : t) {
    const bool space = c == ' ' || c == '\t' || c == '\n';
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words >= 25;
}

}  // namespace

// Does nothing when no abstract is open, so it can be called ahead of each new section and again
// at the end.
void Emitter::close_abstract() {
  if (!in_abstract_) return;
  body_ += "</div>\n";
  in_abstract_ = false;
  paragraph_count_ = 0;
}

void Emitter::run(const std::vector<Elem>& elems, const Layout& layout) {
  // Keeps a pointer, not a copy: layout has to live as long as entries_ is used.
  entries_ = &layout.entries;
  std::set<std::size_t> front_notes(layout.front_notes.begin(), layout.front_notes.end());
  std::size_t start = 0;
  if (layout.title) {
    start = layout.start;
    body_ += "<h1 class=\"ltx_title ltx_title_document\" id=\"title\">" + text::escape(*layout.title) + "</h1>\n";
    id_mode_ = 0;

    // F holds element indexes, first those after the title and then those before it; A counts the
    // first group. With the title at 2 and start at 5, F is 3, 4, 0, 1 and A is 2.
    std::vector<std::size_t> F;
    for (std::size_t i = layout.title_index + 1; i < layout.start && i < elems.size(); ++i) F.push_back(i);
    const std::size_t A = F.size();
    for (std::size_t i = 0; i < layout.title_index; ++i) F.push_back(i);

    std::vector<std::optional<std::string>> front(F.size());
    for (std::size_t j = 0; j < F.size(); ++j) {
      if (elems[F[j]].kind == Elem::Kind::Text) front[j] = doc_.plain_text(*elems[F[j]].text);
    }
    // Author lines stand on the title's page, between the title and the first prose or float; a
    // text elsewhere is body text even when it has commas or an address in it.
    const std::optional<std::uint32_t> title_page =
        layout.title_index < elems.size() && elems[layout.title_index].text != nullptr
            ? first_page(elems[layout.title_index].text->prov)
            : std::nullopt;
    std::vector<bool> in_front_block(F.size(), false);
    for (std::size_t j = 0; j < A; ++j) {
      const Elem& e = elems[F[j]];
      // A note between the author lines is passed over without ending the block; another kind of
      // element or the first prose ends it.
      if (e.kind == Elem::Kind::Footnote) continue;
      if (e.kind != Elem::Kind::Text || opens_prose(*front[j])) break;
      const auto page = first_page(e.text->prov);
      // The page test applies only when both pages are known; a text without a page number is let
      // through.
      if (title_page && page && *page != *title_page) break;
      in_front_block[j] = true;
    }
    for (std::size_t j = A; j < F.size(); ++j) in_front_block[j] = true;
    auto neighbour = [&](std::size_t k) { return in_front_block[k] && author_neighbour(front[k]); };
    std::vector<bool> author(F.size(), false);
    // Only lines after the title can start an author block. From each such line the mark spreads
    // both ways to its neighbours until one fails the test, and going forward it may run on into
    // the lines that stood before the title.
    for (std::size_t j = 0; j < A; ++j) {
      if (!front[j] || !in_front_block[j]) continue;
      const bool mail = front[j]->find('@') != std::string::npos && text::has_name_form(*front[j]);
      if (!mail && !text::is_author_line(*front[j])) continue;
      author[j] = true;
      for (std::size_t k = j; k-- > 0;) {
        if (!neighbour(k)) break;
        author[k] = true;
      }
      for (std::size_t k = j + 1; k < F.size(); ++k) {
        if (!neighbour(k)) break;
        author[k] = true;
      }
    }

    // Author lines that follow one another share one container, which is closed as soon as
    // something else comes between them.
    bool open = false;
    for (std::size_t j = 0; j < F.size(); ++j) {
      const Elem& e = elems[F[j]];
      if (author[j] && e.kind == Elem::Kind::Text) {
        if (!open) {
          body_ += "<div class=\"ltx_authors\">\n";
          open = true;
        }
        body_ += "<span class=\"ltx_creator ltx_role_author\"><span class=\"ltx_personname\">" +
                 text::escape(core::text::trim(*front[j])) + "</span></span>\n";
        continue;
      }
      if (open) {
        body_ += "</div>\n";
        open = false;
      }
      if (front_notes.count(F[j])) continue;
      // A heading ahead of a title the converter labelled stays on the page as text.
      if (e.kind == Elem::Kind::SectionHeader) {
        render_paragraph(*e.text);
      } else {
        render_element(e);
      }
    }
    if (open) body_ += "</div>\n";
    for (std::size_t i : layout.front_notes) {
      if (i < elems.size() && elems[i].kind == Elem::Kind::Footnote) render_footnote(*elems[i].text);
    }
  }

  for (std::size_t i = start; i < elems.size(); ++i) {
    // Front notes were written after the author block; without a title there is no such block, so
    // they stay in place rather than vanish from the page.
    if (layout.title && front_notes.count(i)) continue;
    const Elem& e = elems[i];
    if (layout.bibliography) {
      // b is the heading's index and end is one past the last entry. With b = 40 and end = 60, a
      // text at 45 is skipped because heading_step wrote the entries at 40, while a text at 60 is
      // rendered.
      auto [b, end] = *layout.bibliography;
      if (e.kind == Elem::Kind::SectionHeader) {
        heading_step(e, i, i == b, layout);
      } else if (!(b < i && i < end)) {
        render_element(e);
      } else if (e.kind != Elem::Kind::Text && e.kind != Elem::Kind::List) {
        // The bibliography took the reference entries; a figure, table, note or formula standing
        // among them stays on the page, after the entry list.
        if (in_bibliography_) {
          body_ += "</ul>\n";
          in_bibliography_ = false;
        }
        render_element(e);
      }
    } else if (e.kind == Elem::Kind::SectionHeader) {
      heading_step(e, i, false, layout);
    } else {
      render_element(e);
    }
  }
  close_sections(1);
  close_abstract();
}

// Abstract headings get their own container and leave; the others go to open_section. For the
// bibliography the entries follow at once, while the list that open_section started is still open.
void Emitter::heading_step(const Elem& elem, std::size_t index, bool is_bibliography, const Layout& layout) {
  if (layout.spurious_headings.count(index)) return;
  std::string t = doc_.plain_text(*elem.text);
  if (text::is_abstract_heading(t)) {
    // Sections are closed before the abstract starts, and open_section closes the abstract before
    // it starts a section, so neither ends up inside the other.
    close_sections(1);
    close_abstract();
    std::string trimmed(core::text::trim(t));
    abstract_id_ = unique_id("abstract");
    body_ += "<div class=\"ltx_abstract\" id=\"" + abstract_id_ + "\">\n<h6 class=\"ltx_title ltx_title_abstract\">" +
             text::escape(trimmed) + "</h6>\n";
    // Goes to the front of the contents, even when sections were listed before it.
    structure_.toc.insert(structure_.toc.begin(), TocItem{abstract_id_, text::cut(trimmed, 180), 1, std::nullopt});
    in_abstract_ = true;
    id_mode_ = 1;
    paragraph_count_ = 0;
    return;
  }
  std::uint32_t level = elem.text->level.value_or(1);
  auto h = text::split_heading(t, true);
  open_section(h, t, level, is_bibliography);
  if (is_bibliography) {
    for (const auto& entry : layout.entries) write_bibliography_entry(entry);
  }
}

void Emitter::write_bibliography_entry(const BibliographyEntry& e) {
  std::string tag = e.marker ? "<span class=\"ltx_tag ltx_tag_bibitem\">[" + *e.marker + "]</span>" : std::string();
  std::string trimmed(core::text::trim(e.text));
  body_ += "<li id=\"" + e.id + "\" class=\"ltx_bibitem\">" + tag + "<span class=\"ltx_bibblock\">" +
           floats::link_urls(text::escape(trimmed)) + "</span></li>\n";
  // The page and the block get the full text; the record keeps this cut form, and the two
  // identifier searches see only that.
  std::string raw = text::cut(trimmed, 500);
  BibItem item;
  item.id = e.id;
  if (e.marker) item.key = "[" + *e.marker + "]";
  item.arxiv_id = text::find_arxiv_id(raw);
  item.doi = text::find_doi(raw);
  item.url = e.url;
  item.raw_text = std::move(raw);
  structure_.bibliography[e.id] = std::move(item);
  push_block(e.id, "p", trimmed, std::nullopt, std::string("references"));
}

// Works out a wanted depth f from the number, title or level, limits it to d by what is open, then
// closes sections down to d and pushes the new one. The bibliography skips all this and stands at
// depth 1 with the fixed id "bib".
void Emitter::open_section(const text::Heading& h, std::string_view raw, std::uint32_t level, bool is_bibliography) {
  close_abstract();
  std::string raw_trimmed(core::text::trim(raw));
  if (is_bibliography) {
    close_sections(1);
    body_ += "<section id=\"bib\" class=\"ltx_bibliography\">\n<h2 class=\"ltx_title ltx_title_bibliography\">" +
             text::escape(raw_trimmed) + "</h2>\n<ul class=\"ltx_biblist\">\n";
    sections_.emplace_back(1, "bib");
    in_bibliography_ = true;
    structure_.toc.push_back(TocItem{"bib", text::cut(raw_trimmed, 180), 1, std::nullopt});
    return;
  }
  // With "bib" still on the stack, a deeper heading after the references would be nested in the
  // bibliography.
  if (!sections_.empty() && sections_.back().second == "bib") close_sections(1);

  const std::int64_t S = level == 0 ? 1 : level;
  const std::int64_t base = base_level_;
  const std::optional<std::string>& n = h.number;
  std::int64_t f = 1;
  bool letter = n && n->size() == 1 && (*n)[0] >= 'A' && (*n)[0] <= 'Z';
  if (letter) {
    f = clamp_depth(S - base + 1);
    // A letter later than the last one takes that one's depth, so "B" stands beside "A" even if
    // their levels differ.
    if (last_letter_ && *last_letter_ < (*n)[0]) f = letter_depth_;
  } else if (n && n->find('.') != std::string::npos) {
    f = std::min<std::int64_t>(std::count(n->begin(), n->end(), '.') + 1, 3);
  } else if (n && !n->empty() && std::all_of(n->begin(), n->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    f = 1;
  } else if (!n && text::is_back_matter_title(h.title)) {
    f = 1;
  } else {
    // Uses the offset left by the last numbered heading. With base_level_ 1, a heading "1" at
    // level 2 gets depth 1 and sets the offset to 1; an unnumbered heading at level 3 then gets 3
    // - 1 - 1 + 1 = 2.
    f = clamp_depth(S - level_offset_ - base + 1);
  }

  std::int64_t d = 1;
  // A section goes at most one step below the open one, and the first is at depth 1, so the stack
  // has no gaps. "2.1.3" straight under a depth 1 section lands at 2.
  if (!sections_.empty()) d = std::min<std::int64_t>({static_cast<std::int64_t>(sections_.back().first) + 1, f, 3});
  if (letter) {
    last_letter_ = (*n)[0];
    letter_depth_ = static_cast<std::uint32_t>(d);
  }
  // A dotted number that was moved from its own depth does not set the offset, as it would shift
  // the unnumbered headings after it.
  if (n && !(d != f && n->find('.') != std::string::npos)) level_offset_ = static_cast<std::int32_t>(S - d);
  const auto depth = static_cast<std::uint32_t>(d);
  // Must come before the parent is read: only then is the top of the stack the enclosing section
  // and not a sibling.
  close_sections(depth);

  std::string parent = sections_.empty() ? std::string("S0") : sections_.back().second;
  std::string id;
  if (depth == 1) {
    ++section_count_;
    subsection_count_ = 0;
    subsubsection_count_ = 0;
    id = "S" + std::to_string(section_count_);
  } else if (depth == 2) {
    ++subsection_count_;
    subsubsection_count_ = 0;
    // Ids chain through the parent, as in "S3.SS2.SSS1"; the lower counters restart with each new
    // parent.
    id = parent + ".SS" + std::to_string(subsection_count_);
  } else {
    ++subsubsection_count_;
    id = parent + ".SSS" + std::to_string(subsubsection_count_);
  }
  sections_.emplace_back(depth, id);
  paragraph_count_ = 0;
  id_mode_ = 2;

  const DepthClasses& cls = classes_for(depth);
  std::string tag = n ? std::string("<span class=\"ltx_tag ") + cls.tag + "\">" + *n + " </span>" : std::string();
  std::string title = !h.title.empty() ? h.title : (n ? *n : std::string());
  body_ += "<section id=\"" + id + "\" class=\"" + cls.section + "\">\n<" + cls.element + " class=\"ltx_title " +
           cls.title + "\">" + tag + text::escape(title) + "</" + cls.element + ">\n";
  structure_.toc.push_back(TocItem{id, text::cut(title, 180), depth, n});
  push_block(id, "h2", raw_trimmed, depth + 1, std::nullopt);
}

void Emitter::close_sections(std::uint32_t depth) {
  while (!sections_.empty() && sections_.back().first >= depth) {
    // Copied because pop_back destroys the string it came from.
    std::string id = sections_.back().second;
    sections_.pop_back();
    // The entry list may have been closed already by a figure or note among the references; the
    // flag prevents a second end tag.
    if (id == "bib" && in_bibliography_) {
      body_ += "</ul>\n";
      in_bibliography_ = false;
    }
    body_ += "</section>\n";
  }
}

}  // namespace vessa::paper_engine::emit
