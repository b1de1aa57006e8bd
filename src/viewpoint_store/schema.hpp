#pragma once
// The complete schema: one batch of CREATE ... IF NOT EXISTS statements and the column migrations
// that bring tables of older files up to the current column set.
#include <cstdint>
#include <span>
#include <string_view>

#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace vessa::viewpoint_store {

struct ColumnMigration {
  std::string_view table;
  std::string_view column;
  std::string_view definition;
};

// The first rowid of rag_workspace_pieces_fts: the other files' table counts its rowids up from 1, so
// the two never share one.
inline constexpr std::int64_t kWorkspacePieceFirstRowid = std::int64_t{1} << 48;

// Every table and index, without `idx_workspace_files_vessa`: that index names `vessa_id`, which an
// older `workspace_files` only gains from the migrations, so it is created after them.
extern const std::string_view kSchemaBatch;
extern const std::string_view kLateIndexes;
// The 62 steps, in the order they run.
std::span<const ColumnMigration> column_migrations();

// One migration step: adds the column unless PRAGMA table_info already lists it (exact, case-sensitive
// name). Table, column and definition are program texts, inserted as they are.
core::Status ensure_table_column(const core::sqlite::Connection& connection, std::string_view table,
                                 std::string_view column, std::string_view definition);

// Batch, migrations in order, then the late indexes; the first failure ends the run with its text.
core::Status apply_schema(core::sqlite::Connection& connection);

}  // namespace vessa::viewpoint_store
