#include "viewpoint_store/domain/research/research_records.hpp"

#include <cmath>
#include <utility>

namespace vessa::viewpoint_store::domain::workspace_research {
namespace json = core::json;
using core::sqlite::Statement;
using json::Field;
using json::Node;
using json::Shape;

namespace {

// ---- Field helpers the core layer does not have.

template <class R>
Field<R> opt_i64_field(std::string_view key, std::optional<std::int64_t> R::*member) {
  return Field<R>{key,
                  [member](R& record, const Node& node) -> core::Status {
                    if (node.kind == Node::Kind::Null) {
                      record.*member = std::nullopt;
                      return {};
                    }
                    auto value = json::as_i64(node);
                    if (!value) return core::fail(value.error());
                    record.*member = *value;
                    return {};
                  },
                  [member](R& record) { record.*member = std::nullopt; }};
}

template <class R>
Field<R> opt_flag_field(std::string_view key, std::optional<bool> R::*member) {
  return Field<R>{key,
                  [member](R& record, const Node& node) -> core::Status {
                    if (node.kind == Node::Kind::Null) {
                      record.*member = std::nullopt;
                      return {};
                    }
                    auto value = json::as_flag(node);
                    if (!value) return core::fail(value.error());
                    record.*member = *value;
                    return {};
                  },
                  [member](R& record) { record.*member = std::nullopt; }};
}

// Any JSON value; null counts as not given.
template <class R>
Field<R> opt_json_field(std::string_view key, std::optional<Json> R::*member) {
  return Field<R>{key,
                  [member](R& record, const Node& node) -> core::Status {
                    if (node.kind == Node::Kind::Null) {
                      record.*member = std::nullopt;
                    } else {
                      record.*member = json::to_json(node);
                    }
                    return {};
                  },
                  [member](R& record) { record.*member = std::nullopt; }};
}

// Any JSON value, required; null is a value.
template <class R>
Field<R> json_field(std::string_view key, Json R::*member) {
  return Field<R>{key,
                  [member](R& record, const Node& node) -> core::Status {
                    record.*member = json::to_json(node);
                    return {};
                  },
                  {}};
}

template <class R>
core::Result<R> read_body(std::string_view body, const Shape<R>& shape) {
  return json::read_record_text(body, shape);
}

// ---- Row helpers: columns by name.

class Columns {
 public:
  explicit Columns(const Statement& row) : row_(row) {}
  core::Result<std::string> text(std::string_view name) const {
    auto index = row_.column_index(name);
    if (!index) return core::fail(index.error());
    return row_.get_text(*index);
  }
  core::Result<std::optional<std::string>> opt_text(std::string_view name) const {
    auto index = row_.column_index(name);
    if (!index) return core::fail(index.error());
    return row_.get_opt_text(*index);
  }
  core::Result<std::int64_t> i64(std::string_view name) const {
    auto index = row_.column_index(name);
    if (!index) return core::fail(index.error());
    return row_.get_i64(*index);
  }
  core::Result<double> f64(std::string_view name) const {
    auto index = row_.column_index(name);
    if (!index) return core::fail(index.error());
    return row_.get_f64(*index);
  }

 private:
  const Statement& row_;
};

OrderedJson number(double value) { return std::isfinite(value) ? OrderedJson(value) : OrderedJson(nullptr); }

std::vector<std::string> text_list_or_empty(const std::optional<std::string>& text) {
  Json parsed = parse_or(text, Json::array());
  std::vector<std::string> out;
  if (!parsed.is_array()) return out;
  for (const auto& item : parsed) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

Json parse_or(const std::optional<std::string>& text, Json fallback) {
  if (!text) return fallback;
  auto parsed = json::parse(*text);
  if (!parsed) return fallback;
  return std::move(*parsed);
}

// ---- Shapes.

const Shape<DesktopWorkspaceResearchTaskInput>& research_task_input_shape() {
  using R = DesktopWorkspaceResearchTaskInput;
  static const Shape<R> shape{"DesktopWorkspaceResearchTaskInput",
                              {json::opt_text_field("workspaceId", &R::workspace_id),
                               json::text_field("taskKind", &R::task_kind),
                               json::opt_text_field("status", &R::status),
                               opt_i64_field("priority", &R::priority),
                               json::text_field("title", &R::title),
                               json::opt_text_field("detail", &R::detail),
                               json::opt_text_field("sourceType", &R::source_type),
                               json::opt_text_field("sourceId", &R::source_id),
                               json::opt_text_field("fileId", &R::file_id),
                               json::opt_text_field("blockId", &R::block_id),
                               json::opt_text_field("dossierId", &R::dossier_id),
                               json::opt_text_field("dueAt", &R::due_at)},
                              true};
  return shape;
}

const Shape<DesktopWorkspaceResearchTaskUpdate>& research_task_update_shape() {
  using R = DesktopWorkspaceResearchTaskUpdate;
  static const Shape<R> shape{"DesktopWorkspaceResearchTaskUpdate",
                              {json::opt_text_field("status", &R::status), opt_i64_field("priority", &R::priority),
                               json::opt_text_field("title", &R::title), json::opt_text_field("detail", &R::detail),
                               json::opt_text_field("dueAt", &R::due_at)},
                              true};
  return shape;
}

const Shape<DesktopWorkspaceMergeResolution>& merge_resolution_shape() {
  using R = DesktopWorkspaceMergeResolution;
  static const Shape<R> shape{"DesktopWorkspaceMergeResolution",
                              {json::text_field("action", &R::action), json::opt_text_field("note", &R::note),
                               opt_flag_field("dryRun", &R::dry_run)},
                              true};
  return shape;
}

const Shape<DesktopWorkspaceAutomationRuleInput>& automation_rule_input_shape() {
  using R = DesktopWorkspaceAutomationRuleInput;
  static const Shape<R> shape{"DesktopWorkspaceAutomationRuleInput",
                              {json::opt_text_field("workspaceId", &R::workspace_id),
                               json::text_field("name", &R::name), json::text_field("triggerKind", &R::trigger_kind),
                               opt_json_field("conditions", &R::conditions), opt_json_field("actions", &R::actions),
                               opt_flag_field("enabled", &R::enabled)},
                              true};
  return shape;
}

const Shape<DesktopWorkspaceAutomationRuleUpdate>& automation_rule_update_shape() {
  using R = DesktopWorkspaceAutomationRuleUpdate;
  static const Shape<R> shape{"DesktopWorkspaceAutomationRuleUpdate",
                              {json::opt_text_field("name", &R::name),
                               json::opt_text_field("triggerKind", &R::trigger_kind),
                               opt_json_field("conditions", &R::conditions), opt_json_field("actions", &R::actions),
                               opt_flag_field("enabled", &R::enabled)},
                              true};
  return shape;
}

const Shape<DesktopWorkspaceAudioInput>& audio_input_shape() {
  using R = DesktopWorkspaceAudioInput;
  static const Shape<R> shape{"DesktopWorkspaceAudioInput",
                              {json::opt_text_field("workspaceId", &R::workspace_id),
                               json::text_field("sourceType", &R::source_type),
                               json::text_field("sourceId", &R::source_id), json::opt_text_field("fileId", &R::file_id),
                               json::opt_text_field("blockId", &R::block_id),
                               json::opt_text_field("relativePath", &R::relative_path),
                               json::text_field("title", &R::title), json::text_field("text", &R::text),
                               json::opt_text_field("voice", &R::voice)},
                              true};
  return shape;
}

const Shape<ExtensionGraphEdgeRequest>& graph_edge_request_shape() {
  using R = ExtensionGraphEdgeRequest;
  static const Shape<R> shape{"ExtensionGraphEdgeRequest",
                              {json::text_field("targetNodeId", &R::target_node_id), json::text_field("url", &R::url),
                               json::text_field("title", &R::title),
                               json::opt_text_field("selectedText", &R::selected_text),
                               json::opt_text_field("edgeKind", &R::edge_kind)},
                              true};
  return shape;
}

const Shape<ExtensionPageContextSnapshot>& page_context_snapshot_shape() {
  using R = ExtensionPageContextSnapshot;
  static const Shape<R> shape{"ExtensionPageContextSnapshot",
                              {json::text_field("url", &R::url),
                               json::opt_text_field("canonicalUrl", &R::canonical_url),
                               json::text_field("title", &R::title), json::opt_text_field("siteName", &R::site_name),
                               json::opt_text_field("author", &R::author),
                               json::opt_text_field("description", &R::description),
                               json::opt_text_field("selectedText", &R::selected_text),
                               json::opt_text_field("contentText", &R::content_text),
                               json::opt_text_field("markdown", &R::markdown),
                               json::defaulted(json::text_list_field("imageUrls", &R::image_urls)),
                               json::text_field("pageKind", &R::page_kind),
                               json::text_field("extractor", &R::extractor),
                               json::text_field("extractedAt", &R::extracted_at)},
                              true};
  return shape;
}

const Shape<ExtensionPageContextRequest>& page_context_request_shape() {
  using R = ExtensionPageContextRequest;
  static const Shape<R> shape{"ExtensionPageContextRequest",
                              {json::record_field("snapshot", &R::snapshot, &page_context_snapshot_shape),
                               json::text_field("destination", &R::destination),
                               json::opt_text_field("sessionId", &R::session_id)},
                              true};
  return shape;
}

const Shape<ExtensionResearchSessionItemInput>& research_session_item_shape() {
  using R = ExtensionResearchSessionItemInput;
  static const Shape<R> shape{"ExtensionResearchSessionItemInput",
                              {json::text_field("itemKind", &R::item_kind), json::text_field("title", &R::title),
                               json::opt_text_field("pageContextId", &R::page_context_id),
                               json_field("payload", &R::payload)},
                              true};
  return shape;
}

const Shape<ExtensionResearchSessionInput>& research_session_input_shape() {
  using R = ExtensionResearchSessionInput;
  static const Shape<R> shape{"ExtensionResearchSessionInput",
                              {json::opt_text_field("id", &R::id), json::text_field("title", &R::title),
                               json::opt_text_field("status", &R::status), json::opt_text_field("summary", &R::summary),
                               opt_json_field("metadata", &R::metadata),
                               json::defaulted(json::list_field("items", &R::items, &research_session_item_shape))},
                              true};
  return shape;
}

const Shape<ExtensionDossierEvidenceRequest>& dossier_evidence_request_shape() {
  using R = ExtensionDossierEvidenceRequest;
  static const Shape<R> shape{"ExtensionDossierEvidenceRequest",
                              {json::text_field("dossierId", &R::dossier_id), json::text_field("url", &R::url),
                               json::text_field("title", &R::title),
                               json::opt_text_field("selectedText", &R::selected_text),
                               json::opt_text_field("markdown", &R::markdown),
                               json::opt_text_field("selector", &R::selector), json::opt_text_field("note", &R::note)},
                              true};
  return shape;
}

core::Result<DesktopWorkspaceResearchTaskInput> read_research_task_input(std::string_view body) {
  return read_body(body, research_task_input_shape());
}
core::Result<ExtensionGraphEdgeRequest> read_graph_edge_request(std::string_view body) {
  return read_body(body, graph_edge_request_shape());
}
core::Result<ExtensionPageContextRequest> read_page_context_request(std::string_view body) {
  return read_body(body, page_context_request_shape());
}
core::Result<ExtensionResearchSessionInput> read_research_session_input(std::string_view body) {
  return read_body(body, research_session_input_shape());
}
core::Result<ExtensionDossierEvidenceRequest> read_dossier_evidence_request(std::string_view body) {
  return read_body(body, dossier_evidence_request_shape());
}

// ---- JSON forms.

OrderedJson to_json(const DesktopWorkspaceActivityLogEntry& e) {
  OrderedJson out = OrderedJson::object();
  out["id"] = e.id;
  out["workspaceId"] = e.workspace_id;
  out["actor"] = e.actor;
  out["eventKind"] = e.event_kind;
  out["entityType"] = json::or_null(e.entity_type);
  out["entityId"] = json::or_null(e.entity_id);
  out["summary"] = e.summary;
  out["payload"] = OrderedJson(e.payload);
  out["createdAt"] = e.created_at;
  return out;
}

OrderedJson to_json(const DesktopWorkspaceGraphNode& n) {
  OrderedJson out = OrderedJson::object();
  out["id"] = n.id;
  out["workspaceId"] = n.workspace_id;
  out["nodeKind"] = n.node_kind;
  out["entityId"] = n.entity_id;
  out["title"] = n.title;
  out["summary"] = json::or_null(n.summary);
  out["metadata"] = OrderedJson(n.metadata);
  out["weight"] = number(n.weight);
  out["createdAt"] = n.created_at;
  out["updatedAt"] = n.updated_at;
  return out;
}

OrderedJson to_json(const DesktopWorkspaceGraphEdge& e) {
  OrderedJson out = OrderedJson::object();
  out["id"] = e.id;
  out["workspaceId"] = e.workspace_id;
  out["sourceNodeId"] = e.source_node_id;
  out["targetNodeId"] = e.target_node_id;
  out["edgeKind"] = e.edge_kind;
  out["confidence"] = number(e.confidence);
  out["evidence"] = OrderedJson(e.evidence);
  out["createdBy"] = e.created_by;
  out["status"] = e.status;
  out["createdAt"] = e.created_at;
  out["updatedAt"] = e.updated_at;
  return out;
}

OrderedJson to_json(const DesktopWorkspaceGraphExpandResult& view) {
  OrderedJson out = OrderedJson::object();
  out["center"] = view.center ? to_json(*view.center) : OrderedJson(nullptr);
  out["nodes"] = OrderedJson::array();
  for (const auto& n : view.nodes) out["nodes"].push_back(to_json(n));
  out["edges"] = OrderedJson::array();
  for (const auto& e : view.edges) out["edges"].push_back(to_json(e));
  return out;
}

OrderedJson to_json(const DesktopWorkspaceMergeConflict& c) {
  OrderedJson out = OrderedJson::object();
  out["id"] = c.id;
  out["workspaceId"] = c.workspace_id;
  out["conflictKind"] = c.conflict_kind;
  out["status"] = c.status;
  out["primaryFileId"] = json::or_null(c.primary_file_id);
  out["secondaryFileIds"] = c.secondary_file_ids;
  out["title"] = c.title;
  out["detail"] = c.detail;
  out["snapshot"] = OrderedJson(c.snapshot);
  out["resolution"] = OrderedJson(c.resolution);
  out["createdAt"] = c.created_at;
  out["updatedAt"] = c.updated_at;
  return out;
}

OrderedJson to_json(const DesktopWorkspaceResearchTask& t) {
  OrderedJson out = OrderedJson::object();
  out["id"] = t.id;
  out["workspaceId"] = t.workspace_id;
  out["taskKind"] = t.task_kind;
  out["status"] = t.status;
  out["priority"] = t.priority;
  out["title"] = t.title;
  out["detail"] = json::or_null(t.detail);
  out["sourceType"] = json::or_null(t.source_type);
  out["sourceId"] = json::or_null(t.source_id);
  out["workspaceFileId"] = json::or_null(t.workspace_file_id);
  out["blockId"] = json::or_null(t.block_id);
  out["dossierId"] = json::or_null(t.dossier_id);
  out["dueAt"] = json::or_null(t.due_at);
  out["createdAt"] = t.created_at;
  out["updatedAt"] = t.updated_at;
  return out;
}

OrderedJson to_json(const DesktopWorkspaceAutomationRule& r) {
  OrderedJson out = OrderedJson::object();
  out["id"] = r.id;
  out["workspaceId"] = r.workspace_id;
  out["name"] = r.name;
  out["triggerKind"] = r.trigger_kind;
  out["conditions"] = OrderedJson(r.conditions);
  out["actions"] = OrderedJson(r.actions);
  out["enabled"] = r.enabled;
  out["lastRunAt"] = json::or_null(r.last_run_at);
  out["lastError"] = json::or_null(r.last_error);
  out["createdAt"] = r.created_at;
  out["updatedAt"] = r.updated_at;
  return out;
}

OrderedJson to_json(const DesktopWorkspaceAutomationRunResult& r) {
  OrderedJson out = OrderedJson::object();
  out["ok"] = r.ok;
  out["dryRun"] = r.dry_run;
  out["message"] = r.message;
  out["createdTasks"] = r.created_tasks;
  out["activityId"] = json::or_null(r.activity_id);
  return out;
}

OrderedJson to_json(const DesktopWorkspaceAudioTrack& t) {
  OrderedJson out = OrderedJson::object();
  out["id"] = t.id;
  out["workspaceId"] = t.workspace_id;
  out["sourceType"] = t.source_type;
  out["sourceId"] = t.source_id;
  out["workspaceFileId"] = json::or_null(t.workspace_file_id);
  out["blockId"] = json::or_null(t.block_id);
  out["relativePath"] = json::or_null(t.relative_path);
  out["title"] = t.title;
  out["text"] = t.text;
  out["textHash"] = t.text_hash;
  out["voice"] = json::or_null(t.voice);
  out["status"] = t.status;
  out["audioRelativePath"] = json::or_null(t.audio_relative_path);
  out["durationSeconds"] = t.duration_seconds;
  out["error"] = json::or_null(t.error);
  out["createdAt"] = t.created_at;
  out["updatedAt"] = t.updated_at;
  return out;
}

OrderedJson to_json(const ExtensionPageContextRecord& r) {
  OrderedJson out = OrderedJson::object();
  out["id"] = r.id;
  out["workspaceId"] = r.workspace_id;
  out["url"] = r.url;
  out["canonicalUrl"] = json::or_null(r.canonical_url);
  out["title"] = r.title;
  out["siteName"] = json::or_null(r.site_name);
  out["pageKind"] = r.page_kind;
  out["extractor"] = r.extractor;
  out["metadata"] = OrderedJson(r.metadata);
  out["markdown"] = json::or_null(r.markdown);
  out["textHash"] = json::or_null(r.text_hash);
  out["status"] = r.status;
  out["createdAt"] = r.created_at;
  out["updatedAt"] = r.updated_at;
  return out;
}

OrderedJson to_json(const ExtensionResearchSessionRecord& r) {
  OrderedJson out = OrderedJson::object();
  out["id"] = r.id;
  out["workspaceId"] = r.workspace_id;
  out["title"] = r.title;
  out["status"] = r.status;
  out["summary"] = json::or_null(r.summary);
  out["metadata"] = OrderedJson(r.metadata);
  out["createdAt"] = r.created_at;
  out["updatedAt"] = r.updated_at;
  return out;
}

// ---- Row mappings.

core::Result<DesktopWorkspaceActivityLogEntry> activity_from_row(const Statement& row) {
  Columns c(row);
  DesktopWorkspaceActivityLogEntry e;
  VESSA_TRY(auto id, c.text("id"));
  VESSA_TRY(auto workspace_id, c.text("workspace_id"));
  VESSA_TRY(auto actor, c.text("actor"));
  VESSA_TRY(auto event_kind, c.text("event_kind"));
  VESSA_TRY(auto entity_type, c.opt_text("entity_type"));
  VESSA_TRY(auto entity_id, c.opt_text("entity_id"));
  VESSA_TRY(auto summary, c.text("summary"));
  VESSA_TRY(auto payload, c.text("payload_json"));
  VESSA_TRY(auto created_at, c.text("created_at"));
  return DesktopWorkspaceActivityLogEntry{std::move(id),        std::move(workspace_id), std::move(actor),
                                          std::move(event_kind), std::move(entity_type), std::move(entity_id),
                                          std::move(summary),    parse_or(payload, Json::object()),
                                          std::move(created_at)};
}

core::Result<DesktopWorkspaceGraphNode> graph_node_from_row(const Statement& row) {
  Columns c(row);
  VESSA_TRY(auto id, c.text("id"));
  VESSA_TRY(auto workspace_id, c.text("workspace_id"));
  VESSA_TRY(auto node_kind, c.text("node_kind"));
  VESSA_TRY(auto entity_id, c.text("entity_id"));
  VESSA_TRY(auto title, c.text("title"));
  VESSA_TRY(auto summary, c.opt_text("summary"));
  VESSA_TRY(auto metadata, c.text("metadata_json"));
  VESSA_TRY(auto weight, c.f64("weight"));
  VESSA_TRY(auto created_at, c.text("created_at"));
  VESSA_TRY(auto updated_at, c.text("updated_at"));
  return DesktopWorkspaceGraphNode{std::move(id),      std::move(workspace_id), std::move(node_kind),
                                   std::move(entity_id), std::move(title),      std::move(summary),
                                   parse_or(metadata, Json::object()), weight, std::move(created_at),
                                   std::move(updated_at)};
}

core::Result<DesktopWorkspaceGraphEdge> graph_edge_from_row(const Statement& row) {
  Columns c(row);
  VESSA_TRY(auto id, c.text("id"));
  VESSA_TRY(auto workspace_id, c.text("workspace_id"));
  VESSA_TRY(auto source, c.text("source_node_id"));
  VESSA_TRY(auto target, c.text("target_node_id"));
  VESSA_TRY(auto kind, c.text("edge_kind"));
  VESSA_TRY(auto confidence, c.f64("confidence"));
  VESSA_TRY(auto evidence, c.text("evidence_json"));
  VESSA_TRY(auto created_by, c.text("created_by"));
  VESSA_TRY(auto status, c.text("status"));
  VESSA_TRY(auto created_at, c.text("created_at"));
  VESSA_TRY(auto updated_at, c.text("updated_at"));
  return DesktopWorkspaceGraphEdge{std::move(id),         std::move(workspace_id), std::move(source),
                                   std::move(target),     std::move(kind),         confidence,
                                   parse_or(evidence, Json::object()), std::move(created_by), std::move(status),
                                   std::move(created_at), std::move(updated_at)};
}

core::Result<DesktopWorkspaceMergeConflict> merge_conflict_from_row(const Statement& row) {
  Columns c(row);
  VESSA_TRY(auto id, c.text("id"));
  VESSA_TRY(auto workspace_id, c.text("workspace_id"));
  VESSA_TRY(auto kind, c.text("conflict_kind"));
  VESSA_TRY(auto status, c.text("status"));
  VESSA_TRY(auto primary, c.opt_text("primary_file_id"));
  VESSA_TRY(auto secondary, c.text("secondary_file_ids_json"));
  VESSA_TRY(auto title, c.text("title"));
  VESSA_TRY(auto detail, c.text("detail"));
  VESSA_TRY(auto snapshot, c.text("snapshot_json"));
  VESSA_TRY(auto resolution, c.opt_text("resolution_json"));
  VESSA_TRY(auto created_at, c.text("created_at"));
  VESSA_TRY(auto updated_at, c.text("updated_at"));
  return DesktopWorkspaceMergeConflict{std::move(id),
                                       std::move(workspace_id),
                                       std::move(kind),
                                       std::move(status),
                                       std::move(primary),
                                       text_list_or_empty(secondary),
                                       std::move(title),
                                       std::move(detail),
                                       parse_or(snapshot, Json::object()),
                                       parse_or(resolution, Json(nullptr)),
                                       std::move(created_at),
                                       std::move(updated_at)};
}

core::Result<DesktopWorkspaceResearchTask> task_from_row(const Statement& row) {
  Columns c(row);
  DesktopWorkspaceResearchTask t;
  VESSA_TRY(auto id, c.text("id"));
  VESSA_TRY(auto workspace_id, c.text("workspace_id"));
  VESSA_TRY(auto kind, c.text("task_kind"));
  VESSA_TRY(auto status, c.text("status"));
  VESSA_TRY(auto priority, c.i64("priority"));
  VESSA_TRY(auto title, c.text("title"));
  VESSA_TRY(auto detail, c.opt_text("detail"));
  VESSA_TRY(auto source_type, c.opt_text("source_type"));
  VESSA_TRY(auto source_id, c.opt_text("source_id"));
  VESSA_TRY(auto file_id, c.opt_text("workspace_file_id"));
  VESSA_TRY(auto block_id, c.opt_text("block_id"));
  VESSA_TRY(auto dossier_id, c.opt_text("dossier_id"));
  VESSA_TRY(auto due_at, c.opt_text("due_at"));
  VESSA_TRY(auto created_at, c.text("created_at"));
  VESSA_TRY(auto updated_at, c.text("updated_at"));
  t.id = std::move(id);
  t.workspace_id = std::move(workspace_id);
  t.task_kind = std::move(kind);
  t.status = std::move(status);
  t.priority = priority;
  t.title = std::move(title);
  t.detail = std::move(detail);
  t.source_type = std::move(source_type);
  t.source_id = std::move(source_id);
  t.workspace_file_id = std::move(file_id);
  t.block_id = std::move(block_id);
  t.dossier_id = std::move(dossier_id);
  t.due_at = std::move(due_at);
  t.created_at = std::move(created_at);
  t.updated_at = std::move(updated_at);
  return t;
}

core::Result<DesktopWorkspaceAutomationRule> automation_rule_from_row(const Statement& row) {
  Columns c(row);
  VESSA_TRY(auto id, c.text("id"));
  VESSA_TRY(auto workspace_id, c.text("workspace_id"));
  VESSA_TRY(auto name, c.text("name"));
  VESSA_TRY(auto trigger, c.text("trigger_kind"));
  VESSA_TRY(auto conditions, c.text("conditions_json"));
  VESSA_TRY(auto actions, c.text("actions_json"));
  VESSA_TRY(auto enabled, c.i64("enabled"));
  VESSA_TRY(auto last_run_at, c.opt_text("last_run_at"));
  VESSA_TRY(auto last_error, c.opt_text("last_error"));
  VESSA_TRY(auto created_at, c.text("created_at"));
  VESSA_TRY(auto updated_at, c.text("updated_at"));
  return DesktopWorkspaceAutomationRule{std::move(id),
                                        std::move(workspace_id),
                                        std::move(name),
                                        std::move(trigger),
                                        parse_or(conditions, Json::object()),
                                        parse_or(actions, Json::array()),
                                        enabled != 0,
                                        std::move(last_run_at),
                                        std::move(last_error),
                                        std::move(created_at),
                                        std::move(updated_at)};
}

core::Result<DesktopWorkspaceAudioTrack> audio_track_from_row(const Statement& row) {
  Columns c(row);
  DesktopWorkspaceAudioTrack t;
  VESSA_TRY(auto id, c.text("id"));
  VESSA_TRY(auto workspace_id, c.text("workspace_id"));
  VESSA_TRY(auto source_type, c.text("source_type"));
  VESSA_TRY(auto source_id, c.text("source_id"));
  VESSA_TRY(auto file_id, c.opt_text("workspace_file_id"));
  VESSA_TRY(auto block_id, c.opt_text("block_id"));
  VESSA_TRY(auto relative_path, c.opt_text("relative_path"));
  VESSA_TRY(auto title, c.text("title"));
  VESSA_TRY(auto text, c.text("text"));
  VESSA_TRY(auto text_hash, c.text("text_hash"));
  VESSA_TRY(auto voice, c.opt_text("voice"));
  VESSA_TRY(auto status, c.text("status"));
  VESSA_TRY(auto audio_path, c.opt_text("audio_relative_path"));
  VESSA_TRY(auto duration, c.i64("duration_seconds"));
  VESSA_TRY(auto error, c.opt_text("error"));
  VESSA_TRY(auto created_at, c.text("created_at"));
  VESSA_TRY(auto updated_at, c.text("updated_at"));
  t.id = std::move(id);
  t.workspace_id = std::move(workspace_id);
  t.source_type = std::move(source_type);
  t.source_id = std::move(source_id);
  t.workspace_file_id = std::move(file_id);
  t.block_id = std::move(block_id);
  t.relative_path = std::move(relative_path);
  t.title = std::move(title);
  t.text = std::move(text);
  t.text_hash = std::move(text_hash);
  t.voice = std::move(voice);
  t.status = std::move(status);
  t.audio_relative_path = std::move(audio_path);
  t.duration_seconds = duration;
  t.error = std::move(error);
  t.created_at = std::move(created_at);
  t.updated_at = std::move(updated_at);
  return t;
}

core::Result<ExtensionPageContextRecord> extension_page_context_from_row(const Statement& row) {
  Columns c(row);
  ExtensionPageContextRecord r;
  VESSA_TRY(auto id, c.text("id"));
  VESSA_TRY(auto workspace_id, c.text("workspace_id"));
  VESSA_TRY(auto url, c.text("url"));
  VESSA_TRY(auto canonical_url, c.opt_text("canonical_url"));
  VESSA_TRY(auto title, c.text("title"));
  VESSA_TRY(auto site_name, c.opt_text("site_name"));
  VESSA_TRY(auto page_kind, c.text("page_kind"));
  VESSA_TRY(auto extractor, c.text("extractor"));
  VESSA_TRY(auto metadata, c.text("metadata_json"));
  VESSA_TRY(auto markdown, c.opt_text("markdown"));
  VESSA_TRY(auto text_hash, c.opt_text("text_hash"));
  VESSA_TRY(auto status, c.text("status"));
  VESSA_TRY(auto created_at, c.text("created_at"));
  VESSA_TRY(auto updated_at, c.text("updated_at"));
  r.id = std::move(id);
  r.workspace_id = std::move(workspace_id);
  r.url = std::move(url);
  r.canonical_url = std::move(canonical_url);
  r.title = std::move(title);
  r.site_name = std::move(site_name);
  r.page_kind = std::move(page_kind);
  r.extractor = std::move(extractor);
  r.metadata = parse_or(metadata, Json::object());
  r.markdown = std::move(markdown);
  r.text_hash = std::move(text_hash);
  r.status = std::move(status);
  r.created_at = std::move(created_at);
  r.updated_at = std::move(updated_at);
  return r;
}

core::Result<ExtensionResearchSessionRecord> extension_research_session_from_row(const Statement& row) {
  Columns c(row);
  VESSA_TRY(auto id, c.text("id"));
  VESSA_TRY(auto workspace_id, c.text("workspace_id"));
  VESSA_TRY(auto title, c.text("title"));
  VESSA_TRY(auto status, c.text("status"));
  VESSA_TRY(auto summary, c.opt_text("summary"));
  VESSA_TRY(auto metadata, c.text("metadata_json"));
  VESSA_TRY(auto created_at, c.text("created_at"));
  VESSA_TRY(auto updated_at, c.text("updated_at"));
  return ExtensionResearchSessionRecord{std::move(id),      std::move(workspace_id), std::move(title),
                                        std::move(status),  std::move(summary),      parse_or(metadata, Json::object()),
                                        std::move(created_at), std::move(updated_at)};
}

}  // namespace vessa::viewpoint_store::domain::workspace_research
