#include "paper_engine/converter/layout_pages.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "core/text.hpp"
#include "paper_engine/converter/bidi.hpp"
#include "paper_engine/text.hpp"

namespace vessa::paper_engine::converter {
namespace {

constexpr double kMaxPicturePixels = 16.0 * 1024 * 1024;

bool contains_any(const std::string& haystack, std::initializer_list<const char*> needles) {
  std::string lower = core::text::to_lower(haystack);
  for (const char* n : needles) {
    if (lower.find(n) != std::string::npos) return true;
  }
  return false;
}

bool bold_font(const std::string& f) {
  if (contains_any(f, {"bold", "black", "heavy", "semibold", "-bd", "demi"})) return true;
  // TeX fonts: CMBX10, SFBX1200 and the like
  std::string lower = core::text::to_lower(f);
  std::size_t at = lower.find("bx");
  return at != std::string::npos && at + 2 < lower.size() && std::isdigit(static_cast<unsigned char>(lower[at + 2]));
}
bool italic_font(const std::string& f) { return contains_any(f, {"italic", "oblique", "cmti", "-it"}); }
bool mono_font(const std::string& f) {
  return contains_any(f, {"mono", "courier", "cmtt", "consol", "code", "typewriter", "menlo", "inconsolata"});
}
bool math_font(const std::string& f) {
  return contains_any(f, {"cmmi", "cmsy", "cmex", "msbm", "msam", "math", "symbol", "stix", "rsfs", "eufm"});
}

std::size_t char_count(std::string_view s) { return text::code_points(s).size(); }

bool overlaps_vertically(const Rect& a, const Rect& b, double share) {
  double overlap = std::min(a.b, b.b) - std::max(a.t, b.t);
  return overlap > share * std::min(a.height(), b.height());
}

Rect unite(const Rect& a, const Rect& b) {
  return Rect{std::min(a.l, b.l), std::min(a.t, b.t), std::max(a.r, b.r), std::max(a.b, b.b)};
}

bool inside(const Rect& inner, const Rect& outer, double slack) {
  return inner.l >= outer.l - slack && inner.r <= outer.r + slack && inner.t >= outer.t - slack &&
         inner.b <= outer.b + slack;
}

// A run of words on one row with no wide gap: one column's line, or one table cell.
struct Fragment {
  std::vector<const Word*> words;
  Rect box;
  double size = 0;
};

Line make_line(const std::vector<const Word*>& words) {
  Line line;
  std::size_t chars = 0, bold = 0, italic = 0, mono = 0, math = 0;
  std::map<double, std::size_t> sizes;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const Word& w = *words[i];
    if (i == 0) {
      line.box = w.box;
    } else {
      line.box = unite(line.box, w.box);
      const Word& prev = *words[i - 1];
      // Words that the PDF set apart, or that stand visibly apart, are separated by a space.
      // In a monospaced font every character has its cell, so only a visible gap is a space.
      const double gap = w.box.l - prev.box.r;
      const bool both_mono = mono_font(prev.font) && mono_font(w.font);
      if (both_mono ? gap > 0.25 * std::min(prev.size, w.size)
                    : (prev.space_after || gap > 0.15 * std::min(prev.size, w.size))) {
        line.text += ' ';
      }
    }
    line.text += w.text;
    std::size_t n = char_count(w.text);
    chars += n;
    sizes[std::round(w.size * 2) / 2] += n;
    if (bold_font(w.font)) bold += n;
    if (italic_font(w.font)) italic += n;
    if (mono_font(w.font)) mono += n;
    if (math_font(w.font)) math += n;
  }
  line.size = 0;
  std::size_t best = 0;
  for (auto [s, n] : sizes) {
    if (n > best) best = n, line.size = s;
  }
  if (chars > 0) {
    line.bold = bold * 10 >= chars * 8;
    line.italic = italic * 10 >= chars * 8;
    line.mono = mono * 10 >= chars * 8;
    line.math = static_cast<double>(math) / static_cast<double>(chars);
  }
  line.text = expand_ligatures(std::move(line.text));
  LogicalLine logical = logical_order(line.text);
  line.text = std::move(logical.text);
  line.rtl = logical.right_to_left;
  return line;
}

// The library's lines, each split where a gap is wider than a word space (table cells, a column
// gutter that its line crossed), ordered by their middles from the top.
std::vector<Fragment> fragments_of(const PageText& page) {
  std::vector<Fragment> out;
  Fragment cur;
  for (const auto& w : page.words) {
    if (!(w.box.width() >= 0 && w.box.height() > 0)) continue;
    if (!cur.words.empty()) {
      const Word& prev = *cur.words.back();
      const double gap = w.box.l - prev.box.r;
      if (w.line != prev.line || gap > 1.2 * std::max(prev.size, w.size)) {
        out.push_back(std::move(cur));
        cur = Fragment{};
      }
    }
    cur.box = cur.words.empty() ? w.box : unite(cur.box, w.box);
    cur.size = std::max(cur.size, w.size);
    cur.words.push_back(&w);
  }
  if (!cur.words.empty()) out.push_back(std::move(cur));
  std::stable_sort(out.begin(), out.end(), [](const Fragment& a, const Fragment& b) {
    return (a.box.t + a.box.b) < (b.box.t + b.box.b);
  });
  return out;
}

double first_order(const Fragment& f) {
  double o = 1e18;
  for (const Word* w : f.words) o = std::min<double>(o, w->order);
  return o;
}

// A unit of the reading order: a line of text, or a whole table or picture.
struct Unit {
  enum class Kind { Line, Table, Picture } kind = Kind::Line;
  Rect box;
  double order = 0;  // the first word's place in the library's reading
  Line line;
  std::vector<Cell> cells;
  std::uint32_t rows = 0, cols = 0;
};

// Rows whose fragments are short cells standing apart, three or more rows close together, with
// cells that fall into shared columns, are a table.
std::vector<Unit> find_tables(std::vector<Fragment>& frags, double text_width, bool in_column) {
  std::vector<Unit> tables;
  if (frags.empty()) return tables;
  // Group fragments into rows again (fragments keep the row order of fragments_of).
  std::vector<std::vector<std::size_t>> rows;
  for (std::size_t i = 0; i < frags.size(); ++i) {
    if (!rows.empty() && overlaps_vertically(frags[rows.back().front()].box, frags[i].box, 0.5)) {
      rows.back().push_back(i);
    } else {
      rows.push_back({i});
    }
  }
  // Inside one column a line never breaks into pieces, so two pieces of half the width already
  // make a grid row; across a whole page two such pieces may be two columns of text.
  const double cell_share = in_column ? 0.55 : 0.42;
  auto narrow = [&](std::size_t i) { return frags[i].box.width() < cell_share * text_width; };
  auto is_grid_row = [&](const std::vector<std::size_t>& row) {
    if (row.size() < 2) return false;
    return std::all_of(row.begin(), row.end(), narrow) &&
           (row.size() >= 3 || in_column || frags[row[0]].box.width() < 0.3 * text_width);
  };
  std::vector<bool> used(frags.size(), false);
  std::size_t r = 0;
  while (r < rows.size()) {
    if (!is_grid_row(rows[r])) {
      ++r;
      continue;
    }
    std::size_t end = r + 1, grid_rows = 1, last_grid = r;
    while (end < rows.size()) {
      const Rect& prev = frags[rows[end - 1].front()].box;
      const Rect& cur = frags[rows[end].front()].box;
      if (cur.t - prev.b > 2.2 * frags[rows[end].front()].size) break;
      if (is_grid_row(rows[end])) {
        ++grid_rows;
        last_grid = end;
      } else if (!std::all_of(rows[end].begin(), rows[end].end(), narrow)) {
        // Cells set close together read as one wide line; the table goes on when a grid row
        // follows within four rows.
        bool resumes = false;
        for (std::size_t k = end + 1; k < rows.size() && k <= end + 4; ++k) resumes = resumes || is_grid_row(rows[k]);
        const Rect& wide = frags[rows[end].front()].box;
        if (!resumes || wide.l < frags[rows[r].front()].box.l - 4) break;
      }
      ++end;
    }
    end = last_grid + 1;
    if (grid_rows < 3) {
      r = end;
      continue;
    }
    // Columns: x-intervals of the grid rows' cells merged where they overlap (a wide line of
    // cells set close together would merge them all).
    std::vector<std::pair<double, double>> spans;
    for (std::size_t k = r; k < end; ++k) {
      if (!is_grid_row(rows[k])) continue;
      for (std::size_t i : rows[k]) spans.emplace_back(frags[i].box.l, frags[i].box.r);
    }
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<double, double>> columns;
    for (auto s : spans) {
      if (!columns.empty() && s.first <= columns.back().second) {
        columns.back().second = std::max(columns.back().second, s.second);
      } else {
        columns.push_back(s);
      }
    }
    if (columns.size() < 2) {
      r = end;
      continue;
    }
    Unit t;
    t.kind = Unit::Kind::Table;
    t.cols = static_cast<std::uint32_t>(columns.size());
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> cells;
    std::uint32_t row_no = 0;
    bool first = true;
    t.order = 1e18;
    for (std::size_t k = r; k < end; ++k, ++row_no) {
      for (std::size_t i : rows[k]) {
        used[i] = true;
        t.order = std::min(t.order, first_order(frags[i]));
        t.box = first ? frags[i].box : unite(t.box, frags[i].box);
        first = false;
        std::uint32_t col = 0;
        for (std::size_t c = 0; c < columns.size(); ++c) {
          if (frags[i].box.l >= columns[c].first - 0.5) col = static_cast<std::uint32_t>(c);
        }
        std::string& cell = cells[{row_no, col}];
        if (!cell.empty()) cell += ' ';
        cell += make_line(frags[i].words).text;
      }
    }
    t.rows = row_no;
    for (auto& [pos, text] : cells) t.cells.push_back(Cell{pos.first, pos.second, text, pos.first == 0});
    tables.push_back(std::move(t));
    r = end;
  }
  std::vector<Fragment> rest;
  for (std::size_t i = 0; i < frags.size(); ++i) {
    if (!used[i]) rest.push_back(std::move(frags[i]));
  }
  frags = std::move(rest);
  return tables;
}

// The x position of a column gutter: a vertical band, near the middle of the text area, that no
// column-wide line crosses while lines stand on both of its sides.
std::optional<double> find_gutter(const std::vector<Fragment>& frags, double left, double right) {
  const double width = right - left;
  if (width <= 0 || frags.size() < 6) return std::nullopt;
  constexpr int kBins = 200;
  std::vector<int> cover(kBins, 0);
  std::size_t counted = 0;
  for (const auto& f : frags) {
    if (f.box.width() > 0.6 * width) continue;  // spanning lines do not decide the columns
    ++counted;
    int a = static_cast<int>((f.box.l - left) / width * kBins);
    int b = static_cast<int>((f.box.r - left) / width * kBins);
    for (int i = std::max(0, a); i <= std::min(kBins - 1, b); ++i) ++cover[i];
  }
  if (counted < 6) return std::nullopt;
  // A stray line across the gutter (a misplaced superscript, a centred author) does not close it.
  const int tolerance = std::max<int>(1, static_cast<int>(counted / 40));
  int best_start = -1, best_len = 0;
  for (int i = kBins * 30 / 100; i < kBins * 70 / 100; ++i) {
    if (cover[i] > tolerance) continue;
    int j = i;
    while (j < kBins * 70 / 100 && cover[j] <= tolerance) ++j;
    if (j - i > best_len) best_len = j - i, best_start = i;
    i = j;
  }
  if (best_start < 0 || best_len * width / kBins < 5.0) return std::nullopt;
  double g = left + (best_start + best_len / 2.0) * width / kBins;
  // Columns of text stand on both sides: lines of a fair width, not only table cells.
  std::size_t lefts = 0, rights = 0;
  for (const auto& f : frags) {
    if (f.box.width() < 0.25 * width) continue;
    if (f.box.r < g) ++lefts;
    if (f.box.l > g) ++rights;
  }
  if (lefts < 3 || rights < 3) return std::nullopt;
  return g;
}

// On a page with a column gutter: top to bottom, and each column of a band between spanning units
// read whole, left before right.
std::vector<Unit> column_order(std::vector<Unit> units, double g) {
  std::stable_sort(units.begin(), units.end(), [](const Unit& a, const Unit& b) { return a.box.t < b.box.t; });
  auto spans = [&](const Unit& u) { return u.box.l < g - 2 && u.box.r > g + 2; };
  std::vector<Unit> out, left, right;
  auto flush = [&] {
    for (auto& u : left) out.push_back(std::move(u));
    for (auto& u : right) out.push_back(std::move(u));
    left.clear();
    right.clear();
  };
  for (auto& u : units) {
    if (spans(u)) {
      flush();
      out.push_back(std::move(u));
    } else if (u.box.r <= g + 2) {
      left.push_back(std::move(u));
    } else {
      right.push_back(std::move(u));
    }
  }
  flush();
  return out;
}

// Orders the units as the library reads their words. A picture has no words: it goes before the
// first unit below it that it stands over, else after the last unit above it.
std::vector<Unit> reading_order(std::vector<Unit> units) {
  for (auto& p : units) {
    if (p.kind != Unit::Kind::Picture) continue;
    double below = 1e18, above = -1;
    for (const auto& u : units) {
      if (u.kind == Unit::Kind::Picture) continue;
      const bool across = u.box.l < p.box.r && u.box.r > p.box.l;
      if (across && u.box.t >= p.box.b - 2) below = std::min(below, u.order);
      if (u.box.b <= p.box.t + 2) above = std::max(above, u.order);
    }
    p.order = below < 1e18 ? below - 0.5 : above + 0.5;
  }
  std::stable_sort(units.begin(), units.end(), [](const Unit& a, const Unit& b) { return a.order < b.order; });
  return units;
}

// Is `piece` a marker that belongs to `line` on its row: a bullet or item number just before it, or
// an equation's number "(12)" after it? Line numbers in a margin stand farther off.
bool is_marker_beside(const Fragment& piece, const Fragment& line) {
  const std::string text = make_line(piece.words).text;
  if (char_count(text) > 4) return false;
  // Bare digits before a line are the margin's line numbers (an item number has its "." or ")").
  const bool digits = std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  if (piece.box.r <= line.box.l) return !digits && line.box.l - piece.box.r <= 2.5 * std::max(piece.size, line.size);
  return piece.box.l >= line.box.r && text.starts_with("(") && text.ends_with(")");
}

// Lines: the fragments of one row inside one column are joined again (an equation and its number,
// a heading number and its title).
std::vector<Unit> line_units(std::vector<Fragment>& frags, std::optional<double> gutter) {
  std::vector<Unit> out;
  std::vector<bool> done(frags.size(), false);
  for (std::size_t i = 0; i < frags.size(); ++i) {
    if (done[i]) continue;
    std::vector<const Word*> words = frags[i].words;
    Rect box = frags[i].box;
    auto side = [&](const Rect& r) { return !gutter ? 0 : (r.r <= *gutter + 2 ? -1 : (r.l >= *gutter - 2 ? 1 : 0)); };
    for (std::size_t j = i + 1; j < frags.size() && j < i + 12; ++j) {
      if (done[j] || !overlaps_vertically(frags[j].box, box, 0.5) || side(frags[j].box) != side(box)) continue;
      // Only pieces the library read as one line, or read one right after the other, or where one
      // is a mere marker (a bullet, an item or heading number, an equation's number): a row of two
      // columns is two lines.
      const Word* last = words.back();
      const Word* next = frags[j].words.front();
      const bool marker = is_marker_beside(frags[i], frags[j]) || is_marker_beside(frags[j], frags[i]);
      if (!marker && next->line != last->line && next->order != last->order + 1 && last->order != next->order + 1) continue;
      done[j] = true;
      words.insert(words.end(), frags[j].words.begin(), frags[j].words.end());
      box = unite(box, frags[j].box);
    }
    std::stable_sort(words.begin(), words.end(), [](const Word* a, const Word* b) { return a->box.l < b->box.l; });
    Unit u;
    u.line = make_line(words);
    u.box = box;
    u.order = 1e18;
    for (const Word* w : words) u.order = std::min<double>(u.order, w->order);
    u.line.box = box;
    out.push_back(std::move(u));
  }
  return out;
}

// The list marker a line starts with, and whether it numbers the items.
std::optional<std::pair<std::string, bool>> list_marker(std::string_view text) {
  static const std::string_view bullets[] = {"•", "◦", "▪", "▫", "●", "○", "■", "□", "◆", "➢", "►", "✓", "–", "-", "*", "·", "‣", "⁃"};
  for (auto b : bullets) {
    if (text.starts_with(b) && text.size() > b.size() && text[b.size()] == ' ') return std::make_pair(std::string(b), false);
  }
  // "1." "2)" "(a)" "a)" "iv." followed by a space
  std::size_t i = 0;
  bool paren = false;
  if (i < text.size() && text[i] == '(') paren = true, ++i;
  std::size_t start = i;
  while (i < text.size() && i - start < 3 && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == start) {
    while (i < text.size() && i - start < 4 && std::islower(static_cast<unsigned char>(text[i]))) ++i;
    if (i - start > 1 && text.substr(start, i - start).find_first_not_of("ivx") != std::string_view::npos) return std::nullopt;
  }
  if (i == start || i >= text.size()) return std::nullopt;
  char close = text[i];
  if (paren ? close != ')' : (close != '.' && close != ')')) return std::nullopt;
  if (i + 1 >= text.size() || text[i + 1] != ' ') return std::nullopt;
  // "3.2 Results" is a heading number, not a list marker.
  if (close == '.' && i + 2 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 2]))) return std::nullopt;
  return std::make_pair(std::string(text.substr(0, i + 1)), true);
}

bool is_caption_start(std::string_view text) {
  // "[표 1] ...", "[Table 2] ...": a bracketed label is a caption.
  if (text.starts_with("[")) {
    std::size_t close = text.find(']');
    if (close != std::string_view::npos && close < 24) {
      std::string_view inner = text.substr(1, close - 1);
      for (std::string_view w : {"표", "그림", "Table", "Figure", "Fig.", "图", "表"}) {
        if (inner.starts_with(w) && inner.size() > w.size() + 1 && inner[w.size()] == ' ' &&
            std::isdigit(static_cast<unsigned char>(inner[w.size() + 1]))) {
          return true;
        }
      }
    }
  }
  static const std::string_view words[] = {"Figure", "Fig.", "FIGURE", "Fig", "Table", "TABLE", "Tab.", "Listing", "Algorithm", "Chart", "图", "表"};
  for (auto w : words) {
    if (!text.starts_with(w)) continue;
    std::string_view rest = text.substr(w.size());
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (!rest.empty() && (std::isdigit(static_cast<unsigned char>(rest.front())) || rest.front() == 'S' || rest.front() == 'A')) {
      // "Table 1 shows ..." in running text: a caption has its label then a stop, colon or break.
      std::size_t k = 0;
      while (k < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[k])) || rest[k] == '.')) ++k;
      std::string_view after = rest.substr(k);
      if (after.empty() || after.front() == ':' || rest.substr(0, k).ends_with(".") || after.starts_with(" |") ||
          after.starts_with(". ") || after.starts_with(":")) {
        return true;
      }
      if (after.starts_with(" ") && after.size() > 1 && std::isupper(static_cast<unsigned char>(after[1]))) return true;
    }
  }
  return false;
}

std::optional<std::size_t> heading_depth(std::string_view text) {
  auto h = text::split_heading(text, false);
  if (!h.number) return std::nullopt;
  std::size_t dots = 1;
  for (char c : *h.number) dots += c == '.' ? 1 : 0;
  if (h.number->ends_with(".")) --dots;
  return std::max<std::size_t>(1, dots);
}

bool is_math_text(const Line& line) {
  if (line.math >= 0.3) return true;
  std::size_t symbols = 0, letters = 0;
  for (char32_t c : text::code_points(line.text)) {
    if (c == '=' || c == '+' || c == '<' || c == '>' || (c >= 0x2200 && c <= 0x22FF) || (c >= 0x0391 && c <= 0x03C9) ||
        c == 0x2211 || c == 0x222B || c == '^' || c == '_') {
      ++symbols;
    } else if (text::is_alphanumeric(c)) {
      ++letters;
    }
  }
  return symbols >= 2 && symbols * 4 >= letters;
}

std::string digits_folded(const std::string& s) {
  std::string out;
  for (char c : s) out += std::isdigit(static_cast<unsigned char>(c)) ? '#' : c;
  return std::string(core::text::trim(out));
}

bool is_page_number(std::string_view s) {
  std::string t(core::text::trim(s));
  std::string lower = core::text::to_lower(t);
  for (std::string_view p : {"page ", "- ", "— ", "p. "}) {
    if (lower.starts_with(p)) lower = lower.substr(p.size());
  }
  while (!lower.empty() && (lower.back() == '-' || lower.back() == ' ' || lower.back() == '.')) lower.pop_back();
  if (lower.empty() || lower.size() > 12) return false;
  return std::all_of(lower.begin(), lower.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '/' || c == ' ' || c == 'o' || c == 'f'; }) &&
         std::any_of(lower.begin(), lower.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

struct PageUnits {
  std::vector<Unit> units;
  std::vector<Rect> pictures;
  double width = 0, height = 0;
};

}  // namespace

std::string expand_ligatures(std::string s) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"\xEF\xAC\x80", "ff"}, {"\xEF\xAC\x81", "fi"}, {"\xEF\xAC\x82", "fl"}, {"\xEF\xAC\x83", "ffi"},
      {"\xEF\xAC\x84", "ffl"}, {"\xEF\xAC\x85", "st"}, {"\xEF\xAC\x86", "st"}};
  if (s.find("\xEF\xAC") == std::string::npos) return s;
  for (auto [from, to] : table) s = core::text::replace_all(std::move(s), from, to);
  return s;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (out.empty()) {
      out = line;
      continue;
    }
    if (out.size() >= 2 && out.back() == '-' && std::isalpha(static_cast<unsigned char>(out[out.size() - 2])) &&
        !line.empty() && std::islower(static_cast<unsigned char>(line.front()))) {
      out.pop_back();
      out += line;
    } else if (out.ends_with("\u2014") || out.ends_with("/")) {  // a dash or slash at a break joins
      out += line;
    } else {
      out += ' ';
      out += line;
    }
  }
  return out;
}

AnalysedDoc analyse(const std::vector<PageText>& pages, const PdfFile* renderer) {
  AnalysedDoc doc;
  std::vector<PageUnits> per_page;
  std::map<double, std::size_t> size_votes;
  for (const auto& page : pages) {
    for (const auto& w : page.words) size_votes[std::round(w.size * 2) / 2] += char_count(w.text);
  }
  double body = 10;
  std::size_t best = 0;
  for (auto [s, n] : size_votes) {
    if (n > best) best = n, body = s;
  }
  for (const auto& page : pages) {
    PageUnits pu;
    pu.width = page.width;
    pu.height = page.height;
    doc.page_sizes.emplace_back(page.width, page.height);
    auto frags = fragments_of(page);
    if (page.whole_page_picture) pu.pictures.push_back(Rect{0, 0, page.width, page.height});
    // Pictures: drawn images of a sensible size; text drawn over them belongs to the picture.
    for (const auto& img : page.images) {
      if (img.width() < 24 || img.height() < 24) continue;
      if (img.width() * img.height() > 0.85 * page.width * page.height) continue;
      bool dup = std::any_of(pu.pictures.begin(), pu.pictures.end(), [&](const Rect& r) { return inside(img, r, 1); });
      // An image under a lot of text, or under text of the body's size or larger (a heading's
      // banner), is a background box, not a picture.
      std::size_t words_inside = 0;
      bool body_text_inside = false;
      for (const auto& f : frags) {
        if (!inside(f.box, img, 2)) continue;
        words_inside += f.words.size();
        body_text_inside = body_text_inside || f.size >= body * 0.95;
      }
      if (!dup && words_inside <= 12 && !body_text_inside) pu.pictures.push_back(img);
    }
    if (!pu.pictures.empty()) {  // the small labels inside a figure belong to the figure
      std::erase_if(frags, [&](const Fragment& f) {
        return std::any_of(pu.pictures.begin(), pu.pictures.end(), [&](const Rect& r) { return inside(f.box, r, 2); });
      });
    }
    double left = page.width, right = 0;
    for (const auto& f : frags) left = std::min(left, f.box.l), right = std::max(right, f.box.r);
    auto gutter = find_gutter(frags, left, right);
    std::vector<Unit> tables;
    if (!gutter) {
      tables = find_tables(frags, std::max(1.0, right - left), false);
    } else {
      // Tables of a two-column page are looked for in each column on its own.
      std::vector<Fragment> sides[3];
      for (auto& f : frags) sides[f.box.r <= *gutter + 2 ? 0 : (f.box.l >= *gutter - 2 ? 1 : 2)].push_back(std::move(f));
      for (int k = 0; k < 2; ++k) {
        auto found = find_tables(sides[k], std::max(1.0, k == 0 ? *gutter - left : right - *gutter), true);
        for (auto& t : found) tables.push_back(std::move(t));
      }
      frags.clear();
      for (auto& side : sides) {
        for (auto& f : side) frags.push_back(std::move(f));
      }
      std::stable_sort(frags.begin(), frags.end(),
                       [](const Fragment& a, const Fragment& b) { return (a.box.t + a.box.b) < (b.box.t + b.box.b); });
    }
    auto units = line_units(frags, gutter);
    for (auto& t : tables) units.push_back(std::move(t));
    for (const auto& p : pu.pictures) {
      Unit u;
      u.kind = Unit::Kind::Picture;
      u.box = p;
      units.push_back(std::move(u));
    }
    pu.units = reading_order(std::move(units));
    // The library's flow is kept unless it visibly weaves the two columns together, line by line:
    // it goes from a line of one column to the line level with it in the other (it does so on
    // pages whose column lines stand level with each other). Then each column is read whole.
    if (gutter) {
      const double g = *gutter;
      auto side = [&](const Unit& u) { return u.box.r <= g + 2 ? -1 : (u.box.l >= g - 2 ? 1 : 0); };
      std::size_t level_switches = 0, sided = 0;
      const Unit* last = nullptr;
      for (const auto& u : pu.units) {
        // Only lines of prose count: the pieces of a display formula stand level everywhere.
        if (u.kind != Unit::Kind::Line || side(u) == 0 || u.box.width() < 0.5 * (side(u) < 0 ? g - left : right - g) ||
            std::count(u.line.text.begin(), u.line.text.end(), ' ') < 3) {
          continue;
        }
        ++sided;
        if (last != nullptr && side(*last) != side(u) && overlaps_vertically(last->box, u.box, 0.3)) ++level_switches;
        last = &u;
      }
      if (level_switches >= 3 && level_switches * 20 >= sided) pu.units = column_order(std::move(pu.units), g);
    }
    per_page.push_back(std::move(pu));
  }

  // Running headers and footers: short lines in the top or bottom band that repeat on other pages
  // (numbers aside) or are page numbers.
  std::map<std::string, std::set<std::size_t>> band_texts;
  // A line is in the top band when it lies in the top 8.5% of the page, or in the top 14% with a
  // blank of a line's height below it; the bottom band likewise.
  std::vector<std::vector<int>> bands(per_page.size());
  for (std::size_t p = 0; p < per_page.size(); ++p) {
    const auto& pu = per_page[p];
    const auto& units = pu.units;
    bands[p].assign(units.size(), 0);
    for (std::size_t i = 0; i < units.size(); ++i) {
      const Unit& u = units[i];
      if (u.kind != Unit::Kind::Line) continue;
      double below = pu.height, above = 0;
      for (const auto& o : units) {
        if (&o == &u) continue;
        if (o.box.t >= u.box.b - 0.5) below = std::min(below, o.box.t);
        if (o.box.b <= u.box.t + 0.5) above = std::max(above, o.box.b);
      }
      const double h = pu.height, lead = u.line.size;
      if (u.box.b < 0.085 * h || (u.box.b < 0.14 * h && below - u.box.b >= lead)) bands[p][i] = 1;
      if (u.box.t > 0.915 * h || (u.box.t > 0.86 * h && u.box.t - above >= lead)) bands[p][i] = 2;
      if (bands[p][i]) band_texts[digits_folded(u.line.text)].insert(p);
    }
  }

  double max_title_size = 0;
  if (!per_page.empty()) {
    for (const auto& u : per_page[0].units) {
      if (u.kind == Unit::Kind::Line && u.box.t < 0.5 * per_page[0].height && char_count(u.line.text) >= 3) {
        max_title_size = std::max(max_title_size, u.line.size);
      }
    }
  }
  bool title_taken = max_title_size < body * 1.3;

  for (std::size_t p = 0; p < per_page.size(); ++p) {
    const PageUnits& pu = per_page[p];
    const auto page_no = static_cast<std::uint32_t>(p + 1);
    std::vector<Block> blocks;
    std::vector<std::string> lines;
    Block cur;
    Line prev_line;
    auto flush = [&] {
      if (cur.label.empty()) return;
      if (cur.label == "code") {
        std::string joined;
        for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
        cur.text = joined;
      } else {
        cur.text = join_lines(lines);
      }
      blocks.push_back(std::move(cur));
      cur = Block{};
      lines.clear();
    };
    for (std::size_t ui = 0; ui < pu.units.size(); ++ui) {
      const Unit& u = pu.units[ui];
      if (u.kind != Unit::Kind::Line) {
        flush();
        Block b;
        b.page_no = page_no;
        b.box = u.box;
        if (u.kind == Unit::Kind::Table) {
          b.label = "table";
          b.cells = u.cells;
          b.rows = u.rows;
          b.cols = u.cols;
        } else {
          b.label = "picture";
          // Two pixels per point, less for a picture so large that its image would not fit in memory.
          const double area = std::max(1.0, u.box.width() * u.box.height());
          b.image_scale = std::min(2.0, std::sqrt(kMaxPicturePixels / area));
          if (renderer != nullptr) b.image_png = renderer->render_png(page_no, u.box, b.image_scale);
        }
        blocks.push_back(std::move(b));
        continue;
      }
      const Line& line = u.line;
      const int band = bands[p][ui];
      if (band != 0) {
        const std::string key = digits_folded(line.text);
        const bool repeated = band_texts[key].size() >= 2;
        // A small line alone at the top is a running header even on a single page; at the bottom
        // it may be a footnote, so there only repeated lines and page numbers count.
        const bool small_top = band == 1 && line.size < body * 0.95;
        if ((repeated || is_page_number(line.text) || small_top) && line.size <= body * 1.05 && char_count(line.text) < 120) {
          flush();
          Block b;
          b.label = band == 1 ? "page_header" : "page_footer";
          b.text = line.text;
          b.page_no = page_no;
          b.box = line.box;
          blocks.push_back(std::move(b));
          continue;
        }
      }
      // What kind of line is this on its own?
      std::string label = "text";
      const bool large = line.size >= body * 1.15;
      const bool small = line.size <= body * 0.9;
      auto marker = list_marker(line.text);
      const bool note_like = small && u.box.t > 0.55 * pu.height &&
                             (cur.label == "footnote" || text::split_footnote(line.text).first.has_value() ||
                              (!line.text.empty() && (std::isdigit(static_cast<unsigned char>(line.text[0])) ||
                                                      text::is_note_symbol(text::code_points(line.text)[0]))));
      if (line.mono) {
        label = "code";
      } else if (is_caption_start(line.text)) {
        label = "caption";
      } else if (!title_taken && p == 0 && line.size >= max_title_size - 0.25 && line.size >= body * 1.3) {
        label = "title";
      } else if (note_like) {
        label = "footnote";
      } else if ((large || ((line.bold || line.size >= body * 1.07) && !small && (!marker || char_count(line.text) < 80))) &&
                 char_count(line.text) < 160 && !line.text.ends_with(".")) {
        label = "section_header";
      } else if (marker) {
        label = "list_item";
      } else if (is_math_text(line) && line.box.width() < 0.8 * (pu.width)) {
        label = "formula";
      }
      // Does it continue the current block?
      bool continues = false;
      if (!cur.label.empty()) {
        const double gap = line.box.t - prev_line.box.b;
        const double lead = std::max(line.size, prev_line.size);
        const bool near = gap < 0.75 * lead && gap > -0.5 * lead;
        const bool same_size = std::abs(line.size - prev_line.size) <= 0.15 * std::max(line.size, prev_line.size);
        const bool same_column = line.box.l < cur.box.r && line.box.r > cur.box.l;
        // A right-to-left paragraph starts at the right edge: its indent and its short last line
        // are on the other side.
        const bool rtl = line.rtl && prev_line.rtl;
        const bool indented = (rtl ? line.box.r < prev_line.box.r - 0.8 * line.size : line.box.l > prev_line.box.l + 0.8 * line.size) &&
                              cur.label != "list_item";
        const bool short_before = rtl ? prev_line.box.l > cur.box.l + 4 * lead : prev_line.box.r < cur.box.r - 4 * lead;
        if (near && same_column) {
          if (cur.label == "code") {
            continues = label == "code";
          } else if (cur.label == "title" || cur.label == "section_header") {
            continues = (label == cur.label || (cur.label == "title" && label == "section_header")) && same_size &&
                        line.bold == prev_line.bold && lines.size() < 3;
            if (continues) label = cur.label;
          } else if (cur.label == "caption" || cur.label == "footnote") {
            continues = same_size && label != "caption" && !(label == "footnote" && cur.label == "footnote" &&
                                                             text::split_footnote(line.text).first.has_value() && !lines.empty() &&
                                                             line.box.l <= prev_line.box.l + 1);
            if (continues) label = cur.label;
          } else if (cur.label == "list_item") {
            continues = !marker && same_size && label != "section_header" && line.box.l > cur.box.l + 1;
          } else if (cur.label == "formula") {
            continues = label == "formula";
          } else {  // text
            continues = (label == "text" || label == "formula") && same_size && !indented &&
                        !(short_before && (prev_line.text.ends_with(".") || prev_line.text.ends_with("\u06D4")));
            if (continues) label = "text";
          }
        }
      }
      if (!continues) {
        flush();
        cur.label = label;
        cur.page_no = page_no;
        cur.box = line.box;
        if (label == "list_item") {
          cur.marker = marker->first;
          cur.enumerated = marker->second;
        }
        if (label == "title") title_taken = true;
      } else {
        cur.box = unite(cur.box, line.box);
      }
      std::string t = line.text;
      if (label == "list_item" && lines.empty() && cur.marker) {
        t = std::string(core::text::trim(std::string_view(t).substr(cur.marker->size())));
      }
      if (label == "code" && !lines.empty()) {
        // Indentation of a listing in monospaced cells, the cell measured on the line itself.
        const double cell = std::max(0.1, line.box.width() / static_cast<double>(std::max<std::size_t>(1, char_count(t))));
        const auto indent = static_cast<std::size_t>(std::max(0.0, std::round((line.box.l - cur.box.l) / cell)));
        t = std::string(std::min<std::size_t>(indent, 40), ' ') + t;
      }
      lines.push_back(std::move(t));
      prev_line = line;
    }
    flush();

    // Section levels: the heading number's depth, else 1.
    for (auto& b : blocks) {
      if (b.label == "section_header") b.level = static_cast<std::uint32_t>(heading_depth(b.text).value_or(1));
    }
    // Captions go with the nearest table or picture on the page.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (blocks[i].label != "caption") continue;
      std::optional<std::size_t> best_float;
      double best_dist = pu.height * 0.25;
      for (std::size_t j = 0; j < blocks.size(); ++j) {
        if ((blocks[j].label != "table" && blocks[j].label != "picture") || blocks[j].caption) continue;
        double dist = std::min(std::abs(blocks[j].box.t - blocks[i].box.b), std::abs(blocks[i].box.t - blocks[j].box.b));
        if (dist < best_dist) best_dist = dist, best_float = j;
      }
      if (best_float) {
        blocks[*best_float].caption = doc.blocks.size() + i;
        blocks[i].is_caption_of_float = true;
      }
    }
    for (auto& b : blocks) doc.blocks.push_back(std::move(b));
  }
  return doc;
}

}  // namespace vessa::paper_engine::converter
