// Workspace research end to end through vessa-invoke: a temporary workspace folder registered and
// scanned by the real scan (which ends with the research sync), then every research command on it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/process.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using vessa::core::Json;

struct Answer {
  int code = -1;
  Json value;
};

class ResearchInvoke : public ::testing::Test {
 protected:
  void SetUp() override { db = (home / "db" / "knowledge.sqlite").string(); }

  Answer invoke(const std::string& command, Json args = Json::object()) {
    if (!args.contains("dbPath")) args["dbPath"] = db;
    vessa::core::process::Options options;
    options.set_env = {{"HOME", home.path().string()}, {"DBUS_SESSION_BUS_ADDRESS", ""}};
    options.timeout = std::chrono::seconds(60);
    auto ran = vessa::core::process::run({VESSA_BINARY_DIR "/vessa-invoke", command, args.dump()}, options);
    EXPECT_TRUE(ran.has_value()) << (ran ? "" : ran.error());
    if (!ran) return {};
    auto parsed = vessa::core::json::parse(ran->out);
    EXPECT_TRUE(parsed.has_value()) << command << ": " << ran->out << ran->err;
    return {ran->exit_code, parsed ? *parsed : Json()};
  }
  Json ok(const std::string& command, Json args = Json::object()) {
    auto answer = invoke(command, std::move(args));
    EXPECT_EQ(answer.code, 0) << command << ": " << answer.value;
    return answer.value;
  }
  std::string rejected(const std::string& command, Json args = Json::object()) {
    auto answer = invoke(command, std::move(args));
    EXPECT_NE(answer.code, 0) << command << ": " << answer.value;
    return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
  }

  vessa::testing::TempDir home;
  std::string db;
};

TEST_F(ResearchInvoke, ScannedWorkspaceThroughEveryResearchCommand) {
  const fs::path root = home / "notes";
  vessa::testing::write_text(root / "a.md", "---\nvessa_id: shared\ntitle: Alpha\n---\n# Alpha\n\nFirst text.\n");
  vessa::testing::write_text(root / "b.md", "---\nvessa_id: shared\n---\n# Beta\n\nSecond text.\n");
  vessa::testing::write_text(root / "c.txt", "plain words\n");

  // Nothing is active yet.
  for (const char* command : {"desktop_list_workspace_activity_log", "desktop_list_workspace_research_tasks",
                              "desktop_list_workspace_graph_nodes", "desktop_list_workspace_merge_conflicts",
                              "desktop_list_workspace_automation_rules", "desktop_list_workspace_audio_tracks"}) {
    EXPECT_EQ(rejected(command), "NO_ACTIVE_WORKSPACE") << command;
  }

  Json workspace = ok("desktop_create_workspace", {{"input", {{"name", "Notes"}, {"rootPath", root.string()}}}});
  const std::string ws = workspace["id"];
  ok("desktop_activate_workspace", {{"id", ws}});
  ok("desktop_scan_workspace", {{"id", ws}});

  // The scan's research sync built the graph, the conflicts, the default rules and its log entry.
  Json files = ok("desktop_list_workspace_graph_nodes", {{"nodeKind", "file"}});
  EXPECT_EQ(files.size(), 3u);
  Json log = ok("desktop_list_workspace_activity_log");
  bool synced = false;
  for (const auto& entry : log) synced = synced || entry["eventKind"] == "research_sync";
  EXPECT_TRUE(synced) << log;
  EXPECT_EQ(ok("desktop_list_workspace_automation_rules").size(), 3u);

  Json view = ok("desktop_rebuild_workspace_graph");
  EXPECT_TRUE(view["center"].is_null());
  Json conflicts = ok("desktop_list_workspace_merge_conflicts", {{"status", "all"}});
  ASSERT_FALSE(conflicts.empty());
  Json group;
  for (const auto& c : conflicts) {
    if (c["title"] == "重复 vessa_id · shared") group = c;
  }
  ASSERT_TRUE(group.is_object()) << conflicts;
  EXPECT_EQ(group["secondaryFileIds"].size(), 1u);
  Json read = ok("desktop_read_workspace_merge_conflict", {{"conflictId", group["id"]}});
  EXPECT_EQ(read["id"], group["id"]);
  Json resolved = ok("desktop_resolve_workspace_merge_conflict",
                     {{"conflictId", group["id"]}, {"resolution", {{"action", "keep_both"}}}});
  EXPECT_EQ(resolved["status"], "resolved");
  EXPECT_EQ(resolved["resolution"], (Json{{"action", "keep_both"}, {"dryRun", false}, {"note", nullptr}}));
  ok("desktop_scan_workspace", {{"id", ws}});
  EXPECT_EQ(ok("desktop_read_workspace_merge_conflict", {{"conflictId", group["id"]}})["status"], "resolved");

  // Tasks.
  std::string file_id = files[0]["entityId"];
  Json task = ok("desktop_create_workspace_research_task",
                 {{"input", {{"taskKind", "read"}, {"title", "Read"}, {"fileId", file_id}}}});
  EXPECT_EQ(task["status"], "todo");
  EXPECT_EQ(task["priority"], 2);
  EXPECT_TRUE(task["dueAt"].is_null());
  Json updated = ok("desktop_update_workspace_research_task",
                    {{"taskId", task["id"]}, {"input", {{"priority", 1}, {"detail", "now"}}}});
  EXPECT_EQ(updated["detail"], "now");
  EXPECT_EQ(ok("desktop_list_workspace_research_tasks", {{"status", "todo"}})[0]["id"], task["id"]);

  // The graph around the task's file.
  ok("desktop_rebuild_workspace_graph");
  Json file_node = files[0];
  Json around = ok("desktop_expand_workspace_graph_node", {{"nodeId", file_node["id"]}});
  EXPECT_EQ(around["center"]["id"], file_node["id"]);
  Json edges = ok("desktop_list_workspace_graph_edges", {{"limit", 5000}});
  ASSERT_FALSE(edges.empty());
  Json rejected_edge = ok("desktop_confirm_workspace_graph_edge", {{"edgeId", edges[0]["id"]}, {"status", "rejected"}});
  EXPECT_EQ(rejected_edge["status"], "rejected");
  EXPECT_EQ(ok("desktop_confirm_workspace_graph_edge", {{"edgeId", edges[0]["id"]}})["status"], "confirmed");
  EXPECT_EQ(ok("desktop_archive_workspace_research_task", {{"taskId", task["id"]}})["status"], "archived");
  for (const auto& open : ok("desktop_list_workspace_research_tasks", {{"status", "todo"}})) {
    EXPECT_NE(open["id"], task["id"]);
  }

  // Automation rules.
  Json rule = ok("desktop_create_workspace_automation_rule", {{"input", {{"name", "Mine"}, {"triggerKind", "x"}}}});
  EXPECT_EQ(ok("desktop_update_workspace_automation_rule", {{"ruleId", rule["id"]}, {"input", {{"enabled", false}}}})
                ["enabled"],
            false);
  Json dry = ok("desktop_run_workspace_automation_rule", {{"ruleId", rule["id"]}});
  EXPECT_EQ(dry["dryRun"], true);
  EXPECT_EQ(dry["message"], "Dry run completed; no files were changed.");
  EXPECT_TRUE(dry["activityId"].is_string());

  // Audio.
  Json track = ok("desktop_enqueue_workspace_audio",
                  {{"input", {{"sourceType", "DOSSIER"}, {"sourceId", "wdossier_x"}, {"title", ""}, {"text", "hi"}}}});
  EXPECT_TRUE(fs::exists(root / track["audioRelativePath"].get<std::string>()));
  EXPECT_EQ(ok("desktop_enqueue_workspace_audio",
               {{"input", {{"sourceType", "DOSSIER"}, {"sourceId", "wdossier_x"}, {"title", "x"}, {"text", "hi"}}}})["id"],
            track["id"]);
  EXPECT_EQ(ok("desktop_open_workspace_audio_source", {{"trackId", track["id"]}}),
            "/desktop/workspaces?tab=dossier&dossierId=wdossier_x");
  EXPECT_EQ(ok("desktop_update_workspace_audio_track", {{"trackId", track["id"]}, {"status", "played"}})["status"],
            "played");
  EXPECT_EQ(ok("desktop_list_workspace_audio_tracks", {{"status", "played"}}).size(), 1u);
  EXPECT_EQ(ok("desktop_list_workspace_activity_log", {{"limit", 0}}), Json::array());
}

TEST_F(ResearchInvoke, RejectionTexts) {
  struct Case {
    const char* command;
    Json args;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"desktop_create_workspace_research_task", {{"input", {{"title", "t"}}}},
       "invalid args `input` for command `desktop_create_workspace_research_task`: missing field `taskKind`"},
      {"desktop_create_workspace_research_task", {{"input", {{"taskKind", "k"}, {"title", "t"}, {"priority", 1.5}}}},
       "invalid args `input` for command `desktop_create_workspace_research_task`: invalid type: floating point "
       "`1.5`, expected i64"},
      {"desktop_create_workspace_research_task", {{"input", "text"}},
       "invalid args `input` for command `desktop_create_workspace_research_task`: invalid type: string \"text\", "
       "expected struct DesktopWorkspaceResearchTaskInput"},
      {"desktop_enqueue_workspace_audio", {{"input", {{"sourceType", "s"}, {"sourceId", "i"}, {"title", nullptr}, {"text", "t"}}}},
       "invalid args `input` for command `desktop_enqueue_workspace_audio`: invalid type: null, expected a string"},
      {"desktop_update_workspace_research_task", {{"taskId", "t"}, {"input", {"todo", 1}}},
       "invalid args `input` for command `desktop_update_workspace_research_task`: invalid length 2, expected struct "
       "DesktopWorkspaceResearchTaskUpdate with 5 elements"},
      {"desktop_resolve_workspace_merge_conflict", {{"conflictId", "c"}},
       "invalid args `resolution` for command `desktop_resolve_workspace_merge_conflict`: command "
       "desktop_resolve_workspace_merge_conflict missing required key resolution"},
      {"desktop_resolve_workspace_merge_conflict", {{"conflictId", "c"}, {"resolution", {{"note", "n"}}}},
       "invalid args `resolution` for command `desktop_resolve_workspace_merge_conflict`: missing field `action`"},
      {"desktop_create_workspace_automation_rule", {{"input", {{"name", "n"}, {"triggerKind", "t"}, {"enabled", 1}}}},
       "invalid args `input` for command `desktop_create_workspace_automation_rule`: invalid type: integer `1`, "
       "expected a boolean"},
      {"desktop_run_workspace_automation_rule", {{"ruleId", "wauto_none"}}, "Query returned no rows"},
      {"desktop_read_workspace_merge_conflict", {{"conflictId", "wmerge_none"}}, "Query returned no rows"},
      {"desktop_resolve_workspace_merge_conflict", {{"conflictId", "wmerge_none"}, {"resolution", {{"action", "x"}}}},
       "Query returned no rows"},
      {"desktop_archive_workspace_research_task", {{"taskId", "wtask_none"}}, "Query returned no rows"},
      {"desktop_open_workspace_audio_source", {{"trackId", "waudio_none"}}, "Query returned no rows"},
      {"desktop_update_workspace_audio_track", {{"trackId", "waudio_none"}}, "Query returned no rows"},
      {"desktop_confirm_workspace_graph_edge", {{"edgeId", "wgedge_none"}}, "Query returned no rows"},
      {"desktop_update_workspace_automation_rule", {{"ruleId", "wauto_none"}, {"input", Json::object()}},
       "Query returned no rows"},
      {"desktop_rebuild_workspace_graph", {{"workspaceId", "   "}}, "NO_ACTIVE_WORKSPACE"},
  };
  for (const auto& c : cases) EXPECT_EQ(rejected(c.command, c.args), c.text) << c.command << " " << c.args;
  EXPECT_TRUE(rejected("desktop_list_workspace_graph_edges", {{"limit", -1}})
                  .starts_with("invalid args `limit` for command `desktop_list_workspace_graph_edges`: "));
}

}  // namespace
