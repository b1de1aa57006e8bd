// Merge conflicts from the files' conflict states and shared `vessa_id`s: one record per cause,
// decisions recorded without touching files, and a resolved record that stays resolved until its
// cause changes.
#include <gtest/gtest.h>

#include <map>

#include "../research_fixture.hpp"

namespace vessa::viewpoint_store::domain::testing {
namespace {

// Derives merge-conflict records from workspace file rows and checks what each record holds and
// how long a decision on it lasts. A file with a conflict state gives a record of its own, and
// files that share a non-blank `vessa_id` give one group record. Listing is what creates and
// refreshes the records, so each test seeds its files first, lists them, and only then resolves a
// record by the id the listing returned. Later listings over changed file rows show which
// decisions hold and which records open again.
class ResearchConflicts : public ResearchDb {
 protected:
  void SetUp() override {
    ResearchDb::SetUp();
    ws = add_workspace(root, true);
  }
  // A failed listing is reported here and then returned as an empty list, so callers run on to
  // their own checks. The error text is read only when the check fails.
  std::vector<research::DesktopWorkspaceMergeConflict> list(OptText status = std::nullopt) {
    auto listed = research::desktop_list_workspace_merge_conflicts(Database(db), std::nullopt, status, std::nullopt);
    EXPECT_TRUE(listed.has_value()) << listed.error();
    return listed.value_or(std::vector<research::DesktopWorkspaceMergeConflict>{});
  }
  // Each call is a fresh listing, so it also refreshes the records. Two records with one title
  // would collapse into a single entry, which means a size check on the map counts distinct
  // titles.
  std::map<std::string, research::DesktopWorkspaceMergeConflict> by_title() {
    std::map<std::string, research::DesktopWorkspaceMergeConflict> out;
    for (auto& c : list()) out[c.title] = c;
    return out;
  }
  // `others`: files with no record of their own beside those that have one; among many, only the
  // latter's whole rows are read, and the records must be the same.
  void expect_conflicts_and_groups(int others);
  std::string ws;
};

TEST_F(ResearchConflicts, FileConflictsAndDuplicateGroups) { expect_conflicts_and_groups(0); }

TEST_F(ResearchConflicts, AmongManyOtherFilesTheSameRecords) { expect_conflicts_and_groups(60); }

void ResearchConflicts::expect_conflicts_and_groups(int others) {
  for (int i = 0; i < others; ++i) {
    // Each of these files has an id of its own and no conflict state, so none causes a record.
    // Their stamps cycle through four days: i = 3 gives 2026-01-04, which is newer than `new.md`,
    // so recency among all files cannot decide the group's primary file.
    add_file(ws, {.relative_path = "other-" + std::to_string(i) + ".md", .vessa_id = "other-" + std::to_string(i),
                  .updated_at = "2026-01-0" + std::to_string(1 + i % 4) + "T00:00:00Z"});
  }
  std::string old_file = add_file(ws, {.relative_path = "old.md", .title = "Old", .vessa_id = "v1",
                                       .conflict_status = "duplicate_vessa_id", .updated_at = "2026-01-01T00:00:00Z"});
  // This file has no conflict state but still belongs to the group, since sharing the id is
  // enough. Its missing hash checks that the snapshot carries a null.
  std::string mid_file = add_file(ws, {.relative_path = "mid.md", .vessa_id = "v1", .content_hash = std::nullopt,
                                       .updated_at = "2026-01-02T00:00:00Z"});
  std::string new_file = add_file(ws, {.relative_path = "new.md", .vessa_id = "v1",
                                       .conflict_status = "duplicate_vessa_id", .updated_at = "2026-01-03T00:00:00Z",
                                       .front_matter = R"({"vessa_id":"v1"})"});
  // Two equal blank ids do not make a group.
  add_file(ws, {.relative_path = "blank1.md", .vessa_id = "  "});
  add_file(ws, {.relative_path = "blank2.md", .vessa_id = "  "});
  // Ids are compared as stored: with its leading space this one is not `v1`, so the group stays at
  // three files.
  add_file(ws, {.relative_path = "space.md", .vessa_id = " v1"});

  auto records = by_title();
  // `old.md` and `new.md` give one record each for their conflict state, and `v1` gives the group.
  ASSERT_EQ(records.size(), 3u);
  const auto& group = records.at("重复 vessa_id · v1");
  EXPECT_EQ(group.conflict_kind, "duplicate_vessa_id");
  // The most recently updated file is the primary one and the rest follow newest first: January 3,
  // then January 2, then January 1.
  EXPECT_EQ(group.primary_file_id, new_file);
  EXPECT_EQ(group.secondary_file_ids, (std::vector<std::string>{mid_file, old_file}));
  EXPECT_EQ(group.detail, "多个 Markdown 文件使用了同一个 vessa_id，需要人工确认保留关系。");
  ASSERT_EQ(group.snapshot["files"].size(), 3u);
  // The snapshot keeps the same order, so index 1 is the middle file. A file without a title shows
  // null here, not its path.
  EXPECT_EQ(group.snapshot["files"][1],
            (Json{{"contentHash", nullptr}, {"id", mid_file}, {"relativePath", "mid.md"}, {"title", nullptr}}));
  EXPECT_EQ(group.snapshot["vessaId"], "v1");

  const auto& file = records.at("文件冲突 · new.md");
  EXPECT_EQ(file.primary_file_id, new_file);
  EXPECT_TRUE(file.secondary_file_ids.empty());
  EXPECT_EQ(file.detail, "duplicate_vessa_id");
  // The stored front matter text appears parsed, as an object inside the snapshot.
  EXPECT_EQ(file.snapshot, (Json{{"contentHash", "00000000000000aa"}, {"frontMatter", {{"vessa_id", "v1"}}},
                                 {"relativePath", "new.md"}, {"vessaId", "v1"}}));
  EXPECT_EQ(file.status, "open");
  EXPECT_TRUE(file.resolution.is_null());

  // A second refresh keeps ids and creation times and adds nothing.
  auto again = by_title();
  EXPECT_EQ(again.at("文件冲突 · new.md").id, file.id);
  EXPECT_EQ(again.at("文件冲突 · new.md").created_at, file.created_at);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_merge_conflicts"), 3);
}

TEST_F(ResearchConflicts, DecisionsAndWhenTheyHold) {
  std::string moved = add_file(ws, {.relative_path = "moved.md", .conflict_status = "path_moved"});
  std::string edited = add_file(ws, {.relative_path = "edited.md", .conflict_status = "external_modified"});
  std::string gone = add_file(ws, {.relative_path = "gone.md", .conflict_status = "deleted"});
  auto records = by_title();

  // The braces hold the action, the note and the dry-run flag. A flag that is not given is
  // recorded as false.
  RESEARCH_OK(ignored, research::desktop_resolve_workspace_merge_conflict(
                           Database(db), records.at("文件冲突 · moved.md").id, {"ignored", "later", std::nullopt}));
  EXPECT_EQ(ignored.status, "ignored");
  EXPECT_EQ(ignored.resolution, (Json{{"action", "ignored"}, {"dryRun", false}, {"note", "later"}}));
  // An empty action is accepted and resolves the record; of the actions used here only `ignored`
  // leads to another status.
  RESEARCH_OK(kept, research::desktop_resolve_workspace_merge_conflict(
                        Database(db), records.at("文件冲突 · edited.md").id, {"", std::nullopt, std::nullopt}));
  EXPECT_EQ(kept.status, "resolved");
  RESEARCH_OK(deleted, research::desktop_resolve_workspace_merge_conflict(
                           Database(db), records.at("文件冲突 · gone.md").id, {"keep_both", std::nullopt, false}));
  // The dry run comes back open although the call before it had resolved the same record. The real
  // call that follows leaves it resolved for the checks below.
  RESEARCH_OK(dry, research::desktop_resolve_workspace_merge_conflict(Database(db), records.at("文件冲突 · gone.md").id,
                                                                      {"ignored", std::nullopt, true}));
  EXPECT_EQ(dry.status, "open");
  EXPECT_EQ(dry.resolution["dryRun"], true);
  RESEARCH_OK(resolved_gone,
              research::desktop_resolve_workspace_merge_conflict(Database(db), records.at("文件冲突 · gone.md").id,
                                                                 {"keep_both", std::nullopt, false}));
  // Five calls, five entries: the dry run is logged like the others.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_activity_log WHERE event_kind = 'merge_conflict_resolved'"), 5);

  // Unchanged causes keep their decisions through later listings.
  auto after = by_title();
  EXPECT_EQ(after.at("文件冲突 · moved.md").status, "ignored");
  EXPECT_EQ(after.at("文件冲突 · edited.md").status, "resolved");
  EXPECT_EQ(after.at("文件冲突 · gone.md").status, "resolved");
  // `edited.md` and `gone.md` count here; `moved.md` is ignored, which is a status of its own.
  EXPECT_EQ(list("resolved").size(), 2u);
  EXPECT_EQ(list("all").size(), 3u);
  // A blank status means no filter, like `all`. Any other text is matched untrimmed, so the
  // leading space below finds nothing.
  EXPECT_EQ(list("   ").size(), 3u);
  EXPECT_EQ(list(" resolved").size(), 0u);

  // The edited file changes again: its record opens, keeping the last decision.
  run("UPDATE workspace_files SET content_hash = 'ffffffffffffffff' WHERE id IN (?1, ?2)", {edited, moved});
  auto changed = by_title();
  EXPECT_EQ(changed.at("文件冲突 · edited.md").status, "open");
  EXPECT_EQ(changed.at("文件冲突 · edited.md").resolution["action"], "");
  // The hash of `moved.md` changed in the same update, but an ignored record does not open again
  // the way a resolved one does.
  EXPECT_EQ(changed.at("文件冲突 · moved.md").status, "ignored");

  // A cleared conflict state leaves its record as it was.
  run("UPDATE workspace_files SET conflict_status = NULL WHERE id = ?1", {gone});
  // `at` throws on a missing title, so this also checks that the listing still returns the record.
  EXPECT_EQ(by_title().at("文件冲突 · gone.md").status, "resolved");
}

TEST_F(ResearchConflicts, UnknownIdsAndNoWorkspace) {
  auto read = research::read_workspace_merge_conflict(Database(db), "wmerge_none");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "Query returned no rows");
  auto resolve = research::desktop_resolve_workspace_merge_conflict(Database(db), "wmerge_none", {"x", {}, {}});
  ASSERT_FALSE(resolve.has_value());
  EXPECT_EQ(resolve.error(), "Query returned no rows");
  // The failed decision left no entry in the activity log.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_activity_log"), 0);
  run("UPDATE workspaces SET is_active = 0", {});
  auto listed =
      research::desktop_list_workspace_merge_conflicts(Database(db), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), "NO_ACTIVE_WORKSPACE");
}

}  // namespace
}  // namespace vessa::viewpoint_store::domain::testing
