// Intelligence row readers: JSON column fallbacks, absent values written as null, workspace resolution.
#include "viewpoint_store/domain/intelligence/intelligence_records.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "../intelligence_fixture.hpp"

namespace vessa::viewpoint_store::domain {
namespace {
using core::Json;

class IntelligenceRecords : public testing::IntelligenceDb {};

// Every case writes one SQL literal to the block's metadata column and to both JSON columns of a
// suggestion, then reads the rows back through the row mappers. The same bad text has three
// outcomes: null for metadata, an empty object for the action and an empty array for the file ids.
TEST_F(IntelligenceRecords, JsonColumnFallbacks) {
  struct Case {
    const char* stored;  // SQL literal
    Json metadata;       // block metadata read back
    Json action;         // suggestion action read back
    Json ids;            // suggestion file ids read back
  };
  // Spaces around valid JSON are accepted, but text after it spoils the whole value. The array
  // holding "a" and 1 is kept whole as metadata and action, while as file ids its one non-string
  // member empties the list instead of being dropped alone.
  const Case cases[] = {
      {"NULL", nullptr, Json::object(), Json::array()},
      {"'not json'", nullptr, Json::object(), Json::array()},
      {"'7'", 7, 7, Json::array()},
      {"' [\"a\",\"b\"] '", Json::array({"a", "b"}), Json::array({"a", "b"}), Json::array({"a", "b"})},
      {"'[\"a\",1]'", Json::array({"a", 1}), Json::array({"a", 1}), Json::array()},
      {"'[\"a\"] x'", nullptr, Json::object(), Json::array()},
  };
  int n = 0;
  for (const auto& tc : cases) {
    // Rows of former cases stay in the tables, so the counter gives each case its own ids: b1 and
    // s1, then b2 and s2.
    const auto i = std::to_string(++n);
    // The two suggestion columns are NOT NULL; NULL stands for the schema default there.
    const std::string suggestion_value = std::string(tc.stored) == "NULL" ? "DEFAULT" : tc.stored;
    // There is no column list here, so the values must follow the schema's column order, with the
    // metadata in eighth place.
    exec("INSERT INTO workspace_file_blocks VALUES ('b" + i + "', 'ws_main', 'f', 'w" + i + "', 'p', 't', 0, " +
         tc.stored + ", 'c', 'u');");
    // SQLite does not take DEFAULT as a value inside VALUES, so this branch leaves both columns
    // out of the column list to get their defaults.
    if (suggestion_value == "DEFAULT") {
      exec("INSERT INTO workspace_organization_suggestions (id, workspace_id, suggestion_kind, title, detail, "
           "created_at, updated_at) VALUES ('s" + i + "', 'ws_main', 'k', 't" + i + "', 'd', 'c', 'u');");
    } else {
      exec("INSERT INTO workspace_organization_suggestions VALUES ('s" + i + "', 'ws_main', 'k', 'open', 't" + i +
           "', 'd', 0.5, " + suggestion_value + ", " + suggestion_value + ", 'c', 'u');");
    }
    auto c = connection();
    auto block = c.query_row("SELECT * FROM workspace_file_blocks WHERE id = ?1", {"b" + i}, block_from_row);
    ASSERT_TRUE(block.has_value()) << block.error();
    EXPECT_EQ(to_json(*block)["metadata"], core::OrderedJson(tc.metadata)) << tc.stored;
    auto suggestion = c.query_row("SELECT * FROM workspace_organization_suggestions WHERE id = ?1", {"s" + i},
                                  suggestion_from_row);
    ASSERT_TRUE(suggestion.has_value()) << suggestion.error();
    EXPECT_EQ(suggestion->proposed_action, tc.action) << tc.stored;
    EXPECT_EQ(Json(suggestion->file_ids), tc.ids) << tc.stored;
  }
}

TEST_F(IntelligenceRecords, AbsentValuesAreWrittenAsNull) {
  // Neither status nor severity is set for the issue, so the "open" and "warning" expected below
  // are defaults, not values from this insert.
  exec("INSERT INTO research_dossiers (id, workspace_id, title, markdown, created_at, updated_at) "
       "VALUES ('d1', 'ws_main', 'T', '# T', 'c', 'u');"
       "INSERT INTO workspace_qa_issues (id, workspace_id, issue_kind, title, detail, created_at, updated_at) "
       "VALUES ('q1', 'ws_main', 'k', 't', 'd', 'c', 'u');");
  auto c = connection();
  auto dossier = dossier_by_id(c, "d1");
  ASSERT_TRUE(dossier.has_value()) << dossier.error();
  // Comparing the whole text pins the key order too, and a key dropped instead of written as null
  // would fail.
  EXPECT_EQ(core::json::write_compact(to_json(*dossier)),
            R"({"id":"d1","workspaceId":"ws_main","title":"T","query":null,"markdown":"# T","relativePath":null,)"
            R"("sourceFileIds":[],"createdAt":"c","updatedAt":"u"})");
  auto issue = qa_issue_by_id(c, "q1");
  ASSERT_TRUE(issue.has_value()) << issue.error();
  EXPECT_EQ(core::json::write_compact(to_json(*issue)),
            R"({"id":"q1","workspaceId":"ws_main","workspaceFileId":null,"issueKind":"k","status":"open",)"
            R"("severity":"warning","title":"t","detail":"d","relativePath":null,"fixKind":null,"createdAt":"c",)"
            R"("updatedAt":"u"})");
  EXPECT_EQ(qa_issue_by_id(c, "q2").error(), "Query returned no rows");

  // A blob literal stays a blob even in a text column, because SQLite's column affinity does not
  // convert blobs.
  exec("UPDATE workspace_qa_issues SET title = x'00'");
  EXPECT_FALSE(qa_issue_by_id(c, "q1").has_value()) << "a title that is not text fails the read";
}

TEST_F(IntelligenceRecords, WorkspaceResolution) {
  // No workspace with this id is registered, so a given id comes back as it is, spaces included,
  // without a lookup.
  EXPECT_EQ(resolve_workspace_id(Database(db), " named ").value(), " named ");
  // U+3000 is the ideographic space; an id made only of it counts as blank and gives way to the
  // active workspace.
  EXPECT_EQ(resolve_workspace_id(Database(db), "\u3000").value(), "ws_main");
  EXPECT_EQ(resolve_workspace_id(Database(db), std::nullopt).value(), "ws_main");
  exec("UPDATE workspaces SET is_active = 0");
  EXPECT_EQ(resolve_workspace_id(Database(db), "").error(), "NO_ACTIVE_WORKSPACE: 请先配置并激活工作区");
  // Blankness is judged without the surrounding whitespace, but a value that passes is returned
  // untrimmed.
  EXPECT_EQ(if_empty(" \t", "fallback"), "fallback");
  EXPECT_EQ(if_empty(" x ", "fallback"), " x ");
}

}  // namespace
}  // namespace vessa::viewpoint_store::domain
