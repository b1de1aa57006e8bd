#pragma once
// The local search index: full rebuild from the library and workspace tables, and the small helpers
// that count sources and vectors and keep the index meta values.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "viewpoint_store/schema.hpp"

namespace vessa::viewpoint_store::rag {

// A workspace file's search text longer than two pieces is stored as several overlapping search rows
// (pieces) of about kWorkspaceSearchPieceBytes in a table of their own (rag_workspace_pieces_fts, rowids
// from kWorkspacePieceFirstRowid on), each written in a short transaction of its own by the workspace
// indexer: tokenizing one long row would hold the write lock for about 0.1 s a megabyte. A shorter
// text stays one row of rag_workspace_files_fts. Every other writer of the search rows (the syncs, the
// rebuilds) leaves a pieced file's rows to the indexer.
constexpr std::size_t kWorkspaceSearchPieceBytes = 1024 * 1024;
// How far each piece reaches into the next, so a phrase across a cut still lies whole in one piece.
constexpr std::size_t kWorkspaceSearchPieceOverlap = 16 * 1024;
inline bool workspace_search_text_in_pieces(std::size_t text_bytes) {
  return text_bytes > 2 * kWorkspaceSearchPieceBytes;
}

// A piece's filter of the short strings it holds (workspace_file_search_pieces.short_terms_filter),
// written with the piece: terms too short for trigrams are found by reading each piece's text, and the
// filter lets a search pass over a piece that certainly lacks them. It holds every character and every
// pair of consecutive characters of the piece's text, ASCII letters folded as the short-term scan
// folds them; a Bloom filter of 4 probes, sized to what the piece holds (at most 128 KiB).
core::sqlite::Blob workspace_piece_short_filter(std::string_view text);
// False only when the piece whose filter this is cannot hold `folded_term` (ASCII letters folded) where
// the short-term scan would find it. An empty filter (a piece written before filters were kept), one
// of an unknown layout and a term of more than two characters give true.
bool workspace_piece_may_hold(const std::uint8_t* filter, std::size_t filter_bytes, std::string_view folded_term);

// One library item prepared for `rag_embeddings`, only held in memory during a rebuild.
struct RagEmbeddingRecord {
  std::string kind;
  std::string entity_id;
  std::string embedding_text;
  std::string title;
  std::string citation;
  std::string updated_at;
  std::optional<std::string> source_type;
  std::optional<std::string> source_id;
  std::optional<std::string> target_id;
  std::optional<std::string> block_id;
};

struct DesktopRagSourceBreakdown {
  std::uint64_t viewpoints = 0;
  std::uint64_t annotations = 0;
  std::uint64_t clips = 0;
  std::uint64_t papers = 0;
  std::uint64_t books = 0;
  std::uint64_t articles = 0;  // article captures plus workspace files that are not deleted
  bool operator==(const DesktopRagSourceBreakdown&) const = default;
};

// Rebuilds every derived search structure on the caller's connection, reading everything it writes
// inside its one transaction (a savepoint when the caller already holds one). Rebuilds outside a
// caller's transaction are serialised inside the process.
core::Status refresh_local_rag_indexes(const core::sqlite::Connection& connection);

// The kinds of library record that get full-text rows and vectors.
enum class IndexedKind { Viewpoint, Annotation, Clip, Paper, Book };

// Brings one record's full-text row and vector in step with its stored row (written anew, or removed
// when the row is gone), inside the caller's transaction when it holds one, so the record and its
// index commit together. Falls back to a rebuild of the library's rows when the index cannot be kept
// up item by item (built by another embedder or an older layout, or the model failed just now); the
// workspace files' rows, which the scans keep, stay as they are.
core::Status update_record_index(const core::sqlite::Connection& connection, IndexedKind kind,
                                 const std::string& id);

// True when the index matches the library: per kind as many full-text rows and vectors as records,
// no row added behind its back, the current embedder, and the vector table as full as the vectors.
core::Result<bool> rag_index_in_step(const core::sqlite::Connection& connection);

// Rebuilds the library's rows unless rag_index_in_step (with no embeddable records: only when vectors
// are left over).
core::Status ensure_rag_index_ready(const core::sqlite::Connection& connection);
// The same; true when it rebuilt, so that work read from the index beforehand is read again.
core::Result<bool> ensure_rag_index_ready_rebuilt(const core::sqlite::Connection& connection);

// One workspace file's full-text row, written from its `workspace_files` row (none when the file is
// deleted, missing, or has no searchable text), inside the caller's transaction when it holds one.
// Workspace files get no vectors.
core::Status upsert_workspace_file_index(const core::sqlite::Connection& connection, const std::string& file_id);
// Removes one workspace file's full-text row.
core::Status remove_workspace_file_index(const core::sqlite::Connection& connection, const std::string& file_id);

// The searchable text of a workspace file built from its metadata: the texts that are not blank,
// unchanged, in the given order, joined by line feeds.
std::string workspace_file_search_content(std::string_view title, std::string_view relative_path,
                                          std::string_view source_url, std::string_view front_matter_json);

// Writes the rows of every workspace file that is not deleted; the caller empties the table first.
core::Status rebuild_workspace_file_fts(const core::sqlite::Connection& connection);

core::Status upsert_rag_embedding(const core::sqlite::Connection& connection, const RagEmbeddingRecord& record,
                                  const std::vector<float>& vector);
core::Status set_rag_index_meta(const core::sqlite::Connection& connection, std::string_view key,
                                std::string_view value);
core::Result<std::optional<std::string>> get_rag_index_meta(const core::sqlite::Connection& connection,
                                                            std::string_view key);
core::Result<std::uint64_t> count_table_rows(const core::sqlite::Connection& connection, std::string_view sql);
core::Result<DesktopRagSourceBreakdown> build_rag_source_breakdown(const core::sqlite::Connection& connection);
core::Result<std::uint64_t> count_rag_sources(const core::sqlite::Connection& connection);
core::Result<std::uint64_t> count_rag_embeddings(const core::sqlite::Connection& connection);
// The vector count as the rebuild takes it: the vector table's when it is in use and answers, else
// the rows of `rag_embeddings`.
core::Result<std::uint64_t> count_index_vectors(const core::sqlite::Connection& connection, bool vector_table_in_use);

}  // namespace vessa::viewpoint_store::rag
