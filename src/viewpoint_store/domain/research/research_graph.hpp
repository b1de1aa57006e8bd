#pragma once
// A graph rebuild worked out on a read snapshot and written afterwards, so that the write lock is
// held only for the rows that differ from the stored graph.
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
};

// What write_workspace_graph would write on the data the connection reads now; writes nothing.
core::Result<GraphPlan> plan_workspace_graph(const core::sqlite::Connection& connection,
                                             const std::string& workspace_id);
// Writes the plan, inside the caller's write batch; valid only while the database is as it was read.
core::Status apply_workspace_graph(const core::sqlite::Connection& connection, const std::string& workspace_id,
                                   const GraphPlan& plan);

}  // namespace vessa::viewpoint_store::domain::workspace_research::detail
