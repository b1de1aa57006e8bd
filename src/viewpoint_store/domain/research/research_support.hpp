#pragma once
// Helpers the research operations share (not part of the module's interface).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/research/research.hpp"
#include "viewpoint_store/domain/workspaces/workspaces.hpp"

namespace vessa::viewpoint_store::domain::workspace_research::detail {
using core::sqlite::Connection;
using core::sqlite::Param;
using core::sqlite::Statement;

inline std::string new_id(std::string_view prefix) { return std::string(prefix) + core::new_ulid(); }

// The given limit lowered to `max`, else `fallback`; 0 stays 0.
inline std::int64_t list_limit(std::optional<std::uint64_t> limit, std::uint64_t fallback, std::uint64_t max) {
  return static_cast<std::int64_t>(limit ? std::min(*limit, max) : fallback);
}

// "ORDER BY" term for a time-stamp column, newest first by the time it denotes (the stored form trims
// fraction zeros, so text order alone puts "…:01Z" after "…:01.5Z").
inline std::string newest(std::string_view column) { return stamp_order_key(column) + " DESC"; }

// A kind or status filter applies when present, not blank and not exactly "all".
inline bool filter_applies(const OptText& filter) {
  return filter && !core::text::is_blank(*filter) && *filter != "all";
}

// Compact JSON, keys in byte order.
std::string compact(const Json& value);

// The path below the root (whole leading components removed; the whole path when it does not start
// with the root), as text with invalid UTF-8 replaced and backslashes turned into "/".
std::string relative_to_root(const std::filesystem::path& path, const std::filesystem::path& root);

// Runs `work` (returning core::Status) inside one transaction, so many small writes cost one disk
// sync. As if every statement had committed by itself, what it wrote before a failure is kept; the
// answer is the work's failure, else the commit's, so nothing is reported as stored that was not.
template <class Work>
core::Status in_one_commit(const Connection& connection, Work&& work) {
  VESSA_TRY(auto transaction, core::sqlite::Transaction::begin(connection));
  core::Status done = work();
  core::Status committed = transaction.commit();
  if (!done) return done;
  return committed;
}

// Upserts every node and edge the workspace's graph is derived from, inside the caller's batch;
// rows that already hold what it would write are left as they are, stamps included.
core::Status write_workspace_graph(const Connection& connection, const std::string& workspace_id);

// Writes `text` to `file` (when given) and then commits `transaction`, so a dossier's row and file
// agree. A failed write leaves the transaction uncommitted (its guard rolls it back) and is the inner
// status; a failed commit puts the file's earlier bytes back, or removes the file when there was
// none, and is the outer failure. `file` must already be resolved for writing (workspace_write_target).
core::Result<core::Status> commit_with_file(core::sqlite::Transaction& transaction,
                                            const std::optional<std::filesystem::path>& file, const std::string& text);

// The text a change of a dossier applies to: the dossier file's current text when the file exists and
// no longer matches the stored Markdown (the user edited it), else the stored Markdown. So an append
// never writes the database copy over a hand edit.
std::string dossier_base_text(const std::optional<std::filesystem::path>& file, const std::string& stored);

}  // namespace vessa::viewpoint_store::domain::workspace_research::detail
