#pragma once
// A graph rebuild worked out on a read snapshot and written afterwards, so that the write lock is
// held only for the rows that differ from the stored graph.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace vessa::viewpoint_store::domain::workspace_research::detail {

struct GraphPlan {
  enum class Statement { NodeInsert, NodeUpdate, Edge };
  struct Write {
    Statement statement;
    std::vector<core::sqlite::Param> params;
  };
  std::vector<Write> writes;  // in the order a rebuild makes them
  bool gone_blocks = false;   // the graph holds nodes of blocks that no longer exist
  // A graph that held nothing gets a node per block and a "contains" edge from its file's node:
  // most of its rows, kept as made (not as bound values, a copy of every text each) and written
  // where they fall among `writes`, before the write at `blocks_at`.
  struct NewBlock {
    std::string node_id, entity_id, title;
    std::optional<std::string> summary;
    std::string metadata_json;
    std::string edge_id, file_node_id;  // no edge when the file has no node
  };
  std::vector<NewBlock> new_blocks;
  std::size_t blocks_at = 0;
  std::string stamp;  // what every row of the plan is stamped with
};

// What write_workspace_graph would write on the data the connection reads now; writes nothing.
core::Result<GraphPlan> plan_workspace_graph(const core::sqlite::Connection& connection,
                                             const std::string& workspace_id);
// Writes the plan, inside the caller's write batch; valid only while the database is as it was read.
core::Status apply_workspace_graph(const core::sqlite::Connection& connection, const std::string& workspace_id,
                                   const GraphPlan& plan);

// What changed since the graph was last what a rebuild makes: the files whose rows or blocks were
// written (added, edited, moved or deleted), and the tasks added since.
struct GraphChanges {
  std::vector<std::string> file_ids;
  std::optional<std::int64_t> tasks_after;  // tasks of a higher rowid are new; none: no task is
};
// Brings the graph up to date with those changes alone, reading and writing only the rows they
// touch, inside the caller's write batch. The graph is then what a rebuild would make, provided it
// was before the changes.
core::Status update_workspace_graph(const core::sqlite::Connection& connection, const std::string& workspace_id,
                                    const GraphChanges& changes);

}  // namespace vessa::viewpoint_store::domain::workspace_research::detail
