/*
 * Places a table's cells on a grid of limited size and writes the grid row by row as HTML, along
 * with one line of plain text per written row. Each grid slot holds the index of the cell that
 * covers it, so a spanning cell is written once, at its top left slot, and the slots it covers
 * elsewhere write nothing.
 */
#include "paper_engine/emit/table.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "paper_engine/text.hpp"

namespace vessa::paper_engine::emit::table {
namespace {
// A converter error (a huge span or offset) must not make the grid or the page huge.
constexpr std::uint64_t kMaxRows = 2000;
constexpr std::uint64_t kMaxCols = 500;
constexpr std::uint64_t kMaxSlots = 100000;
constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);

// A cell's position and spans after clipping to the grid. The pointer refers into the caller's
// table data.
struct Placed {
  const TableCell* cell;
  std::size_t index;
  std::uint64_t row, col, row_span, col_span;
};

std::string cell_content(std::string_view text) {
  // Escaping comes first; done later, it would escape the line break tags added below.
  std::string escaped = text::escape(core::text::trim(text));
  std::string out;
  for (char c : escaped) {
    if (c == '\n') {
      out += "<br/>";
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

std::pair<std::string, std::vector<std::string>> build_table(const TableData* data) {
  if (data == nullptr || data->table_cells.empty()) return {};
  const auto& cells = data->table_cells;
  std::uint64_t need_rows = 0, need_cols = 0;
  for (const auto& c : cells) {
    // A span of 0 counts as 1: offset 2 with span 0 needs 3 rows. The declared sizes below are
    // used only if they are at least this large.
    need_rows = std::max<std::uint64_t>(need_rows, std::max<std::uint64_t>(c.row_span, 1) + c.start_row_offset_idx);
    need_cols = std::max<std::uint64_t>(need_cols, std::max<std::uint64_t>(c.col_span, 1) + c.start_col_offset_idx);
  }
  std::uint64_t rows = data->num_rows && *data->num_rows >= need_rows ? *data->num_rows : need_rows;
  std::uint64_t cols = data->num_cols && *data->num_cols >= need_cols ? *data->num_cols : need_cols;
  rows = std::min(rows, kMaxRows);
  // Columns are then halved until the slots fit: 2000 by 500 goes to 250, 125, 62 and ends at 31,
  // which makes 62000 slots.
  cols = std::min(cols, kMaxCols);
  while (rows * cols > kMaxSlots) cols /= 2;

  std::vector<std::size_t> grid(rows * cols, kEmpty);
  std::vector<Placed> placed;
  placed.reserve(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const auto& c = cells[i];
    std::uint64_t rs = std::min<std::uint64_t>(std::max<std::uint64_t>(c.row_span, 1), rows);
    // The span was clipped first, so rows - rs cannot go below zero. A cell past the edge is moved
    // back inside: with 2000 rows, offset 5000 and span 1 end up at row 1999.
    std::uint64_t r0 = std::min<std::uint64_t>(c.start_row_offset_idx, rows - rs);
    std::uint64_t cs = std::min<std::uint64_t>(std::max<std::uint64_t>(c.col_span, 1), cols);
    std::uint64_t c0 = std::min<std::uint64_t>(c.start_col_offset_idx, cols - cs);
    for (std::uint64_t r = r0; r < r0 + rs; ++r) {
      // Where cells overlap, the later one takes the slot.
      for (std::uint64_t k = c0; k < c0 + cs; ++k) grid[r * cols + k] = i;
    }
    placed.push_back(Placed{&c, i, r0, c0, rs, cs});
  }

  std::vector<std::vector<const Placed*>> by_row(rows);
  for (const auto& p : placed) {
    // A cell whose first slot went to a later cell starts no row.
    if (grid[p.row * cols + p.col] == p.index) by_row[p.row].push_back(&p);
  }

  std::string html;
  std::vector<std::string> row_texts;
  bool body_started = false;
  bool head_open = false;  // all head rows share one thead
  for (std::uint64_t r = 0; r < rows; ++r) {
    const auto& starters = by_row[r];
    // A row where no cell starts gets neither HTML nor text, so an index into row_texts is not
    // always a grid row.
    if (starters.empty()) continue;
    bool head = false;
    if (!body_started) {
      std::size_t headers = 0;
      for (const Placed* p : starters) headers += p->cell->column_header.value_or(false) ? 1 : 0;
      // Half is enough: 1 header of 2 cells makes a head row, 1 of 3 does not. After the first
      // body row this is no longer asked.
      head = 2 * headers >= starters.size();
      if (head) {
        if (!head_open) html += "<thead class=\"ltx_thead\">\n";
        head_open = true;
      } else {
        if (head_open) html += "</thead>\n";
        head_open = false;
        html += "<tbody class=\"ltx_tbody\">\n";
        body_started = true;
      }
    }
    const char* tag = head ? "th" : "td";
    html += "<tr class=\"ltx_tr\">";
    std::vector<std::string> texts;
    for (std::uint64_t c = 0; c < cols;) {
      std::size_t slot = grid[r * cols + c];
      if (slot == kEmpty) {
        html += "<td class=\"ltx_td ltx_align_left\"></td>";
        ++c;
        continue;
      }
      const Placed& p = placed[slot];
      if (p.row == r && p.col == c) {
        std::string spans;
        if (p.row_span > 1) spans += " rowspan=\"" + std::to_string(p.row_span) + "\"";
        if (p.col_span > 1) spans += " colspan=\"" + std::to_string(p.col_span) + "\"";
        html += std::string("<") + tag + " class=\"ltx_td ltx_align_left\"" + spans + ">" + cell_content(p.cell->text) +
                "</" + tag + ">";
        std::string t(core::text::trim(p.cell->text));
        // Blank cells are left out, so "A", "" and "B" join to "A | B".
        if (!t.empty()) texts.push_back(std::move(t));
        c += p.col_span;
      } else {
        ++c;
      }
    }
    html += "</tr>\n";
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) joined += " | ";
      joined += texts[i];
    }
    row_texts.push_back(std::move(joined));
  }
  // Still open only when no body row followed the head.
  if (head_open) html += "</thead>\n";
  if (body_started) html += "</tbody>\n";
  return {std::move(html), std::move(row_texts)};
}

}  // namespace vessa::paper_engine::emit::table
