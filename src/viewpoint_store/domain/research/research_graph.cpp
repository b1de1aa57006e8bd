// The knowledge graph of a workspace: derived nodes and edges, upserted on their unique keys and
// never deleted, so ids and user-set edge statuses survive every rebuild.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <map>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "viewpoint_store/domain/research/research_graph.hpp"
#include "core/json.hpp"
#include "viewpoint_store/domain/research/research_support.hpp"
#include "viewpoint_store/domain/workspaces/workspace_text.hpp"

namespace vessa::viewpoint_store::domain::workspace_research {
using namespace detail;

namespace {

// The single-row upserts renew the stamp on every call; callers read back "the newest edge" after
// one, so an unchanged row must still come out newest.
constexpr const char* kNodeUpsert =
    "INSERT INTO workspace_graph_nodes (id, workspace_id, node_kind, entity_id, title, summary, metadata_json, "
    "weight, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
    "ON CONFLICT(workspace_id, node_kind, entity_id) DO UPDATE SET title = excluded.title, "
    "summary = excluded.summary, metadata_json = excluded.metadata_json, weight = excluded.weight, "
    "updated_at = excluded.updated_at RETURNING id";
constexpr const char* kEdgeUpsert =
    "INSERT INTO workspace_graph_edges (id, workspace_id, source_node_id, target_node_id, edge_kind, confidence, "
    "evidence_json, created_by, status, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'confirmed', ?9, ?10) "
    "ON CONFLICT(workspace_id, source_node_id, target_node_id, edge_kind) DO UPDATE SET "
    "confidence = excluded.confidence, evidence_json = excluded.evidence_json, updated_at = excluded.updated_at";
// A rebuild rewrites tens of thousands of rows that mostly hold what it would write: it reads the
// workspace's node ids and a hash of every row's values beforehand, inserts the new rows and updates
// the others only where a value differs, so an unchanged row costs no statement and keeps its stamp.
// (No RETURNING here: measured, it made each insert of a large rebuild slower than the id lookup it
// would save.)
constexpr const char* kNodeInsert =
    "INSERT INTO workspace_graph_nodes (id, workspace_id, node_kind, entity_id, title, summary, metadata_json, "
    "weight, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)";
constexpr const char* kNodeUpdate =
    "UPDATE workspace_graph_nodes SET title = ?2, summary = ?3, metadata_json = ?4, weight = ?5, updated_at = ?6 "
    "WHERE id = ?1 AND (title IS NOT ?2 OR summary IS NOT ?3 OR metadata_json IS NOT ?4 OR weight IS NOT ?5)";
// A partial row read by column name: the columns a reader needs, in its own column table.
template <class R>
struct PartialRows {
  std::vector<core::sqlite::Column<R>> columns;
  std::string select;  // "SELECT <columns> FROM <table> WHERE workspace_id = ?1 ..."
  PartialRows(std::vector<core::sqlite::Column<R>> read, std::string_view from_where) : columns(std::move(read)) {
    select = "SELECT " + core::sqlite::column_list(columns) + " FROM " + std::string(from_where);
  }
  core::Result<R> read(const Statement& row) const { return core::sqlite::read_row(row, columns); }
  auto reader() const {
    return [this](const Statement& row) { return read(row); };
  }
};

// The stored values of a node and an edge that a rebuild compares with what it would write.
struct StoredNode {
  std::string node_kind, entity_id, id, title;
  OptText summary;
  std::string metadata_json;
  double weight = 0;
};
struct StoredEdge {
  std::string source_node_id, target_node_id, edge_kind;
  double confidence = 0;
  std::string evidence_json;
};

const PartialRows<StoredNode>& node_rows() {
  using core::sqlite::f64_column, core::sqlite::opt_text_column, core::sqlite::text_column;
  static const PartialRows<StoredNode> rows(
      {text_column("node_kind", &StoredNode::node_kind), text_column("entity_id", &StoredNode::entity_id),
       text_column("id", &StoredNode::id), text_column("title", &StoredNode::title),
       opt_text_column("summary", &StoredNode::summary), text_column("metadata_json", &StoredNode::metadata_json),
       f64_column("weight", &StoredNode::weight)},
      "workspace_graph_nodes WHERE workspace_id = ?1");
  return rows;
}
const PartialRows<StoredEdge>& edge_rows() {
  using core::sqlite::f64_column, core::sqlite::text_column;
  static const PartialRows<StoredEdge> rows(
      {text_column("source_node_id", &StoredEdge::source_node_id),
       text_column("target_node_id", &StoredEdge::target_node_id), text_column("edge_kind", &StoredEdge::edge_kind),
       f64_column("confidence", &StoredEdge::confidence), text_column("evidence_json", &StoredEdge::evidence_json)},
      "workspace_graph_edges WHERE workspace_id = ?1");
  return rows;
}
constexpr const char* kEdgeRefresh =
    "INSERT INTO workspace_graph_edges (id, workspace_id, source_node_id, target_node_id, edge_kind, confidence, "
    "evidence_json, created_by, status, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'confirmed', ?9, ?10) "
    "ON CONFLICT(workspace_id, source_node_id, target_node_id, edge_kind) DO UPDATE SET "
    "confidence = excluded.confidence, evidence_json = excluded.evidence_json, updated_at = excluded.updated_at "
    "WHERE confidence IS NOT excluded.confidence OR evidence_json IS NOT excluded.evidence_json";

Json opt_json(const OptText& value) { return value ? Json(*value) : Json(nullptr); }

// The statements of the graph's writes, prepared once rather than compiled per row.
class GraphWriter {
 public:
  // Renew: single upserts that renew every stamp. Refresh: a rebuild inside the caller's write
  // batch (so the preloaded ids stay those of the table until it ends). Plan: a Refresh that records
  // its writes in `plan` instead of making them. Lookup: Refresh's writes for a few rows, each row
  // read by its key when it is written instead of the whole graph beforehand.
  enum class Mode { Renew, Refresh, Plan, Lookup };

  static core::Result<GraphWriter> open(const Connection& connection, Mode mode, const std::string& workspace_id,
                                        GraphPlan* plan = nullptr) {
    GraphWriter writer;
    if (mode == Mode::Plan) writer.plan_ = plan;
    // A rebuild or update stamps the rows it writes with the time it began: one reading of the
    // clock, not one per row.
    if (mode != Mode::Renew) writer.now_ = core::current_timestamp();
    if (mode == Mode::Renew) {
      VESSA_TRY(auto node, connection.prepare(kNodeUpsert));
      VESSA_TRY(auto edge, connection.prepare(kEdgeUpsert));
      writer.node_ = std::move(node);
      writer.edge_ = std::move(edge);
      return writer;
    }
    VESSA_TRY(auto insert, connection.prepare(kNodeInsert));
    VESSA_TRY(auto update, connection.prepare(kNodeUpdate));
    VESSA_TRY(auto edge, connection.prepare(kEdgeRefresh));
    if (mode == Mode::Lookup) {
      // The edge statement itself leaves a row that holds its values as it is.
      VESSA_TRY(auto find, connection.prepare(node_rows().select + " AND node_kind = ?2 AND entity_id = ?3"));
      writer.lookup_ = true;
      writer.find_ = std::move(find);
      writer.node_ = std::move(insert);
      writer.update_ = std::move(update);
      writer.edge_ = std::move(edge);
      return writer;
    }
    writer.refresh_ = true;
    VESSA_TRY(auto nodes, connection.prepare(node_rows().select));
    VESSA_CHECK(nodes.bind(1, workspace_id));
    while (true) {
      VESSA_TRY(auto row, nodes.step());
      if (!row) break;
      VESSA_TRY(auto node, node_rows().read(nodes));
      if (node.node_kind == "block") writer.block_entities_.push_back(node.entity_id);
      writer.nodes_.emplace(key({node.node_kind, node.entity_id}),
                            Known{std::move(node.id), node_values(node.title, node.summary, node.metadata_json,
                                                                  node.weight)});
    }
    VESSA_TRY(auto edges, connection.prepare(edge_rows().select));
    VESSA_CHECK(edges.bind(1, workspace_id));
    while (true) {
      VESSA_TRY(auto row, edges.step());
      if (!row) break;
      VESSA_TRY(auto edge, edge_rows().read(edges));
      writer.edges_.emplace(key({edge.source_node_id, edge.target_node_id, edge.edge_kind}),
                            edge_values(edge.confidence, edge.evidence_json));
    }
    writer.fresh_ = writer.nodes_.empty() && writer.edges_.empty();
    writer.node_ = std::move(insert);
    writer.update_ = std::move(update);
    writer.edge_ = std::move(edge);
    return writer;
  }

  const std::vector<std::string>& block_entities() const { return block_entities_; }
  // Whether rows written once are recorded in a plan as they are, with nothing to compare: then a
  // block's node and edge go to the plan whole (plan_new_block), their texts moved, not copied.
  bool plans_once() const { return plan_ && fresh_; }
  void plan_new_block(GraphPlan::NewBlock block) {
    if (plan_->new_blocks.empty()) plan_->blocks_at = plan_->writes.size();
    plan_->stamp = now_;
    plan_->new_blocks.push_back(std::move(block));
  }
  // Whether the stored graph held no row of the workspace (Refresh and Plan).
  bool fresh() const { return fresh_; }

  // A row this rebuild writes once and never looks up again by its key (a block's node and its
  // "contains" edge): on a graph that held nothing for the workspace it cannot be there already, so
  // it is inserted straight, without an entry in the maps of known rows.
  enum class Key { Shared, Once };

  // What a row's values are compared by (see node_values and edge_values below).
  static std::string node_values_of(const std::string& title, const OptText& summary, const std::string& metadata,
                                    double weight) {
    return node_values(title, summary, metadata, weight);
  }
  static std::string edge_values_of(double confidence, const std::string& evidence) {
    return edge_values(confidence, evidence);
  }

  core::Result<std::string> node(const std::string& workspace_id, const std::string& kind,
                                 const std::string& entity_id, double weight, const std::string& title,
                                 const OptText& summary, const Json& metadata) {
    return node(workspace_id, kind, entity_id, weight, title, summary, compact(metadata), nullptr);
  }
  // The same with the metadata as written, and (when given) the row's values as node_values makes them.
  core::Result<std::string> node(const std::string& workspace_id, const std::string& kind,
                                 const std::string& entity_id, double weight, const std::string& title,
                                 const OptText& summary, const std::string& metadata_json,
                                 const std::string* made_values, Key once = Key::Shared,
                                 const std::string* made_id = nullptr) {
    const std::string now = now_.empty() ? core::current_timestamp() : now_;
    if (lookup_) return looked_up_node(workspace_id, kind, entity_id, weight, title, summary, metadata_json, now);
    if (!refresh_) {
      VESSA_CHECK(node_.bind_all({new_id("wgnode_"), workspace_id, kind, entity_id, title,
                                     core::sqlite::param(summary), metadata_json, weight, now, now}));
      return returned_id(node_);
    }
    const bool straight = fresh_ && once == Key::Once;
    std::string values;
    std::string node_key;
    if (!straight) {
      values = made_values ? *made_values : node_values(title, summary, metadata_json, weight);
      node_key = key({kind, entity_id});
    }
    if (auto known = straight ? nodes_.end() : nodes_.find(node_key); known != nodes_.end()) {
      if (known->second.values == values) return known->second.id;
      if (plan_) {
        plan_->writes.push_back({GraphPlan::Statement::NodeUpdate,
                                 params(known->second.id, title, core::sqlite::param(summary), metadata_json, weight,
                                        now)});
      } else {
        VESSA_CHECK(update_.bind_all({known->second.id, title, core::sqlite::param(summary), metadata_json, weight, now}));
        VESSA_CHECK(run(update_));
      }
      known->second.values = std::move(values);
      return known->second.id;
    }
    std::string id = made_id ? *made_id : new_id("wgnode_");
    if (plan_) {
      plan_->writes.push_back({GraphPlan::Statement::NodeInsert,
                               params(id, workspace_id, kind, entity_id, title, core::sqlite::param(summary),
                                      metadata_json, weight, now)});
    } else {
      VESSA_CHECK(node_.bind_all({id, workspace_id, kind, entity_id, title, core::sqlite::param(summary),
                                     metadata_json, weight, now}));
      VESSA_CHECK(run(node_));
    }
    if (!straight) nodes_.emplace(std::move(node_key), Known{id, std::move(values)});
    return id;
  }

  core::Status edge(const std::string& workspace_id, const std::string& source, const std::string& target,
                    double confidence, const std::string& kind, const Json& evidence, const std::string& created_by) {
    return edge(workspace_id, source, target, confidence, kind, compact(evidence), nullptr, created_by);
  }
  // The same with the evidence as written, and (when given) the row's values as edge_values makes them.
  core::Status edge(const std::string& workspace_id, const std::string& source, const std::string& target,
                    double confidence, const std::string& kind, const std::string& evidence_json,
                    const std::string* made_values, const std::string& created_by, Key once = Key::Shared,
                    const std::string* made_id = nullptr) {
    if (source == target) return {};
    std::string values;
    std::string edge_key;
    const bool straight = fresh_ && once == Key::Once;
    if (refresh_ && !straight) {
      values = made_values ? *made_values : edge_values(confidence, evidence_json);
      edge_key = key({source, target, kind});
      if (auto known = edges_.find(edge_key); known != edges_.end() && known->second == values) return {};
    }
    const std::string now = now_.empty() ? core::current_timestamp() : now_;
    if (plan_) {
      plan_->writes.push_back({GraphPlan::Statement::Edge,
                               params(made_id ? *made_id : new_id("wgedge_"), workspace_id, source, target, kind,
                                      confidence, evidence_json, created_by, now, now)});
    } else {
      VESSA_CHECK(edge_.bind_all({new_id("wgedge_"), workspace_id, source, target, kind, confidence, evidence_json,
                                     created_by, now, now}));
      VESSA_CHECK(run(edge_));
    }
    if (refresh_ && !straight) edges_[std::move(edge_key)] = std::move(values);
    return {};
  }

 private:
  struct Known {
    std::string id, values;
  };

  core::Result<std::string> looked_up_node(const std::string& workspace_id, const std::string& kind,
                                           const std::string& entity_id, double weight, const std::string& title,
                                           const OptText& summary, const std::string& metadata_json,
                                           const std::string& now) {
    std::optional<Known> known;
    VESSA_CHECK(find_.bind_all({workspace_id, kind, entity_id}));
    auto row = find_.step();
    if (row && *row) {
      auto read = [&]() -> core::Result<Known> {
        VESSA_TRY(auto stored, node_rows().read(find_));
        return Known{std::move(stored.id),
                     node_values(stored.title, stored.summary, stored.metadata_json, stored.weight)};
      }();
      if (read) {
        known = std::move(*read);
      } else {
        row = core::fail(read.error());
      }
    }
    auto reset = find_.reset();
    if (!row) return core::fail(row.error());
    if (!reset) return core::fail(reset.error());
    if (known) {
      if (known->values != node_values(title, summary, metadata_json, weight)) {
        VESSA_CHECK(update_.bind_all({known->id, title, core::sqlite::param(summary), metadata_json, weight, now}));
        VESSA_CHECK(run(update_));
      }
      return known->id;
    }
    std::string id = new_id("wgnode_");
    VESSA_CHECK(node_.bind_all({id, workspace_id, kind, entity_id, title, core::sqlite::param(summary), metadata_json,
                                weight, now}));
    VESSA_CHECK(run(node_));
    return id;
  }

  static std::string key(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto part : parts) {
      out += part;
      out += '\x1f';
    }
    return out;
  }
  // The value's bits: equal exactly when SQLite compares the two numbers equal (none is NaN, and a
  // stored integer weight is read back as the same double).
  static std::string number(double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value == 0.0 ? 0.0 : value);
    return std::string(reinterpret_cast<const char*>(&bits), sizeof bits);
  }
  // A hash of a row's written values, framed so that no two value lists give the same text.
  static std::string node_values(const std::string& title, const OptText& summary, const std::string& metadata,
                                 double weight) {
    std::string framed = std::to_string(title.size()) + ":" + title;
    framed += summary ? std::to_string(summary->size()) + ":" + *summary : std::string("-");
    framed += std::to_string(metadata.size()) + ":" + metadata + number(weight);
    return hash_content(framed);
  }
  static std::string edge_values(double confidence, const std::string& evidence) {
    return hash_content(std::to_string(evidence.size()) + ":" + evidence + number(confidence));
  }

  // A planned write's values, each copied once (a braced list would copy every text twice).
  template <class... Values>
  static std::vector<core::sqlite::Param> params(Values&&... values) {
    std::vector<core::sqlite::Param> out;
    out.reserve(sizeof...(values));
    (out.emplace_back(std::forward<Values>(values)), ...);
    return out;
  }

  // Runs the bound statement to its end and resets it.
  static core::Status run(Statement& stmt) {
    auto done = stmt.step();
    auto reset = stmt.reset();
    if (!done) return core::fail(done.error());
    if (!reset) return core::fail(reset.error());
    return {};
  }

  // The first column of the bound statement's first row, run to its end and reset.
  static core::Result<std::string> returned_id(Statement& stmt) {
    core::Result<std::string> id = core::fail(core::ErrorKind::NotFound, "Query returned no rows");
    auto row = stmt.step();
    if (!row) {
      id = core::fail(row.error());
    } else if (*row) {
      id = stmt.get_text(0);
      if (auto rest = stmt.step(); !rest) id = core::fail(rest.error());
    }
    if (auto reset = stmt.reset(); !reset && id) id = core::fail(reset.error());
    return id;
  }

  bool refresh_ = false;
  bool fresh_ = false;  // Refresh or Plan on a graph that held no row of the workspace
  bool lookup_ = false;
  std::string now_;  // the stamp of every row written (all but Renew)
  Statement find_;  // a node's id and values by its key (Lookup)
  GraphPlan* plan_ = nullptr;
  std::vector<std::string> block_entities_;  // entity ids of the stored block nodes (Refresh and Plan)
  Statement node_, update_, edge_;
  std::unordered_map<std::string, Known> nodes_;        // by node kind and entity id
  std::unordered_map<std::string, std::string> edges_;  // values by source, target and edge kind
};

Json source_evidence(const char* source) { return Json{{"source", source}}; }

struct FileRow {
  std::string id, file_kind, relative_path;
  OptText source_url, vessa_id, title;
  std::string file_name;
};
struct BlockRow {
  std::string id, file_id, block_id, block_type, text;
};
struct ReviewRow {
  std::string id, file_id;
  OptText block_id;
  std::string item_kind, entity_id, title;
  OptText excerpt;
};
struct DossierRow {
  std::string id, title;
  OptText query;
  std::string source_ids;
};
struct TaskRow {
  std::string id, kind, status;
  std::int64_t priority;
  std::string title;
  OptText detail, source_type, source_id, file_id, block_id, dossier_id;
};

core::Result<std::vector<DesktopWorkspaceGraphNode>> node_list(const Connection& connection,
                                                              const std::string& workspace_id,
                                                              const OptText& node_kind, std::int64_t limit) {
  if (filter_applies(node_kind)) {
    return connection.query_all(
        "SELECT * FROM workspace_graph_nodes WHERE workspace_id = ?1 AND node_kind = ?2 ORDER BY " + newest("updated_at") + " "
        "LIMIT ?3",
        {workspace_id, *node_kind, limit}, graph_node_from_row);
  }
  return connection.query_all(
      "SELECT * FROM workspace_graph_nodes WHERE workspace_id = ?1 ORDER BY " + newest("updated_at") + " LIMIT ?2",
      {workspace_id, limit}, graph_node_from_row);
}

core::Result<std::vector<DesktopWorkspaceGraphEdge>> edge_list(const Connection& connection,
                                                              const std::string& workspace_id, std::int64_t limit) {
  return connection.query_all(
      "SELECT * FROM workspace_graph_edges WHERE workspace_id = ?1 ORDER BY " + newest("updated_at") + " LIMIT ?2",
      {workspace_id, limit}, graph_edge_from_row);
}

core::Result<DesktopWorkspaceGraphExpandResult> expand(const Database& db, const std::string& workspace_id,
                                                       const OptText& node_id, std::int64_t limit) {
  VESSA_TRY(auto connection, db.connect());
  DesktopWorkspaceGraphExpandResult view;
  if (!node_id || core::text::is_blank(*node_id)) {
    VESSA_TRY(auto edges, edge_list(connection, workspace_id, limit));
    view.edges = std::move(edges);
  } else {
    auto center = connection.query_row("SELECT * FROM workspace_graph_nodes WHERE id = ?1 AND workspace_id = ?2",
                                       {*node_id, workspace_id}, graph_node_from_row);
    if (center) {
      view.center = std::move(*center);
    } else if (!center.error().is(core::ErrorKind::NotFound)) {
      return core::fail(center.error());
    }
    VESSA_TRY(auto edges, connection.query_all(
                            "SELECT * FROM workspace_graph_edges WHERE workspace_id = ?1 AND "
                            "(source_node_id = ?2 OR target_node_id = ?2) ORDER BY confidence DESC, " + newest("updated_at") + " "
                            "LIMIT ?3",
                            {workspace_id, *node_id, limit}, graph_edge_from_row));
    view.edges = std::move(edges);
  }
  std::vector<std::string> ids;
  for (const auto& edge : view.edges) {
    ids.push_back(edge.source_node_id);
    ids.push_back(edge.target_node_id);
  }
  if (view.center) ids.push_back(view.center->id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  VESSA_TRY(auto lookup, connection.prepare("SELECT * FROM workspace_graph_nodes WHERE id = ?1"));
  for (const auto& id : ids) {
    if (!lookup.bind_all({id})) continue;
    auto row = lookup.step();
    if (row && *row) {
      auto node = graph_node_from_row(lookup);
      if (node) view.nodes.push_back(std::move(*node));
    }
    (void)lookup.reset();
  }
  if (view.nodes.empty()) {
    VESSA_TRY(auto latest, node_list(connection, workspace_id, std::nullopt, limit));
    view.nodes = std::move(latest);
  }
  return view;
}

}  // namespace

core::Result<std::string> upsert_graph_node(const Connection& connection, const std::string& workspace_id,
                                            const std::string& node_kind, const std::string& entity_id, double weight,
                                            const std::string& title, const OptText& summary, const Json& metadata) {
  VESSA_TRY(auto writer, GraphWriter::open(connection, GraphWriter::Mode::Renew, workspace_id));
  return writer.node(workspace_id, node_kind, entity_id, weight, title, summary, metadata);
}

core::Status upsert_graph_edge(const Connection& connection, const std::string& workspace_id,
                               const std::string& source_node_id, const std::string& target_node_id,
                               double confidence, const std::string& edge_kind, const Json& evidence,
                               const std::string& created_by) {
  if (source_node_id == target_node_id) return {};
  VESSA_TRY(auto writer, GraphWriter::open(connection, GraphWriter::Mode::Renew, workspace_id));
  return writer.edge(workspace_id, source_node_id, target_node_id, confidence, edge_kind, evidence, created_by);
}

namespace detail {

namespace {

// Blocks get new rows whenever their file is split again: the nodes of blocks that no longer exist,
// and every edge touching them, go, or each edit of a note would add its blocks to the graph again.
core::Status delete_gone_block_nodes(const Connection& connection, const std::string& workspace) {
  constexpr const char* kGoneBlocks =
      "SELECT n.id FROM workspace_graph_nodes n WHERE n.workspace_id = ?1 AND n.node_kind = 'block' AND NOT EXISTS "
      "(SELECT 1 FROM workspace_file_blocks b WHERE b.id = n.entity_id AND b.workspace_id = ?1)";
  VESSA_CHECK(connection.execute(std::string("DELETE FROM workspace_graph_edges WHERE workspace_id = ?1 AND "
                                                "(source_node_id IN (") + kGoneBlocks + ") OR target_node_id IN (" +
                                        kGoneBlocks + "))",
                                    {workspace}));
  VESSA_CHECK(connection.execute(std::string("DELETE FROM workspace_graph_nodes WHERE id IN (") + kGoneBlocks + ")",
                                    {workspace}));
  return {};
}

// The rebuild's rows, one kind of input at a time, so that the full rebuild and the update for a few
// changed files make each row the same way: only the columns a node is made of, each read by its
// name through the kind's column table.
const PartialRows<FileRow>& file_rows() {
  using core::sqlite::opt_text_column, core::sqlite::text_column;
  static const PartialRows<FileRow> rows(
      {text_column("id", &FileRow::id), text_column("file_kind", &FileRow::file_kind),
       text_column("relative_path", &FileRow::relative_path), opt_text_column("source_url", &FileRow::source_url),
       opt_text_column("vessa_id", &FileRow::vessa_id), opt_text_column("title", &FileRow::title),
       text_column("file_name", &FileRow::file_name)},
      "workspace_files WHERE workspace_id = ?1");
  return rows;
}
const PartialRows<BlockRow>& block_rows() {
  using core::sqlite::text_column;
  static const PartialRows<BlockRow> rows(
      {text_column("id", &BlockRow::id), text_column("workspace_file_id", &BlockRow::file_id),
       text_column("block_id", &BlockRow::block_id), text_column("block_type", &BlockRow::block_type),
       text_column("text", &BlockRow::text)},
      "workspace_file_blocks WHERE workspace_id = ?1");
  return rows;
}
const PartialRows<ReviewRow>& review_rows() {
  using core::sqlite::opt_text_column, core::sqlite::text_column;
  static const PartialRows<ReviewRow> rows(
      {text_column("id", &ReviewRow::id), text_column("workspace_file_id", &ReviewRow::file_id),
       opt_text_column("block_id", &ReviewRow::block_id), text_column("item_kind", &ReviewRow::item_kind),
       text_column("entity_id", &ReviewRow::entity_id), text_column("title", &ReviewRow::title),
       opt_text_column("excerpt", &ReviewRow::excerpt)},
      "workspace_review_items WHERE workspace_id = ?1");
  return rows;
}
const PartialRows<DossierRow>& dossier_rows() {
  using core::sqlite::opt_text_column, core::sqlite::text_column;
  static const PartialRows<DossierRow> rows(
      {text_column("id", &DossierRow::id), text_column("title", &DossierRow::title),
       opt_text_column("query", &DossierRow::query), text_column("source_file_ids_json", &DossierRow::source_ids)},
      "research_dossiers WHERE workspace_id = ?1");
  return rows;
}
const PartialRows<TaskRow>& task_rows() {
  using core::sqlite::i64_column, core::sqlite::opt_text_column, core::sqlite::text_column;
  static const PartialRows<TaskRow> rows(
      {text_column("id", &TaskRow::id), text_column("task_kind", &TaskRow::kind),
       text_column("status", &TaskRow::status), i64_column("priority", &TaskRow::priority),
       text_column("title", &TaskRow::title), opt_text_column("detail", &TaskRow::detail),
       opt_text_column("source_type", &TaskRow::source_type), opt_text_column("source_id", &TaskRow::source_id),
       opt_text_column("workspace_file_id", &TaskRow::file_id), opt_text_column("block_id", &TaskRow::block_id),
       opt_text_column("dossier_id", &TaskRow::dossier_id)},
      "workspace_research_tasks WHERE workspace_id = ?1 AND status <> 'archived'");
  return rows;
}

// A node's metadata object written straight from its fields, keys in byte order, as the general
// writer writes it: every node of a kind has the same keys, so a tree per row is wasted work. None
// when a text is not valid UTF-8, which only the general writer mends as before. A field given no
// text is null.
std::optional<std::string> metadata_of(std::initializer_list<std::pair<std::string_view, const std::string*>> fields) {
  std::string out = "{";
  core::json::CompactText text(out);
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (value && !core::text::is_valid_utf8(*value)) return std::nullopt;
    if (!first) text.raw(",");
    first = false;
    text.str(key).raw(":");
    if (value) {
      text.str(*value);
    } else {
      text.raw("null");
    }
  }
  out += '}';
  return out;
}

core::Result<std::string> write_file_node(GraphWriter& writer, const std::string& workspace, const FileRow& file) {
  auto text_of = [](const OptText& value) { return value ? &*value : nullptr; };
  auto written = metadata_of({{"fileKind", &file.file_kind},
                              {"relativePath", &file.relative_path},
                              {"sourceUrl", text_of(file.source_url)},
                              {"vessaId", text_of(file.vessa_id)}});
  if (!written) {
    written = compact(Json{{"fileKind", file.file_kind},
                           {"relativePath", file.relative_path},
                           {"sourceUrl", opt_json(file.source_url)},
                           {"vessaId", opt_json(file.vessa_id)}});
  }
  return writer.node(workspace, "file", file.id, 1.0, file.title ? *file.title : file.file_name, file.relative_path,
                     *written, nullptr);
}

// A block's node as written, worked out apart from the writer so that many can be made side by side.
struct BlockNode {
  std::string title;
  OptText summary;
  std::string metadata_json, values;
  std::string node_id, edge_id;  // made beforehand for a new graph's rows; empty: made when written
};
constexpr double kBlockWeight = 0.7;
constexpr double kContainsConfidence = 0.98;

// `compared`: whether the row may be compared with a stored one (its values are made); a row of a
// graph that held nothing is inserted straight and never is.
BlockNode block_node_of(const BlockRow& block, bool compared = true) {
  BlockNode made;
  made.title = core::text::take_chars(block.text, 80);
  if (core::text::is_blank(made.title)) made.title = block.block_id;
  made.summary = core::text::take_chars(block.text, 220);
  auto written = metadata_of({{"blockId", &block.block_id}, {"blockType", &block.block_type}, {"fileId", &block.file_id}});
  made.metadata_json = written ? std::move(*written)
                               : compact(Json{{"blockId", block.block_id},
                                              {"blockType", block.block_type},
                                              {"fileId", block.file_id}});
  if (compared) made.values = GraphWriter::node_values_of(made.title, made.summary, made.metadata_json, kBlockWeight);
  return made;
}

// The "contains" edge of every block: the same evidence, so the same values.
struct ContainsEdge {
  std::string evidence_json = compact(source_evidence("workspace_file_blocks"));
  std::string values = GraphWriter::edge_values_of(kContainsConfidence, evidence_json);
};

core::Status write_block_node(GraphWriter& writer, const std::string& workspace, const BlockRow& block,
                              const BlockNode& made, const ContainsEdge& contains, const std::string* file) {
  // A block id is a row's key: each block is written once per rebuild, and only its own edge
  // names its node.
  auto made_id = [](const std::string& id) { return id.empty() ? nullptr : &id; };
  VESSA_TRY(auto node, writer.node(workspace, "block", block.id, kBlockWeight, made.title, made.summary,
                                   made.metadata_json, &made.values, GraphWriter::Key::Once, made_id(made.node_id)));
  if (file) {
    VESSA_CHECK(writer.edge(workspace, *file, node, kContainsConfidence, "contains", contains.evidence_json,
                            &contains.values, "system", GraphWriter::Key::Once, made_id(made.edge_id)));
  }
  return {};
}

// write_block_node for a plan of a graph that held nothing, the block's texts moved into it (the
// rows are written by write_new_blocks).
void plan_block_node(GraphWriter& writer, BlockRow&& block, BlockNode&& made, const std::string* file) {
  const bool edge = file && *file != made.node_id;
  writer.plan_new_block({std::move(made.node_id), std::move(block.id), std::move(made.title), std::move(made.summary),
                         std::move(made.metadata_json), edge ? std::move(made.edge_id) : std::string(),
                         edge ? *file : std::string()});
}

// The rows of a plan's new blocks, as write_block_node writes them: the texts bound where they are
// held, as the plan outlives the statements' steps.
core::Status write_new_blocks(const std::string& workspace, const GraphPlan& plan, Statement& node, Statement& edge) {
  const ContainsEdge contains;
  auto run = [](Statement& statement) -> core::Status {
    auto done = statement.step();
    auto reset = statement.reset();
    if (!done) return core::fail(done.error());
    if (!reset) return core::fail(reset.error());
    return {};
  };
  for (const auto& block : plan.new_blocks) {
    VESSA_CHECK(node.bind_text_view(1, block.node_id));
    VESSA_CHECK(node.bind_text_view(2, workspace));
    VESSA_CHECK(node.bind_text_view(3, "block"));
    VESSA_CHECK(node.bind_text_view(4, block.entity_id));
    VESSA_CHECK(node.bind_text_view(5, block.title));
    if (block.summary) {
      VESSA_CHECK(node.bind_text_view(6, *block.summary));
    } else {
      VESSA_CHECK(node.bind(6, nullptr));
    }
    VESSA_CHECK(node.bind_text_view(7, block.metadata_json));
    VESSA_CHECK(node.bind(8, kBlockWeight));
    VESSA_CHECK(node.bind_text_view(9, plan.stamp));
    VESSA_CHECK(run(node));
    if (block.file_node_id.empty()) continue;
    VESSA_CHECK(edge.bind_text_view(1, block.edge_id));
    VESSA_CHECK(edge.bind_text_view(2, workspace));
    VESSA_CHECK(edge.bind_text_view(3, block.file_node_id));
    VESSA_CHECK(edge.bind_text_view(4, block.node_id));
    VESSA_CHECK(edge.bind_text_view(5, "contains"));
    VESSA_CHECK(edge.bind(6, kContainsConfidence));
    VESSA_CHECK(edge.bind_text_view(7, contains.evidence_json));
    VESSA_CHECK(edge.bind_text_view(8, "system"));
    VESSA_CHECK(edge.bind_text_view(9, plan.stamp));
    VESSA_CHECK(edge.bind_text_view(10, plan.stamp));
    VESSA_CHECK(run(edge));
  }
  return {};
}

// The block nodes of `blocks` worked out on a few threads when there are many (pure work: each
// block's texts, metadata and values). `with_ids`: each also gets the ids of its node and edge,
// for a graph where every block's rows are new.
std::vector<BlockNode> block_nodes_of(const std::vector<BlockRow>& blocks, bool with_ids) {
  std::vector<BlockNode> made(blocks.size());
  constexpr std::size_t kSlice = 512;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t from; (from = next.fetch_add(kSlice)) < blocks.size();) {
      const std::size_t to = std::min(blocks.size(), from + kSlice);
      for (std::size_t i = from; i < to; ++i) {
        made[i] = block_node_of(blocks[i], !with_ids);
        if (with_ids) {
          made[i].node_id = new_id("wgnode_");
          made[i].edge_id = new_id("wgedge_");
        }
      }
    }
  };
  const std::size_t helpers =
      blocks.size() < 4 * kSlice ? 0 : std::min<std::size_t>(3, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
  work();
  for (auto& thread : threads) thread.join();
  return made;
}

core::Status write_review_node(GraphWriter& writer, const std::string& workspace, const ReviewRow& item,
                               const std::string* file) {
  Json metadata{{"blockId", opt_json(item.block_id)}, {"fileId", item.file_id}, {"reviewItemId", item.id}};
  VESSA_TRY(auto node, writer.node(workspace, item.item_kind, item.entity_id, 1.15, item.title, item.excerpt, metadata));
  if (file) {
    VESSA_CHECK(writer.edge(workspace, *file, node, 0.9, "derived_from", source_evidence("workspace_review_items"),
                            "system"));
  }
  return {};
}

// `file_node`: a file id's node, or none for an id that names no file of the workspace.
template <typename FileNode>
core::Result<std::string> write_dossier_node(GraphWriter& writer, const std::string& workspace,
                                             const DossierRow& dossier, FileNode&& file_node) {
  VESSA_TRY(auto node, writer.node(workspace, "dossier", dossier.id, 1.3, dossier.title, dossier.query,
                                   Json{{"query", opt_json(dossier.query)}}));
  Json ids = parse_or(dossier.source_ids, Json::array());
  const bool text_list =
      ids.is_array() && std::all_of(ids.begin(), ids.end(), [](const Json& id) { return id.is_string(); });
  if (!text_list) return node;
  for (const auto& id : ids) {
    VESSA_TRY(const std::string* file, file_node(id.get<std::string>()));
    if (file) VESSA_CHECK(writer.edge(workspace, node, *file, 0.88, "cites", source_evidence("research_dossiers"), "system"));
  }
  return node;
}

core::Status write_task_node(GraphWriter& writer, const std::string& workspace, const TaskRow& task,
                             const std::string* file, const std::map<std::string, std::string>& dossier_nodes) {
  Json metadata{{"taskKind", task.kind},
                {"status", task.status},
                {"priority", task.priority},
                {"sourceType", opt_json(task.source_type)},
                {"sourceId", opt_json(task.source_id)},
                {"fileId", opt_json(task.file_id)},
                {"blockId", opt_json(task.block_id)},
                {"dossierId", opt_json(task.dossier_id)}};
  VESSA_TRY(auto node, writer.node(workspace, "task", task.id, task.status == "done" ? 0.55 : 1.05, task.title,
                                   task.detail, metadata));
  if (file) {
    VESSA_CHECK(
        writer.edge(workspace, node, *file, 0.86, "acts_on", source_evidence("workspace_research_tasks"), "system"));
  }
  if (task.dossier_id) {
    auto dossier = dossier_nodes.find(*task.dossier_id);
    if (dossier != dossier_nodes.end()) {
      VESSA_CHECK(writer.edge(workspace, dossier->second, node, 0.9, "asks", source_evidence("workspace_research_tasks"),
                              "system"));
    }
  }
  return {};
}

// The rebuild's reads and rows; with `plan`, nothing is written.
core::Status build_workspace_graph(const Connection& connection, const std::string& workspace, GraphPlan* plan) {
  VESSA_TRY(auto writer, GraphWriter::open(connection, plan ? GraphWriter::Mode::Plan : GraphWriter::Mode::Refresh,
                                           workspace, plan));
  std::unordered_set<std::string> block_ids;
  // Files: only the columns a file node is made of, in the order of the file list (newest first): the
  // whole record would parse every file's front matter for nothing.
  std::map<std::string, std::string> file_nodes;
  VESSA_TRY(auto files, connection.query_all(file_rows().select + " ORDER BY " + newest("updated_at"),
                                             {workspace}, file_rows().reader()));
  for (const auto& file : files) {
    VESSA_TRY(auto node, write_file_node(writer, workspace, file));
    file_nodes[file.id] = std::move(node);
  }
  auto file_node = [&](const std::string& file_id) -> const std::string* {
    auto found = file_nodes.find(file_id);
    return found == file_nodes.end() ? nullptr : &found->second;
  };

  VESSA_TRY(auto blocks, connection.query_all(block_rows().select, {workspace}, block_rows().reader()));
  {
    const ContainsEdge contains;
    auto made = block_nodes_of(blocks, writer.fresh());
    // Only a graph that holds block nodes can hold some of blocks gone since.
    const bool note_blocks = plan && !writer.block_entities().empty();
    if (note_blocks) block_ids.reserve(blocks.size());
    if (plan && writer.plans_once()) {
      plan->new_blocks.reserve(blocks.size());
    } else if (plan) {
      plan->writes.reserve(plan->writes.size() + 2 * blocks.size());
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      if (note_blocks) block_ids.insert(blocks[i].id);
      if (writer.plans_once() && !made[i].node_id.empty()) {
        plan_block_node(writer, std::move(blocks[i]), std::move(made[i]), file_node(blocks[i].file_id));
        continue;
      }
      VESSA_CHECK(write_block_node(writer, workspace, blocks[i], made[i], contains, file_node(blocks[i].file_id)));
    }
  }

  VESSA_TRY(auto items, connection.query_all(review_rows().select, {workspace}, review_rows().reader()));
  for (const auto& item : items) VESSA_CHECK(write_review_node(writer, workspace, item, file_node(item.file_id)));

  std::map<std::string, std::string> dossier_nodes;
  VESSA_TRY(auto dossiers, connection.query_all(dossier_rows().select, {workspace}, dossier_rows().reader()));
  for (const auto& dossier : dossiers) {
    VESSA_TRY(auto node, write_dossier_node(writer, workspace, dossier,
                                            [&](const std::string& id) -> core::Result<const std::string*> {
                                              return file_node(id);
                                            }));
    dossier_nodes[dossier.id] = std::move(node);
  }

  VESSA_TRY(auto tasks, connection.query_all(task_rows().select, {workspace}, task_rows().reader()));
  for (const auto& task : tasks) {
    VESSA_CHECK(write_task_node(writer, workspace, task, task.file_id ? file_node(*task.file_id) : nullptr,
                                dossier_nodes));
  }

  // Blocks get new rows whenever their file is split again: the nodes of blocks that no longer exist,
  // and every edge touching them, go, or each edit of a note would add its blocks to the graph again.
  if (plan) {
    plan->gone_blocks = std::any_of(writer.block_entities().begin(), writer.block_entities().end(),
                                    [&](const std::string& entity) { return !block_ids.contains(entity); });
    return {};
  }
  return delete_gone_block_nodes(connection, workspace);
}

core::Status update_graph(const Connection& connection, const std::string& workspace, const GraphChanges& changes) {
  VESSA_TRY(auto writer, GraphWriter::open(connection, GraphWriter::Mode::Lookup, workspace));
  const std::string changed_json = compact(Json(changes.file_ids));
  // A file's node, made (or found as it is) when first asked for; none for an id that names no file
  // of the workspace, as in the rebuild.
  std::map<std::string, std::optional<std::string>> file_nodes;
  VESSA_TRY(auto file_by_id, connection.prepare(file_rows().select + " AND id = ?2"));
  auto file_node = [&](const std::string& file_id) -> core::Result<const std::string*> {
    auto found = file_nodes.find(file_id);
    if (found == file_nodes.end()) {
      std::optional<FileRow> file;
      VESSA_CHECK(file_by_id.bind_all({workspace, file_id}));
      auto row = file_by_id.step();
      if (row && *row) {
        auto read = file_rows().read(file_by_id);
        if (read) {
          file = std::move(*read);
        } else {
          row = core::fail(read.error());
        }
      }
      auto reset = file_by_id.reset();
      if (!row) return core::fail(row.error());
      if (!reset) return core::fail(reset.error());
      std::optional<std::string> node;
      if (file) {
        VESSA_TRY(auto made, write_file_node(writer, workspace, *file));
        node = std::move(made);
      }
      found = file_nodes.emplace(file_id, std::move(node)).first;
    }
    return found->second ? &*found->second : nullptr;
  };
  for (const auto& id : changes.file_ids) {
    VESSA_TRY(const std::string* made, file_node(id));
    (void)made;
  }

  // The changed files' block nodes that no longer have a block, with every edge touching them (a
  // block node hangs from its file's node by a "contains" edge).
  std::vector<std::string> gone;
  {
    VESSA_TRY(auto contained, connection.prepare(
                                  "SELECT n.id FROM workspace_graph_edges e JOIN workspace_graph_nodes n ON "
                                  "n.id = e.target_node_id WHERE e.workspace_id = ?1 AND e.source_node_id = ?2 AND "
                                  "e.edge_kind = 'contains' AND n.workspace_id = ?1 AND n.node_kind = 'block' AND "
                                  "NOT EXISTS (SELECT 1 FROM workspace_file_blocks b WHERE b.id = n.entity_id AND "
                                  "b.workspace_id = ?1)"));
    for (const auto& id : changes.file_ids) {
      auto node = file_nodes.find(id);
      if (node == file_nodes.end() || !node->second) continue;
      VESSA_CHECK(contained.bind_all({workspace, *node->second}));
      while (true) {
        auto row = contained.step();
        if (!row) {
          (void)contained.reset();
          return core::fail(row.error());
        }
        if (!*row) break;
        auto gone_id = contained.get_text(0);
        if (!gone_id) {
          (void)contained.reset();
          return core::fail(gone_id.error());
        }
        gone.push_back(std::move(*gone_id));
      }
      VESSA_CHECK(contained.reset());
    }
  }
  if (!gone.empty()) {
    const std::string gone_json = compact(Json(gone));
    // One delete per end, each through its own index: the target's index is taken only when the
    // workspace's term is kept out of the choice (`+`), else every edge of the workspace is read.
    VESSA_CHECK(connection.execute(
        "DELETE FROM workspace_graph_edges WHERE workspace_id = ?1 AND source_node_id IN (SELECT value FROM "
        "json_each(?2))",
        {workspace, gone_json}));
    VESSA_CHECK(connection.execute(
        "DELETE FROM workspace_graph_edges WHERE target_node_id IN (SELECT value FROM json_each(?2)) AND "
        "+workspace_id = ?1",
        {workspace, gone_json}));
    VESSA_CHECK(connection.execute("DELETE FROM workspace_graph_nodes WHERE id IN (SELECT value FROM json_each(?1))",
                                   {gone_json}));
  }
  if (!changes.file_ids.empty()) {
    VESSA_TRY(auto blocks, connection.query_all(block_rows().select +
                                                    " AND workspace_file_id IN (SELECT value FROM json_each(?2))",
                                                {workspace, changed_json}, block_rows().reader()));
    const ContainsEdge contains;
    for (const auto& block : blocks) {
      VESSA_TRY(const std::string* file, file_node(block.file_id));
      VESSA_CHECK(write_block_node(writer, workspace, block, block_node_of(block), contains, file));
    }
    VESSA_TRY(auto items, connection.query_all(review_rows().select +
                                                   " AND workspace_file_id IN (SELECT value FROM json_each(?2))",
                                               {workspace, changed_json}, review_rows().reader()));
    for (const auto& item : items) {
      VESSA_TRY(const std::string* file, file_node(item.file_id));
      VESSA_CHECK(write_review_node(writer, workspace, item, file));
    }
  }

  // Dossiers are few, and cite files by id: all of them are taken, as their tasks need their nodes.
  std::map<std::string, std::string> dossier_nodes;
  VESSA_TRY(auto dossiers, connection.query_all(dossier_rows().select, {workspace}, dossier_rows().reader()));
  for (const auto& dossier : dossiers) {
    VESSA_TRY(auto node, write_dossier_node(writer, workspace, dossier, file_node));
    dossier_nodes[dossier.id] = std::move(node);
  }

  // The tasks acting on a changed file, and those added since the graph was last whole.
  VESSA_TRY(auto tasks, connection.query_all(
                            task_rows().select +
                                " AND (workspace_file_id IN (SELECT value FROM json_each(?2)) OR rowid > ?3)",
                            {workspace, changed_json, changes.tasks_after.value_or(INT64_MAX)}, task_rows().reader()));
  for (const auto& task : tasks) {
    const std::string* file = nullptr;
    if (task.file_id) {
      VESSA_TRY(file, file_node(*task.file_id));
    }
    VESSA_CHECK(write_task_node(writer, workspace, task, file, dossier_nodes));
  }
  return {};
}

}  // namespace

core::Status write_workspace_graph(const Connection& connection, const std::string& workspace) {
  return build_workspace_graph(connection, workspace, nullptr);
}

core::Status update_workspace_graph(const Connection& connection, const std::string& workspace_id,
                                    const GraphChanges& changes) {
  return update_graph(connection, workspace_id, changes);
}

core::Result<GraphPlan> plan_workspace_graph(const Connection& connection, const std::string& workspace_id) {
  GraphPlan plan;
  VESSA_CHECK(build_workspace_graph(connection, workspace_id, &plan));
  return plan;
}

core::Status apply_workspace_graph(const Connection& connection, const std::string& workspace_id,
                                   const GraphPlan& plan) {
  Statement statements[3];
  const char* const texts[3] = {kNodeInsert, kNodeUpdate, kEdgeRefresh};
  for (int i = 0; i < 3; ++i) {
    VESSA_TRY(statements[i], connection.prepare(texts[i]));
  }
  for (std::size_t i = 0; i <= plan.writes.size(); ++i) {
    if (!plan.new_blocks.empty() && i == plan.blocks_at) {
      VESSA_CHECK(write_new_blocks(workspace_id, plan, statements[0], statements[2]));
    }
    if (i == plan.writes.size()) break;
    const auto& write = plan.writes[i];
    Statement& statement = statements[static_cast<int>(write.statement)];
    VESSA_CHECK(statement.bind_all(write.params));
    auto done = statement.step();
    auto reset = statement.reset();
    if (!done) return core::fail(done.error());
    if (!reset) return core::fail(reset.error());
  }
  if (plan.gone_blocks) return delete_gone_block_nodes(connection, workspace_id);
  return {};
}

}  // namespace detail

core::Result<DesktopWorkspaceGraphExpandResult> rebuild_workspace_graph(const Database& db,
                                                                        const OptText& workspace_id) {
  VESSA_TRY(auto workspace, resolve_workspace_id(db, workspace_id));
  VESSA_TRY(auto connection, db.connect());
  // One commit for the whole rebuild (a per-statement commit costs a disk sync per node).
  VESSA_CHECK(in_one_commit(connection, [&] { return write_workspace_graph(connection, workspace); }));
  (void)log_workspace_activity(connection, {workspace, "system", "graph_rebuild", "workspace", workspace,
                                            "Workspace graph rebuilt.", Json::object()});
  return expand(db, workspace, std::nullopt, 240);
}

core::Result<std::vector<DesktopWorkspaceGraphNode>> list_workspace_graph_nodes(const Database& db,
                                                                                const OptText& workspace_id,
                                                                                const OptText& node_kind,
                                                                                std::optional<std::uint64_t> limit) {
  VESSA_TRY(auto workspace, resolve_workspace_id(db, workspace_id));
  VESSA_TRY(auto connection, db.connect());
  return node_list(connection, workspace, node_kind, list_limit(limit, 300, 1000));
}

core::Result<std::vector<DesktopWorkspaceGraphEdge>> list_workspace_graph_edges(const Database& db,
                                                                                const OptText& workspace_id,
                                                                                std::optional<std::uint64_t> limit) {
  VESSA_TRY(auto workspace, resolve_workspace_id(db, workspace_id));
  VESSA_TRY(auto connection, db.connect());
  return edge_list(connection, workspace, list_limit(limit, 500, 2000));
}

core::Result<DesktopWorkspaceGraphExpandResult> expand_workspace_graph_node(const Database& db,
                                                                            const OptText& workspace_id,
                                                                            const OptText& node_id,
                                                                            std::optional<std::uint64_t> limit) {
  VESSA_TRY(auto workspace, resolve_workspace_id(db, workspace_id));
  return expand(db, workspace, node_id, list_limit(limit, 120, 500));
}

core::Result<DesktopWorkspaceGraphEdge> desktop_confirm_workspace_graph_edge(const Database& db,
                                                                             const std::string& edge_id,
                                                                             const OptText& status) {
  VESSA_TRY(auto connection, db.connect());
  VESSA_CHECK(connection.execute("UPDATE workspace_graph_edges SET status = ?2, updated_at = ?3 WHERE id = ?1",
                                    {edge_id, status.value_or("confirmed"), core::current_timestamp()}));
  return connection.query_row("SELECT * FROM workspace_graph_edges WHERE id = ?1", {edge_id}, graph_edge_from_row);
}

core::Result<DesktopWorkspaceGraphEdge> create_extension_graph_edge(const Database& db, const OptText& workspace_id,
                                                                    ExtensionGraphEdgeRequest request) {
  VESSA_TRY(auto workspace, resolve_workspace_id(db, workspace_id));
  VESSA_TRY(auto connection, db.connect());
  VESSA_TRY(auto page, upsert_graph_node(connection, workspace, "extension_page", request.url, 0.65, request.title,
                                       request.selected_text, Json{{"source", "extension"}, {"url", request.url}}));
  Json evidence{{"selectedText", opt_json(request.selected_text)},
                {"source", "extension_confirmed"},
                {"title", request.title},
                {"url", request.url}};
  VESSA_CHECK(upsert_graph_edge(connection, workspace, request.target_node_id, page, 0.82,
                                   request.edge_kind.value_or("supports"), evidence, "extension"));
  (void)log_workspace_activity(connection, {workspace, "extension", "graph_edge_confirmed", "workspace_graph_edge",
                                            std::nullopt, "Extension graph edge confirmed.",
                                            Json{{"targetNodeId", request.target_node_id}, {"url", request.url}}});
  return connection.query_row(
      "SELECT * FROM workspace_graph_edges WHERE workspace_id = ?1 AND source_node_id = ?2 AND target_node_id = ?3 "
      "ORDER BY " + newest("updated_at") + " LIMIT 1",
      {workspace, request.target_node_id, page}, graph_edge_from_row);
}

}  // namespace vessa::viewpoint_store::domain::workspace_research
