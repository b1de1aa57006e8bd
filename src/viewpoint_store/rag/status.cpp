/*
 * Builds the index status from stored metadata and turns it into JSON. A status request overlays
 * live counts and the engine in use on the stored values, while a rebuild refreshes the indexes
 * first and then reports the metadata as stored. Both open their own connection and stop at the
 * first error, so a caller gets a whole status or none.
 */
#include "viewpoint_store/rag/status.hpp"

#include "core/text.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/rag/vector_table.hpp"

namespace vessa::viewpoint_store::rag {
namespace {
core::Result<core::sqlite::Connection> open_index(const std::filesystem::path& db_path) {
  return local_connection(db_path.string());
}

// Keeps a failed read apart from a missing value: the first is an error, the second an empty
// optional. Text that does not parse as a number also comes back empty, so callers treat it like a
// missing key.
core::Result<std::optional<std::uint64_t>> meta_number(const core::sqlite::Connection& connection, std::string_view key) {
  auto value = get_rag_index_meta(connection, key);
  if (!value) return core::fail(value.error());
  if (!*value) return std::optional<std::uint64_t>{};
  return parse_meta_number(**value);
}
}  // namespace

core::OrderedJson to_json(const DesktopRagSourceBreakdown& b) {
  core::OrderedJson out = core::OrderedJson::object();
  out["viewpoints"] = b.viewpoints;
  out["annotations"] = b.annotations;
  out["clips"] = b.clips;
  out["papers"] = b.papers;
  out["books"] = b.books;
  out["articles"] = b.articles;
  return out;
}

core::OrderedJson to_json(const DesktopRagIndexStatus& s) {
  core::OrderedJson out = core::OrderedJson::object();
  out["engine"] = s.engine;
  out["sourceCount"] = s.source_count;
  out["vectorCount"] = s.vector_count;
  out["embeddingDim"] = s.embedding_dim;
  out["sourceBreakdown"] = to_json(s.source_breakdown);
  // An absent duration or index time is written as null, so the key is still present in the
  // output.
  out["rebuildDurationMs"] = core::json::or_null(s.rebuild_duration_ms);
  out["indexedAt"] = core::json::or_null(s.indexed_at);
  return out;
}

std::optional<std::uint64_t> parse_meta_number(std::string_view text) { return core::text::parse_u64(text); }

// Missing metadata is not an error. The counts fall back to 0 and the dimension to 384, while the
// duration and index time stay empty because a made-up value would look like a real rebuild.
core::Result<DesktopRagIndexStatus> load_rag_index_status(const core::sqlite::Connection& connection) {
  DesktopRagIndexStatus status;
  auto breakdown = build_rag_source_breakdown(connection);
  if (!breakdown) return core::fail(breakdown.error());
  status.source_breakdown = *breakdown;
  auto engine = get_rag_index_meta(connection, "engine");
  if (!engine) return core::fail(engine.error());
  status.engine = engine->value_or("native-table");
  auto sources = meta_number(connection, "source_count");
  if (!sources) return core::fail(sources.error());
  status.source_count = sources->value_or(0);
  auto vectors = meta_number(connection, "vector_count");
  if (!vectors) return core::fail(vectors.error());
  status.vector_count = vectors->value_or(0);
  auto dim = meta_number(connection, "embedding_dim");
  if (!dim) return core::fail(dim.error());
  status.embedding_dim = dim->value_or(384);
  auto duration = meta_number(connection, "rebuild_duration_ms");
  if (!duration) return core::fail(duration.error());
  status.rebuild_duration_ms = *duration;
  auto indexed_at = get_rag_index_meta(connection, "indexed_at");
  if (!indexed_at) return core::fail(indexed_at.error());
  status.indexed_at = *indexed_at;
  return status;
}

core::Result<DesktopRagIndexStatus> rag_index_status_at(const std::filesystem::path& db_path) {
  auto connection = open_index(db_path);
  if (!connection) return core::fail(connection.error());
  if (auto ready = ensure_rag_index_ready(*connection); !ready) return core::fail(ready.error());
  auto status = load_rag_index_status(*connection);
  if (!status) return status;
  auto sources = count_rag_sources(*connection);
  if (!sources) return core::fail(sources.error());
  // Replaces the stored count: with 10 in the metadata and 12 sources counted now, the status says
  // 12. The dimension, duration and index time keep their stored values.
  status->source_count = *sources;
  auto in_use = ensure_sqlite_vec_table(*connection);
  if (!in_use) return core::fail(in_use.error());
  status->engine = *in_use ? "sqlite-vec" : "native-table";
  // Needs the flag from the step above, so that the engine name and the vector count describe the
  // same choice of table.
  auto vectors = count_index_vectors(*connection, *in_use);
  if (!vectors) return core::fail(vectors.error());
  status->vector_count = *vectors;
  return status;
}

core::Result<DesktopRagIndexStatus> rebuild_rag_index_at(const std::filesystem::path& db_path) {
  auto connection = open_index(db_path);
  if (!connection) return core::fail(connection.error());
  if (auto rebuilt = refresh_local_rag_indexes(*connection); !rebuilt) return core::fail(rebuilt.error());
  return load_rag_index_status(*connection);
}

}  // namespace vessa::viewpoint_store::rag
