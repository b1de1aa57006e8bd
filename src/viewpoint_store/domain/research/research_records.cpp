/*
 * Binds the research records to their outside forms: JSON text on the way in, JSON and database
 * rows for what is stored or returned. Request bodies go through the input shapes, which pair each
 * JSON key with the member it fills. Stored records go through the record tables, whose entries
 * name a JSON key, a column and a member together, so the to_json overloads and the from_row
 * functions work from one list. Shapes and tables are function-local statics, built at the first
 * call and shared afterwards, so nothing here depends on the initialisation order between source
 * files.
 */
#include "viewpoint_store/domain/research/research_records.hpp"

#include <utility>

namespace vessa::viewpoint_store::domain::workspace_research {
namespace json = core::json;
using core::sqlite::Statement;
using json::Field;
using json::Node;
using json::Shape;
using namespace viewpoint_store::fields;

namespace {

// ---- Field helpers the core layer does not have.

template <class R>
Field<R> opt_i64_field(std::string_view key, std::optional<std::int64_t> R::*member) {
  // Both lambdas capture the member pointer by value because the Field ends up in a static shape
  // and outlives this call; a capture by reference would dangle. The key is a view, and the
  // callers here pass string literals, which last as long as the program. The second lambda gets
  // no node to look at, so all it can do is empty the member.
  return Field<R>{key,
                  [member](R& record, const Node& node) -> core::Status {
                    // An explicit null is accepted and means "no value"; it is taken out here so
                    // that the number conversion never sees it. For example {"priority": null}
                    // leaves the member empty and still succeeds, while {"priority": 3} goes on to
                    // as_i64 and stores 3.
                    if (node.kind == Node::Kind::Null) {
                      record.*member = std::nullopt;
                      return {};
                    }
                    auto value = json::as_i64(node);
                    // The conversion error goes back unchanged, and the member is assigned only
                    // after this check, so a value of the wrong kind leaves the record's member as
                    // it was.
                    if (!value) return core::fail(value.error());
                    record.*member = *value;
                    return {};
                  },
                  [member](R& record) { record.*member = std::nullopt; }};
}

// The yes/no counterpart of opt_i64_field, with the same treatment of null. The member has three
// states: empty, false and true. Code that uses the record has to choose what empty means, and
// must test has_value() rather than treat the optional itself as the flag, since an optional
// holding false still converts to true.
template <class R>
Field<R> opt_flag_field(std::string_view key, std::optional<bool> R::*member) {
  return Field<R>{key,
                  [member](R& record, const Node& node) -> core::Status {
                    // Null empties the member instead of setting it to false, so "not stated"
                    // stays distinct from "switched off".
                    if (node.kind == Node::Kind::Null) {
                      record.*member = std::nullopt;
                      return {};
                    }
                    auto value = json::as_flag(node);
                    // As in opt_i64_field, a failed conversion returns before the assignment below
                    // and does not disturb the member.
                    if (!value) return core::fail(value.error());
                    record.*member = *value;
                    return {};
                  },
                  [member](R& record) { record.*member = std::nullopt; }};
}

// The single path from body text to record for the read_ functions below. R is deduced from the
// shape, so the shape handed in decides the record type, and a reader that names the wrong shape
// does not compile. Bad text comes back as the error of the Result, not as a half-filled record.
template <class R>
core::Result<R> read_body(std::string_view body, const Shape<R>& shape) {
  return json::read_record_text(body, shape);
}

}  // namespace

// Turns stored JSON text into a value without ever reporting an error. Missing text and text that
// does not parse both give the fallback, so a caller that must tell a damaged column from an empty
// one cannot use this function. With Json::array() as fallback, no text gives [], the broken text
// "{" gives [] too, and "[1]" gives [1].
Json parse_or(const std::optional<std::string>& text, Json fallback) {
  // Only an empty optional counts as missing. A present but zero-length string goes on to the
  // parser. The text "null" is valid JSON, so it yields a JSON null and not the fallback.
  if (!text) return fallback;
  auto parsed = json::parse(*text);
  // The parse error is dropped here on purpose of the signature: the return type has no room for
  // it.
  if (!parsed) return fallback;
  // The move is needed because *parsed is a reference into the Result and not a local variable, so
  // a plain return would copy the whole parsed tree. The fallback is a by-value parameter, and
  // returning it moves without help.
  return std::move(*parsed);
}

// ---- Shapes.

const Shape<DesktopWorkspaceResearchTaskInput>& research_task_input_shape() {
  using R = DesktopWorkspaceResearchTaskInput;
  // Built once, at the first call; the language makes that initialisation thread-safe, and the
  // reference stays valid until the program ends. The task's file is called "fileId" here, while
  // the stored task in task_table() calls it "workspaceFileId", so the two JSON forms are not
  // interchangeable.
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

// The members a task update can carry: status, priority, title, detail and due date. Task kind,
// source, file, block and dossier are in the input shape but not in this one, so an update record
// has no place for them.
const Shape<DesktopWorkspaceResearchTaskUpdate>& research_task_update_shape() {
  using R = DesktopWorkspaceResearchTaskUpdate;
  // Every field is an optional one, so a body may name just what changes. For priority, null and
  // "not given" both end as an empty optional; code applying the update therefore cannot use null
  // as a request to clear the priority.
  static const Shape<R> shape{"DesktopWorkspaceResearchTaskUpdate",
                              {json::opt_text_field("status", &R::status), opt_i64_field("priority", &R::priority),
                               json::opt_text_field("title", &R::title), json::opt_text_field("detail", &R::detail),
                               json::opt_text_field("dueAt", &R::due_at)},
                              true};
  return shape;
}

// The decision on a merge conflict. The action is kept as plain text and is not compared with a
// list of known actions here, so whoever carries it out has to deal with a word it does not know.
const Shape<DesktopWorkspaceMergeResolution>& merge_resolution_shape() {
  using R = DesktopWorkspaceMergeResolution;
  // dryRun keeps its three states up to the caller: {"dryRun": null} reads as empty, not as false.
  // The choice between a trial and a real run for an empty value is made outside this shape.
  static const Shape<R> shape{"DesktopWorkspaceMergeResolution",
                              {json::text_field("action", &R::action), json::opt_text_field("note", &R::note),
                               opt_flag_field("dryRun", &R::dry_run)},
                              true};
  return shape;
}

// A new automation rule as a client sends it. Conditions and actions are taken as free JSON
// values, so their inner structure is not checked at this point and code that runs the rule has to
// check it.
const Shape<DesktopWorkspaceAutomationRuleInput>& automation_rule_input_shape() {
  using R = DesktopWorkspaceAutomationRuleInput;
  // An empty enabled means the client did not say. The stored rule has a plain flag in
  // automation_rule_table(), so a definite value must be chosen before the rule is written.
  static const Shape<R> shape{"DesktopWorkspaceAutomationRuleInput",
                              {json::opt_text_field("workspaceId", &R::workspace_id),
                               json::text_field("name", &R::name), json::text_field("triggerKind", &R::trigger_kind),
                               json::opt_json_value_field("conditions", &R::conditions), json::opt_json_value_field("actions", &R::actions),
                               opt_flag_field("enabled", &R::enabled)},
                              true};
  return shape;
}

// The same rule fields as the input shape, without the workspace id, so a rule cannot be moved to
// another workspace through this record.
const Shape<DesktopWorkspaceAutomationRuleUpdate>& automation_rule_update_shape() {
  using R = DesktopWorkspaceAutomationRuleUpdate;
  // Name and trigger kind are optional here though the input shape uses the plain text fields for
  // them. An empty enabled must be read as "leave it alone"; treating it as false would switch a
  // rule off whenever only its name is edited.
  static const Shape<R> shape{"DesktopWorkspaceAutomationRuleUpdate",
                              {json::opt_text_field("name", &R::name),
                               json::opt_text_field("triggerKind", &R::trigger_kind),
                               json::opt_json_value_field("conditions", &R::conditions), json::opt_json_value_field("actions", &R::actions),
                               opt_flag_field("enabled", &R::enabled)},
                              true};
  return shape;
}

// A request to make an audio track from a text. It carries the text itself next to the source it
// came from; hash, status, audio path and duration appear only in audio_track_table(), so they
// have to be supplied when the track is stored.
const Shape<DesktopWorkspaceAudioInput>& audio_input_shape() {
  using R = DesktopWorkspaceAudioInput;
  // "fileId" fills file_id here, while the stored track uses "workspaceFileId" for its file, the
  // same difference as between a task's input and its stored form.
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

// A page to be linked to a graph node that already has an id. The request names only the target
// end of the edge, by node id; the other end is described by url and title and has no node id in
// this record.
const Shape<ExtensionGraphEdgeRequest>& graph_edge_request_shape() {
  using R = ExtensionGraphEdgeRequest;
  // edgeKind may be left out, but a stored edge has a plain text kind in graph_edge_table(), so a
  // kind has to be settled before the edge is written.
  static const Shape<R> shape{"ExtensionGraphEdgeRequest",
                              {json::text_field("targetNodeId", &R::target_node_id), json::text_field("url", &R::url),
                               json::text_field("title", &R::title),
                               json::opt_text_field("selectedText", &R::selected_text),
                               json::opt_text_field("edgeKind", &R::edge_kind)},
                              true};
  return shape;
}

// What was captured from a web page. Author, description, selected text, content text, image urls
// and the extraction time have no entry of their own in extension_page_context_table(), so a
// change to one of them here does not show up in the stored record by itself.
const Shape<ExtensionPageContextSnapshot>& page_context_snapshot_shape() {
  using R = ExtensionPageContextSnapshot;
  // imageUrls is the one field wrapped in defaulted, because its member is a plain list and not an
  // optional: "no images" is expressed by an empty list, and users of the snapshot can loop over
  // it without a test.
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
  // The snapshot is read as a nested record by its own shape. The function's address is passed
  // instead of the shape, so the nested shape is still built by its own first call and the order
  // of these definitions does not matter beyond the declaration being visible.
  static const Shape<R> shape{"ExtensionPageContextRequest",
                              {json::record_field("snapshot", &R::snapshot, &page_context_snapshot_shape),
                               json::text_field("destination", &R::destination),
                               json::opt_text_field("sessionId", &R::session_id)},
                              true};
  return shape;
}

// One entry of a research session. It is never read alone by the functions below; it reaches them
// as an element of the "items" list of the session input.
const Shape<ExtensionResearchSessionItemInput>& research_session_item_shape() {
  using R = ExtensionResearchSessionItemInput;
  // The payload is a raw JSON value, so its content passes through without a check against
  // itemKind. The page context id is optional because an item need not come from a captured page.
  static const Shape<R> shape{"ExtensionResearchSessionItemInput",
                              {json::text_field("itemKind", &R::item_kind), json::text_field("title", &R::title),
                               json::opt_text_field("pageContextId", &R::page_context_id),
                               json::json_value_field("payload", &R::payload)},
                              true};
  return shape;
}

// A session together with its items in one body. The stored session in
// extension_research_session_table() has no items entry, so the items have to be stored separately
// from the session row.
const Shape<ExtensionResearchSessionInput>& research_session_input_shape() {
  using R = ExtensionResearchSessionInput;
  // The id is optional, so a body may or may not name a session; the stored record has a plain id,
  // and code that saves a session without one must provide it. The items are defaulted like
  // imageUrls above, with each element read by research_session_item_shape.
  static const Shape<R> shape{"ExtensionResearchSessionInput",
                              {json::opt_text_field("id", &R::id), json::text_field("title", &R::title),
                               json::opt_text_field("status", &R::status), json::opt_text_field("summary", &R::summary),
                               json::opt_json_value_field("metadata", &R::metadata),
                               json::defaulted(json::list_field("items", &R::items, &research_session_item_shape))},
                              true};
  return shape;
}

const Shape<ExtensionDossierEvidenceRequest>& dossier_evidence_request_shape() {
  using R = ExtensionDossierEvidenceRequest;
  // Both a selected passage and a markdown text can be sent, and both are optional, so a body with
  // only dossierId, url and title has every plain text field this shape lists. Users must cope
  // with evidence that has no quoted text at all.
  static const Shape<R> shape{"ExtensionDossierEvidenceRequest",
                              {json::text_field("dossierId", &R::dossier_id), json::text_field("url", &R::url),
                               json::text_field("title", &R::title),
                               json::opt_text_field("selectedText", &R::selected_text),
                               json::opt_text_field("markdown", &R::markdown),
                               json::opt_text_field("selector", &R::selector), json::opt_text_field("note", &R::note)},
                              true};
  return shape;
}

// These readers check form only: keys and value kinds. Whether an id exists, or a kind or status
// is a known word, is not looked at, so callers must check that before they write. The update,
// merge, rule and audio shapes have no reader of this sort here and are used through their shape
// functions.
core::Result<DesktopWorkspaceResearchTaskInput> read_research_task_input(std::string_view body) {
  return read_body(body, research_task_input_shape());
}
core::Result<ExtensionGraphEdgeRequest> read_graph_edge_request(std::string_view body) {
  return read_body(body, graph_edge_request_shape());
}
// A fault inside the nested snapshot fails the whole request, since the snapshot is a field of the
// request's shape; there is no result with a destination but no snapshot.
core::Result<ExtensionPageContextRequest> read_page_context_request(std::string_view body) {
  return read_body(body, page_context_request_shape());
}
// Session and items are read in one step, so the caller gets them together or gets an error.
core::Result<ExtensionResearchSessionInput> read_research_session_input(std::string_view body) {
  return read_body(body, research_session_input_shape());
}
core::Result<ExtensionDossierEvidenceRequest> read_dossier_evidence_request(std::string_view body) {
  return read_body(body, dossier_evidence_request_shape());
}

// ---- Field tables.

const RecordTable<DesktopWorkspaceActivityLogEntry>& activity_table() {
  using R = DesktopWorkspaceActivityLogEntry;
  static const RecordTable<R> table{"DesktopWorkspaceActivityLogEntry",
                                    {
                                        text("id", "id", &R::id),
                                        text("workspaceId", "workspace_id", &R::workspace_id),
                                        text("actor", "actor", &R::actor),
                                        text("eventKind", "event_kind", &R::event_kind),
                                        opt_text("entityType", "entity_type", &R::entity_type),
                                        opt_text("entityId", "entity_id", &R::entity_id),
                                        text("summary", "summary", &R::summary),
                                        json_value("payload", "payload_json", &R::payload, Json::object()),
                                        text("createdAt", "created_at", &R::created_at),
                                    }};
  return table;
}

const RecordTable<DesktopWorkspaceGraphNode>& graph_node_table() {
  using R = DesktopWorkspaceGraphNode;
  // The pair of node_kind and entity_id tells what a node stands for, while id names the node
  // itself; edges refer to the latter. Metadata is held as JSON in the record but as text in
  // metadata_json, which is why key and column differ by more than their spelling.
  static const RecordTable<R> table{"DesktopWorkspaceGraphNode",
                                    {
                                        text("id", "id", &R::id),
                                        text("workspaceId", "workspace_id", &R::workspace_id),
                                        text("nodeKind", "node_kind", &R::node_kind),
                                        text("entityId", "entity_id", &R::entity_id),
                                        text("title", "title", &R::title),
                                        opt_text("summary", "summary", &R::summary),
                                        json_value("metadata", "metadata_json", &R::metadata, Json::object()),
                                        f64("weight", "weight", &R::weight),
                                        text("createdAt", "created_at", &R::created_at),
                                        text("updatedAt", "updated_at", &R::updated_at),
                                    }};
  return table;
}

const RecordTable<DesktopWorkspaceGraphEdge>& graph_edge_table() {
  using R = DesktopWorkspaceGraphEdge;
  // Both ends are node ids, not entity ids, so an edge can be matched with the nodes of
  // graph_node_table() directly. Confidence is a floating-point number like a node's weight, so it
  // should not be compared for exact equality after arithmetic.
  static const RecordTable<R> table{"DesktopWorkspaceGraphEdge",
                                    {
                                        text("id", "id", &R::id),
                                        text("workspaceId", "workspace_id", &R::workspace_id),
                                        text("sourceNodeId", "source_node_id", &R::source_node_id),
                                        text("targetNodeId", "target_node_id", &R::target_node_id),
                                        text("edgeKind", "edge_kind", &R::edge_kind),
                                        f64("confidence", "confidence", &R::confidence),
                                        json_value("evidence", "evidence_json", &R::evidence, Json::object()),
                                        text("createdBy", "created_by", &R::created_by),
                                        text("status", "status", &R::status),
                                        text("createdAt", "created_at", &R::created_at),
                                        text("updatedAt", "updated_at", &R::updated_at),
                                    }};
  return table;
}

const RecordTable<DesktopWorkspaceGraphExpandResult>& graph_expand_result_table() {
  using R = DesktopWorkspaceGraphExpandResult;
  // A composed answer and not a row: each field is marked unstored because it has no column. The
  // nested nodes and edges use shapes taken from their own tables, so a node looks the same here
  // as when it is sent alone, and a new entry in graph_node_table() appears in both places. The
  // center is optional, so a result without one can be expressed.
  static const RecordTable<R> table{
      "DesktopWorkspaceGraphExpandResult",
      {
          unstored(
              json::opt_record_field("center", &R::center, &shape_of<DesktopWorkspaceGraphNode, graph_node_table>)),
          unstored(json::list_field("nodes", &R::nodes, &shape_of<DesktopWorkspaceGraphNode, graph_node_table>)),
          unstored(json::list_field("edges", &R::edges, &shape_of<DesktopWorkspaceGraphEdge, graph_edge_table>)),
      }};
  return table;
}

const RecordTable<DesktopWorkspaceMergeConflict>& merge_conflict_table() {
  using R = DesktopWorkspaceMergeConflict;
  // One file is the primary and a list holds the others, kept as JSON text in a single column; the
  // list cannot be joined on like an ordinary id column. A client can tell an open conflict from a
  // resolved one with an empty resolution, since the first has null and the second {}.
  static const RecordTable<R> table{
      "DesktopWorkspaceMergeConflict",
      {
          text("id", "id", &R::id),
          text("workspaceId", "workspace_id", &R::workspace_id),
          text("conflictKind", "conflict_kind", &R::conflict_kind),
          text("status", "status", &R::status),
          opt_text("primaryFileId", "primary_file_id", &R::primary_file_id),
          text_list("secondaryFileIds", "secondary_file_ids_json", &R::secondary_file_ids),
          text("title", "title", &R::title),
          text("detail", "detail", &R::detail),
          json_value("snapshot", "snapshot_json", &R::snapshot, Json::object()),
          // No resolution yet: NULL, read (and written) as JSON null.
          json_value("resolution", "resolution_json", &R::resolution, Json(nullptr)),
          text("createdAt", "created_at", &R::created_at),
          text("updatedAt", "updated_at", &R::updated_at),
      }};
  return table;
}

const RecordTable<DesktopWorkspaceResearchTask>& task_table() {
  using R = DesktopWorkspaceResearchTask;
  // The file is "workspaceFileId" here, against "fileId" in the input shape. Priority and status
  // are plain values, although the input shape lets both be left out, so defaults must be filled
  // in before a task is stored.
  static const RecordTable<R> table{"DesktopWorkspaceResearchTask",
                                    {
                                        text("id", "id", &R::id),
                                        text("workspaceId", "workspace_id", &R::workspace_id),
                                        text("taskKind", "task_kind", &R::task_kind),
                                        text("status", "status", &R::status),
                                        i64("priority", "priority", &R::priority),
                                        text("title", "title", &R::title),
                                        opt_text("detail", "detail", &R::detail),
                                        opt_text("sourceType", "source_type", &R::source_type),
                                        opt_text("sourceId", "source_id", &R::source_id),
                                        opt_text("workspaceFileId", "workspace_file_id", &R::workspace_file_id),
                                        opt_text("blockId", "block_id", &R::block_id),
                                        opt_text("dossierId", "dossier_id", &R::dossier_id),
                                        opt_text("dueAt", "due_at", &R::due_at),
                                        text("createdAt", "created_at", &R::created_at),
                                        text("updatedAt", "updated_at", &R::updated_at),
                                    }};
  return table;
}

const RecordTable<DesktopWorkspaceAutomationRule>& automation_rule_table() {
  using R = DesktopWorkspaceAutomationRule;
  static const RecordTable<R> table{"DesktopWorkspaceAutomationRule",
                                    {
                                        text("id", "id", &R::id),
                                        text("workspaceId", "workspace_id", &R::workspace_id),
                                        text("name", "name", &R::name),
                                        text("triggerKind", "trigger_kind", &R::trigger_kind),
                                        json_value("conditions", "conditions_json", &R::conditions, Json::object()),
                                        json_value("actions", "actions_json", &R::actions, Json::array()),
                                        flag("enabled", "enabled", &R::enabled),
                                        opt_text("lastRunAt", "last_run_at", &R::last_run_at),
                                        opt_text("lastError", "last_error", &R::last_error),
                                        text("createdAt", "created_at", &R::created_at),
                                        text("updatedAt", "updated_at", &R::updated_at),
                                    }};
  return table;
}

const RecordTable<DesktopWorkspaceAutomationRunResult>& automation_run_result_table() {
  using R = DesktopWorkspaceAutomationRunResult;
  // The outcome of one run, sent to the client and not read from a row, so its fields come from
  // the json:: helpers and are wrapped in unstored. The activity id is optional, so a run without
  // a log entry can be reported too.
  static const RecordTable<R> table{"DesktopWorkspaceAutomationRunResult",
                                    {
                                        unstored(json::flag_field("ok", &R::ok)),
                                        unstored(json::flag_field("dryRun", &R::dry_run)),
                                        unstored(json::text_field("message", &R::message)),
                                        unstored(json::u64_field("createdTasks", &R::created_tasks)),
                                        unstored(json::opt_text_field("activityId", &R::activity_id)),
                                    }};
  return table;
}

const RecordTable<DesktopWorkspaceAudioTrack>& audio_track_table() {
  using R = DesktopWorkspaceAudioTrack;
  // The audio path and the error are optional while status and duration are not, so a track can be
  // stored before any audio exists; users should look for the path itself before opening a file.
  // The duration is a whole number of seconds.
  static const RecordTable<R> table{
      "DesktopWorkspaceAudioTrack",
      {
          text("id", "id", &R::id),
          text("workspaceId", "workspace_id", &R::workspace_id),
          text("sourceType", "source_type", &R::source_type),
          text("sourceId", "source_id", &R::source_id),
          opt_text("workspaceFileId", "workspace_file_id", &R::workspace_file_id),
          opt_text("blockId", "block_id", &R::block_id),
          opt_text("relativePath", "relative_path", &R::relative_path),
          text("title", "title", &R::title),
          text("text", "text", &R::text),
          text("textHash", "text_hash", &R::text_hash),
          opt_text("voice", "voice", &R::voice),
          text("status", "status", &R::status),
          opt_text("audioRelativePath", "audio_relative_path", &R::audio_relative_path),
          i64("durationSeconds", "duration_seconds", &R::duration_seconds),
          opt_text("error", "error", &R::error),
          text("createdAt", "created_at", &R::created_at),
          text("updatedAt", "updated_at", &R::updated_at),
      }};
  return table;
}

const RecordTable<ExtensionPageContextRecord>& extension_page_context_table() {
  using R = ExtensionPageContextRecord;
  // The text hash is optional here, unlike in audio_track_table(), so two records with no hash
  // must not be taken as having the same text. Metadata is the free JSON part, for what has no
  // column.
  static const RecordTable<R> table{"ExtensionPageContextRecord",
                                    {
                                        text("id", "id", &R::id),
                                        text("workspaceId", "workspace_id", &R::workspace_id),
                                        text("url", "url", &R::url),
                                        opt_text("canonicalUrl", "canonical_url", &R::canonical_url),
                                        text("title", "title", &R::title),
                                        opt_text("siteName", "site_name", &R::site_name),
                                        text("pageKind", "page_kind", &R::page_kind),
                                        text("extractor", "extractor", &R::extractor),
                                        json_value("metadata", "metadata_json", &R::metadata, Json::object()),
                                        opt_text("markdown", "markdown", &R::markdown),
                                        opt_text("textHash", "text_hash", &R::text_hash),
                                        text("status", "status", &R::status),
                                        text("createdAt", "created_at", &R::created_at),
                                        text("updatedAt", "updated_at", &R::updated_at),
                                    }};
  return table;
}

const RecordTable<ExtensionResearchSessionRecord>& extension_research_session_table() {
  using R = ExtensionResearchSessionRecord;
  // Holds the session's own data only. To show a session with its items, the items have to be
  // loaded and added apart from this table.
  static const RecordTable<R> table{"ExtensionResearchSessionRecord",
                                    {
                                        text("id", "id", &R::id),
                                        text("workspaceId", "workspace_id", &R::workspace_id),
                                        text("title", "title", &R::title),
                                        text("status", "status", &R::status),
                                        opt_text("summary", "summary", &R::summary),
                                        json_value("metadata", "metadata_json", &R::metadata, Json::object()),
                                        text("createdAt", "created_at", &R::created_at),
                                        text("updatedAt", "updated_at", &R::updated_at),
                                    }};
  return table;
}

// ---- JSON forms and row mappings: the tables' own.

OrderedJson to_json(const DesktopWorkspaceActivityLogEntry& e) { return activity_table().to_json(e); }
// The overloads share one name, so callers pick the right table through the argument's type; a new
// record type needs its own overload beside its table.
OrderedJson to_json(const DesktopWorkspaceGraphNode& n) { return graph_node_table().to_json(n); }
OrderedJson to_json(const DesktopWorkspaceGraphEdge& e) { return graph_edge_table().to_json(e); }
// This form is written only; the result has no from_row function below because its table has no
// columns to read.
OrderedJson to_json(const DesktopWorkspaceGraphExpandResult& view) { return graph_expand_result_table().to_json(view); }
OrderedJson to_json(const DesktopWorkspaceMergeConflict& c) { return merge_conflict_table().to_json(c); }
OrderedJson to_json(const DesktopWorkspaceResearchTask& t) { return task_table().to_json(t); }
OrderedJson to_json(const DesktopWorkspaceAutomationRule& r) { return automation_rule_table().to_json(r); }
// Written only as well, for the same reason as the expand result.
OrderedJson to_json(const DesktopWorkspaceAutomationRunResult& r) { return automation_run_result_table().to_json(r); }
OrderedJson to_json(const DesktopWorkspaceAudioTrack& t) { return audio_track_table().to_json(t); }
OrderedJson to_json(const ExtensionPageContextRecord& r) { return extension_page_context_table().to_json(r); }
OrderedJson to_json(const ExtensionResearchSessionRecord& r) { return extension_research_session_table().to_json(r); }

// Unlike to_json, these functions have a name for each record: they all take the same Statement,
// and C++ cannot overload on the return type alone. The statement must already stand on a row that
// holds the table's columns; a row that cannot be read gives an error and not a partly filled
// record.
core::Result<DesktopWorkspaceActivityLogEntry> activity_from_row(const Statement& row) {
  return activity_table().read_row(row);
}
core::Result<DesktopWorkspaceGraphNode> graph_node_from_row(const Statement& row) {
  return graph_node_table().read_row(row);
}
core::Result<DesktopWorkspaceGraphEdge> graph_edge_from_row(const Statement& row) {
  return graph_edge_table().read_row(row);
}
// A conflict without a resolution is a normal row and not a failure: its NULL becomes JSON null,
// so callers test the resolution for null instead of expecting an error.
core::Result<DesktopWorkspaceMergeConflict> merge_conflict_from_row(const Statement& row) {
  return merge_conflict_table().read_row(row);
}
core::Result<DesktopWorkspaceResearchTask> task_from_row(const Statement& row) { return task_table().read_row(row); }
core::Result<DesktopWorkspaceAutomationRule> automation_rule_from_row(const Statement& row) {
  return automation_rule_table().read_row(row);
}
core::Result<DesktopWorkspaceAudioTrack> audio_track_from_row(const Statement& row) {
  return audio_track_table().read_row(row);
}
core::Result<ExtensionPageContextRecord> extension_page_context_from_row(const Statement& row) {
  return extension_page_context_table().read_row(row);
}
// Gives the session without items, so a caller that needs them must run a further query.
core::Result<ExtensionResearchSessionRecord> extension_research_session_from_row(const Statement& row) {
  return extension_research_session_table().read_row(row);
}

}  // namespace vessa::viewpoint_store::domain::workspace_research
