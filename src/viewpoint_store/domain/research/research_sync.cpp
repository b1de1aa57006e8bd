#include "viewpoint_store/domain/research/research_sync.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <set>
#include <vector>

#include "viewpoint_store/domain/intelligence/intelligence_records.hpp"
#include "viewpoint_store/domain/research/research_graph.hpp"
#include "viewpoint_store/domain/research/research_support.hpp"
#include "viewpoint_store/domain/workspaces/workspace_text.hpp"

namespace vessa::viewpoint_store::domain {

namespace {

namespace sql = core::sqlite;
namespace research = workspace_research;
using core::Json;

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

// The rows of `query` (bound to the workspace), framed value by value so that no two row sets give
// the same text.
// `up_to`: when given, bound as ?2 (the tasks' query takes it as the highest rowid to read).
core::Status frame_rows(const sql::Connection& connection, std::string_view query, const std::string& workspace_id,
                        std::string& framed, std::optional<std::int64_t> up_to = std::nullopt) {
  auto statement = connection.prepare(query);
  if (!statement) return core::fail(statement.error());
  if (auto bound = statement->bind(1, workspace_id); !bound) return core::fail(bound.error());
  if (up_to) {
    if (auto bound = statement->bind(2, *up_to); !bound) return core::fail(bound.error());
  }
  const int columns = statement->column_count();
  // Texts and blobs are framed from SQLite's own buffers: tens of thousands of block texts would
  // otherwise each be copied once more on the way.
  auto append = [&framed](std::string_view value) {
    framed += std::to_string(value.size());
    framed += ':';
    framed += value;
  };
  while (true) {
    auto stepped = statement->step();
    if (!stepped) return core::fail(stepped.error());
    if (!*stepped) break;
    for (int i = 0; i < columns; ++i) {
      auto type = statement->column_type(i);
      framed += static_cast<char>('0' + static_cast<int>(type));
      if (type == sql::Type::Null) continue;
      if (type == sql::Type::Integer) {
        auto number = statement->get_i64(i);
        if (!number) return core::fail(number.error());
        append(std::to_string(*number));
      } else if (type == sql::Type::Real) {
        auto number = statement->get_f64(i);
        if (!number) return core::fail(number.error());
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%.17g", *number);
        append(buffer);
      } else {
        append(statement->bytes_view(i));
      }
    }
    framed += '\n';
  }
  framed += '\x1e';
  return {};
}

// The tasks are the last input: everything before them is the inputs' head. `kTaskOrder`: where a
// condition joins their query's.
constexpr std::size_t kTaskInput = 4;
constexpr std::size_t kTaskOrder = std::string_view(kGraphInputs[kTaskInput]).find(" ORDER BY");

// The framed values of the inputs before the tasks.
core::Status frame_input_head(const sql::Connection& connection, const std::string& workspace_id, std::string& framed) {
  for (std::size_t i = 0; i < kTaskInput; ++i) VESSA_CHECK(frame_rows(connection, kGraphInputs[i], workspace_id, framed));
  return {};
}

// The inputs a digest was made of: their framed values, the head's length within them.
struct FramedInputs {
  std::string framed;
  std::size_t head = 0;
  // The framing connection's data version while its write lock held the inputs as framed: while it
  // reads the same, no one else has committed since, and only that connection's own writes changed
  // anything. None when they were framed without the lock.
  std::optional<std::int64_t> locked_version;
};

// Every value the graph rebuild reads, framed; their digest is stored. The rebuild only upserts on
// unique keys (no delete, no random choice), so when these values are those of the last completed
// rebuild, another rebuild would only renew the stamps of rows that already hold what it would write.
core::Result<FramedInputs> frame_graph_inputs(const sql::Connection& connection, const std::string& workspace_id) {
  FramedInputs inputs;
  VESSA_CHECK(frame_input_head(connection, workspace_id, inputs.framed));
  inputs.head = inputs.framed.size();
  VESSA_CHECK(frame_rows(connection, kGraphInputs[kTaskInput], workspace_id, inputs.framed));
  return inputs;
}

// The inputs' hash closed by the graph's own size, as stored after a rebuild.
core::Result<std::string> graph_state(const sql::Connection& connection, const std::string& workspace_id,
                                      const std::string& inputs_hash) {
  std::string state = inputs_hash + "|";
  VESSA_CHECK(frame_rows(connection, kGraphInputs[std::size(kGraphInputs) - 1], workspace_id, state));
  return state;
}

std::optional<std::int64_t> data_version(const sql::Connection& connection) {
  auto version =
      connection.query_row("PRAGMA data_version", {}, [](const sql::Statement& row) { return row.get_i64(0); });
  if (!version) return std::nullopt;
  return *version;
}

void log_graph_rebuild(const sql::Connection& connection, const std::string& workspace_id) {
  (void)research::log_workspace_activity(connection, {workspace_id, "system", "graph_rebuild", std::string("workspace"),
                                                      workspace_id, "Workspace graph rebuilt.", core::Json::object()});
}

core::Status store_graph_state(const sql::Connection& connection, const std::string& workspace_id,
                               const std::string& inputs_hash) {
  VESSA_TRY(auto state, graph_state(connection, workspace_id, inputs_hash));
  VESSA_CHECK(connection.execute(
      "INSERT INTO workspace_research_sync_state (workspace_id, graph_inputs) VALUES (?1, ?2) "
      "ON CONFLICT(workspace_id) DO UPDATE SET graph_inputs = excluded.graph_inputs",
      {workspace_id, state}));
  return {};
}

// Rebuilds the graph unless its inputs are those of the last rebuild made here; then only the
// rebuild's activity entry is written, as the graph already is what a rebuild leaves.
// `log_unchanged`: whether a graph found up to date still gets the rebuild's activity entry.
// `settled`: given the inputs the stored digest was made of, when one was stored.
core::Status sync_graph(const sql::Connection& connection, const std::string& workspace_id, bool log_unchanged,
                        std::optional<FramedInputs>* settled = nullptr) {
  std::optional<FramedInputs> inputs;
  std::optional<std::int64_t> version;
  std::optional<research::detail::GraphPlan> plan;
  // One read snapshot for the digest and the stored state.
  VESSA_TRY(auto read, sql::Transaction::begin(connection, sql::Transaction::Mode::Deferred));
  version = data_version(connection);
  bool unchanged = false;
  if (auto framed = frame_graph_inputs(connection, workspace_id)) {
    auto state = graph_state(connection, workspace_id, hash_content(framed->framed));
    auto stored = connection.query_all(
        "SELECT graph_inputs FROM workspace_research_sync_state WHERE workspace_id = ?1", {workspace_id},
        [](const sql::Statement& row) { return row.get_text(0); });
    unchanged = state && stored && !stored->empty() && stored->front() == *state;
    inputs = std::move(*framed);
  }
  // The rebuild is read and worked out on this snapshot, outside the write lock; a plan that could
  // not be made leaves the rebuild to the write batch.
  if (!unchanged && version) {
    if (auto planned = research::detail::plan_workspace_graph(connection, workspace_id)) plan = std::move(*planned);
  }
  VESSA_CHECK(read.commit());
  if (unchanged) {
    if (settled) *settled = std::move(inputs);
    if (log_unchanged) log_graph_rebuild(connection, workspace_id);
    return {};
  }
  bool stored = false;
  // One commit for the rows that differ.
  VESSA_CHECK(research::detail::in_one_commit(connection, [&]() -> core::Status {
    // No one changes the inputs while the transaction holds the write lock. When someone committed
    // since they were read, they are digested again and the rebuild is made here from what is now.
    const auto locked = data_version(connection);
    const bool as_read = version && locked == version;
    if (inputs && !as_read) {
      auto again = frame_graph_inputs(connection, workspace_id);
      inputs = again ? std::optional<FramedInputs>(std::move(*again)) : std::nullopt;
    }
    if (inputs) inputs->locked_version = locked;
    if (as_read && plan) {
      VESSA_CHECK(research::detail::apply_workspace_graph(connection, workspace_id, *plan));
    } else {
      VESSA_CHECK(research::detail::write_workspace_graph(connection, workspace_id));
    }
    // The stored state only spares the next sync a rebuild; failing to store it costs one.
    stored = inputs && store_graph_state(connection, workspace_id, hash_content(inputs->framed));
    return {};
  }));
  if (settled && stored) *settled = std::move(inputs);
  log_graph_rebuild(connection, workspace_id);
  return {};
}

// The graph after the tasks of a rowid above `tasks_after` were added, when it was rebuilt from
// `settled` just before: when the other inputs and the older tasks are still those, the new tasks
// are taken alone and the digest of the whole inputs is stored again, as a rebuild would leave it;
// otherwise the graph is synchronised as a whole.
// `connection`: the one `settled` was framed on, when its steps since wrote none of the inputs but
// tasks of a rowid above `tasks_after`; then, unless someone else committed since, they are as
// framed without reading them again.
core::Status take_new_tasks(const sql::Connection& connection, const std::string& workspace_id,
                            const FramedInputs& settled, std::int64_t tasks_after) {
  bool taken = false;
  VESSA_CHECK(research::detail::in_one_commit(connection, [&]() -> core::Status {
    std::string head;
    if (settled.locked_version && data_version(connection) == settled.locked_version) {
      head = settled.framed.substr(0, settled.head);
    } else {
      VESSA_CHECK(frame_input_head(connection, workspace_id, head));
      if (std::string_view(settled.framed).substr(0, settled.head) != head) return {};
      std::string older;
      VESSA_CHECK(frame_rows(connection,
                             std::string(kGraphInputs[kTaskInput]).insert(kTaskOrder, " AND rowid <= ?2"),
                             workspace_id, older, tasks_after));
      if (std::string_view(settled.framed).substr(settled.head) != older) return {};
    }
    VESSA_CHECK(research::detail::update_workspace_graph(connection, workspace_id, {{}, tasks_after}));
    VESSA_CHECK(frame_rows(connection, kGraphInputs[kTaskInput], workspace_id, head));
    // As in a rebuild, a digest that could not be stored only costs the next sync a rebuild.
    if (!store_graph_state(connection, workspace_id, hash_content(head))) {
      VESSA_CHECK(connection.execute("DELETE FROM workspace_research_sync_state WHERE workspace_id = ?1",
                                     {workspace_id}));
    }
    taken = true;
    return {};
  }));
  if (!taken) return sync_graph(connection, workspace_id, false);
  log_graph_rebuild(connection, workspace_id);
  return {};
}

// The graph brought up to date with `changes` alone. The stored digest of the inputs goes with it:
// it names the inputs of the last whole rebuild, which these are no longer.
core::Status update_graph(const sql::Connection& connection, const std::string& workspace_id,
                          const research::detail::GraphChanges& changes) {
  VESSA_CHECK(research::detail::in_one_commit(connection, [&]() -> core::Status {
    VESSA_CHECK(connection.execute("DELETE FROM workspace_research_sync_state WHERE workspace_id = ?1", {workspace_id}));
    return research::detail::update_workspace_graph(connection, workspace_id, changes);
  }));
  log_graph_rebuild(connection, workspace_id);
  return {};
}

core::Result<std::int64_t> last_task_rowid(const sql::Connection& connection, const std::string& workspace_id) {
  return connection.query_row(
      "SELECT IFNULL(MAX(rowid), 0) FROM workspace_research_tasks WHERE workspace_id = ?1", {workspace_id},
      [](const sql::Statement& row) { return row.get_i64(0); });
}

// The merge conflicts of the changed files alone: the files' own conflicts, and the groups sharing a
// `vessa_id` that one of them is in now or was in when the group was last recorded. Each record is
// written by the one writer refresh_workspace_merge_conflicts uses; the records of other files hold what it
// would write already (it renews only their stamps).
core::Status refresh_merge_conflicts_for(const sql::Connection& connection, const std::string& workspace_id,
                                         const std::vector<std::string>& file_ids) {
  std::vector<DesktopWorkspaceFileRecord> files;
  std::set<std::string> vessa_ids;
  for (const auto& id : file_ids) {
    auto file = workspace_file_by_id(connection, id);
    if (!file) {
      if (file.error().is(core::ErrorKind::NotFound)) continue;
      return core::fail(file.error());
    }
    if (file->workspace_id != workspace_id) continue;
    if (file->vessa_id && !core::text::is_blank(*file->vessa_id)) vessa_ids.insert(*file->vessa_id);
    files.push_back(std::move(*file));
  }
  VESSA_TRY(auto recorded, connection.query_all(
                               "SELECT json_extract(snapshot_json, '$.vessaId') FROM workspace_merge_conflicts "
                               "WHERE workspace_id = ?1 AND conflict_kind = 'duplicate_vessa_id' AND "
                               "json_valid(snapshot_json) AND json_valid(secondary_file_ids_json) AND "
                               "(primary_file_id IN (SELECT value FROM json_each(?2)) OR EXISTS (SELECT 1 FROM "
                               "json_each(secondary_file_ids_json) s WHERE s.value IN (SELECT value FROM json_each(?2))))",
                               {workspace_id, research::detail::compact(Json(file_ids))},
                               [](const sql::Statement& row) { return row.get_opt_text(0); }));
  for (auto& id : recorded) {
    if (id && !core::text::is_blank(*id)) vessa_ids.insert(std::move(*id));
  }
  // The members of each group in the order of the file list the whole refresh goes by.
  std::map<std::string, std::vector<DesktopWorkspaceFileRecord>> groups;
  for (const auto& vessa_id : vessa_ids) {
    VESSA_TRY(auto members, connection.query_all("SELECT * FROM workspace_files WHERE workspace_id = ?1 AND "
                                                 "vessa_id = ?2 ORDER BY " + research::detail::newest("updated_at"),
                                                 {workspace_id, vessa_id}, workspace_file_from_row));
    groups.emplace(vessa_id, std::move(members));
  }
  std::vector<const DesktopWorkspaceFileRecord*> changed;
  for (const auto& file : files) changed.push_back(&file);
  research::VessaIdGroups member_groups;
  for (const auto& [vessa_id, members] : groups) {
    auto& group = member_groups[vessa_id];
    for (const auto& member : members) group.push_back(&member);
  }
  return research::detail::in_one_commit(
      connection, [&] { return research::write_merge_conflicts(connection, workspace_id, changed, member_groups); });
}

}  // namespace

core::Status sync_workspace_research_for_files(const Database& db, const std::string& workspace_id,
                                               const std::unordered_set<std::string>& file_ids) {
  std::vector<std::string> changed(file_ids.begin(), file_ids.end());
  std::sort(changed.begin(), changed.end());
  // One connection for every step: each new one reads the whole schema again before its first
  // statement, a fixed cost far above a step's own for a few files.
  VESSA_TRY(auto connection, db.connect());
  VESSA_CHECK(update_graph(connection, workspace_id, {changed, std::nullopt}));
  VESSA_TRY(auto tasks_before, last_task_rowid(connection, workspace_id));
  VESSA_CHECK(refresh_merge_conflicts_for(connection, workspace_id, changed));
  VESSA_CHECK(research::ensure_triage_tasks(connection, db, workspace_id));
  VESSA_CHECK(research::ensure_default_automation_rules(connection, workspace_id));
  // The triage step only adds tasks: those of a higher rowid are the graph's new inputs.
  VESSA_TRY(auto tasks_after, last_task_rowid(connection, workspace_id));
  if (tasks_after != tasks_before) VESSA_CHECK(update_graph(connection, workspace_id, {{}, tasks_before}));
  (void)research::log_workspace_activity(
      connection, {workspace_id, "system", "research_sync", std::string("workspace"), workspace_id,
                   "Plan 13 research operations refreshed.", core::Json::object()});
  return {};
}

core::Status sync_workspace_research(const Database& db, const std::string& workspace_id) {
  namespace research = workspace_research;
  std::optional<FramedInputs> settled;
  // Every step on one connection: the graph's inputs are then known unchanged but for its own tasks
  // as long as no other connection commits.
  VESSA_TRY(auto connection, db.connect());
  VESSA_CHECK(sync_graph(connection, workspace_id, true, &settled));
  // Of the graph's inputs, the steps below make only tasks.
  auto tasks = [&]() -> std::optional<std::string> {
    std::string framed;
    if (!frame_rows(connection, kGraphInputs[kTaskInput], workspace_id, framed)) return std::nullopt;
    return framed;
  };
  const auto before = tasks();
  auto tasks_before = last_task_rowid(connection, workspace_id);
  VESSA_CHECK(research::refresh_workspace_merge_conflicts(connection, workspace_id));
  VESSA_CHECK(research::ensure_triage_tasks(connection, db, workspace_id));
  VESSA_CHECK(research::ensure_default_automation_rules(connection, workspace_id));
  // The tasks just made are graph inputs: the graph takes them now, so the sync leaves nothing for
  // the next one to redo.
  if (!before || tasks() != before) {
    if (settled && tasks_before) {
      VESSA_CHECK(take_new_tasks(connection, workspace_id, *settled, *tasks_before));
    } else {
      VESSA_CHECK(sync_graph(connection, workspace_id, false));
    }
  }
  (void)research::log_workspace_activity(
      connection, {workspace_id, "system", "research_sync", std::string("workspace"), workspace_id,
                   "Plan 13 research operations refreshed.", core::Json::object()});
  return {};
}

}  // namespace vessa::viewpoint_store::domain
