#pragma once
// A converter table's cell list placed on a bounded grid and written as HTML rows.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "paper_engine/model.hpp"

namespace vessa::paper_engine::emit::table {

// The rows' HTML (head and body sections, without the table element) and one text per written row.
std::pair<std::string, std::vector<std::string>> build_table(const TableData* data);

}  // namespace vessa::paper_engine::emit::table
