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


inline std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 1; i <= count; ++i) {
    if (i > 1) out += ", ";
    out += "?" + std::to_string(i);
  }
  return out;
}

template <class R>
std::string column_list(const std::vector<Column<R>>& columns) {
  std::string out;
  for (const auto& column : columns) {
    if (!out.empty()) out += ", ";
    out += column.name;
  }
  return out;
}

template <class R>
Result<R> read_row(const Statement& row, const std::vector<Column<R>>& columns) {
  // A select list in table order finds each column at its own place; the names are SQLite's own,
  // compared without copying them for every row.
  const int count = row.column_count();
  auto index_of = [&](std::size_t at, std::string_view name) -> Result<int> {
    if (static_cast<int>(at) < count && row.column_name_view(static_cast<int>(at)) == name) return static_cast<int>(at);
    for (int i = 0; i < count; ++i) {
      if (row.column_name_view(i) == name) return i;
    }
    return fail("Invalid column name: " + std::string(name));
  };
  R record{};
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (auto read = columns[c].read(record, row, index_of(c, columns[c].name)); !read)
      return std::unexpected(std::move(read.error()));
  }
  return record;
}

template <class R>
Result<std::vector<Param>> bound_values(const R& record, const std::vector<Column<R>>& columns) {
  std::vector<Param> out;
  out.reserve(columns.size());
  for (const auto& column : columns) {
    auto value = column.bind(record);
    if (!value) return std::unexpected(std::move(value.error()));
    out.push_back(std::move(*value));
  }
  return out;
}

namespace detail {
template <class R, class T, class Get, class Bind>
Column<R> member_column(std::string_view name, T R::*member, Get get, Bind bind) {
  return Column<R>{name,
                   [member, get](R& record, const Statement& row, const Result<int>& index) -> Status {
                     if (!index) return std::unexpected(index.error());
                     auto value = get(row, *index);
                     if (!value) return std::unexpected(std::move(value.error()));
                     record.*member = std::move(*value);
                     return {};
                   },
                   [member, bind](const R& record) -> Result<Param> { return bind(record.*member); }};
}

inline Param as_param(const std::string& value) { return Param(value); }
inline Param as_param(std::int64_t value) { return Param(value); }
inline Param as_param(double value) { return Param(value); }
inline Param as_param(bool value) { return param(value); }
inline Param as_param(const std::optional<std::string>& value) { return param(value); }

template <class R, class T, class Get>
Column<R> member_column(std::string_view name, T R::*member, Get get) {
  return member_column(name, member, get, [](const T& value) -> Result<Param> { return as_param(value); });
}
}  // namespace detail

template <class R>
Column<R> text_column(std::string_view name, std::string R::*member) {
  return detail::member_column(name, member, [](const Statement& row, int i) { return row.get_text(i); });
}

template <class R>
Column<R> opt_text_column(std::string_view name, std::optional<std::string> R::*member) {
  return detail::member_column(name, member, [](const Statement& row, int i) { return row.get_opt_text(i); });
}

template <class R>
Column<R> i64_column(std::string_view name, std::int64_t R::*member) {
  return detail::member_column(name, member, [](const Statement& row, int i) { return row.get_i64(i); });
}

template <class R>
Column<R> bool_column(std::string_view name, bool R::*member) {
  return detail::member_column(name, member, [](const Statement& row, int i) { return row.get_bool(i); });
}

template <class R>
Column<R> f64_column(std::string_view name, double R::*member) {
  return detail::member_column(name, member, [](const Statement& row, int i) { return row.get_f64(i); });
}

template <class R>
Column<R> text_or_empty_column(std::string_view name, std::string R::*member) {
  return detail::member_column(name, member, [](const Statement& row, int i) -> Result<std::string> {
    auto value = row.get_opt_text(i);
    if (!value) return std::unexpected(std::move(value.error()));
    return value->value_or(std::string());
  });
}

template <class R>
Column<R> keep_when_unreadable(Column<R> column) {
  auto strict = std::move(column.read);
  column.read = [strict](R& record, const Statement& row, const Result<int>& index) -> Status {
    const Status read = strict(record, row, index);
    // A failed read stored nothing, so the member keeps its value and the row reads on.
    return read.has_value() ? read : Status{};
  };
  return column;
}

}  // namespace vessa::core::sqlite
