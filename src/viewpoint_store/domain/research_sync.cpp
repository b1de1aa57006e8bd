#include "viewpoint_store/domain/research_sync.hpp"

#include <cstdio>
#include <iterator>

#include "viewpoint_store/domain/research_support.hpp"
#include "viewpoint_store/domain/workspace_text.hpp"

namespace vessa::viewpoint_store::domain {

namespace {

namespace sql = core::sqlite;

// What the graph of a workspace is built from, and the graph's own size.
constexpr const char* kGraphInputs[] = {
    "SELECT id, file_kind, relative_path, source_url, vessa_id, title, file_name FROM workspace_files "
    "WHERE workspace_id = ?1 ORDER BY rowid",
    "SELECT id, workspace_file_id, block_id, block_type, text FROM workspace_file_blocks WHERE workspace_id = ?1 "
    "ORDER BY rowid",
    "SELECT id, workspace_file_id, block_id, item_kind, entity_id, title, excerpt FROM workspace_review_items "
    "WHERE workspace_id = ?1 ORDER BY rowid",
    "SELECT id, title, query, source_file_ids_json FROM research_dossiers WHERE workspace_id = ?1 ORDER BY rowid",
    "SELECT id, task_kind, status, priority, title, detail, source_type, source_id, workspace_file_id, block_id, "
    "dossier_id FROM workspace_research_tasks WHERE workspace_id = ?1 AND status <> 'archived' ORDER BY rowid",
    "SELECT (SELECT COUNT(*) FROM workspace_graph_nodes WHERE workspace_id = ?1), "
    "(SELECT COUNT(*) FROM workspace_graph_edges WHERE workspace_id = ?1)",
};

constexpr std::string_view kSyncStateTable =
    "CREATE TABLE IF NOT EXISTS workspace_research_sync_state (workspace_id TEXT PRIMARY KEY, "
    "graph_inputs TEXT NOT NULL)";

// A digest of every value the graph rebuild reads. The rebuild only upserts on unique keys (no
// delete, no random choice), so when these values are those of the last completed rebuild, another
// rebuild would only renew the stamps of rows that already hold what it would write.
core::Result<std::string> graph_inputs_digest(const sql::Connection& connection, const std::string& workspace_id) {
  std::string framed;
  for (const char* query : kGraphInputs) {
    auto statement = connection.prepare(query);
    if (!statement) return core::fail(statement.error());
    if (auto bound = statement->bind(1, workspace_id); !bound) return core::fail(bound.error());
    while (true) {
      auto stepped = statement->step();
      if (!stepped) return core::fail(stepped.error());
      if (!*stepped) break;
      for (int i = 0; i < statement->column_count(); ++i) {
        auto type = statement->column_type(i);
        framed += static_cast<char>('0' + static_cast<int>(type));
        if (type == sql::Type::Null) continue;
        std::string value;
        if (type == sql::Type::Integer) {
          auto number = statement->get_i64(i);
          if (!number) return core::fail(number.error());
          value = std::to_string(*number);
        } else if (type == sql::Type::Real) {
          auto number = statement->get_f64(i);
          if (!number) return core::fail(number.error());
          char buffer[40];
          std::snprintf(buffer, sizeof buffer, "%.17g", *number);
          value = buffer;
        } else if (type == sql::Type::Text) {
          auto text = statement->get_text(i);
          if (!text) return core::fail(text.error());
          value = std::move(*text);
        } else {
          auto blob = statement->get_blob(i);
          if (!blob) return core::fail(blob.error());
          value.assign(blob->begin(), blob->end());
        }
        framed += std::to_string(value.size());
        framed += ':';
        framed += value;
      }
      framed += '\n';
    }
    framed += '\x1e';
    // The graph's size closes the inputs: the part before it is what the rebuild reads.
    if (query == kGraphInputs[std::size(kGraphInputs) - 2]) framed = hash_content(framed) + "|";
  }
  return framed;
}

std::string_view inputs_part(const std::string& digest) { return std::string_view(digest).substr(0, digest.find('|')); }

// Rebuilds the graph unless its inputs are those of the last rebuild made here; then only the
// rebuild's activity entry is written, as the graph already is what a rebuild leaves.
core::Status sync_graph(const std::optional<std::string>& db_path, const std::string& workspace_id) {
  namespace research = workspace_research;
  std::optional<std::string> digest;
  {
    RESEARCH_TRY(connection, local_connection(db_path));
    if (connection.execute(kSyncStateTable)) {
      if (auto computed = graph_inputs_digest(connection, workspace_id)) {
        auto stored = connection.query_all(
            "SELECT graph_inputs FROM workspace_research_sync_state WHERE workspace_id = ?1", {workspace_id},
            [](const sql::Statement& row) { return row.get_text(0); });
        if (stored && !stored->empty() && stored->front() == *computed) {
          (void)research::log_workspace_activity_at_connection(connection, workspace_id, "system", "graph_rebuild",
                                                               std::string("workspace"), workspace_id,
                                                               "Workspace graph rebuilt.", core::Json::object());
          return {};
        }
        digest = std::move(*computed);
      }
    }
  }
  RESEARCH_CHECK(research::rebuild_workspace_graph_at(db_path, workspace_id));
  if (!digest) return {};
  RESEARCH_TRY(connection, local_connection(db_path));
  // Taken again after the rebuild: a write by someone else in between must not be skipped next time.
  if (auto after = graph_inputs_digest(connection, workspace_id); after && inputs_part(*after) == inputs_part(*digest)) {
    digest = std::move(*after);
    (void)connection.execute(
        "INSERT INTO workspace_research_sync_state (workspace_id, graph_inputs) VALUES (?1, ?2) "
        "ON CONFLICT(workspace_id) DO UPDATE SET graph_inputs = excluded.graph_inputs",
        {workspace_id, *digest});
  }
  return {};
}

}  // namespace

core::Status sync_workspace_research_at(const std::optional<std::string>& db_path, const std::string& workspace_id) {
  namespace research = workspace_research;
  RESEARCH_CHECK(sync_graph(db_path, workspace_id));
  RESEARCH_CHECK(research::refresh_workspace_merge_conflicts_at(db_path, workspace_id));
  RESEARCH_CHECK(research::ensure_triage_tasks_at(db_path, workspace_id));
  RESEARCH_TRY(connection, local_connection(db_path));
  RESEARCH_CHECK(research::ensure_default_automation_rules(connection, workspace_id));
  (void)research::log_workspace_activity_at_connection(connection, workspace_id, "system", "research_sync",
                                                       std::string("workspace"), workspace_id,
                                                       "Plan 13 research operations refreshed.", core::Json::object());
  return {};
}

}  // namespace vessa::viewpoint_store::domain
