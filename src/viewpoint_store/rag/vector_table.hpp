#pragma once
// The optional sqlite-vec copy of the stored embeddings, for nearest-neighbour queries. Every
// operation reports "unavailable" (false / nullopt) when the extension cannot be loaded.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "viewpoint_store/records.hpp"

namespace vessa::viewpoint_store::rag {

// Candidate files for the extension, in the order they are tried, duplicates removed.
std::vector<std::string> sqlite_vec_candidates();
// Loads the extension into the connection (loading is switched on only for each attempt).
bool load_sqlite_vec_extension(const core::sqlite::Connection& connection);

core::Result<bool> ensure_sqlite_vec_table(const core::sqlite::Connection& connection);
// Without writing: no value when the extension cannot be loaded, else whether the table is there in
// the form ensure_sqlite_vec_table makes it.
core::Result<std::optional<bool>> sqlite_vec_table_ready(const core::sqlite::Connection& connection);
core::Result<bool> sync_sqlite_vec_index(const core::sqlite::Connection& connection);
// The same contents from vectors the caller still holds (rowids of their `rag_embeddings` rows), so
// the stored JSON need not be parsed again.
core::Result<bool> sync_sqlite_vec_index(const core::sqlite::Connection& connection,
                                         const std::vector<std::pair<std::int64_t, const std::vector<float>*>>& rows);
core::Result<std::optional<std::uint64_t>> count_sqlite_vec_embeddings(const core::sqlite::Connection& connection);
// Nearest stored vectors to the query embedding: at most max(limit, 4), nearest first.
core::Result<std::optional<std::vector<DesktopLocalRagHitRecord>>> collect_sqlite_vec_hits(
    const core::sqlite::Connection& connection, std::string_view query, std::size_t limit);
// Same, with an embedding computed by the caller.
core::Result<std::optional<std::vector<DesktopLocalRagHitRecord>>> collect_sqlite_vec_hits_for_vector(
    const core::sqlite::Connection& connection, const std::vector<float>& query_vector, std::size_t limit);

// The k nearest vectors of the table by an exact scan of the extension's own storage, nearest first,
// each distance bit for bit the extension's. Nullopt where the extension must search itself: a
// version or table layout the scan does not copy, an unreadable chunk, or equal distances among the
// k + 1 nearest (the extension orders equals its own way).
struct SqliteVecNeighbour {
  double distance;
  std::int64_t rowid;
};
std::optional<std::vector<SqliteVecNeighbour>> scan_sqlite_vec_nearest(const core::sqlite::Connection& connection,
                                                                        const std::vector<float>& query_vector,
                                                                        std::size_t k);

// Vectors as sqlite-vec reads them: little-endian float32.
// A hit from a stored embedding row selected as kind, entity_id, title, citation, source_type,
// source_id, target_id, block_id, snippet, updated_at (score left to the caller).
core::Result<DesktopLocalRagHitRecord> embedding_row_to_hit(const core::sqlite::Statement& row);

core::sqlite::Blob float32_blob(const std::vector<float>& vector);
// Compact JSON array, each number the shortest text that reads back as the same float.
std::string vector_json(const std::vector<float>& vector);

}  // namespace vessa::viewpoint_store::rag
