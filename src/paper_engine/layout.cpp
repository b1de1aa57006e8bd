#include "paper_engine/layout.hpp"

#include <algorithm>
#include <cmath>

#include "core/text.hpp"
#include "paper_engine/text.hpp"

namespace vessa::paper_engine {
namespace {

constexpr std::uint32_t kCollectDepthLimit = 8;
constexpr std::uint32_t kLinkDepthLimit = 12;

void collect_impl(const DoclingDoc& doc, const std::vector<RefNode>& children, std::vector<Elem>& elems,
                  std::uint32_t depth, std::vector<bool>& opened) {
  if (depth > kCollectDepthLimit || children.empty()) return;
  for (const auto& ref : children) {
    auto parts = ref.split();
    if (!parts) continue;
    const auto& [name, index] = *parts;
    if (name == "texts" && index < doc.texts.size()) {
      const TextItem& t = doc.texts[index];
      Elem e;
      e.text = &t;
      if (t.label == "code") {
        e.kind = Elem::Kind::Code;
      } else if (t.label == "formula") {
        e.kind = Elem::Kind::Formula;
      } else if (t.label == "footnote") {
        e.kind = Elem::Kind::Footnote;
      } else if (t.label == "section_header") {
        e.kind = Elem::Kind::SectionHeader;
      } else if (t.label == "page_header" || t.label == "page_footer") {
        continue;
      } else {
        if (t.content_layer && *t.content_layer == "furniture") continue;
        if (core::text::is_blank(doc.plain_text(t))) continue;
        e.kind = Elem::Kind::Text;
      }
      elems.push_back(e);
    } else if (name == "pictures" && index < doc.pictures.size()) {
      Elem e;
      e.kind = Elem::Kind::Picture;
      e.picture = &doc.pictures[index];
      elems.push_back(e);
    } else if (name == "tables" && index < doc.tables.size()) {
      Elem e;
      e.kind = Elem::Kind::Table;
      e.table = &doc.tables[index];
      elems.push_back(e);
    } else if (name == "groups" && index < doc.groups.size()) {
      const GroupItem& g = doc.groups[index];
      if (g.label == "list" || g.label == "inline") {
        // An inline group is one sentence split into styled pieces: it stays one element.
        Elem e;
        e.kind = g.label == "list" ? Elem::Kind::List : Elem::Kind::Inline;
        e.group = &g;
        elems.push_back(e);
      } else {
        if (opened[index]) continue;
        opened[index] = true;
        collect_impl(doc, g.children, elems, depth + 1, opened);
      }
    }
  }
}

std::optional<std::string> first_hyperlink_impl(const DoclingDoc& doc, const TextItem& item, std::uint32_t depth,
                                                 std::vector<bool>& seen) {
  if (depth > kLinkDepthLimit) return std::nullopt;
  if (auto idx = doc.index_of(item)) {
    if (seen[*idx]) return std::nullopt;
    seen[*idx] = true;
  }
  if (item.hyperlink) {
    std::string link(core::text::trim(*item.hyperlink));
    if (link.starts_with("https://") || link.starts_with("http://") || link.starts_with("mailto:")) return link;
  }
  for (const auto& child : item.children) {
    const GroupItem* g = doc.group(child);
    if (g == nullptr) continue;
    for (const auto& member : g->children) {
      if (const TextItem* t = doc.text(member)) {
        if (auto found = first_hyperlink_impl(doc, *t, depth + 1, seen)) return found;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> first_page(const std::vector<Provenance>& prov) {
  for (const auto& p : prov) {
    if (p.page_no) return p.page_no;
  }
  return std::nullopt;
}

// A line of names without the marks of an author line ("Aparna Patel Huifen Chan"), between two
// author lines; never a numbered, abstract, bibliography or common section heading.
bool is_plain_name_heading(std::string_view text) {
  if (!text::has_name_form(text)) return false;
  if (text::split_heading(text, false).number) return false;
  return !text::is_abstract_heading(text) && !text::is_bibliography_heading(text) &&
         !text::is_common_section_title(text) && !text::is_back_matter_title(text);
}

bool is_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

enum class Band { None, Top, Bottom };

std::optional<double> page_height(const DoclingDoc& doc, std::uint32_t page_no) {
  auto found = doc.pages.find(std::to_string(page_no));
  if (found != doc.pages.end() && found->second.size) return found->second.size->height;
  for (const auto& [key, page] : doc.pages) {
    if (page.page_no == page_no && page.size) return page.size->height;
  }
  return std::nullopt;
}

struct Extent {
  std::uint32_t page = 0;
  double upper = 0, lower = 0;  // measured from the page's top
  std::optional<double> height;
};

// The first box of an item, top-down; nothing without a page and box, or when a bottom-left box
// cannot be turned because the page's height is unknown.
std::optional<Extent> extent_of(const DoclingDoc& doc, const std::vector<Provenance>& prov) {
  for (const auto& p : prov) {
    if (!p.page_no || !p.bbox) continue;
    auto height = page_height(doc, *p.page_no);
    const bool flipped = core::text::ascii_lower(p.bbox->coord_origin) == "bottomleft";
    if (flipped && (!height || *height <= 0)) return std::nullopt;
    auto box = p.bbox->top_down(height.value_or(0));
    return Extent{*p.page_no, std::min(box[1], box[3]), std::max(box[1], box[3]), height};
  }
  return std::nullopt;
}

bool is_labelled_furniture(const TextItem& t) {
  return t.label == "page_header" || t.label == "page_footer" || (t.content_layer && *t.content_layer == "furniture");
}

// Where each page's content begins and ends: an item is in the top band when nothing else of its
// page lies wholly above it (and in the bottom band likewise), labelled headers and footers aside.
class PageBands {
 public:
  // The texts marked in `gone` (headers and footers already known) do not count.
  PageBands(const DoclingDoc& doc, const std::vector<bool>& gone) : doc_(doc), gone_(gone) {
    for (std::size_t i = 0; i < doc.texts.size(); ++i) {
      if (!gone[i]) add(extent_of(doc, doc.texts[i].prov));
    }
    for (const auto& p : doc.pictures) add(extent_of(doc, p.prov));
    for (const auto& t : doc.tables) add(extent_of(doc, t.prov));
  }

  std::pair<Band, std::optional<Extent>> band(std::size_t text_index) const {
    auto e = extent_of(doc_, doc_.texts[text_index].prov);
    if (!e) return {Band::None, std::nullopt};
    // A header or footer is a line or two, never a column of text.
    const double tall = e->height ? 0.04 * *e->height : 32;
    if (e->lower - e->upper > tall) return {Band::None, e};
    auto found = pages_.find(e->page);
    if (found == pages_.end()) return {Band::Top, e};  // nothing else on the page
    const auto& page = found->second;
    const bool counted = !gone_[text_index];
    constexpr double kTolerance = 0.5;
    // A band lies in the outer quarter of the page where its height is known.
    const bool top_zone = !e->height || e->upper <= 0.25 * *e->height;
    const bool bottom_zone = !e->height || e->lower >= 0.75 * *e->height;
    if (top_zone && e->upper + kTolerance < page.lowest_bottom(counted, e->lower)) return {Band::Top, e};
    if (bottom_zone && e->lower - kTolerance > page.highest_top(counted, e->upper)) return {Band::Bottom, e};
    return {Band::None, e};
  }

 private:
  // The two smallest bottoms and two largest tops of a page, so an item can leave itself out.
  struct Page {
    double bottoms[2] = {1e300, 1e300};
    double tops[2] = {-1e300, -1e300};
    double lowest_bottom(bool counted, double own) const { return counted && own == bottoms[0] ? bottoms[1] : bottoms[0]; }
    double highest_top(bool counted, double own) const { return counted && own == tops[0] ? tops[1] : tops[0]; }
  };
  void add(const std::optional<Extent>& e) {
    if (!e) return;
    Page& page = pages_[e->page];
    if (e->lower < page.bottoms[0]) {
      page.bottoms[1] = page.bottoms[0];
      page.bottoms[0] = e->lower;
    } else if (e->lower < page.bottoms[1]) {
      page.bottoms[1] = e->lower;
    }
    if (e->upper > page.tops[0]) {
      page.tops[1] = page.tops[0];
      page.tops[0] = e->upper;
    } else if (e->upper > page.tops[1]) {
      page.tops[1] = e->upper;
    }
  }
  const DoclingDoc& doc_;
  const std::vector<bool>& gone_;
  std::map<std::uint32_t, Page> pages_;
};

bool is_roman_numeral(std::string_view word) {
  if (word.empty() || word.size() > 6) return false;
  return std::all_of(word.begin(), word.end(), [](char c) { return std::string_view("ivxlc").find(c) != std::string_view::npos; });
}

// A text as headers and footers are compared: lower-cased words with every number (decimal, or a
// Roman numeral in lower case) as "#", and the numbers' values in order.
struct FurnitureText {
  std::string key;
  std::vector<std::int64_t> numbers;
};

FurnitureText furniture_text(std::string_view text) {
  std::string lower = core::text::to_lower(core::text::trim(text));
  FurnitureText out;
  std::size_t i = 0;
  while (i < lower.size()) {
    while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t' || lower[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < lower.size() && lower[j] != ' ' && lower[j] != '\t' && lower[j] != '\n') ++j;
    if (j == i) break;
    std::string word = lower.substr(i, j - i);
    i = j;
    std::string norm;
    for (std::size_t k = 0; k < word.size();) {
      if (word[k] < '0' || word[k] > '9') {
        norm += word[k++];
        continue;
      }
      std::int64_t value = 0;
      while (k < word.size() && word[k] >= '0' && word[k] <= '9') {
        if (value < 1'000'000'000) value = value * 10 + (word[k] - '0');
        ++k;
      }
      norm += '#';
      out.numbers.push_back(value);
    }
    if (is_roman_numeral(norm)) {
      if (auto digits = text::parse_roman(core::text::to_upper(norm))) {
        std::int64_t value = 0;
        for (std::size_t k = 0; k < digits->size(); ++k) {
          value += (k + 1 < digits->size() && (*digits)[k] < (*digits)[k + 1]) ? -(*digits)[k] : (*digits)[k];
        }
        norm = "#";
        out.numbers.push_back(value);
      }
    }
    if (!out.key.empty()) out.key += ' ';
    out.key += norm;
  }
  return out;
}

// Two occurrences of one header say the same, or differ only in numbers that run with the page
// ("3" on page 3 and "4" on page 4, "Page iii" and "Page iv" two pages apart).
bool same_furniture(const FurnitureText& a, std::uint32_t page_a, const FurnitureText& b, std::uint32_t page_b,
                    bool numbers_may_run) {
  if (a.key != b.key || a.numbers.size() != b.numbers.size()) return false;
  for (std::size_t k = 0; k < a.numbers.size(); ++k) {
    if (a.numbers[k] == b.numbers[k]) continue;
    if (!numbers_may_run || a.numbers[k] - page_a != b.numbers[k] - page_b) return false;
  }
  return true;
}

}  // namespace

void drop_page_furniture(const DoclingDoc& doc, std::vector<Elem>& elems) {
  // Body texts that may be a header or footer; lists, captions, formulas and code never are.
  auto may_be_furniture = [](const TextItem& t) {
    return t.label == "text" || t.label == "section_header" || t.label == "footnote" || t.label == "paragraph";
  };
  std::vector<bool> gone(doc.texts.size(), false);
  for (std::size_t i = 0; i < doc.texts.size(); ++i) gone[i] = is_labelled_furniture(doc.texts[i]);
  std::vector<std::optional<FurnitureText>> said(doc.texts.size());
  for (std::size_t i = 0; i < doc.texts.size(); ++i) {
    if (!gone[i] && !may_be_furniture(doc.texts[i])) continue;
    auto t = furniture_text(doc.plain_text(doc.texts[i]));
    if (!t.key.empty()) said[i] = std::move(t);
  }
  // A running head comes back at the same height of the page; a title that a journal repeats as its
  // running head stands lower on its own page.
  constexpr double kSameHeight = 12;
  auto same_place = [&](const Extent& a, const Extent& b) {
    if (std::abs(a.upper - b.upper) <= kSameHeight) return true;
    return a.height && b.height && std::abs((*a.height - a.lower) - (*b.height - b.lower)) <= kSameHeight;
  };
  // Headers and footers of two or three lines are peeled one line a round, outermost first.
  for (int round = 0; round < 3; ++round) {
    const PageBands bands(doc, gone);
    struct Spot {
      std::size_t index;
      Extent at;
    };
    std::map<std::pair<Band, std::string>, std::vector<Spot>> spots;
    std::vector<std::pair<Spot, Band>> candidates;
    for (std::size_t i = 0; i < doc.texts.size(); ++i) {
      if (!said[i]) continue;
      auto [band, at] = bands.band(i);
      if (band == Band::None) continue;
      spots[{band, said[i]->key}].push_back(Spot{i, *at});
      if (!gone[i]) candidates.push_back({Spot{i, *at}, band});
    }
    bool found_any = false;
    for (const auto& [spot, band] : candidates) {
      // A heading's number is its own, even where it runs with the pages ("Section 2" on page 2).
      const bool numbers_may_run = doc.texts[spot.index].label != "section_header";
      const auto& same = spots[{band, said[spot.index]->key}];
      if (std::any_of(same.begin(), same.end(), [&](const Spot& o) {
            return o.index != spot.index && o.at.page != spot.at.page && same_place(o.at, spot.at) &&
                   same_furniture(*said[spot.index], spot.at.page, *said[o.index], o.at.page, numbers_may_run);
          })) {
        gone[spot.index] = true;
        found_any = true;
      }
    }
    if (!found_any) break;
  }
  std::erase_if(elems, [&](const Elem& e) {
    if (e.kind != Elem::Kind::Text && e.kind != Elem::Kind::SectionHeader && e.kind != Elem::Kind::Footnote) return false;
    auto index = doc.index_of(*e.text);
    return index && gone[*index] && !is_labelled_furniture(*e.text);
  });
}

void collect(const DoclingDoc& doc, const std::vector<RefNode>& children, std::vector<Elem>& elems,
             std::uint32_t depth) {
  std::vector<bool> opened(doc.groups.size(), false);
  collect_impl(doc, children, elems, depth, opened);
}

void demote_author_headings(std::vector<Elem>& elems, const Layout& layout) {
  for (std::size_t i : layout.author_headings) {
    if (i < elems.size() && elems[i].kind == Elem::Kind::SectionHeader) elems[i].kind = Elem::Kind::Text;
  }
}

bool is_title_candidate(std::string_view text) {
  auto h = text::split_heading(text, false);
  if (h.number) return false;
  if (text::is_abstract_heading(text) || text::is_bibliography_heading(text)) return false;
  return !text::is_common_section_title(h.title);
}

std::string fold_title(std::string_view text) {
  std::string out;
  for (char32_t c : text::code_points(text)) {
    if (!text::is_alphanumeric(c)) continue;
    std::string one;
    core::text::append_utf8(one, c);
    out += core::text::to_lower(one);
  }
  return out;
}

bool is_spurious_heading(const DoclingDoc& doc, const std::vector<Elem>& elems, std::size_t i) {
  if (i >= elems.size() || elems[i].kind != Elem::Kind::SectionHeader) return false;
  auto h = text::split_heading(doc.plain_text(*elems[i].text), true);
  if (h.number) return false;
  std::string key = fold_title(h.title);
  if (key.empty()) return false;
  auto numbered_namesake = [&](std::size_t j) {
    if (elems[j].kind != Elem::Kind::SectionHeader) return false;
    auto other = text::split_heading(doc.plain_text(*elems[j].text), true);
    return other.number.has_value() && fold_title(other.title) == key;
  };
  for (std::size_t k = 1; k <= 4; ++k) {
    if (i >= k && numbered_namesake(i - k)) return true;
    if (i + k < elems.size() && numbered_namesake(i + k)) return true;
  }
  return false;
}

std::optional<std::string> first_hyperlink(const DoclingDoc& doc, const TextItem& item) {
  std::vector<bool> seen(doc.texts.size(), false);
  return first_hyperlink_impl(doc, item, 0, seen);
}

void push_entry(const DoclingDoc& doc, const TextItem& item, std::vector<BibliographyEntry>& entries) {
  std::string p = doc.plain_text(item);
  if (core::text::is_blank(p)) return;
  auto [marker, rest] = text::split_bib_marker(p);
  auto url = first_hyperlink(doc, item);
  if (!url) url = text::find_url(p);
  entries.push_back(BibliographyEntry{"", std::move(rest), std::move(marker), std::move(url)});
}

std::optional<std::string> caption_text(const DoclingDoc& doc, const std::vector<RefNode>& captions) {
  auto texts = doc.caption_texts(captions);
  if (texts.empty()) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += texts[i];
  }
  return std::string(core::text::trim(joined));
}

std::optional<std::string> caption_number(const DoclingDoc& doc, const std::vector<RefNode>& captions) {
  auto t = caption_text(doc, captions);
  if (!t) return std::nullopt;
  return text::split_caption(*t).number;
}

Layout Layout::analyse(const DoclingDoc& doc, const std::vector<Elem>& elems, DocumentSource source) {
  Layout L;
  const std::size_t n = elems.size();
  std::map<std::size_t, std::string> plain_cache;
  auto plain = [&](std::size_t i) -> const std::string& {
    auto it = plain_cache.find(i);
    if (it == plain_cache.end()) it = plain_cache.emplace(i, doc.plain_text(*elems[i].text)).first;
    return it->second;
  };

  std::vector<std::size_t> H;
  for (std::size_t i = 0; i < n; ++i) {
    if (elems[i].kind == Elem::Kind::SectionHeader) H.push_back(i);
  }

  bool has_title = false;
  // Our converter labels the title it found on the first page; the heading rule below is for its
  // documents without one and for every document from elsewhere.
  std::optional<std::size_t> title_item;
  for (std::size_t i = 0; source == DocumentSource::OwnConverter && i < n && !title_item; ++i) {
    if (elems[i].kind == Elem::Kind::Text && elems[i].text->label == "title" && !core::text::is_blank(plain(i))) title_item = i;
  }
  if (title_item) {
    has_title = true;
  } else if (!H.empty() && is_title_candidate(plain(H[0]))) {
    if (H.size() == 1) {
      has_title = true;
    } else if (text::is_author_line(plain(H[1]))) {
      has_title = true;
      L.author_headings.insert(H[1]);
    } else {
      for (std::size_t k = 1; k <= 3 && k < H.size(); ++k) {
        const std::string& p = plain(H[k]);
        if (!is_title_candidate(p) && !text::is_bibliography_heading(p)) {
          has_title = true;
          break;
        }
      }
    }
  }
  if (has_title) L.title_index = title_item ? *title_item : H[0];

  // Converters often set each author and affiliation line of the title page as a heading: the run
  // of headings after the title that opens with an author line and stays on the title's page is
  // front matter, not sections.
  if (has_title) {
    const auto title_page = first_page(elems[L.title_index].text->prov);
    for (std::size_t h : H) {
      if (h <= L.title_index) continue;
      const std::string& p = plain(h);
      const auto page = first_page(elems[h].text->prov);
      if (title_page && page && *page != *title_page) break;
      const bool author_line = text::is_author_line(p) || (p.find('@') != std::string::npos && text::has_name_form(p));
      if (L.author_headings.empty() ? !author_line : !author_line && !is_plain_name_heading(p)) break;
      L.author_headings.insert(h);
    }
  }

  if (has_title) {
    L.start = n;
    for (std::size_t h : H) {
      if (h > L.title_index && !L.author_headings.count(h)) {
        L.start = h;
        break;
      }
    }
  }

  std::size_t body_start = n;
  for (std::size_t h : H) {
    if (h >= L.start && !text::is_abstract_heading(plain(h))) {
      body_start = h;
      break;
    }
  }

  for (std::size_t i = 0; i < n; ++i) {
    if (elems[i].kind != Elem::Kind::Footnote) continue;
    auto mark = text::split_footnote(doc.plain_text(*elems[i].text)).first;
    if (!mark) continue;
    if ((!has_title || i >= L.title_index) && i < body_start && (mark->empty() || !is_digits(*mark))) {
      L.front_notes.push_back(i);
    }
    // Every note of a merged item has its own mark.
    for (const auto& note : text::split_merged_notes(doc.plain_text(*elems[i].text))) {
      auto own = text::split_footnote(note).first;
      if (own && !own->empty() && is_digits(*own)) L.footnote_marks.push_back(*own);
    }
  }

  for (std::size_t h : H) {
    if (is_spurious_heading(doc, elems, h)) L.spurious_headings.insert(h);
  }

  for (std::size_t k = 0; k < H.size(); ++k) {
    std::size_t h = H[k];
    if (h < L.start || !text::is_bibliography_heading(plain(h))) continue;
    std::size_t end = k + 1 < H.size() ? H[k + 1] : n;
    L.bibliography = std::make_pair(h, end);
    for (std::size_t i = h + 1; i < end; ++i) {
      const Elem& e = elems[i];
      if (e.kind == Elem::Kind::Text) {
        push_entry(doc, *e.text, L.entries);
      } else if (e.kind == Elem::Kind::List) {
        for (const auto& ref : e.group->children) {
          if (const TextItem* t = doc.text(ref)) push_entry(doc, *t, L.entries);
        }
      }
    }
    break;
  }

  std::set<std::string> markers;
  for (const auto& e : L.entries) {
    if (e.marker) markers.insert(*e.marker);
  }
  std::set<std::string> used;
  std::uint64_t counter = 1;
  for (auto& e : L.entries) {
    std::string id;
    if (e.marker) {
      id = "bib.bib" + *e.marker;
      if (used.count(id)) id += "-" + std::to_string(used.size());
    } else {
      while (markers.count(std::to_string(counter)) || used.count("bib.bib" + std::to_string(counter))) ++counter;
      id = "bib.bib" + std::to_string(counter);
      ++counter;
    }
    used.insert(id);
    e.id = id;
  }

  std::uint64_t pictures = 0, tables = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Elem& e = elems[i];
    if (e.kind == Elem::Kind::Picture) {
      ++pictures;
      if (auto num = caption_number(doc, e.picture->captions)) L.figure_ids.emplace(*num, "F" + std::to_string(pictures));
    } else if (e.kind == Elem::Kind::Table) {
      ++tables;
      if (auto num = caption_number(doc, e.table->captions)) L.table_ids.emplace(*num, "T" + std::to_string(tables));
    }
  }

  if (has_title) L.title = std::string(core::text::trim(plain(L.title_index)));
  return L;
}

}  // namespace vessa::paper_engine
