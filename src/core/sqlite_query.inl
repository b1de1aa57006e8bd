#pragma once
// Template bodies of Connection::query_row / query_all (included at the end of sqlite.hpp).
#include <utility>

namespace vessa::core::sqlite {

template <class F>
auto Connection::query_row(std::string_view sql, std::initializer_list<Param> params, F&& map) const
    -> decltype(map(std::declval<const Statement&>())) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind_all(params); !bound) return std::unexpected(std::move(bound.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return fail(ErrorKind::NotFound, "Query returned no rows");
  return map(static_cast<const Statement&>(*stmt));
}

template <class F>
auto Connection::query_all(std::string_view sql, std::initializer_list<Param> params, F&& map) const
    -> Result<std::vector<typename decltype(map(std::declval<const Statement&>()))::value_type>> {
  using Value = typename decltype(map(std::declval<const Statement&>()))::value_type;
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind_all(params); !bound) return std::unexpected(std::move(bound.error()));
  std::vector<Value> rows;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto value = map(static_cast<const Statement&>(*stmt));
    if (!value) return std::unexpected(std::move(value.error()));
    rows.push_back(std::move(*value));
  }
  return rows;
}

}  // namespace vessa::core::sqlite
