/*
 * Carries workspace research data between plain C++ values, JSON and SQLite rows. Commands and
 * extension requests come in through the Shape tables, which fill input records whose optionals
 * mark what the sender left out. Stored records go through a RecordTable each, which serves both
 * the row mapping and the JSON form, so a column and its key are described in one place. The
 * records check nothing themselves: kinds, statuses and ids are plain strings, and the code that
 * fills or stores a record has to validate them.
 */
#pragma once
// Records of workspace research: stored rows with their JSON forms and row mappings, the command
// input records and the browser extension's request records with their readers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_records.hpp"

namespace vessa::viewpoint_store::domain::workspace_research {
using core::Json;
using core::OrderedJson;

// ---- Stored rows.

struct DesktopWorkspaceActivityLogEntry {
  // An event kind names the step that ran, not a change it made: a whole sync writes
  // "graph_rebuild" even when it found the graph up to date and wrote no node.
  std::string id, workspace_id, actor, event_kind;
  // An entry about the workspace as a whole, such as those of the sync, has entity_type
  // "workspace" and repeats the workspace's id as entity_id.
  std::optional<std::string> entity_type, entity_id;
  std::string summary;
  Json payload;
  // Do not sort stamps as plain text. Fraction zeros are trimmed, and '.' (0x2E) sorts below 'Z'
  // (0x5A), so "…:01.5Z" would come before the earlier "…:01Z"; detail::newest builds the right
  // SQL term.
  std::string created_at;
};

struct DesktopWorkspaceGraphNode {
  // Rebuilds upsert on unique keys and delete nothing, so a node may remain after the entity it
  // was made for is gone.
  std::string id, workspace_id, node_kind, entity_id, title;
  std::optional<std::string> summary;
  Json metadata;
  double weight = 1.0;
  // A sync whose inputs match the stored digest skips the rebuild, so updated_at does not tell
  // when the graph was last checked.
  std::string created_at, updated_at;
};

struct DesktopWorkspaceGraphEdge {
  std::string id, workspace_id, source_node_id, target_node_id, edge_kind;
  double confidence = 0.75;
  Json evidence;
  std::string created_by, status, created_at, updated_at;
};

struct DesktopWorkspaceGraphExpandResult {
  // Empty is a valid state and is written as null; test it before use, whatever the two lists
  // hold.
  std::optional<DesktopWorkspaceGraphNode> center;
  std::vector<DesktopWorkspaceGraphNode> nodes;
  std::vector<DesktopWorkspaceGraphEdge> edges;
};

struct DesktopWorkspaceMergeConflict {
  std::string id, workspace_id, conflict_kind, status;
  std::optional<std::string> primary_file_id;
  // A file belongs to a conflict when it is the primary or is in this list. The per-file refresh
  // searches both, so a file that has since left the group still leads back to its conflict.
  std::vector<std::string> secondary_file_ids;
  std::string title, detail;
  // For the kind "duplicate_vessa_id" the refresh reads the key "vessaId" from this JSON in SQL to
  // find the group as last recorded. Renaming that key would hide the old group from it.
  Json snapshot;
  Json resolution;  // null when none
  std::string created_at, updated_at;
};

struct DesktopWorkspaceResearchTask {
  std::string id, workspace_id, task_kind, status;
  std::int64_t priority = 2;
  std::string title;
  // The graph's digest covers these fields except due_at, so a new due date alone causes no
  // rebuild, while a changed detail does. Archived tasks are left out of the digest, so archiving
  // one changes it too.
  std::optional<std::string> detail, source_type, source_id, workspace_file_id, block_id, dossier_id, due_at;
  std::string created_at, updated_at;
};

struct DesktopWorkspaceAutomationRule {
  std::string id, workspace_id, name, trigger_kind;
  Json conditions, actions;
  bool enabled = true;
  std::optional<std::string> last_run_at, last_error;
  std::string created_at, updated_at;
};

struct DesktopWorkspaceAutomationRunResult {
  // Both flags start as true: code reporting a failure must clear ok, and code reporting a real
  // run must clear dry_run.
  bool ok = true;
  bool dry_run = true;
  std::string message;
  std::uint64_t created_tasks = 0;
  std::optional<std::string> activity_id;
};

struct DesktopWorkspaceAudioTrack {
  std::string id, workspace_id, source_type, source_id;
  std::optional<std::string> workspace_file_id, block_id, relative_path;
  std::string title, text, text_hash;
  std::optional<std::string> voice;
  std::string status;
  std::optional<std::string> audio_relative_path;
  // Zero is also the default, so it cannot tell an unknown length from an empty recording.
  std::int64_t duration_seconds = 0;
  std::optional<std::string> error;
  std::string created_at, updated_at;
};

struct ExtensionPageContextRecord {
  std::string id, workspace_id, url;
  std::optional<std::string> canonical_url;
  std::string title;
  std::optional<std::string> site_name;
  std::string page_kind, extractor;
  Json metadata;
  std::optional<std::string> markdown, text_hash;
  std::string status, created_at, updated_at;
};

struct ExtensionResearchSessionRecord {
  std::string id, workspace_id, title, status;
  std::optional<std::string> summary;
  Json metadata;
  std::string created_at, updated_at;
};

// A row of `research_dossiers` (the table and its record belong to workspace intelligence).
using domain::DesktopResearchDossier;

// ---- Command input records (read from the command's `input` / `resolution` argument).

struct DesktopWorkspaceResearchTaskInput {
  // The one command input here that also has a reader for a whole request body,
  // read_research_task_input.
  std::optional<std::string> workspace_id;
  std::string task_kind;
  std::optional<std::string> status;
  // An omitted priority stays empty; the 2 in the stored record is only that struct's default and
  // is not applied here.
  std::optional<std::int64_t> priority;
  std::string title;
  // The file is file_id here but workspace_file_id in the stored task, so copying between them has
  // to cross the names.
  std::optional<std::string> detail, source_type, source_id, file_id, block_id, dossier_id, due_at;
};

struct DesktopWorkspaceResearchTaskUpdate {
  // An empty optional means no value was given. An empty string is still a value, so test for
  // presence and not for emptiness.
  std::optional<std::string> status;
  std::optional<std::int64_t> priority;
  std::optional<std::string> title, detail, due_at;
};

struct DesktopWorkspaceMergeResolution {
  std::string action;
  std::optional<std::string> note;
  // Three states: unset, false and true. Testing the optional itself only asks whether it was
  // given, so an explicit false would pass; read the value.
  std::optional<bool> dry_run;
};

struct DesktopWorkspaceAutomationRuleInput {
  std::optional<std::string> workspace_id;
  std::string name, trigger_kind;
  std::optional<Json> conditions, actions;
  std::optional<bool> enabled;
};

struct DesktopWorkspaceAutomationRuleUpdate {
  std::optional<std::string> name, trigger_kind;
  // An empty optional differs from one holding JSON null or an empty object, which are values.
  std::optional<Json> conditions, actions;
  std::optional<bool> enabled;
};

struct DesktopWorkspaceAudioInput {
  std::optional<std::string> workspace_id;
  std::string source_type, source_id;
  std::optional<std::string> file_id, block_id, relative_path;
  // The track's text_hash, status and duration have no place here, so whoever creates the track
  // has to supply them.
  std::string title, text;
  std::optional<std::string> voice;
};

// ---- The browser extension's request records (read from a request body's text).

struct ExtensionGraphEdgeRequest {
  std::string target_node_id, url, title;
  std::optional<std::string> selected_text, edge_kind;
};

struct ExtensionPageContextSnapshot {
  std::string url;
  std::optional<std::string> canonical_url;
  std::string title;
  // Author, description, selected_text and content_text have no member of their own in
  // ExtensionPageContextRecord, nor do image_urls and extracted_at.
  std::optional<std::string> site_name, author, description, selected_text, content_text, markdown;
  std::vector<std::string> image_urls;
  std::string page_kind, extractor, extracted_at;
};

struct ExtensionPageContextRequest {
  ExtensionPageContextSnapshot snapshot;
  std::string destination;
  std::optional<std::string> session_id;
};

struct ExtensionResearchSessionItemInput {
  std::string item_kind, title;
  std::optional<std::string> page_context_id;
  Json payload;  // any value, null included
};

struct ExtensionResearchSessionInput {
  std::optional<std::string> id;
  std::string title;
  std::optional<std::string> status, summary;
  std::optional<Json> metadata;
  // The session record has no member for items, so storing only that record would drop them.
  std::vector<ExtensionResearchSessionItemInput> items;
};

struct ExtensionDossierEvidenceRequest {
  std::string dossier_id, url, title;
  std::optional<std::string> selected_text, markdown, selector, note;
};

// Field tables of the readers (object form, or the values in field order as an array).
const core::json::Shape<DesktopWorkspaceResearchTaskInput>& research_task_input_shape();
// In the array form a value's position decides its field, so reordering a table's entries changes
// the meaning of arrays that senders already produce.
const core::json::Shape<DesktopWorkspaceResearchTaskUpdate>& research_task_update_shape();
const core::json::Shape<DesktopWorkspaceMergeResolution>& merge_resolution_shape();
const core::json::Shape<DesktopWorkspaceAutomationRuleInput>& automation_rule_input_shape();
const core::json::Shape<DesktopWorkspaceAutomationRuleUpdate>& automation_rule_update_shape();
const core::json::Shape<DesktopWorkspaceAudioInput>& audio_input_shape();
const core::json::Shape<ExtensionGraphEdgeRequest>& graph_edge_request_shape();
const core::json::Shape<ExtensionPageContextSnapshot>& page_context_snapshot_shape();
const core::json::Shape<ExtensionPageContextRequest>& page_context_request_shape();
const core::json::Shape<ExtensionResearchSessionItemInput>& research_session_item_shape();
const core::json::Shape<ExtensionResearchSessionInput>& research_session_input_shape();
const core::json::Shape<ExtensionDossierEvidenceRequest>& dossier_evidence_request_shape();

// Readers of a bridge request body: the whole text is one JSON value; errors end in
// " at line L column C".
core::Result<DesktopWorkspaceResearchTaskInput> read_research_task_input(std::string_view body);
core::Result<ExtensionGraphEdgeRequest> read_graph_edge_request(std::string_view body);
core::Result<ExtensionPageContextRequest> read_page_context_request(std::string_view body);
core::Result<ExtensionResearchSessionInput> read_research_session_input(std::string_view body);
core::Result<ExtensionDossierEvidenceRequest> read_dossier_evidence_request(std::string_view body);

// ---- Field tables: JSON keys in declaration order, absent values as null; the stored records'
// columns by name. The two results are written to JSON only.
const RecordTable<DesktopWorkspaceActivityLogEntry>& activity_table();
// A new struct member needs an entry in its table as well; without one it is neither read from a
// row nor written to JSON.
const RecordTable<DesktopWorkspaceGraphNode>& graph_node_table();
const RecordTable<DesktopWorkspaceGraphEdge>& graph_edge_table();
const RecordTable<DesktopWorkspaceGraphExpandResult>& graph_expand_result_table();
const RecordTable<DesktopWorkspaceMergeConflict>& merge_conflict_table();
const RecordTable<DesktopWorkspaceResearchTask>& task_table();
const RecordTable<DesktopWorkspaceAutomationRule>& automation_rule_table();
const RecordTable<DesktopWorkspaceAutomationRunResult>& automation_run_result_table();
const RecordTable<DesktopWorkspaceAudioTrack>& audio_track_table();
const RecordTable<ExtensionPageContextRecord>& extension_page_context_table();
const RecordTable<ExtensionResearchSessionRecord>& extension_research_session_table();

// ---- JSON forms (the tables' writers).
OrderedJson to_json(const DesktopWorkspaceActivityLogEntry& entry);
OrderedJson to_json(const DesktopWorkspaceGraphNode& node);
OrderedJson to_json(const DesktopWorkspaceGraphEdge& edge);
OrderedJson to_json(const DesktopWorkspaceGraphExpandResult& view);
OrderedJson to_json(const DesktopWorkspaceMergeConflict& conflict);
OrderedJson to_json(const DesktopWorkspaceResearchTask& task);
OrderedJson to_json(const DesktopWorkspaceAutomationRule& rule);
OrderedJson to_json(const DesktopWorkspaceAutomationRunResult& result);
OrderedJson to_json(const DesktopWorkspaceAudioTrack& track);
OrderedJson to_json(const ExtensionPageContextRecord& record);
OrderedJson to_json(const ExtensionResearchSessionRecord& record);

// ---- Row mappings (the tables'), columns by name, so "SELECT *" rows read too. Stored JSON text that does not parse reads
// as an empty object (lists: an empty list; a resolution: null).
core::Result<DesktopWorkspaceActivityLogEntry> activity_from_row(const core::sqlite::Statement& row);
// The signature fits the row callback of query_row and query_all, so the function can be passed as
// it is. The statement must stand on a row, and the values are read from that row alone.
core::Result<DesktopWorkspaceGraphNode> graph_node_from_row(const core::sqlite::Statement& row);
core::Result<DesktopWorkspaceGraphEdge> graph_edge_from_row(const core::sqlite::Statement& row);
core::Result<DesktopWorkspaceMergeConflict> merge_conflict_from_row(const core::sqlite::Statement& row);
core::Result<DesktopWorkspaceResearchTask> task_from_row(const core::sqlite::Statement& row);
core::Result<DesktopWorkspaceAutomationRule> automation_rule_from_row(const core::sqlite::Statement& row);
core::Result<DesktopWorkspaceAudioTrack> audio_track_from_row(const core::sqlite::Statement& row);
core::Result<ExtensionPageContextRecord> extension_page_context_from_row(const core::sqlite::Statement& row);
core::Result<ExtensionResearchSessionRecord> extension_research_session_from_row(const core::sqlite::Statement& row);
// Stored JSON text parsed, or `fallback` when it does not parse.
Json parse_or(const std::optional<std::string>& text, Json fallback);

}  // namespace vessa::viewpoint_store::domain::workspace_research
