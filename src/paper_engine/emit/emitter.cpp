/*
 * Turns one document tree into the reader's contract: HTML page, structure, blocks, assets and
 * warnings. emit gathers the elements into a list, has the layout worked out from it, then hands
 * both to an Emitter, which renders the elements and closes with finish. The Emitter collects its
 * output in its own members, and its constructor fills the lookup maps that the link code reads
 * during rendering. finish must come last, because it judges language and text direction from the
 * complete block list and then moves the results out.
 */
#include "paper_engine/emit/emitter.hpp"

#include "core/text.hpp"

namespace vessa::paper_engine::emit {

PaperContract emit(const DoclingDoc& doc, const std::optional<std::string>& language,
                   const FormulaRenderer& renderer, DocumentSource source) {
  std::vector<Elem> elems;
  collect(doc, doc.body.children, elems, 0);
  drop_page_furniture(doc, elems);
  // layout.start is an index into elems, so page furniture has to go first: removing an element
  // after this point could shift what the index refers to.
  Layout layout = Layout::analyse(doc, elems, source);
  demote_author_headings(elems, layout);
  Emitter emitter(doc, renderer, elems, layout);
  emitter.run(elems, layout);
  return std::move(emitter).finish(language);
}

// doc and renderer are kept as references and child_groups_ points into doc.groups, so both must
// outlive the Emitter.
Emitter::Emitter(const DoclingDoc& doc, const FormulaRenderer& renderer, const std::vector<Elem>& elems,
                 const Layout& layout)
    : footnote_marks_(layout.footnote_marks),
      title_(layout.title),
      doc_(doc),
      formula_renderer_(renderer),
      figure_ids_(layout.figure_ids),
      table_ids_(layout.table_ids) {
  for (const auto& g : doc.groups) {
    if (!g.parent) continue;
    const TextItem* parent = doc.text(*g.parent);
    if (parent == nullptr || !parent->self_ref) continue;
    child_groups_[*parent->self_ref].push_back(&g);
  }

  // Once one entry has a marker, only marked entries can be cited by number. With no markers, the
  // id without its prefix is the key: "bib.bib12" gives "12", which is what bib_link looks up for
  // [12]. A repeated key keeps the last entry.
  bool unmarked = true;
  for (const auto& e : layout.entries) {
    if (e.marker) unmarked = false;
  }
  for (const auto& e : layout.entries) {
    if (e.marker) {
      bib_keys_[*e.marker] = e.id;
    } else if (unmarked) {
      std::string_view key = e.id;
      while (key.starts_with("bib.bib")) key.remove_prefix(7);
      bib_keys_[std::string(key)] = e.id;
    }
  }

  // The shallowest heading level from layout.start on. A heading without a level counts as 1, and
  // 1 is also the base when there are no headings.
  std::optional<std::uint32_t> lowest;
  for (std::size_t i = layout.start; i < elems.size(); ++i) {
    if (elems[i].kind != Elem::Kind::SectionHeader) continue;
    std::uint32_t level = elems[i].text->level.value_or(1);
    if (!lowest || level < *lowest) lowest = level;
  }
  base_level_ = lowest.value_or(1);
}

namespace {
struct ScriptCounts {
  std::uint64_t latin = 0, hangul = 0, kana = 0, han = 0, rtl = 0, letters = 0;
};

// The page's script mix decides what the page declares: a Korean or Japanese page is not "en",
// and a page mostly in Arabic or Hebrew letters runs right to left.
ScriptCounts count_scripts(const std::vector<ReaderBlock>& blocks) {
  ScriptCounts n;
  for (const auto& b : blocks) {
    for (char32_t c : text::code_points(b.text)) {
      // ASCII digits pass as alphanumeric; counted as letters, they would dilute the right-to-left
      // share.
      if (!text::is_alphanumeric(c) || (c >= '0' && c <= '9')) continue;
      ++n.letters;
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0x24F)) {
        ++n.latin;
      } else if ((c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F)) {
        ++n.hangul;
      } else if (c >= 0x3040 && c <= 0x30FF) {
        ++n.kana;
      } else if (c >= 0x4E00 && c <= 0x9FFF) {
        ++n.han;
      } else if ((c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF)) {
        ++n.rtl;
      }
    }
  }
  return n;
}
}  // namespace

PaperContract Emitter::finish(const std::optional<std::string>& language) && {
  PaperContract c;
  std::uint32_t pages = page_count(doc_.pages, max_page_);
  std::string page_language = language.value_or("en");
  const ScriptCounts scripts = count_scripts(blocks_);
  // Japanese mixes kana with Han, so kana need only reach a fifth of the Han count. With 30 kana,
  // 150 Han and 100 Latin letters, 150 >= 150 and 180 > 100 give "ja"; with 29 kana the language
  // passed in stays.
  if (scripts.kana > 0 && scripts.kana * 5 >= scripts.han && scripts.kana + scripts.han > scripts.latin) {
    page_language = "ja";
  } else if (scripts.hangul > scripts.latin && scripts.hangul > scripts.han) {
    page_language = "ko";
  }
  // Strictly more than half: 51 of 100 letters turn the page, 50 do not, and a page without
  // letters gets no dir.
  const std::string dir = scripts.rtl * 2 > scripts.letters ? " dir=\"rtl\"" : "";
  std::string lang = text::escape(page_language);
  std::string title = title_ ? text::escape(*title_) : std::string();
  c.html = "<!DOCTYPE html>\n<html lang=\"" + lang + "\"" + dir + ">\n<head><meta charset=\"utf-8\"><title>" + title +
           "</title></head>\n<body>\n<article class=\"ltx_document\" lang=\"" + lang + "\"" + dir +
           ">\n<div class=\"ltx_page_content\">\n" + body_ + "</div>\n</article>\n</body>\n</html>\n";
  c.structure = std::move(structure_);
  c.blocks = std::move(blocks_);
  c.assets = std::move(assets_);
  c.warnings = std::move(warnings_);
  c.title = title_;
  c.pages = pages;
  return c;
}

void Emitter::push_block(std::string id, std::string type, std::string text, std::optional<std::uint32_t> level,
                         std::optional<std::string> section_kind) {
  ReaderBlock b;
  b.id = std::move(id);
  b.type = std::move(type);
  b.text = std::move(text);
  b.level = level;
  b.section_kind = std::move(section_kind);
  blocks_.push_back(std::move(b));
}

std::string Emitter::push_asset(std::string name, std::string bytes) {
  std::string url = "{{PAPER_ASSET_BASE}}/assets/" + name;
  assets_.push_back(ContractAsset{std::move(name), std::move(bytes)});
  return url;
}

// The first entry with a page number decides. The call also raises max_page_, which finish passes
// to the page count, so it matters even where the attribute is not needed.
std::string Emitter::page_attr(const std::vector<Provenance>& prov) {
  for (const auto& p : prov) {
    if (!p.page_no) continue;
    if (*p.page_no > max_page_) max_page_ = *p.page_no;
    return " data-page=\"" + std::to_string(*p.page_no) + "\"";
  }
  return "";
}

std::string Emitter::unique_id(std::string base) {
  // insert tests and reserves the id in one step, so an id returned here cannot be handed out
  // again.
  if (used_ids_.insert(base).second) return base;
  for (std::uint64_t k = 2;; ++k) {
    std::string candidate = base + "-" + std::to_string(k);
    if (used_ids_.insert(candidate).second) return candidate;
  }
}

std::string Emitter::paragraph_id() {
  ++paragraph_count_;
  std::string n = std::to_string(paragraph_count_);
  if (id_mode_ == 1) return unique_id(abstract_id_ + ".p" + n);
  std::string section = sections_.empty() ? std::string("S0") : sections_.back().second;
  return unique_id(section + ".p" + n);
}

void Emitter::render_element(const Elem& elem) {
  switch (elem.kind) {
    case Elem::Kind::SectionHeader: break;
    case Elem::Kind::Text: render_paragraph(*elem.text); break;
    case Elem::Kind::Footnote: render_footnote(*elem.text); break;
    case Elem::Kind::Code: render_code(*elem.text); break;
    case Elem::Kind::Formula: render_formula(*elem.text); break;
    case Elem::Kind::Picture: render_picture(*elem.picture); break;
    case Elem::Kind::Table: render_table(*elem.table); break;
    case Elem::Kind::List: render_list(*elem.group, 0); break;
    case Elem::Kind::Inline: render_inline_group(*elem.group); break;
  }
}

std::string Emitter::inline_html(const TextItem& item) {
  if (item.hyperlink) return run_html(item);
  if (!item.children.empty()) {
    std::string h = children_html(item);
    // Groups that yield only blanks fall through, so the item's own text is still shown.
    if (!core::text::is_blank(h)) return h;
  }
  // Escaping has to come before linking, or the link tags would be escaped as well.
  return link_references(text::escape(text::tidy_spacing(core::text::trim(item.text))));
}

std::string Emitter::children_html(const TextItem& item) {
  RunGuard guard{std::vector<bool>(doc_.texts.size(), false), 0};
  // Entering the item itself marks it as seen, so enter refuses it if a group further down points
  // back at it.
  if (!enter(item, guard)) return "";
  std::string out = children_html_guarded(item, guard);
  leave(item, guard);
  return out;
}

std::string Emitter::run_html(const TextItem& item) {
  RunGuard guard{std::vector<bool>(doc_.texts.size(), false), 0};
  return run_html_guarded(item, guard);
}

// Inline runs may nest through groups; the same limit as the document's own run collection keeps a
// document whose groups point back at their items from recursing without end.
bool Emitter::enter(const TextItem& item, RunGuard& guard) {
  // The depth is tested before it is raised, so 0 to 12 pass: 13 nested levels at most.
  if (guard.depth > 12) return false;
  if (auto idx = doc_.index_of(item)) {
    if (guard.seen[*idx]) return false;
    guard.seen[*idx] = true;
  }
  ++guard.depth;
  return true;
}

// Only the depth is undone. seen stays set, so an item met again on another branch is still
// refused. Call this only after enter returned true.
void Emitter::leave(const TextItem&, RunGuard& guard) { --guard.depth; }

std::string Emitter::children_html_guarded(const TextItem& item, RunGuard& guard) {
  std::string out;
  const TextItem* previous = nullptr;
  for (const auto& child : item.children) {
    const GroupItem* g = doc_.group(child);
    if (g == nullptr) continue;
    for (const auto& member : g->children) {
      const TextItem* t = doc_.text(member);
      if (t == nullptr) continue;
      // The glue is chosen from plain text, since the tags in the rendered HTML would hide the
      // neighbouring characters. previous carries over from one group to the next.
      if (previous != nullptr) out += text::run_glue(doc_.plain_text(*previous), t->text);
      out += run_html_guarded(*t, guard);
      previous = t;
    }
  }
  return out;
}

}  // namespace vessa::paper_engine::emit
