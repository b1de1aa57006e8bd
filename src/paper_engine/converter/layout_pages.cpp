#include "paper_engine/converter/layout_pages.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "core/text.hpp"
#include "paper_engine/converter/bidi.hpp"
#include "paper_engine/text.hpp"

namespace vessa::paper_engine::converter {
namespace {

constexpr double kMaxPicturePixels = 16.0 * 1024 * 1024;

// A picture's pixels per point: two, less for a picture so large that its image would not fit in
// memory.
double picture_scale(const Rect& box) {
  const double area = std::max(1.0, box.width() * box.height());
  return std::min(2.0, std::sqrt(kMaxPicturePixels / area));
}

bool contains_any(const std::string& haystack, std::initializer_list<const char*> needles) {
  std::string lower = core::text::to_lower(haystack);
  for (const char* n : needles) {
    if (lower.find(n) != std::string::npos) return true;
  }
  return false;
}

bool bold_font(const std::string& f) {
  // "NimbusRomNo9L-Medi" is the bold of the Times clone TeX sets with.
  if (contains_any(f, {"bold", "black", "heavy", "semibold", "-bd", "demi", "-medi"})) return true;
  // TeX fonts: CMBX10, SFBX1200 and the like; Libertine and Biolinum name their bold "…TB" ("…TBI").
  std::string lower = core::text::to_lower(f);
  if (lower.ends_with("tb") || lower.ends_with("tbi") || lower.ends_with("-b") || lower.ends_with("-bi")) return true;
  std::size_t at = lower.find("bx");
  return at != std::string::npos && at + 2 < lower.size() && std::isdigit(static_cast<unsigned char>(lower[at + 2]));
}
bool italic_font(const std::string& f) { return contains_any(f, {"italic", "oblique", "cmti", "-it"}); }
bool mono_font(const std::string& f) {
  return contains_any(f, {"mono", "courier", "cmtt", "consol", "code", "typewriter", "menlo", "inconsolata"});
}
bool math_font(const std::string& f) {
  // The txfonts and newtx math faces ("rtxmi", "txsy", "txex", "NewTXMI") are named like no other.
  return contains_any(f, {"cmmi", "cmsy", "cmex", "msbm", "msam", "math", "symbol", "stix", "rsfs", "eufm", "txmi", "txsy", "txex"});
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

// Big enough to be a picture: its short side at least `min_side` and its area at least
// `min_area`, so a thin rule or a bullet is none while a logo much wider than it is tall is one.
bool picture_sized(const Rect& r, double min_side, double min_area) {
  return std::min(r.width(), r.height()) >= min_side && r.width() * r.height() >= min_area;
}

// A run of words on one row with no wide gap: one column's line, or one table cell.
struct Fragment {
  std::vector<const Word*> words;
  Rect box;
  double size = 0;
};

// Where a word stands against the line's baseline: raised and smaller (an exponent), lowered and
// smaller (an index), or on the line.
enum class Script { None, Super, Sub };

Script script_of(const Word& w, const Rect& base, double base_size) {
  if (!(w.size < 0.85 * base_size) || !(base.height() > 0)) return Script::None;
  const double lift = 0.15 * base_size;
  if (w.box.b < base.b - lift && w.box.t < base.t + lift) return Script::Super;
  if (w.box.t > base.t + lift && w.box.b > base.b - 0.5 * lift) return Script::Sub;
  return Script::None;
}

Line make_line(const std::vector<const Word*>& words) {
  Line line;
  std::size_t chars = 0, bold = 0, italic = 0, mono = 0, math = 0;
  std::map<double, std::size_t> sizes;
  // The words of the line's own size give its baseline band, against which raised and lowered
  // pieces of a formula are told apart.
  double top_size = 0;
  for (const Word* w : words) top_size = std::max(top_size, w->size);
  Rect base{0, 1e18, 0, -1e18};
  for (const Word* w : words) {
    if (w->size >= 0.85 * top_size) base.t = std::min(base.t, w->box.t), base.b = std::max(base.b, w->box.b);
  }
  Script open = Script::None;
  std::string open_run;
  auto close_script = [&] {
    if (open == Script::None) return;
    const bool one = char_count(open_run) == 1;
    line.scripted += std::string(open == Script::Super ? "^" : "_") + (one ? open_run : "{" + open_run + "}");
    open = Script::None;
    open_run.clear();
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    const Word& w = *words[i];
    const Script script = i == 0 ? Script::None : script_of(w, base, top_size);
    if (i == 0) {
      line.box = w.box;
    } else {
      line.box = unite(line.box, w.box);
      const Word& prev = *words[i - 1];
      // Words that the PDF set apart, or that stand visibly apart, are separated by a space.
      // In a monospaced font every character has its cell, so only a visible gap is a space.
      const double gap = w.box.l - prev.box.r;
      const bool both_mono = mono_font(prev.font) && mono_font(w.font);
      const bool spaced = both_mono ? gap > 0.25 * std::min(prev.size, w.size)
                                    : (prev.space_after || gap > 0.15 * std::min(prev.size, w.size));
      if (spaced) line.text += ' ';
      if (script != open || (spaced && script != Script::None)) close_script();
      if (spaced && script == Script::None) line.scripted += ' ';
    }
    line.text += w.text;
    if (script == Script::None) {
      line.scripted += w.text;
    } else {
      open = script;
      open_run += w.text;
    }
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
  close_script();
  line.text = expand_ligatures(std::move(line.text));
  line.scripted = expand_ligatures(std::move(line.scripted));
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
  std::vector<const Word*> words;  // a table's own words
};

bool is_caption_start(std::string_view text);
bool numbered_title(std::string_view text);

// Is `number` a section's number standing alone before its title `title` on one row: "11" then
// "Math Equations", set apart by more than a word space (the library may even read them as two
// flows)? Both in one face and size on one baseline, which a margin's line numbers (a face and
// size of their own) are not.
bool heading_number_before(const Fragment& number, const Fragment& title) {
  if (number.words.size() != 1 || title.words.empty() || number.box.r > title.box.l) return false;
  const Word& n = *number.words.front();
  const Word& t = *title.words.front();
  if (n.font != t.font || std::abs(n.size - t.size) > 0.03 * t.size || std::abs(n.box.b - t.box.b) > 0.15 * t.size) return false;
  if (title.box.l - number.box.r > 2.5 * t.size || char_count(n.text) > 6) return false;
  const std::string joined = n.text + " " + make_line(title.words).text;
  const auto h = text::split_heading(joined, false);
  return h.number && (*h.number == n.text || *h.number + "." == n.text) && numbered_title(joined);
}

// Is the region of rows [from, to) a table, or something else that stands in cells? A display
// formula's pieces (mostly in math fonts), prose beside a margin's line numbers or between a
// ruler's labels (many rows holding a sentence), lines beside counting line numbers, and a
// ruler's own labels are not.
bool table_like(const std::vector<Fragment>& frags, const std::vector<std::vector<std::size_t>>& rows, std::size_t from,
                std::size_t to) {
  const std::size_t n = to - from;
  std::size_t chars = 0, math = 0, prose_rows = 0;
  for (std::size_t k = from; k < to; ++k) {
    bool prose = false;
    for (std::size_t i : rows[k]) {
      for (const Word* w : frags[i].words) {
        const std::size_t c = char_count(w->text);
        chars += c;
        if (math_font(w->font)) math += c;
      }
      prose = prose || frags[i].words.size() >= 8;
    }
    prose_rows += prose ? 1 : 0;
  }
  if (chars > 0 && math * 10 >= chars * 3) return false;
  if (prose_rows * 3 >= n) return false;
  // A margin's line numbers: most rows start with a bare number, each one more than the last.
  std::vector<long> numbers;
  for (std::size_t k = from; k < to; ++k) {
    std::size_t left = rows[k].front();
    for (std::size_t i : rows[k]) left = frags[i].box.l < frags[left].box.l ? i : left;
    const std::string t = make_line(frags[left].words).text;
    if (t.empty() || t.size() > 5 || !std::all_of(t.begin(), t.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) continue;
    numbers.push_back(std::stol(t));
  }
  std::size_t steps = 0;
  for (std::size_t i = 1; i < numbers.size(); ++i) steps += numbers[i] == numbers[i - 1] + 1 ? 1 : 0;
  if (numbers.size() * 10 >= n * 6 && steps * 10 >= (numbers.size() - 1) * 8 && numbers.size() >= 3) return false;
  // A ruler's labels: every cell a bare number, and down each column (cells standing over each
  // other) the numbers go by one fixed step, as tick labels do.
  std::vector<std::pair<Rect, std::vector<long>>> columns;
  for (std::size_t k = from; k < to; ++k) {
    for (std::size_t i : rows[k]) {
      const std::string t = make_line(frags[i].words).text;
      if (t.empty() || t.size() > 4 || !std::all_of(t.begin(), t.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        return true;
      }
      const Rect& box = frags[i].box;
      auto column = std::find_if(columns.begin(), columns.end(), [&](const auto& c) { return box.l < c.first.r && box.r > c.first.l; });
      if (column == columns.end()) {
        columns.push_back({box, {}});
        column = columns.end() - 1;
      }
      column->first = unite(column->first, box);
      column->second.push_back(std::stol(t));
    }
  }
  bool long_column = false;
  for (const auto& [box, values] : columns) {
    long_column = long_column || values.size() >= 3;
    for (std::size_t i = 2; i < values.size(); ++i) {
      if (values[i] - values[i - 1] != values[1] - values[0]) return true;
    }
    if (values.size() >= 2 && values[1] == values[0]) return true;
  }
  return !long_column;
}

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
  auto is_caption_row = [&](const std::vector<std::size_t>& row) {
    return std::any_of(row.begin(), row.end(), [&](std::size_t i) { return is_caption_start(make_line(frags[i].words).text); });
  };
  auto is_grid_row = [&](const std::vector<std::size_t>& row) {
    if (row.size() < 2 || is_caption_row(row)) return false;
    return std::all_of(row.begin(), row.end(), narrow) &&
           (row.size() >= 3 || in_column || frags[row[0]].box.width() < 0.3 * text_width);
  };
  // A section's number and title, larger or bolder than the table's first row: a heading, no row
  // of the table (a table may well hold numbered names in its own face).
  auto heading_row = [&](const std::vector<std::size_t>& row, const std::vector<std::size_t>& first_row) {
    if (row.size() != 2) return false;
    const Fragment& a = frags[row[0]].box.l <= frags[row[1]].box.l ? frags[row[0]] : frags[row[1]];
    const Fragment& b = &a == &frags[row[0]] ? frags[row[1]] : frags[row[0]];
    if (!heading_number_before(a, b)) return false;
    const Word& h = *a.words.front();
    return std::all_of(first_row.begin(), first_row.end(), [&](std::size_t i) {
      const Word& c = *frags[i].words.front();
      return h.size > 1.08 * c.size || (bold_font(h.font) && !bold_font(c.font));
    });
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
      if (is_caption_row(rows[end])) break;  // a caption closes the table above it
      if (heading_row(rows[end], rows[r])) break;  // so does the next section's heading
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
    if (!table_like(frags, rows, r, end)) {
      ++r;  // a smaller table may still start further down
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
        t.words.insert(t.words.end(), frags[i].words.begin(), frags[i].words.end());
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

// A horizontal rule drawn across part of a table: its height and its extent.
struct Rule {
  double y = 0, l = 0, r = 0;
};

// The rules of a table's area on the rendered page: pixel rows with a dark run of a fifth of the
// table's width or more that runs through no word. A filled band (a shaded header) gives its top
// and bottom edges.
std::vector<Rule> horizontal_rules(const GreyImage& img, double scale, const Unit& t) {
  std::vector<Rule> out;
  // The image may be a part of the page's (it then holds at least the table's area).
  const int x0 = std::max(img.left, static_cast<int>((t.box.l - 6) * scale));
  const int x1 = std::min(img.left + img.width - 1, static_cast<int>((t.box.r + 6) * scale));
  const int y0 = std::max(img.top, static_cast<int>((t.box.t - 8) * scale));
  const int y1 = std::min(img.top + img.height - 1, static_cast<int>((t.box.b + 8) * scale));
  const int min_run = std::max(8, static_cast<int>(0.2 * (x1 - x0)));
  std::vector<Rule> raw;
  for (int y = y0; y <= y1; ++y) {
    const std::uint8_t* row = img.pixels.data() + static_cast<std::size_t>(y - img.top) * img.width;
    // A run may pass a light pixel or two (a crossing rule of a lighter grey).
    int start = -1, last_dark = -10;
    for (int x = x0; x <= x1 + 4; ++x) {
      if (x <= x1 && row[x - img.left] < 200) {
        if (start < 0 || x - last_dark > 3) start = x;
        last_dark = x;
        continue;
      }
      if (start < 0 || x - last_dark <= 3) continue;
      const int run = last_dark + 1 - start;
      start = -1;
      if (run >= min_run) {
        const double yy = y / scale, l = (last_dark + 1 - run) / scale, r = (last_dark + 1) / scale;
        const bool through_word = std::any_of(t.words.begin(), t.words.end(), [&](const Word* w) {
          return yy > w->box.t + 1 && yy < w->box.b - 1 && w->box.r > l && w->box.l < r;
        });
        if (!through_word) raw.push_back(Rule{yy, l, r});
      }
    }
  }
  // Pixel rows next to each other are one rule (or one band, whose edges both count).
  std::sort(raw.begin(), raw.end(), [](const Rule& a, const Rule& b) {
    return std::lround(a.l) != std::lround(b.l) ? a.l < b.l : a.y < b.y;
  });
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t j = i + 1;
    while (j < raw.size() && raw[j].y - raw[j - 1].y <= 1.01 / scale && std::abs(raw[j].l - raw[i].l) < 3) ++j;
    out.push_back(Rule{raw[i].y, raw[i].l, raw[i].r});
    if (raw[j - 1].y - raw[i].y > 2.5) out.push_back(Rule{raw[j - 1].y, raw[i].l, raw[i].r});
    i = j;
  }
  return out;
}

// The table's grid again from its words. Columns are the gaps that the words of the body rows
// leave open (word-wide, so cells set close together stay apart); a header word that crosses a
// gap spans the columns it covers, and the words of one cell stay together. Rows are the text
// lines, except where rules separate groups of lines (a ruled grid, cells of several lines): then
// each group between two rules is one row, and a rule under part of the header splits the header.
void rebuild_grid(Unit& t, const std::vector<Rule>& rules) {
  if (t.words.empty()) return;
  std::vector<const Word*> words = t.words;
  std::sort(words.begin(), words.end(), [](const Word* a, const Word* b) { return a->box.t + a->box.b < b->box.t + b->box.b; });
  // Text lines of the table.
  // Words whose middles stand within a third of their size of the line's first middle.
  std::vector<std::vector<const Word*>> lines;
  for (const Word* w : words) {
    const double mid = (w->box.t + w->box.b) / 2;
    if (!lines.empty()) {
      const Word* f = lines.back().front();
      if (std::abs((f->box.t + f->box.b) / 2 - mid) < 0.35 * std::min(f->size, w->size)) {
        lines.back().push_back(w);
        continue;
      }
    }
    lines.push_back({w});
  }
  auto line_top = [&](std::size_t i) {
    double v = 1e18;
    for (const Word* w : lines[i]) v = std::min(v, w->box.t);
    return v;
  };
  auto line_bottom = [&](std::size_t i) {
    double v = -1e18;
    for (const Word* w : lines[i]) v = std::max(v, w->box.b);
    return v;
  };
  auto line_mid = [&](std::size_t i) { return (line_top(i) + line_bottom(i)) / 2; };
  const double width = std::max(1.0, t.box.width());
  // Rules across most of the table that fall between two lines cut the lines into groups.
  std::vector<std::size_t> group_of(lines.size(), 0);
  std::size_t groups = 0, cuts = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      const double size = std::min(lines[i - 1].front()->size, lines[i].front()->size);
      const double from = line_mid(i - 1) + 0.3 * size, to = line_mid(i) - 0.3 * size;
      const bool cut = std::any_of(rules.begin(), rules.end(), [&](const Rule& r) {
        return r.y >= from && r.y <= to && r.r - r.l >= 0.7 * width;
      });
      if (cut) ++groups, ++cuts;
    }
    group_of[i] = groups;
  }
  ++groups;
  // Groups stand for rows only when the rules do separate rows: more groups than a header, a body
  // and a foot, and lines left over in some group.
  const bool grouped = cuts >= 3 && groups < lines.size();
  // The header: the lines above the first cut (or the first line).
  std::size_t header_lines = 1;
  if (cuts > 0) {
    header_lines = 0;
    while (header_lines < lines.size() && group_of[header_lines] == 0) ++header_lines;
  }
  if (header_lines >= lines.size()) header_lines = 1;
  // Columns from the body lines' words.
  const double size = words.front()->size;
  std::vector<std::pair<double, double>> spans;
  for (std::size_t i = header_lines; i < lines.size(); ++i) {
    for (const Word* w : lines[i]) spans.emplace_back(w->box.l, w->box.r);
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<double, double>> cols;
  for (auto sp : spans) {
    if (!cols.empty() && sp.first <= cols.back().second + 0.5 * size) {
      cols.back().second = std::max(cols.back().second, sp.second);
    } else {
      cols.push_back(sp);
    }
  }
  // Cells of a body line: its words split where a gap is wider than a word space.
  auto runs_of = [&](std::size_t i) {
    auto ws = lines[i];
    std::sort(ws.begin(), ws.end(), [](const Word* x, const Word* y) { return x->box.l < y->box.l; });
    std::vector<std::vector<const Word*>> runs;
    for (const Word* w : ws) {
      if (runs.empty() || w->box.l - runs.back().back()->box.r > 0.8 * std::min(size, w->size)) runs.emplace_back();
      runs.back().push_back(w);
    }
    return runs;
  };
  // Columns of cells whose edges agree: the body lines with the most common number of cells (two
  // or more) hold one cell per column, their k-th cell in the k-th column. Where a cell that spans
  // the columns (a group's label) or reaches under its neighbour's column melts the word-gap
  // columns together, the columns are the middle extents of those lines' cells, and any other
  // line's cell spans the columns it covers.
  std::size_t aligned_count = 0;
  std::vector<std::pair<double, double>> aligned;
  {
    std::map<std::size_t, std::size_t> votes;
    const std::size_t body_lines = lines.size() - header_lines;
    for (std::size_t i = header_lines; i < lines.size(); ++i) {
      const std::size_t n = runs_of(i).size();
      if (n >= 2) ++votes[n];
    }
    std::size_t best_votes = 0;
    for (auto [n, v] : votes) {
      if (v >= best_votes) best_votes = v, aligned_count = n;
    }
    if (aligned_count > cols.size() && aligned_count <= 40 && best_votes >= 2 && best_votes * 10 >= body_lines * 4) {
      std::vector<std::vector<double>> lefts(aligned_count), rights(aligned_count);
      for (std::size_t i = header_lines; i < lines.size(); ++i) {
        auto runs = runs_of(i);
        if (runs.size() != aligned_count) continue;
        for (std::size_t k = 0; k < aligned_count; ++k) {
          lefts[k].push_back(runs[k].front()->box.l);
          rights[k].push_back(runs[k].back()->box.r);
        }
      }
      auto median = [](std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
      };
      for (std::size_t k = 0; k < aligned_count; ++k) aligned.emplace_back(median(lefts[k]), median(rights[k]));
      // The middle extents must stand apart in order, else the lines do not agree on columns.
      for (std::size_t k = 1; k < aligned.size(); ++k) {
        if (aligned[k].first <= aligned[k - 1].second) aligned.clear();
        if (aligned.empty()) break;
      }
      if (!aligned.empty()) cols = aligned;
    }
  }
  if (cols.size() < 2 || cols.size() > 40) return;
  auto col_range = [&](const Rect& box) {
    std::uint32_t a = 0, b = 0;
    bool any = false;
    for (std::size_t c = 0; c < cols.size(); ++c) {
      if (box.r > cols[c].first - 1 && box.l < cols[c].second + 1) {
        if (!any) a = static_cast<std::uint32_t>(c);
        b = static_cast<std::uint32_t>(c);
        any = true;
      }
    }
    if (!any) {  // in a gap: the column whose middle is nearest
      double best = 1e18;
      for (std::size_t c = 0; c < cols.size(); ++c) {
        const double d = std::abs((cols[c].first + cols[c].second) / 2 - (box.l + box.r) / 2);
        if (d < best) best = d, a = b = static_cast<std::uint32_t>(c);
      }
    }
    return std::make_pair(a, b);
  };
  // Row of each line.
  std::vector<std::uint32_t> row_of(lines.size(), 0);
  std::uint32_t rows = 0;
  // A partial rule under part of the header splits the header into two rows.
  std::optional<Rule> header_split;
  if (header_lines >= 2) {
    for (const Rule& r : rules) {
      if (r.y > line_mid(0) && r.y < line_mid(header_lines - 1) && r.r - r.l < 0.7 * width) header_split = r;
    }
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i < header_lines) {
      row_of[i] = header_split ? (line_mid(i) > header_split->y ? 1 : 0) : (grouped || cuts > 0 ? 0 : static_cast<std::uint32_t>(i));
      continue;
    }
    const std::uint32_t header_rows = header_split ? 2 : (grouped || cuts > 0 ? 1 : static_cast<std::uint32_t>(header_lines));
    if (grouped) {
      row_of[i] = header_rows + static_cast<std::uint32_t>(group_of[i] - group_of[header_lines]);
    } else {
      row_of[i] = header_rows + static_cast<std::uint32_t>(i - header_lines);
    }
  }
  for (auto r : row_of) rows = std::max(rows, r + 1);
  const std::uint32_t header_rows = row_of[header_lines - 1] + 1;
  // Cells: a line's words in one column, a header's words that run together as one spanning cell.
  struct Piece {
    std::uint32_t row, a, b;
    Rect box;
    std::vector<const Word*> words;
  };
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!aligned.empty() && i >= header_lines) {
      auto runs = runs_of(i);
      for (std::size_t k = 0; k < runs.size(); ++k) {
        Rect box = runs[k].front()->box;
        for (const Word* w : runs[k]) box = unite(box, w->box);
        auto [a, b] = runs.size() == aligned_count ? std::make_pair(static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(k)) : col_range(box);
        if (!pieces.empty() && pieces.back().row == row_of[i] && a <= pieces.back().b) {
          // Two cells in one column of a grouped row (lines of one cell): one cell.
          Piece& last = pieces.back();
          last.b = std::max(last.b, b);
          last.box = unite(last.box, box);
          last.words.insert(last.words.end(), runs[k].begin(), runs[k].end());
          continue;
        }
        pieces.push_back(Piece{row_of[i], a, b, box, runs[k]});
      }
      continue;
    }
    auto ws = lines[i];
    std::sort(ws.begin(), ws.end(), [](const Word* x, const Word* y) { return x->box.l < y->box.l; });
    for (const Word* w : ws) {
      auto [a, b] = col_range(w->box);
      std::uint32_t row = row_of[i];
      if (header_split && i < header_lines) {
        // Under a partial rule only the words beneath it form the second header row; a word over
        // it heads all the columns the rule spans.
        const double mid = (w->box.l + w->box.r) / 2;
        const bool within = mid > header_split->l && mid < header_split->r;
        row = within && row == 1 ? 1 : 0;
        if (within && row == 0) {
          for (std::uint32_t c = 0; c < cols.size(); ++c) {
            if (cols[c].second > header_split->l && cols[c].first < header_split->r) b = c;
          }
          for (std::uint32_t c = static_cast<std::uint32_t>(cols.size()); c-- > 0;) {
            if (cols[c].second > header_split->l && cols[c].first < header_split->r) a = c;
          }
        }
      }
      if (!pieces.empty() && pieces.back().row == row) {
        Piece& last = pieces.back();
        const bool same_line = overlaps_vertically(last.words.back()->box, w->box, 0.5);
        const bool close = w->box.l - last.words.back()->box.r < 0.5 * size;
        if (same_line && w->box.l >= last.box.r - 1 && (a <= last.b || (i < header_lines && close))) {
          last.b = std::max(last.b, b);
          last.box = unite(last.box, w->box);
          last.words.push_back(w);
          continue;
        }
      }
      pieces.push_back(Piece{row, a, b, w->box, {w}});
    }
  }
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::pair<std::uint32_t, std::string>> cells;
  for (const auto& pc : pieces) {
    auto& cell = cells[{pc.row, pc.a}];
    cell.first = std::max(cell.first, pc.b - pc.a + 1);
    const std::string text = make_line(pc.words).text;
    if (!cell.second.empty()) cell.second += ' ';
    cell.second += text;
  }
  t.cells.clear();
  for (auto& [pos, c] : cells) {
    Cell cell{pos.first, pos.second, c.second, pos.first < header_rows};
    cell.col_span = c.first;
    t.cells.push_back(std::move(cell));
  }
  t.rows = rows;
  t.cols = static_cast<std::uint32_t>(cols.size());
}

// Sixteen pixels of a mask at a time: the compiler's generic vectors, which every target has.
using Bytes = std::uint8_t __attribute__((vector_size(16)));
using Counts = std::uint16_t __attribute__((vector_size(32)));

Bytes load(const std::uint8_t* at) {
  Bytes v;
  std::memcpy(&v, at, sizeof v);
  return v;
}
void store(std::uint8_t* at, Bytes v) { std::memcpy(at, &v, sizeof v); }
bool any_of(Bytes v) {
  std::uint64_t halves[2];
  std::memcpy(halves, &v, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

}  // namespace

void ink_mask(const std::uint8_t* grey, std::size_t count, std::uint8_t* mask) {
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) store(mask + i, reinterpret_cast<Bytes>(load(grey + i) < 140) & 1);
  for (; i < count; ++i) mask[i] = grey[i] < 140 ? 1 : 0;
}

InkCells count_ink(const std::uint8_t* ink, int w, int h, int run_len, int cell) {
  InkCells out;
  if (w <= 0 || h <= 0 || cell <= 0) return out;
  out.cell = cell;
  out.cols = (w + cell - 1) / cell, out.rows = (h + cell - 1) / cell;
  out.ink.assign(static_cast<std::size_t>(out.cols) * out.rows, 0);
  out.free.assign(out.ink.size(), 0);
  const auto W = static_cast<std::size_t>(w);
  const std::size_t vw = W / 16 * 16;  // the part of a row taken sixteen pixels at a time
  // `free` starts as the ink and loses the rules' pixels. The passes go a row at a time over
  // bytes, with no branch per pixel; blank rows are skipped, and rules are few.
  thread_local std::vector<std::uint8_t> free;
  free.assign(ink, ink + W * h);
  std::vector<std::uint8_t> blank(static_cast<std::size_t>(h), 0);
  // Each column's ink pixels ending at the row before, counted up to `cap`: a run that reaches it
  // is measured whole when it ends (only a long run, a rule or a long stroke, does).
  const auto cap = static_cast<std::uint8_t>(std::clamp(run_len, 1, 255));
  std::vector<std::uint8_t> above(W, 0);
  // The run of ink in column x that ends just above row y: when it is long enough its pixels are
  // a rule's, not free.
  auto end_run = [&](std::size_t x, int y) {
    int k = y - 1;
    while (k >= 0 && ink[static_cast<std::size_t>(k) * W + x]) --k;
    if (y - 1 - k < run_len) return;
    for (int j = y - 1; j > k; --j) free[static_cast<std::size_t>(j) * W + x] = 0;
  };
  bool open = false;  // some column's count is not zero
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = ink + static_cast<std::size_t>(y) * W;
    std::uint8_t* free_row = free.data() + static_cast<std::size_t>(y) * W;
    const bool has_ink = std::memchr(row, 1, W) != nullptr;
    blank[y] = has_ink ? 0 : 1;
    if (!has_ink && !open) continue;
    // Horizontal runs.
    for (std::size_t x = 0; has_ink && x < W;) {
      const auto* at = static_cast<const std::uint8_t*>(std::memchr(row + x, 1, W - x));
      if (at == nullptr) break;
      x = static_cast<std::size_t>(at - row);
      const auto* end = static_cast<const std::uint8_t*>(std::memchr(row + x, 0, W - x));
      const std::size_t e = end == nullptr ? W : static_cast<std::size_t>(end - row);
      if (e - x >= static_cast<std::size_t>(run_len)) std::memset(free_row + x, 0, e - x);
      x = e;
    }
    // Vertical runs that end at this row.
    Bytes ended{};
    std::size_t x = 0;
    for (; x < vw; x += 16) ended |= reinterpret_cast<Bytes>(load(row + x) == 0) & reinterpret_cast<Bytes>(load(above.data() + x) >= cap);
    bool any_ended = any_of(ended);
    for (; x < W; ++x) any_ended = any_ended || (!row[x] && above[x] >= cap);
    if (any_ended) {
      for (x = 0; x < W; ++x) {
        if (!row[x] && above[x] >= cap) end_run(x, y);
      }
    }
    for (x = 0; x < vw; x += 16) {
      const Bytes a = load(above.data() + x), r = load(row + x);
      store(above.data() + x, (a + (reinterpret_cast<Bytes>(a < cap) & 1)) & (0 - r));
    }
    for (; x < W; ++x) above[x] = row[x] ? static_cast<std::uint8_t>(above[x] + (above[x] < cap ? 1 : 0)) : 0;
    open = has_ink;
  }
  for (std::size_t x = 0; x < W; ++x) {
    if (above[x] >= cap) end_run(x, h);
  }
  // Coarse cells: each band of `cell` rows is summed by column, then the columns by cell.
  std::vector<std::uint16_t> band_ink(W), band_free(W);
  for (int cy = 0; cy < out.rows; ++cy) {
    const int y0 = cy * cell, y1 = std::min(h, y0 + cell);
    bool any = false;
    for (int y = y0; y < y1; ++y) {
      if (blank[y]) continue;
      if (!any) {
        std::fill(band_ink.begin(), band_ink.end(), 0);
        std::fill(band_free.begin(), band_free.end(), 0);
        any = true;
      }
      const std::uint8_t* row = ink + static_cast<std::size_t>(y) * W;
      const std::uint8_t* free_row = free.data() + static_cast<std::size_t>(y) * W;
      std::size_t x = 0;
      for (; x < vw; x += 16) {
        Counts a, f;
        std::memcpy(&a, band_ink.data() + x, sizeof a);
        std::memcpy(&f, band_free.data() + x, sizeof f);
        a += __builtin_convertvector(load(row + x), Counts);
        f += __builtin_convertvector(load(free_row + x), Counts);
        std::memcpy(band_ink.data() + x, &a, sizeof a);
        std::memcpy(band_free.data() + x, &f, sizeof f);
      }
      for (; x < W; ++x) band_ink[x] = static_cast<std::uint16_t>(band_ink[x] + row[x]), band_free[x] = static_cast<std::uint16_t>(band_free[x] + free_row[x]);
    }
    if (!any) continue;
    for (int cx = 0; cx < out.cols; ++cx) {
      int all = 0, free_here = 0;
      for (int k = cx * cell, e = std::min(w, k + cell); k < e; ++k) all += band_ink[k], free_here += band_free[k];
      const std::size_t c = static_cast<std::size_t>(cy) * out.cols + cx;
      out.ink[c] = all;
      out.free[c] = free_here;
    }
  }
  return out;
}

namespace {

// Vector figures: regions of the rendered page's ink outside the words that hold more than
// straight rules (a plot's curves, markers, slanted strokes, tick marks), with the short labels
// standing in and around them. A ruled table's ink is all long horizontal and vertical runs, so
// it is no figure; nor is a region that holds a line of prose.
std::vector<Rect> vector_figures(const GreyImage& img, double scale, const PageText& page, const std::vector<Fragment>& frags,
                                 const std::vector<Rect>& pictures, double body) {
  std::vector<Rect> out;
  const int w = img.width, h = img.height;
  if (w <= 0 || h <= 0) return out;
  // The masks are kept per thread: a page's are as large as the last one's, so they are reused.
  thread_local std::vector<std::uint8_t> ink;
  ink.resize(static_cast<std::size_t>(w) * h);
  ink_mask(img.pixels.data(), ink.size(), ink.data());
  auto clear = [&](const Rect& r, double pad) {
    const int x0 = std::max(0, static_cast<int>((r.l - pad) * scale)), x1 = std::min(w - 1, static_cast<int>((r.r + pad) * scale));
    const int y0 = std::max(0, static_cast<int>((r.t - pad) * scale)), y1 = std::min(h - 1, static_cast<int>((r.b + pad) * scale));
    for (int y = y0; y <= y1; ++y) std::fill(ink.begin() + static_cast<std::ptrdiff_t>(y) * w + x0, ink.begin() + static_cast<std::ptrdiff_t>(y) * w + x1 + 1, 0);
  };
  for (const auto& word : page.words) clear(word.box, 1.0);
  for (const auto& p : pictures) clear(p, 1.0);
  // Pixels on a long straight run are rules; the rest is the figure's own ink.
  const int run_len = std::max(6, static_cast<int>(10 * scale));
  const int cell = std::max(2, static_cast<int>(6 * scale));
  const InkCells cells = count_ink(ink.data(), w, h, run_len, cell);
  const int cw = cells.cols, ch = cells.rows;
  const std::vector<int>& cell_ink = cells.ink;
  const std::vector<int>& cell_free = cells.free;
  std::vector<int> comp(cell_ink.size(), -1);
  for (int cy = 0; cy < ch; ++cy) {
    for (int cx = 0; cx < cw; ++cx) {
      const std::size_t start = static_cast<std::size_t>(cy) * cw + cx;
      if (cell_ink[start] == 0 || comp[start] >= 0) continue;
      const int id = static_cast<int>(out.size()) + 1000000;
      std::vector<std::pair<int, int>> stack{{cx, cy}};
      comp[start] = id;
      int l = cx, r = cx, t = cy, b = cy;
      long total = 0, free_ink = 0;
      while (!stack.empty()) {
        auto [x, y] = stack.back();
        stack.pop_back();
        const std::size_t i = static_cast<std::size_t>(y) * cw + x;
        total += cell_ink[i], free_ink += cell_free[i];
        l = std::min(l, x), r = std::max(r, x), t = std::min(t, y), b = std::max(b, y);
        for (int dy = -2; dy <= 2; ++dy) {
          for (int dx = -2; dx <= 2; ++dx) {
            const int nx = x + dx, ny = y + dy;
            if (nx < 0 || ny < 0 || nx >= cw || ny >= ch) continue;
            const std::size_t n = static_cast<std::size_t>(ny) * cw + nx;
            if (cell_ink[n] == 0 || comp[n] >= 0) continue;
            comp[n] = id;
            stack.emplace_back(nx, ny);
          }
        }
      }
      const Rect box{l * cell / scale, t * cell / scale, (r + 1) * cell / scale, (b + 1) * cell / scale};
      if (box.width() < 12 || box.height() < 12) continue;
      if (box.width() * box.height() > 0.6 * page.width * page.height) continue;  // a frame round the page
      const double free_px = static_cast<double>(free_ink) / (scale * scale);
      if (free_px < 120 || free_ink * 10 < total) continue;
      // Its labels: short pieces of text inside it, and smaller ones just beside it (tick labels,
      // then an axis title beyond them).
      Rect fig = box;
      bool prose = false;
      for (const auto& f : frags) {
        if (inside(f.box, box, 2) && f.words.size() >= 8) prose = true;
      }
      for (int round = 0; round < 2; ++round) {
        const double reach = 2.5 * body;
        const Rect around{fig.l - reach, fig.t - reach, fig.r + reach, fig.b + reach};
        for (const auto& f : frags) {
          if (!inside(f.box, around, 0) || f.words.size() > 6 || is_caption_start(make_line(f.words).text)) continue;
          if (inside(f.box, box, 2) ? f.size <= body * 1.05 : f.size < body * 0.95) fig = unite(fig, f.box);
        }
      }
      if (prose || std::max(fig.width(), fig.height()) < 50 || !picture_sized(fig, 20, 50 * 40)) continue;
      out.push_back(fig);
    }
  }
  return out;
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
std::vector<Unit> column_order(std::vector<Unit> units, double g, double text_right) {
  std::stable_sort(units.begin(), units.end(), [](const Unit& a, const Unit& b) { return a.box.t < b.box.t; });
  // A display formula of the left column that overflows a little into the gutter or beyond is
  // still the left column's: only what reaches well into the right column spans both.
  auto spans = [&](const Unit& u) { return u.box.l < g - 2 && u.box.r > g + std::max(2.0, 0.4 * (text_right - g)); };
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
    } else if (u.box.r <= g + 2 || u.box.l < g - 2) {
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

// The heads of a paper's front matter that journals set side by side or one under the other
// ("ABSTRACT" beside "KEYWORDS", "CCS CONCEPTS", "ACM Reference Format:"): each is a heading of its own.
bool front_matter_head(std::string_view text) {
  std::string t = core::text::to_lower(std::string(core::text::trim(text)));
  while (!t.empty() && (t.back() == ':' || t.back() == '.' || t.back() == ' ')) t.pop_back();
  for (std::string_view h : {"abstract", "keywords", "key words", "ccs concepts", "acm reference format", "index terms",
                             "general terms", "categories and subject descriptors"}) {
    if (t == h) return true;
  }
  return false;
}

// Lines: the fragments of one row inside one column are joined again (an equation and its number,
// a heading number and its title).
std::vector<Unit> line_units(std::vector<Fragment>& frags, std::optional<double> gutter) {
  std::vector<Unit> out;
  std::vector<bool> done(frags.size(), false);
  for (std::size_t i = 0; i < frags.size(); ++i) {
    if (done[i]) continue;
    std::vector<const Word*> words = frags[i].words;
    const Word* heading_number = nullptr;
    Rect box = frags[i].box;
    auto side = [&](const Rect& r) { return !gutter ? 0 : (r.r <= *gutter + 2 ? -1 : (r.l >= *gutter - 2 ? 1 : 0)); };
    for (std::size_t j = i + 1; j < frags.size() && j < i + 12; ++j) {
      // Level with the first piece itself, not only with what has been joined to it: a tall glyph
      // joined to a line would otherwise reach down over the lines below and glue them in.
      if (done[j] || !overlaps_vertically(frags[j].box, box, 0.5) || !overlaps_vertically(frags[j].box, frags[i].box, 0.5) ||
          side(frags[j].box) != side(box)) {
        continue;
      }
      // Only pieces the library read as one line, or read one right after the other, or where one
      // is a mere marker (a bullet, an item or heading number, an equation's number): a row of two
      // columns is two lines.
      const Word* last = words.back();
      const Word* next = frags[j].words.front();
      const bool number_first = heading_number_before(frags[i], frags[j]), number_last = heading_number_before(frags[j], frags[i]);
      const bool marker = is_marker_beside(frags[i], frags[j]) || is_marker_beside(frags[j], frags[i]) || number_first || number_last;
      if (!marker && next->line != last->line && next->order != last->order + 1 && last->order != next->order + 1) continue;
      // Pieces of other library lines read one after the other join only at a like height: a glyph
      // of a picture three lines tall beside a line is no part of it.
      if (!marker && next->line != last->line &&
          std::min(frags[j].box.height(), frags[i].box.height()) * 2.5 < std::max(frags[j].box.height(), frags[i].box.height())) {
        continue;
      }
      if (front_matter_head(make_line(frags[i].words).text) || front_matter_head(make_line(frags[j].words).text)) continue;
      done[j] = true;
      if (number_first || number_last) heading_number = (number_first ? frags[i] : frags[j]).words.front();
      words.insert(words.end(), frags[j].words.begin(), frags[j].words.end());
      box = unite(box, frags[j].box);
    }
    std::stable_sort(words.begin(), words.end(), [](const Word* a, const Word* b) { return a->box.l < b->box.l; });
    Unit u;
    u.line = make_line(words);
    u.box = box;
    u.order = 1e18;
    // A heading stands where the library reads its title: its number, read as a flow of its own,
    // may come before a float that stands between them in the library's reading.
    for (const Word* w : words) {
      if (w != heading_number) u.order = std::min<double>(u.order, w->order);
    }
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
  // "[표 1] ...", "<표 1> ...", "〈그림 2〉 ...", "[Table 2] ...": a bracketed label is a caption.
  static const std::pair<std::string_view, std::string_view> brackets[] = {{"[", "]"}, {"<", ">"}, {"〈", "〉"}, {"［", "］"}};
  for (auto [open, shut] : brackets) {
    if (!text.starts_with(open)) continue;
    std::size_t close = text.find(shut);
    if (close != std::string_view::npos && close < 24) {
      std::string_view inner = text.substr(open.size(), close - open.size());
      while (inner.starts_with(" ")) inner.remove_prefix(1);
      for (std::string_view w : {"표", "그림", "Table", "Figure", "Fig.", "图", "表"}) {
        if (!inner.starts_with(w)) continue;
        std::string_view number = inner.substr(w.size());
        while (number.starts_with(" ")) number.remove_prefix(1);
        if (!number.empty() && std::isdigit(static_cast<unsigned char>(number.front()))) return true;
      }
    }
  }
  static const std::string_view words[] = {"Figure", "Fig.", "FIGURE", "Fig", "Table", "TABLE", "Tab.", "Listing", "Algorithm", "Chart",
                                           "图", "表", "그림", "표"};
  for (auto w : words) {
    if (!text.starts_with(w)) continue;
    std::string_view rest = text.substr(w.size());
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (!rest.empty() && (std::isdigit(static_cast<unsigned char>(rest.front())) || rest.front() == 'S' || rest.front() == 'A')) {
      // "Table 1 shows ..." in running text: a caption has its label then a stop, colon or break.
      // A chapter's numbering joins its parts with a hyphen: "Fig. 1-2", "Table 2-1".
      std::size_t k = 0;
      while (k < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[k])) || rest[k] == '.' ||
                                 (rest[k] == '-' && k > 0 && k + 1 < rest.size() && std::isdigit(static_cast<unsigned char>(rest[k + 1]))))) {
        ++k;
      }
      std::string_view after = rest.substr(k);
      // A label in Chinese or Korean is followed by its title after a space: "图 1 系统结构", "표 1 비교".
      const bool cjk_label = static_cast<unsigned char>(w.front()) >= 0x80;
      if (cjk_label && after.size() > 1 && after.front() == ' ' && static_cast<unsigned char>(after[1]) >= 0x80 &&
          std::isdigit(static_cast<unsigned char>(rest.front()))) {
        return true;
      }
      if (after.empty() || after.front() == ':' || rest.substr(0, k).ends_with(".") || after.starts_with(" |") ||
          after.starts_with(". ") || after.starts_with(":")) {
        return true;
      }
      if (after.starts_with(" ") && after.size() > 1 && std::isupper(static_cast<unsigned char>(after[1]))) return true;
    }
  }
  return false;
}

// The float a caption's label names: "picture" for a figure, "table" for a table, else "".
std::string caption_kind(std::string_view text) {
  for (std::string_view open : {"[", "<", "〈", "［"}) {
    if (text.starts_with(open)) text.remove_prefix(open.size());
  }
  while (text.starts_with(" ")) text.remove_prefix(1);
  for (std::string_view w : {"Figure", "FIGURE", "Fig", "Chart", "图", "그림"}) {
    if (text.starts_with(w)) return "picture";
  }
  for (std::string_view w : {"Table", "TABLE", "Tab.", "表", "표"}) {
    if (text.starts_with(w)) return "table";
  }
  return "";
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

// A section number before a title that starts with a capital: "3", "2.1", "IV.", "A." ("1999" or
// "12.5" of running text are no section numbers).
bool numbered_title(std::string_view text) {
  // An appendix's subsections: "A.1 Part One".
  if (text.size() > 4 && std::isupper(static_cast<unsigned char>(text[0])) && text[1] == '.' &&
      std::isdigit(static_cast<unsigned char>(text[2]))) {
    std::size_t k = 2;
    while (k < text.size() && (std::isdigit(static_cast<unsigned char>(text[k])) || text[k] == '.')) ++k;
    return k + 1 < text.size() && text[k] == ' ' && std::isupper(static_cast<unsigned char>(text[k + 1]));
  }
  auto h = text::split_heading(text, false);
  if (!h.number || h.title.empty() || char_count(h.title) > 110) return false;
  const auto first = text::code_points(h.title).front();
  if (first < 0x80 ? !std::isupper(static_cast<int>(first)) : !text::is_alphanumeric(first)) return false;
  const std::string& n = *h.number;
  if (std::isdigit(static_cast<unsigned char>(n.front()))) {
    std::size_t top = 0, k = 0;
    while (k < n.size() && std::isdigit(static_cast<unsigned char>(n[k]))) top = top * 10 + static_cast<std::size_t>(n[k++] - '0');
    if (top == 0 || top > 40) return false;
    // "2.5 times" of running text: a decimal, not a subsection, when its title reads on in lower case
    // — the capital checked above — or its part after the point has a leading zero.
    if (k + 1 < n.size() && n[k] == '.' && n[k + 1] == '0') return false;
  }
  return true;
}

// Every letter a capital, and at least four of them: "REFERENCES", "II. MATH AND EQUATIONS".
bool all_capitals(std::string_view text) {
  std::size_t upper = 0;
  for (char32_t c : text::code_points(text)) {
    if (c < 0x80 && std::islower(static_cast<int>(c))) return false;
    if (c < 0x80 && std::isupper(static_cast<int>(c))) ++upper;
  }
  return upper >= 4;
}

// A heading line stands out from the body text by its size or weight, or by a section number in
// a face of its own: a large line; a bold one of the body's size; a smaller bold line (journals
// set their heads a point below the body) that is numbered or in capitals; an italic numbered one.
// Sentences are not headings: a line ending in a full stop is one only when numbered and bold.
bool heading_line(const Line& line, double body) {
  const std::size_t chars = char_count(line.text);
  if (chars == 0 || chars >= 160) return false;
  const bool large = line.size >= body * 1.15;
  const bool small = line.size <= body * 0.9;
  const bool tiny = line.size < body * 0.8;
  const bool numbered = numbered_title(line.text);
  const auto marker = list_marker(line.text);
  bool styled = large || ((line.bold || line.size >= body * 1.07) && !small && (!marker || chars < 80));
  if (!styled && line.bold && small && !tiny && chars < 100) styled = numbered || all_capitals(line.text);
  if (!styled && line.italic && !small && numbered && chars < 80) styled = true;
  if (!styled) return false;
  // A line that starts in lower case or breaks a word at its end is inside a sentence.
  const char32_t first = text::code_points(line.text).front();
  if ((first < 0x80 && std::islower(static_cast<int>(first))) || line.text.ends_with("-")) return false;
  if (line.text.ends_with(".")) return numbered && line.bold && chars < 100;
  return true;
}

// An unnumbered head set in italics at the body's size (a textbook's run of subheads): a short
// italic line of its own, starting with a capital and ending without punctuation, between lines
// that are not italic, with a blank above it or a line of upright text below it.
template <typename Units>
bool italic_head(const Units& units, std::size_t at, const Line& prev, double body) {
  const Line& line = units[at].line;
  const std::size_t chars = char_count(line.text);
  if (!line.italic || line.bold || chars < 3 || chars > 70 || line.size < body * 0.95 || line.size > body * 1.15) return false;
  if (line.math > 0 || list_marker(line.text) || text::split_heading(line.text, false).number) return false;
  const char32_t first = text::code_points(line.text).front();
  if (first >= 0x80 || !std::isupper(static_cast<int>(first))) return false;
  const char last = line.text.back();
  if (std::string_view(".,;:-!?").find(last) != std::string_view::npos) return false;
  if (at + 1 >= units.size() || units[at + 1].kind != decltype(units[at].kind)::Line) return false;
  const Line& next = units[at + 1].line;
  const double lead = line.size;
  const bool next_upright = !next.italic && next.box.t >= line.box.b - 0.5 && next.box.t - line.box.b < 1.5 * lead &&
                            std::abs(next.box.l - line.box.l) < 3 * lead && char_count(next.text) > chars;
  const bool gap_above = prev.text.empty() || line.box.t - prev.box.b > 0.6 * lead || prev.box.t > line.box.t;
  return next_upright && (!prev.italic || prev.text.empty()) && gap_above;
}

bool indented_line(const Line& line, const Line& prev) { return line.box.l > prev.box.l + 0.8 * line.size; }

// A small drawn figure with few labels leaves a blank between two lines of text of its column,
// taller than a paragraph's or a heading's spacing, that no picture fills and a label stands in.
bool blank_between_lines(const std::vector<Fragment>& frags, const std::vector<Rect>& pictures, double body) {
  double left = 1e18, right = -1e18;
  for (const auto& f : frags) left = std::min(left, f.box.l), right = std::max(right, f.box.r);
  const double width = right - left, middle = (left + right) / 2;
  if (!(width > 0)) return false;
  // Lines of text: more than a label's few words, wide, or a formula's. Each half of the text area is looked at
  // with the lines that stand in it, so one column's figure is not hidden by the other's text.
  for (int half = 0; half < 2; ++half) {
    std::vector<Rect> lines;
    for (const auto& f : frags) {
      const bool formula = std::any_of(f.words.begin(), f.words.end(), [](const Word* w) { return math_font(w->font); });
      if (f.words.size() < 4 && f.box.width() < 0.3 * width && !formula) continue;
      if (half == 0 ? f.box.l >= middle : f.box.r <= middle) continue;
      lines.push_back(f.box);
    }
    std::sort(lines.begin(), lines.end(), [](const Rect& a, const Rect& b) { return a.t < b.t; });
    double reach = -1e18;
    for (const Rect& line : lines) {
      if (reach > -1e18 && line.t - reach >= 5 * body) {
        const Rect blank{half == 0 ? left : middle, reach, half == 0 ? middle : right, line.t};
        const bool filled = std::any_of(pictures.begin(), pictures.end(), [&](const Rect& p) {
          return std::min(p.b, blank.b) - std::max(p.t, blank.t) > 0.5 * blank.height() && p.r > blank.l && p.l < blank.r;
        });
        // With a label in it: a blank with no text at all is mostly only white space.
        const bool labelled = std::any_of(frags.begin(), frags.end(), [&](const Fragment& f) {
          const double x = (f.box.l + f.box.r) / 2, y = (f.box.t + f.box.b) / 2;
          return f.words.size() <= 3 && f.size <= body * 1.05 && x > blank.l && x < blank.r && y > blank.t && y < blank.b;
        });
        if (!filled && labelled) return true;
      }
      reach = std::max(reach, line.b);
    }
  }
  return false;
}

struct PageUnits {
  std::vector<Unit> units;
  std::vector<Rect> pictures;
  std::vector<std::optional<std::string>> crops;  // each picture's image, rendered with the page's layout
  double width = 0, height = 0;
};

// Renders a page's layout asks for ahead of its need, made by a thread that would wait meanwhile;
// a render no thread has taken when it is needed is made by the page's own thread.
struct Ahead {
  std::uint32_t page_no = 0;
  double scale = 1;
  Rect area;
  std::optional<GreyImage> image;
  bool threw = false;  // the render failed: the page's own thread renders again
  int state = 0;       // 0 to take, 1 being made, 2 made, 3 withdrawn
};

class AheadRenders {
 public:
  // The render, started: ended when `take` or `drop` answers or the handle goes.
  class Handle {
   public:
    Handle(const AheadRenders* owner, std::unique_ptr<Ahead> a) : owner_(owner), a_(std::move(a)) {}
    Handle(Handle&&) = default;
    Handle& operator=(Handle&&) = delete;
    ~Handle() { drop(); }
    const Rect& area() const { return a_->area; }
    // The image, made ahead or by `render` when no thread took it (or its render failed).
    template <typename Render>
    std::optional<GreyImage> take(const Render& render) {
      if (!a_) return render();
      const bool made = owner_->settle(*a_);
      std::unique_ptr<Ahead> a = std::move(a_);
      if (!made || a->threw) return render();
      return std::move(a->image);
    }
    void drop() {
      if (a_) owner_->settle(*a_);
      a_.reset();
    }

   private:
    const AheadRenders* owner_;
    std::unique_ptr<Ahead> a_;
  };
  AheadRenders(std::mutex& lock, std::condition_variable& changed, std::deque<Ahead*>& queue, const std::size_t& alive,
               const std::size_t& laying_out, const std::size_t& cropping, const std::size_t& rendering,
               const std::exception_ptr& failed)
      : lock_(lock), changed_(changed), queue_(queue), alive_(alive), laying_out_(laying_out), cropping_(cropping),
        rendering_(rendering), failed_(failed) {}
  // A thread is free now, or about to be (one still opening the file).
  bool free() const {
    std::lock_guard held(lock_);
    return !failed_ && alive_ > laying_out_ + cropping_ + rendering_;
  }
  std::optional<Handle> start(std::uint32_t page_no, double scale, const Rect& area) const {
    auto a = std::make_unique<Ahead>();
    a->page_no = page_no, a->scale = scale, a->area = area;
    std::lock_guard held(lock_);
    if (failed_) return std::nullopt;
    queue_.push_back(a.get());
    changed_.notify_all();
    return Handle(this, std::move(a));
  }

 private:
  // Withdraws the render when no thread has taken it, else waits until it is made; says whether
  // it was made.
  bool settle(Ahead& a) const {
    std::unique_lock held(lock_);
    if (a.state == 0) {
      std::erase(queue_, &a);
      a.state = 3;
      return false;
    }
    changed_.wait(held, [&] { return a.state == 2; });
    return true;
  }
  std::mutex& lock_;
  std::condition_variable& changed_;
  std::deque<Ahead*>& queue_;
  const std::size_t &alive_, &laying_out_, &cropping_, &rendering_;
  const std::exception_ptr& failed_;
};

// The tables a page's layout finds, with its column gutter and the text's extent.
struct PageTables {
  std::optional<double> gutter;
  std::vector<Unit> tables;
  double left = 0, right = 0;
};

// `lay_out(page, renderer, picture_found, ahead)` of every page, and then the image of each picture
// it found, on up to `threads` threads. The calling thread renders through `renderer`, each helper
// through a copy of the file opened for it; with no copy to be had the work left is done by the
// threads there are.
// Pages with images are laid out first, and a picture's image is made as soon as the layout settles
// the picture (an image drawn in the page before the page is rendered for its drawn figures, these
// when the page is laid out), by one thread at a time beside the layout of the pages left (the
// renders of images are taken one at a time by the PDF library's lock; the PNGs are encoded on any
// thread): the images of a page with many pictures are spread over the threads rather than made
// one after another. A thread with nothing else to do makes the renders a layout asks for ahead.
template <typename LayOut>
std::vector<PageUnits> for_each_page(const std::vector<PageText>& pages, const PdfFile* renderer, unsigned threads, const LayOut& lay_out) {
  std::vector<PageUnits> out(pages.size());
  std::vector<std::size_t> order(pages.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return pages[a].images.size() + pages[a].whole_page_picture > pages[b].images.size() + pages[b].whole_page_picture;
  });
  struct Crop {
    std::size_t page = 0, picture = 0;
    Rect box;
  };
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Crop> crops;       // pictures whose image is still to be made
  // The images made, by page and picture: a picture found early in its page's layout may have its
  // image before the page is laid out.
  std::vector<std::vector<std::optional<std::string>>> made(pages.size());
  std::size_t next = 0;         // into `order`
  std::size_t laying_out = 0;   // pages being laid out now
  std::size_t cropping = 0;     // images being made now
  std::size_t alive = 1;        // threads that work: this one, and each helper until its opening fails
  std::exception_ptr failed;
  std::deque<Ahead*> aheads;
  std::size_t rendering_ahead = 0;
  AheadRenders ahead(lock, changed, aheads, alive, laying_out, cropping, rendering_ahead, failed);
  auto work = [&](const PdfFile* file) {
    std::unique_lock held(lock);
    // Called inside a handler: the first failure stops every thread, and is rethrown once they end.
    auto give_up = [&](std::size_t& busy) {
      held.lock();
      if (!failed) failed = std::current_exception();
      next = order.size();
      crops.clear();
      --busy;
      changed.notify_all();
    };
    while (true) {
      // A render asked for ahead first: a page's layout will wait for it.
      if (file != nullptr && !aheads.empty()) {
        Ahead* a = aheads.front();
        aheads.pop_front();
        a->state = 1;
        ++rendering_ahead;
        held.unlock();
        std::optional<GreyImage> image;
        bool threw = false;
        try {
          image = file->render_grey(a->page_no, a->scale, a->area);
        } catch (const std::exception&) {
          threw = true;
        }
        held.lock();
        --rendering_ahead;
        a->image = std::move(image);
        a->threw = threw;
        a->state = 2;
        changed.notify_all();
        continue;
      }
      // An image is made when no other is, or when no page is left to lay out meanwhile.
      if (!crops.empty() && (cropping == 0 || next >= order.size())) {
        const Crop c = crops.front();
        crops.pop_front();
        ++cropping;
        held.unlock();
        std::optional<std::string> png;
        try {
          png = file->render_png(pages[c.page].page_no, c.box, picture_scale(c.box));
        } catch (...) {
          give_up(cropping);
          return;
        }
        held.lock();
        if (made[c.page].size() <= c.picture) made[c.page].resize(c.picture + 1);
        made[c.page][c.picture] = std::move(png);
        --cropping;
        changed.notify_all();
      } else if (next < order.size()) {
        const std::size_t i = order[next++];
        ++laying_out;
        held.unlock();
        std::optional<PageUnits> pu;
        // The pictures the layout settles before it renders the page are cropped meanwhile.
        std::size_t early = 0;
        auto found = [&](const Rect& box) {
          if (file == nullptr) return;
          std::lock_guard announce(lock);
          if (failed) return;
          crops.push_back(Crop{i, early++, box});
          changed.notify_all();
        };
        try {
          pu = lay_out(pages[i], file, found, ahead);
        } catch (...) {
          give_up(laying_out);
          return;
        }
        held.lock();
        --laying_out;
        out[i] = std::move(*pu);
        if (file != nullptr && !failed) {
          for (std::size_t k = early; k < out[i].pictures.size(); ++k) crops.push_back(Crop{i, k, out[i].pictures[k]});
        }
        changed.notify_all();
      } else if (crops.empty() && laying_out == 0) {
        return;
      } else {
        changed.wait(held);
      }
    }
  };
  std::vector<std::thread> helpers;
  // With pages to render, helpers beyond the pages make the renders asked for ahead, and crops.
  for (unsigned k = 1; k < threads && (k < pages.size() || renderer != nullptr); ++k) {
    {
      std::lock_guard counted(lock);
      ++alive;
    }
    auto gone = [&] {
      std::lock_guard counted(lock);
      --alive;
    };
    try {
      // Each helper opens the file for itself, so the openings run side by side with the first
      // pages' layout. A helper whose opening fails lays out nothing: the others take its pages.
      helpers.emplace_back([&work, renderer, gone] {
        if (renderer == nullptr) return work(nullptr);
        std::optional<core::Result<std::unique_ptr<PdfFile>>> own;
        try {
          own.emplace(renderer->reopen());
        } catch (const std::exception&) {
          return gone();
        }
        if (!*own) return gone();
        work((**own).get());
      });
    } catch (const std::system_error&) {
      gone();
      break;
    }
  }
  work(renderer);
  for (auto& h : helpers) h.join();
  if (failed) std::rethrow_exception(failed);
  if (renderer != nullptr) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i].crops = std::move(made[i]);
      out[i].crops.resize(out[i].pictures.size());
    }
  }
  return out;
}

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

AnalysedDoc analyse(const std::vector<PageText>& pages, const PdfFile* renderer, unsigned threads) {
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
  // A page is laid out on its own (the body size aside), so several are laid out at once; each
  // thread renders through its own `renderer`, an opening of the file that no other thread uses.
  auto lay_out = [&](const PageText& page, const PdfFile* renderer, const auto& picture_found, const auto& ahead) {
    PageUnits pu;
    pu.width = page.width;
    pu.height = page.height;
    auto frags = fragments_of(page);
    if (page.whole_page_picture) pu.pictures.push_back(Rect{0, 0, page.width, page.height});
    // Pictures: drawn images of a sensible size; text drawn over them belongs to the picture.
    for (const auto& img : page.images) {
      if (!picture_sized(img, 16, 24 * 24)) continue;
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
    for (const Rect& p : pu.pictures) picture_found(p);
    // The tables among the fragments beside the pictures (each column's own on a page with a
    // column gutter), the gutter and the text's extent; the fragments are left in reading place.
    auto tables_of = [&](std::vector<Fragment>& fr, const std::vector<Rect>& pictures) {
      PageTables out;
      if (!pictures.empty()) {  // the small labels inside a figure belong to the figure
        std::erase_if(fr, [&](const Fragment& f) {
          return std::any_of(pictures.begin(), pictures.end(), [&](const Rect& r) { return inside(f.box, r, 2); });
        });
      }
      out.left = page.width, out.right = 0;
      for (const auto& f : fr) out.left = std::min(out.left, f.box.l), out.right = std::max(out.right, f.box.r);
      const double left = out.left, right = out.right;
      out.gutter = find_gutter(fr, left, right);
      if (!out.gutter) {
        out.tables = find_tables(fr, std::max(1.0, right - left), false);
      } else {
        const double g = *out.gutter;
        // Tables of a two-column page are looked for in each column on its own.
        std::vector<Fragment> sides[3];
        for (auto& f : fr) sides[f.box.r <= g + 2 ? 0 : (f.box.l >= g - 2 ? 1 : 2)].push_back(std::move(f));
        for (int k = 0; k < 2; ++k) {
          auto in_side = find_tables(sides[k], std::max(1.0, k == 0 ? g - left : right - g), true);
          for (auto& t : in_side) out.tables.push_back(std::move(t));
        }
        fr.clear();
        for (auto& side : sides) {
          for (auto& f : side) fr.push_back(std::move(f));
        }
        std::stable_sort(fr.begin(), fr.end(), [](const Fragment& a, const Fragment& b) { return (a.box.t + a.box.b) < (b.box.t + b.box.b); });
      }
      return out;
    };
    constexpr double kRuleScale = 2;
    // Only the tables' area is rendered, with the margin the rule finder reads round each.
    auto area_of = [](const std::vector<Unit>& tables) {
      Rect area = tables.front().box;
      for (const auto& t : tables) {
        area.l = std::min(area.l, t.box.l - 6), area.r = std::max(area.r, t.box.r + 6);
        area.t = std::min(area.t, t.box.t - 8), area.b = std::max(area.b, t.box.b + 8);
      }
      return area;
    };
    decltype(ahead.start(0u, 1.0, Rect{})) rules_ahead;
    // A page with a run of short pieces of text, or a tall blank between its lines, may hold a drawn
    // figure and its labels.
    if (renderer != nullptr && !page.whole_page_picture) {
      const auto shorts = std::count_if(frags.begin(), frags.end(), [&](const Fragment& f) { return f.words.size() <= 3 && f.size <= body * 1.05; });
      if (shorts >= 6 || blank_between_lines(frags, pu.pictures, body)) {
        // The tables' render is asked for ahead, from the pictures known so far, while the page is
        // rendered for its drawn figures: it serves when the figures take no table's text away.
        if (ahead.free()) {
          auto copy = frags;
          const auto guess = tables_of(copy, pu.pictures);
          if (!guess.tables.empty()) {
            if (auto started = ahead.start(page.page_no, kRuleScale, area_of(guess.tables))) rules_ahead.emplace(std::move(*started));
          }
        }
        constexpr double kInkScale = 1;
        if (auto grey = renderer->render_grey(page.page_no, kInkScale)) {
          for (const Rect& fig : vector_figures(*grey, kInkScale, page, frags, pu.pictures, body)) {
            if (std::none_of(pu.pictures.begin(), pu.pictures.end(), [&](const Rect& r) { return inside(fig, r, 1); })) pu.pictures.push_back(fig);
          }
        }
      }
    }
    PageTables found = tables_of(frags, pu.pictures);
    const std::optional<double>& gutter = found.gutter;
    std::vector<Unit>& tables = found.tables;
    const double left = found.left, right = found.right;
    if (!tables.empty()) {
      std::optional<GreyImage> grey;
      const Rect area = area_of(tables);
      if (renderer != nullptr) {
        auto render = [&] { return renderer->render_grey(page.page_no, kRuleScale, area); };
        const bool same = rules_ahead && rules_ahead->area().l == area.l && rules_ahead->area().t == area.t &&
                          rules_ahead->area().r == area.r && rules_ahead->area().b == area.b;
        grey = same ? rules_ahead->take(render) : render();
      }
      for (auto& t : tables) {
        auto rules = grey ? horizontal_rules(*grey, kRuleScale, t) : std::vector<Rule>{};
        rebuild_grid(t, rules);
      }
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
      if (level_switches >= 3 && level_switches * 20 >= sided) pu.units = column_order(std::move(pu.units), g, right);
    }
    return pu;
  };
  for (const auto& page : pages) doc.page_sizes.emplace_back(page.width, page.height);
  per_page = for_each_page(pages, renderer, threads, lay_out);

  // Running headers and footers: short lines in the top or bottom band that repeat on other pages
  // (numbers aside) or are page numbers.
  std::map<std::string, std::set<std::size_t>> band_texts;
  std::map<std::string, std::set<std::size_t>> header_texts;  // those at the top, of the body's size or smaller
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
      if (bands[p][i] == 1 && u.line.size <= body * 1.05) header_texts[digits_folded(u.line.text)].insert(p);
    }
  }

  // Where the body's text block ends: the lowest line or table outside the bands (pictures aside: a
  // page's background or a banner image may cover it whole), when two pages or more are filled down
  // to it, as a typeset frame's full pages are. A bottom band line that stands a line's height or
  // more below it, a line's height apart from the text above it (or under another such line), is
  // set apart from the text block as only a page's footer is: an author's address at the foot of
  // the first page, a publisher's address on the last. A footnote's lines stay with the note they
  // continue, and on pages that end where their text ends no block bottom is known.
  std::optional<double> block_bottom;
  {
    std::vector<double> lowest;
    for (std::size_t p = 0; p < per_page.size(); ++p) {
      double low = -1e18;
      for (std::size_t i = 0; i < per_page[p].units.size(); ++i) {
        if (bands[p][i] == 0 && per_page[p].units[i].kind != Unit::Kind::Picture) low = std::max(low, per_page[p].units[i].box.b);
      }
      if (low > -1e18) lowest.push_back(low);
    }
    if (!lowest.empty()) {
      const double bottom = *std::max_element(lowest.begin(), lowest.end());
      const auto full = std::count_if(lowest.begin(), lowest.end(), [&](double b) { return b >= bottom - 0.5 * body; });
      if (full >= 2) block_bottom = bottom;
    }
  }
  std::vector<std::vector<bool>> footer_below_block(per_page.size());
  for (std::size_t p = 0; p < per_page.size(); ++p) {
    const auto& units = per_page[p].units;
    footer_below_block[p].assign(units.size(), false);
    if (!block_bottom) continue;
    // From the block downwards, so each line's neighbour above is decided before it.
    std::vector<std::size_t> order(units.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return units[a].box.t < units[b].box.t; });
    for (std::size_t i : order) {
      const Unit& u = units[i];
      const double lead = u.line.size;
      if (bands[p][i] != 2 || u.box.t < *block_bottom + lead) continue;
      std::optional<std::size_t> above;
      for (std::size_t k = 0; k < units.size(); ++k) {
        if (k != i && units[k].box.b <= u.box.t + 0.5 && (!above || units[k].box.b > units[*above].box.b)) above = k;
      }
      footer_below_block[p][i] = !above || u.box.t - units[*above].box.b >= lead || footer_below_block[p][*above];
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
    PageUnits& pu = per_page[p];  // its crops are handed on to the blocks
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
      // A run of bold lines longer than a heading's is a paragraph set in bold (a lead paragraph).
      if (cur.label == "section_header" && lines.size() >= 3 && !(lines.size() == 3 && numbered_title(lines.front()))) {
        cur.label = "text";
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
          b.image_scale = picture_scale(u.box);
          // The crop made with the page's layout is moved on (a long paper's images are held once).
          bool cropped = false;
          for (std::size_t k = 0; k < pu.crops.size() && !cropped; ++k) {
            const Rect& r = pu.pictures[k];
            if (pu.crops[k] && r.l == u.box.l && r.t == u.box.t && r.r == u.box.r && r.b == u.box.b) {
              b.image_png = std::move(pu.crops[k]);
              pu.crops[k].reset();
              cropped = true;
            }
          }
          if (!cropped && renderer != nullptr) b.image_png = renderer->render_png(page_no, u.box, b.image_scale);
        }
        blocks.push_back(std::move(b));
        continue;
      }
      const Line& line = u.line;
      const int band = bands[p][ui];
      // A series' name that runs as the header of other pages, set as a banner near the top of
      // one page (the first, in large type), is the same page furniture; the paper's title is not.
      if (band != 2 && u.box.b < 0.25 * pu.height && char_count(line.text) < 120 && !(p == 0 && line.size >= max_title_size - 0.25)) {
        std::size_t letters = 0;
        for (char32_t c : text::code_points(line.text)) letters += text::is_alphanumeric(c) && !(c >= '0' && c <= '9') ? 1 : 0;
        auto heads = header_texts.find(digits_folded(line.text));
        if (letters >= 2 && heads != header_texts.end() && heads->second.size() - heads->second.count(p) >= 2) {
          flush();
          Block b;
          b.label = "page_header";
          b.text = line.text;
          b.page_no = page_no;
          b.box = line.box;
          blocks.push_back(std::move(b));
          continue;
        }
      }
      if (band != 0) {
        const std::string key = digits_folded(line.text);
        const bool repeated = band_texts[key].size() >= 2;
        // A small line alone at the top is a running header even on a single page; at the bottom
        // it may be a footnote, so there only repeated lines and page numbers count.
        const bool small_top = band == 1 && line.size < body * 0.95;
        if ((repeated || is_page_number(line.text) || small_top || footer_below_block[p][ui]) && line.size <= body * 1.05 &&
            char_count(line.text) < 120) {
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
      } else if (heading_line(line, body) || italic_head(pu.units, ui, prev_line, body)) {
        label = "section_header";
      } else if (note_like) {
        label = "footnote";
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
            // A numbered line opens a heading of its own ("A Research Methods" then "A.1 Part One").
            continues = (label == cur.label || (cur.label == "title" && label == "section_header")) && same_size &&
                        !front_matter_head(prev_line.text) &&
                        !(front_matter_head(line.text) && !(!lines.empty() && numbered_title(lines.front()))) &&
                        line.bold == prev_line.bold && (cur.label == "section_header" || lines.size() < 3) &&
                        !(cur.label == "section_header" && numbered_title(line.text) && !text::split_heading(prev_line.text, false).title.empty());
            // A bold line that reads on into lower-case body lines opened a paragraph.
            if (!continues && cur.label == "section_header" && label == "text" && same_size && !indented_line(line, prev_line) &&
                !line.text.empty() && std::islower(static_cast<unsigned char>(line.text.front()))) {
              cur.label = "text";
              continues = true;
            }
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
      // A formula keeps its exponents and indices marked ("a^2", "x_{ij}"); prose keeps its text.
      std::string t = label == "formula" && !line.rtl ? line.scripted : line.text;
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

    // A section number set apart from its title (in a box of its own, or in a column of numbers
    // before the titles) is joined to the title beside it on its row, else to the one just below.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      Block& num = blocks[i];
      if (num.label != "section_header") continue;
      auto h = text::split_heading(num.text, false);
      if (!h.number || !h.title.empty() || num.text.size() > 6) continue;
      std::optional<std::size_t> best;
      double best_cost = 1e18;
      for (std::size_t j = 0; j < blocks.size(); ++j) {
        const Block& t = blocks[j];
        if (j == i || t.label != "section_header" || text::split_heading(t.text, false).number) continue;
        const double lead = std::max(4.0, num.box.height());
        double cost = 1e18;
        if (overlaps_vertically(num.box, t.box, 0.5) && t.box.l >= num.box.r - 1 && t.box.l - num.box.r < 8 * lead) {
          cost = t.box.l - num.box.r;
        } else if (j == i + 1 && t.box.t >= num.box.t && t.box.t - num.box.b < 1.5 * lead && t.box.l < num.box.r + 4 * lead) {
          cost = 1000 + t.box.t - num.box.b;
        }
        if (cost < best_cost) best_cost = cost, best = j;
      }
      if (!best) continue;
      Block& t = blocks[*best];
      t.text = num.text + " " + t.text;
      t.box = unite(t.box, num.box);
      num.label.clear();
    }
    std::erase_if(blocks, [](const Block& b) { return b.label.empty(); });

    // Section levels: the heading number's depth, else 1.
    for (auto& b : blocks) {
      if (b.label == "section_header") b.level = static_cast<std::uint32_t>(heading_depth(b.text).value_or(1));
    }
    // Captions go with the nearest float of the kind their label names ("Figure 2" a picture,
    // "Table 1" a table), else with the nearest table or picture on the page.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (blocks[i].label != "caption") continue;
      const std::string kind = caption_kind(blocks[i].text);
      std::optional<std::size_t> best_float;
      for (int pass = kind.empty() ? 1 : 0; pass < 2 && !best_float; ++pass) {
        double best_dist = pu.height * 0.25;
        for (std::size_t j = 0; j < blocks.size(); ++j) {
          if ((blocks[j].label != "table" && blocks[j].label != "picture") || blocks[j].caption) continue;
          if (pass == 0 && blocks[j].label != kind) continue;
          double dist = std::min(std::abs(blocks[j].box.t - blocks[i].box.b), std::abs(blocks[i].box.t - blocks[j].box.b));
          if (dist < best_dist) best_dist = dist, best_float = j;
        }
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
