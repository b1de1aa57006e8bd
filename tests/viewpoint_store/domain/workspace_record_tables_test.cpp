// The workspace, research and intelligence records through their field tables: the written JSON, a
// round trip through the real schema, and the lenient column reads the answers rely on.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "core/json.hpp"
#include "intelligence_fixture.hpp"
#include "viewpoint_store/domain/research/research_records.hpp"

namespace vessa::viewpoint_store::domain {
namespace {
namespace research = workspace_research;
using core::Json;
using core::json::write_compact;

// Checks the workspace records in three ways: against literal JSON, through an insert and a select
// on the database, and from damaged rows written by hand. The sample functions build one record
// per type and feed both the literal comparison and the round trip, so changing a sample value
// means changing the expected text as well. The round trip goes from record to bound values, to a
// row, back to a record and then to JSON. The last test skips the insert side and gives the row
// readers values that the records themselves would not produce.
Json parsed(const char* text) { return core::json::parse(text).value(); }

// One optional is left empty and its neighbour set, so both the null and the text form of such a
// column are covered.
DesktopWorkspaceRecord sample_workspace() {
  return {.id = "ws_2", .name = "Notes", .root_path = "/tmp/notes", .kind = "local-directory", .is_active = false,
          .default_clip_subdir = "clips", .default_asset_subdir = "assets", .status = "available",
          .last_scan_at = std::nullopt, .last_error = "gone", .created_at = "c", .updated_at = "u"};
}
// Shared by the plain workspace case and the scan result case, which nests the same object.
constexpr const char* kWorkspaceJson =
    R"({"id":"ws_2","name":"Notes","rootPath":"/tmp/notes","kind":"local-directory","isActive":false,)"
    R"("defaultClipSubdir":"clips","defaultAssetSubdir":"assets","status":"available","lastScanAt":null,)"
    R"("lastError":"gone","createdAt":"c","updatedAt":"u"})";

// Fields not assigned here keep their defaults, and the absent ones, such as the MIME type, the
// source URL and the linked entity, must come out as null rather than be dropped.
DesktopWorkspaceFileRecord sample_file() {
  DesktopWorkspaceFileRecord f;
  f.id = "f1";
  f.workspace_id = "ws_main";
  f.relative_path = "a/b.md";
  f.absolute_path = "/r/a/b.md";
  f.file_name = "b.md";
  f.extension = "md";
  f.file_kind = "markdown";
  f.size = 12;
  f.content_hash = "h";
  // The keys are given as b, then a, while the expected text has a first. Parsed JSON does not
  // keep its source order, unlike the record's own keys, which follow the field table.
  f.front_matter = parsed(R"({"b":[true],"a":1.5})");
  f.title = "B";
  f.vessa_id = "v1";
  f.index_status = "indexed";
  f.last_indexed_at = "l";
  f.created_at = "c";
  f.updated_at = "u";
  return f;
}
// Also embedded in the reader document case, so a new file field has to be added here once for
// both.
constexpr const char* kFileJson =
    R"({"id":"f1","workspaceId":"ws_main","relativePath":"a/b.md","absolutePath":"/r/a/b.md","fileName":"b.md",)"
    R"("extension":"md","mimeType":null,"fileKind":"markdown","size":12,"mtime":null,"contentHash":"h",)"
    R"("frontMatter":{"a":1.5,"b":[true]},"title":"B","sourceUrl":null,"vessaId":"v1","linkedEntityType":null,)"
    R"("linkedEntityId":null,"indexStatus":"indexed","conflictStatus":null,"lastIndexedAt":"l","createdAt":"c",)"
    R"("updatedAt":"u"})";

// Absent metadata is written as null, which differs from the empty object other samples use for
// their JSON fields.
DesktopWorkspaceFileBlock sample_block() {
  return {.id = "b1", .workspace_id = "ws_main", .workspace_file_id = "f1", .block_id = "p-1",
          .block_type = "paragraph", .text = "x", .ordinal = 3, .metadata = std::nullopt, .created_at = "c",
          .updated_at = "u"};
}
constexpr const char* kBlockJson =
    R"({"id":"b1","workspaceId":"ws_main","workspaceFileId":"f1","blockId":"p-1","blockType":"paragraph",)"
    R"("text":"x","ordinal":3,"metadata":null,"createdAt":"c","updatedAt":"u"})";

// The weight is a parameter because the tests need different kinds of number: infinity for the
// null form, 1.0 for a whole number and 2.5 for the round trip.
research::DesktopWorkspaceGraphNode sample_node(double weight) {
  return {.id = "n1", .workspace_id = "ws_main", .node_kind = "file", .entity_id = "f1", .title = "T",
          .summary = std::nullopt, .metadata = parsed(R"({"k":"v"})"), .weight = weight, .created_at = "c",
          .updated_at = "u"};
}

// 0.75 is exact in binary, so it prints and reads back without rounding. The empty evidence object
// must be written as {} and not as null.
research::DesktopWorkspaceGraphEdge sample_edge() {
  return {.id = "e1", .workspace_id = "ws_main", .source_node_id = "n1", .target_node_id = "n2",
          .edge_kind = "cites", .confidence = 0.75, .evidence = Json::object(), .created_by = "system",
          .status = "suggested", .created_at = "c", .updated_at = "u"};
}
constexpr const char* kEdgeJson =
    R"({"id":"e1","workspaceId":"ws_main","sourceNodeId":"n1","targetNodeId":"n2","edgeKind":"cites",)"
    R"("confidence":0.75,"evidence":{},"createdBy":"system","status":"suggested","createdAt":"c","updatedAt":"u"})";

// The resolution is a JSON value holding null, not an empty optional; in the database it has to
// end up as SQL NULL. Two secondary ids show that the list keeps its order.
research::DesktopWorkspaceMergeConflict sample_conflict() {
  return {.id = "m1", .workspace_id = "ws_main", .conflict_kind = "duplicate", .status = "open",
          .primary_file_id = "f1", .secondary_file_ids = {"f2", "f3"}, .title = "t", .detail = "d",
          .snapshot = Json::object(), .resolution = nullptr, .created_at = "c", .updated_at = "u"};
}

// The priority is left out on purpose: the expected JSON has 2, which comes from the struct's
// default.
research::DesktopWorkspaceResearchTask sample_task() {
  research::DesktopWorkspaceResearchTask t;
  t.id = "t1";
  t.workspace_id = "ws_main";
  t.task_kind = "read";
  t.status = "open";
  t.title = "T";
  t.source_type = "file";
  t.source_id = "f1";
  t.due_at = "d";
  t.created_at = "c";
  t.updated_at = "u";
  return t;
}

// The actions are a JSON array while the conditions are an object, so the JSON columns are tried
// with both shapes.
research::DesktopWorkspaceAutomationRule sample_rule() {
  return {.id = "r1", .workspace_id = "ws_main", .name = "N", .trigger_kind = "scan",
          .conditions = Json::object(), .actions = parsed(R"([{"kind":"task"}])"), .enabled = true,
          .last_run_at = std::nullopt, .last_error = std::nullopt, .created_at = "c", .updated_at = "u"};
}

// The duration is not set and is expected as 0, a number rather than null, while the unset voice,
// audio path and error are null.
research::DesktopWorkspaceAudioTrack sample_audio() {
  research::DesktopWorkspaceAudioTrack t;
  t.id = "a1";
  t.workspace_id = "ws_main";
  t.source_type = "file";
  t.source_id = "f1";
  t.block_id = "b1";
  t.title = "T";
  t.text = "x";
  t.text_hash = "h";
  t.status = "pending";
  t.created_at = "c";
  t.updated_at = "u";
  return t;
}

// The page has a URL but no canonical one, and no markdown or text hash, so four optional text
// columns in one row are NULL or set independently of each other.
research::ExtensionPageContextRecord sample_page() {
  return {.id = "p1", .workspace_id = "ws_main", .url = "https://e.org", .canonical_url = std::nullopt,
          .title = "T", .site_name = "E", .page_kind = "article", .extractor = "x", .metadata = Json::object(),
          .markdown = std::nullopt, .text_hash = std::nullopt, .status = "saved", .created_at = "c",
          .updated_at = "u"};
}

research::ExtensionResearchSessionRecord sample_session() {
  return {.id = "s1", .workspace_id = "ws_main", .title = "T", .status = "open", .summary = std::nullopt,
          .metadata = parsed(R"({"n":1})"), .created_at = "c", .updated_at = "u"};
}

// A log entry has a creation time and no update time, so its JSON ends with createdAt.
research::DesktopWorkspaceActivityLogEntry sample_activity() {
  return {.id = "l1", .workspace_id = "ws_main", .actor = "user", .event_kind = "scan", .entity_type = std::nullopt,
          .entity_id = std::nullopt, .summary = "s", .payload = parsed(R"({"n":2})"), .created_at = "c"};
}

DesktopWorkspaceInboxItem sample_inbox() {
  return {.id = "i1", .workspace_id = "ws_main", .workspace_file_id = "f1", .kind = "new", .status = "open",
          .title = "t", .summary = std::nullopt, .reason = "r", .relative_path = "a.md", .source_url = std::nullopt,
          .created_at = "c", .updated_at = "u"};
}

DesktopWorkspaceReviewItem sample_review() {
  return {.id = "v1", .workspace_id = "ws_main", .workspace_file_id = "f1", .block_id = std::nullopt,
          .item_kind = "quote", .entity_id = "e", .title = "t", .excerpt = "x", .source_type = "file",
          .created_at = "c", .updated_at = "u"};
}

// The file ids and the proposed action are structured values that have to survive being stored in
// a column and read back, and 0.5 is exact in binary.
DesktopWorkspaceOrganizationSuggestion sample_suggestion() {
  return {.id = "g1", .workspace_id = "ws_main", .suggestion_kind = "k", .status = "open", .title = "t",
          .detail = "d", .confidence = 0.5, .file_ids = {"f1"}, .proposed_action = parsed(R"({"move":"x"})"),
          .created_at = "c", .updated_at = "u"};
}

// Used by the round trip, where the record is compared with its own JSON rather than with a
// literal.
DesktopResearchDossier sample_dossier() {
  return {.id = "d1", .workspace_id = "ws_main", .title = "T", .query = "q", .markdown = "# T",
          .relative_path = std::nullopt, .source_file_ids = {"f1"}, .created_at = "c", .updated_at = "u"};
}

DesktopWorkspaceQaIssue sample_issue() {
  return {.id = "q1", .workspace_id = "ws_main", .workspace_file_id = "f1", .issue_kind = "k", .status = "open",
          .severity = "warning", .title = "t", .detail = "d", .relative_path = "a.md", .fix_kind = std::nullopt,
          .created_at = "c", .updated_at = "u"};
}

// Each record's JSON as the answers carry it: keys in this order, absent values as null, counts as
// integers, a weight that is not finite as null, stored JSON as parsed (keys in byte order).
TEST(WorkspaceRecordTables, WrittenForms) {
  // The reader document nests a whole file record and a list of blocks, so its expected text is
  // put together from the two constants above.
  DesktopWorkspaceReaderDocument reader{.workspace_id = "ws_main", .workspace_file = sample_file(), .title = "T",
                                        .author = std::nullopt, .source = "workspace", .source_url = "https://e.org",
                                        .read_time = "1 min", .blocks = {sample_block()}};
  // The edge names n2 although the node list is empty: the writer puts out what it is given and
  // does not match edges to nodes.
  research::DesktopWorkspaceGraphExpandResult expanded{.center = sample_node(1.0), .nodes = {}, .edges = {sample_edge()}};
  // The records differ in type, so they are turned into JSON while the array is built and the loop
  // handles one type. A case is added by giving a name, the written value and its exact text.
  struct Case {
    const char* name;
    core::OrderedJson written;
    std::string expected;
  } cases[] = {
      {"workspace", to_json(sample_workspace()), kWorkspaceJson},
      {"file", to_json(sample_file()), kFileJson},
      {"scan result", to_json(DesktopWorkspaceScanResult{sample_workspace(), 3, 1, 0}),
       std::string(R"({"workspace":)") + kWorkspaceJson + R"(,"indexed":3,"removed":1,"conflicts":0})"},
      {"path action", to_json(DesktopWorkspacePathActionResult{false, "m", "/p"}),
       R"({"ok":false,"message":"m","path":"/p"})"},
      {"block", to_json(sample_block()), kBlockJson},
      {"reader document", to_json(reader),
       std::string(R"({"workspaceId":"ws_main","workspaceFile":)") + kFileJson +
           R"(,"title":"T","author":null,"source":"workspace","sourceUrl":"https://e.org","readTime":"1 min",)"
           R"("blocks":[)" + kBlockJson + "]}"},
      {"inbox item", to_json(sample_inbox()),
       R"({"id":"i1","workspaceId":"ws_main","workspaceFileId":"f1","kind":"new","status":"open","title":"t",)"
       R"("summary":null,"reason":"r","relativePath":"a.md","sourceUrl":null,"createdAt":"c","updatedAt":"u"})"},
      {"review item", to_json(sample_review()),
       R"({"id":"v1","workspaceId":"ws_main","workspaceFileId":"f1","blockId":null,"itemKind":"quote",)"
       R"("entityId":"e","title":"t","excerpt":"x","sourceType":"file","createdAt":"c","updatedAt":"u"})"},
      {"suggestion", to_json(sample_suggestion()),
       R"({"id":"g1","workspaceId":"ws_main","suggestionKind":"k","status":"open","title":"t","detail":"d",)"
       R"("confidence":0.5,"fileIds":["f1"],"proposedAction":{"move":"x"},"createdAt":"c","updatedAt":"u"})"},
      {"action result", to_json(DesktopWorkspaceActionResult{true, "done"}), R"({"ok":true,"message":"done"})"},
      {"graph node", research::to_json(sample_node(std::numeric_limits<double>::infinity())),
       R"({"id":"n1","workspaceId":"ws_main","nodeKind":"file","entityId":"f1","title":"T","summary":null,)"
       R"("metadata":{"k":"v"},"weight":null,"createdAt":"c","updatedAt":"u"})"},
      {"graph edge", research::to_json(sample_edge()), kEdgeJson},
      {"graph view", research::to_json(expanded),
       std::string(R"({"center":{"id":"n1","workspaceId":"ws_main","nodeKind":"file","entityId":"f1","title":"T",)") +
           R"("summary":null,"metadata":{"k":"v"},"weight":1.0,"createdAt":"c","updatedAt":"u"},"nodes":[],)" +
           R"("edges":[)" + kEdgeJson + "]}"},
      {"empty graph view", research::to_json(research::DesktopWorkspaceGraphExpandResult{}),
       R"({"center":null,"nodes":[],"edges":[]})"},
      {"merge conflict", research::to_json(sample_conflict()),
       R"({"id":"m1","workspaceId":"ws_main","conflictKind":"duplicate","status":"open","primaryFileId":"f1",)"
       R"("secondaryFileIds":["f2","f3"],"title":"t","detail":"d","snapshot":{},"resolution":null,)"
       R"("createdAt":"c","updatedAt":"u"})"},
      {"task", research::to_json(sample_task()),
       R"({"id":"t1","workspaceId":"ws_main","taskKind":"read","status":"open","priority":2,"title":"T",)"
       R"("detail":null,"sourceType":"file","sourceId":"f1","workspaceFileId":null,"blockId":null,)"
       R"("dossierId":null,"dueAt":"d","createdAt":"c","updatedAt":"u"})"},
      {"automation rule", research::to_json(sample_rule()),
       R"({"id":"r1","workspaceId":"ws_main","name":"N","triggerKind":"scan","conditions":{},)"
       R"("actions":[{"kind":"task"}],"enabled":true,"lastRunAt":null,"lastError":null,"createdAt":"c",)"
       R"("updatedAt":"u"})"},
      {"automation run", research::to_json(research::DesktopWorkspaceAutomationRunResult{true, false, "m", 2, {}}),
       R"({"ok":true,"dryRun":false,"message":"m","createdTasks":2,"activityId":null})"},
      {"audio track", research::to_json(sample_audio()),
       R"({"id":"a1","workspaceId":"ws_main","sourceType":"file","sourceId":"f1","workspaceFileId":null,)"
       R"("blockId":"b1","relativePath":null,"title":"T","text":"x","textHash":"h","voice":null,"status":"pending",)"
       R"("audioRelativePath":null,"durationSeconds":0,"error":null,"createdAt":"c","updatedAt":"u"})"},
      {"page context", research::to_json(sample_page()),
       R"({"id":"p1","workspaceId":"ws_main","url":"https://e.org","canonicalUrl":null,"title":"T","siteName":"E",)"
       R"("pageKind":"article","extractor":"x","metadata":{},"markdown":null,"textHash":null,"status":"saved",)"
       R"("createdAt":"c","updatedAt":"u"})"},
      {"research session", research::to_json(sample_session()),
       R"({"id":"s1","workspaceId":"ws_main","title":"T","status":"open","summary":null,"metadata":{"n":1},)"
       R"("createdAt":"c","updatedAt":"u"})"},
      {"activity", research::to_json(sample_activity()),
       R"({"id":"l1","workspaceId":"ws_main","actor":"user","eventKind":"scan","entityType":null,"entityId":null,)"
       R"("summary":"s","payload":{"n":2},"createdAt":"c"})"},
  };
  // Text is compared rather than JSON values, because key order matters here, as does the
  // difference between 1.0 and 1.
  for (const auto& c : cases) EXPECT_EQ(write_compact(c.written), c.expected) << c.name;
}

// Adds the round trip to the database fixture. Its result is a plain string in both outcomes: the
// record's JSON, or the name of the failed stage with the error. An error text can't equal the
// expected JSON, so the comparison fails and shows where it went wrong.
class StoredWorkspaceRecords : public testing::IntelligenceDb {
 protected:
  // The record written through its table's insert and read back through its select list, as JSON.
  template <class R>
  std::string round_trip(const RecordTable<R>& table, const std::string& sql_table, const R& record) {
    // One connection serves the insert and the select, because SQLite keeps the last inserted
    // rowid per connection; on a second one the lookup below would miss the row.
    auto c = connection();
    // Binding can fail by itself, before any SQL runs, so it gets its own prefix in the result.
    auto values = table.bound_values(record);
    if (!values) return "bind: " + values.error();
    // The table name is joined into the text because SQL parameters stand for values and not for
    // identifiers. The names come from the literals in the test below.
    auto inserted = c.execute("INSERT INTO " + sql_table + " " + table.insert_clause, *values);
    if (!inserted) return "insert: " + inserted.error();
    // Looking up by rowid finds the row just written, whatever other rows the table holds and
    // whatever its key column is.
    auto row = c.query_row("SELECT " + table.select_list + " FROM " + sql_table + " WHERE rowid = ?1",
                           {c.last_insert_rowid()}, [&](const core::sqlite::Statement& r) { return table.read_row(r); });
    if (!row) return "read: " + row.error();
    // Back to JSON through the same table, so columns that were swapped or lost on the way show up
    // as a difference in the text.
    return write_compact(table.to_json(*row));
  }
};

// Every column a table names exists in the schema under that name, and what a record binds reads back
// as the same record.
TEST_F(StoredWorkspaceRecords, EveryStoredRecordRoundTrips) {
  // Both sides of the comparison pass through to_json, so this test is about columns and bindings;
  // the key names are pinned by the literals in the test above.
  const auto same = [](const auto& table, const auto& record) { return write_compact(table.to_json(record)); };
  // The tables and records have different types, so each case hides them behind functions that
  // return strings. Nothing is inserted until the loop calls stored, which means rows are written
  // in array order: the file f1 exists before the block, inbox item and review item that name it.
  // Keep that order when adding a table.
  struct Case {
    const char* table;
    std::function<std::string()> stored;
    std::function<std::string()> expected;
  };
  // The lambdas capture these locals by reference, which works because they live until the end of
  // the test, after the loop has run.
  auto workspace = sample_workspace();
  auto file = sample_file();
  // A finite weight is needed here: infinity would be written as null and hide what the column
  // held.
  auto node = sample_node(2.5);
  const Case cases[] = {
      {"workspaces", [&] { return round_trip(workspace_table(), "workspaces", workspace); },
       [&] { return same(workspace_table(), workspace); }},
      {"workspace_files", [&] { return round_trip(workspace_file_table(), "workspace_files", file); },
       [&] { return same(workspace_file_table(), file); }},
      {"workspace_file_blocks", [&] { return round_trip(block_table(), "workspace_file_blocks", sample_block()); },
       [&] { return same(block_table(), sample_block()); }},
      {"workspace_inbox_items", [&] { return round_trip(inbox_table(), "workspace_inbox_items", sample_inbox()); },
       [&] { return same(inbox_table(), sample_inbox()); }},
      {"workspace_review_items", [&] { return round_trip(review_table(), "workspace_review_items", sample_review()); },
       [&] { return same(review_table(), sample_review()); }},
      {"workspace_organization_suggestions",
       [&] { return round_trip(suggestion_table(), "workspace_organization_suggestions", sample_suggestion()); },
       [&] { return same(suggestion_table(), sample_suggestion()); }},
      {"research_dossiers", [&] { return round_trip(dossier_table(), "research_dossiers", sample_dossier()); },
       [&] { return same(dossier_table(), sample_dossier()); }},
      {"workspace_qa_issues", [&] { return round_trip(qa_issue_table(), "workspace_qa_issues", sample_issue()); },
       [&] { return same(qa_issue_table(), sample_issue()); }},
      {"workspace_graph_nodes", [&] { return round_trip(research::graph_node_table(), "workspace_graph_nodes", node); },
       [&] { return same(research::graph_node_table(), node); }},
      {"workspace_graph_edges",
       [&] { return round_trip(research::graph_edge_table(), "workspace_graph_edges", sample_edge()); },
       [&] { return same(research::graph_edge_table(), sample_edge()); }},
      {"workspace_merge_conflicts",
       [&] { return round_trip(research::merge_conflict_table(), "workspace_merge_conflicts", sample_conflict()); },
       [&] { return same(research::merge_conflict_table(), sample_conflict()); }},
      {"workspace_research_tasks",
       [&] { return round_trip(research::task_table(), "workspace_research_tasks", sample_task()); },
       [&] { return same(research::task_table(), sample_task()); }},
      {"workspace_automation_rules",
       [&] { return round_trip(research::automation_rule_table(), "workspace_automation_rules", sample_rule()); },
       [&] { return same(research::automation_rule_table(), sample_rule()); }},
      {"workspace_audio_tracks",
       [&] { return round_trip(research::audio_track_table(), "workspace_audio_tracks", sample_audio()); },
       [&] { return same(research::audio_track_table(), sample_audio()); }},
      {"workspace_activity_log",
       [&] { return round_trip(research::activity_table(), "workspace_activity_log", sample_activity()); },
       [&] { return same(research::activity_table(), sample_activity()); }},
      {"extension_page_contexts",
       [&] { return round_trip(research::extension_page_context_table(), "extension_page_contexts", sample_page()); },
       [&] { return same(research::extension_page_context_table(), sample_page()); }},
      {"extension_research_sessions",
       [&] {
         return round_trip(research::extension_research_session_table(), "extension_research_sessions",
                           sample_session());
       },
       [&] { return same(research::extension_research_session_table(), sample_session()); }},
  };
  // A failed case does not stop the loop, so one run reports every table that differs.
  for (const auto& c : cases) EXPECT_EQ(c.stored(), c.expected()) << c.table;

  // A conflict without a resolution keeps NULL in its column, as the conflict code stores it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_merge_conflicts WHERE resolution_json IS NULL"), 1);
}

// The reads that tolerate what older or damaged rows hold, each named in its table.
TEST_F(StoredWorkspaceRecords, LenientColumnReads) {
  // The values are planted by raw SQL because a record could not carry them: is_active is a bool
  // and can't hold 2, and text such as 'x' is not JSON. The rest of each row is ordinary, so a
  // wrong result points to the planted column.
  exec("INSERT INTO workspaces (id, name, root_path, kind, is_active, default_clip_subdir, default_asset_subdir, "
       "status, created_at, updated_at) VALUES ('ws_2', 'n', '/elsewhere', 'local-directory', 2, 'c', 'a', "
       "'available', 'c', 'u');"
       "INSERT INTO workspace_files (id, workspace_id, relative_path, absolute_path, file_name, file_kind, size, "
       "front_matter_json, index_status, created_at, updated_at) VALUES ('f1', 'ws_main', 'a.md', '/a.md', 'a.md', "
       "'markdown', -5, '{\"a\":', 'indexed', 'c', 'u');"
       "INSERT INTO workspace_merge_conflicts (id, workspace_id, conflict_kind, status, secondary_file_ids_json, "
       "title, detail, snapshot_json, resolution_json, created_at, updated_at) VALUES ('m1', 'ws_main', 'k', "
       "'open', '[1]', 't', 'd', 'x', 'not json', 'c', 'u');");
  auto c = connection();
  // Selecting all columns works because the reader finds them by name; extra columns and their
  // position in the schema make no difference.
  auto workspace = c.query_row("SELECT * FROM workspaces WHERE id = 'ws_2'", {}, workspace_from_row);
  ASSERT_TRUE(workspace) << workspace.error();
  // The stored 2 would be true under the usual nonzero test, so the reader has to compare with 1.
  EXPECT_FALSE(workspace->is_active) << "only 1 marks the active workspace";
  auto file = workspace_file_by_id(c, "f1");
  ASSERT_TRUE(file) << file.error();
  // The stored -5 reads as 0, and the row still loads instead of failing as a whole.
  EXPECT_EQ(file->size, 0u);
  // The stored text breaks off after the colon. It reads as absent front matter, the same as a
  // file that has none.
  EXPECT_FALSE(file->front_matter.has_value());
  auto conflict = c.query_row("SELECT * FROM workspace_merge_conflicts", {}, research::merge_conflict_from_row);
  ASSERT_TRUE(conflict) << conflict.error();
  // '[1]' is valid JSON, but its element is a number and not a string, so no id comes out of it.
  EXPECT_TRUE(conflict->secondary_file_ids.empty());
  // Unreadable text falls back to a value that suits the column: an empty object for the snapshot,
  // so callers still get an object.
  EXPECT_EQ(conflict->snapshot, Json::object());
  // For the resolution the fallback is null, the same value as for a conflict that has not been
  // resolved.
  EXPECT_TRUE(conflict->resolution.is_null());

  // A column the row lacks fails it by name rather than reading a neighbour.
  auto narrow = c.query_row("SELECT id, name FROM workspaces WHERE id = 'ws_2'", {}, workspace_from_row);
  ASSERT_FALSE(narrow);
  // The row offers id and name, so reading gets as far as root_path, the next field and the first
  // one missing. Damaged values are tolerated above, but a select list that lacks a column is an
  // error.
  EXPECT_EQ(narrow.error(), "Invalid column name: root_path");
}

}  // namespace
}  // namespace vessa::viewpoint_store::domain
