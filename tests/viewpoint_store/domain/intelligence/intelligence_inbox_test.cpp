// Inbox sync, listing and status changes; organisation suggestions; the intelligence sync.
#include "viewpoint_store/domain/intelligence/intelligence_inbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "../intelligence_fixture.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_suggestions.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_sync.hpp"

namespace vessa::viewpoint_store::domain {
namespace {
using testing::FileRow;

// Tests call list() for its side effect as well as its result: each listing first brings the
// stored inbox items and text blocks up to date with workspace_files. A test that changes a row or
// a file with exec or write_text sees the effect after the next list(), with no separate sync
// call.
class Inbox : public testing::IntelligenceDb {
 protected:
  // A failed listing is reported by the EXPECT and then becomes an empty vector, so callers that
  // expect items should check the size before they index. The error text is read only when the
  // check fails, because gtest evaluates the streamed part on failure alone.
  std::vector<DesktopWorkspaceInboxItem> list(std::optional<std::string> status = std::nullopt,
                                              std::optional<std::uint64_t> limit = std::nullopt) {
    auto items = list_workspace_inbox(Database(db), std::nullopt, status, limit);
    EXPECT_TRUE(items.has_value()) << items.error();
    return items.value_or(std::vector<DesktopWorkspaceInboxItem>{});
  }
  // The pair of file and kind is the key because one file can own items of several kinds. The
  // pointer refers into the vector passed in, so it dangles once that vector is reassigned or
  // destroyed; nullptr means no match.
  const DesktopWorkspaceInboxItem* find(const std::vector<DesktopWorkspaceInboxItem>& items, const std::string& file,
                                        const std::string& kind) {
    for (const auto& item : items) {
      if (item.workspace_file_id == file && item.kind == kind) return &item;
    }
    return nullptr;
  }
};

TEST_F(Inbox, KindsReasonsAndBlocks) {
  struct Case {
    FileRow row;
    const char* kind;
    const char* reason;
  };
  // The clip kind needs the exact prefix clips/: clips.md lacks the slash and Clips/x.md differs
  // in case, so both are plain imports. The last row would be a clip by its path, but a conflict
  // status wins, and the status text itself becomes the reason.
  const Case cases[] = {
      {{.relative_path = "notes/a.md", .content = "hello"}, "import", "新进入工作区的本地文件"},
      {{.relative_path = "clips/page.md", .content = "c"}, "clip", "扩展或剪藏写入当前工作区"},
      {{.relative_path = "clips.md", .content = "c"}, "import", "新进入工作区的本地文件"},
      {{.relative_path = "Clips/x.md", .content = "c"}, "import", "新进入工作区的本地文件"},
      {{.relative_path = "scan.pdf", .file_kind = "pdf", .index_status = "unsupportedTextExtraction"},
       "needs-review",
       "文本抽取不可用，需要人工检查"},
      {{.relative_path = "clips/moved.md", .content = "m", .conflict_status = "path_moved"}, "conflict", "path_moved"},
  };
  std::vector<std::string> ids;
  for (const auto& tc : cases) ids.push_back(add_file(tc.row));
  // A deleted file gets no item. The exact size check below would see seven items instead of six
  // if it did.
  add_file({.relative_path = "gone.md", .index_status = "deleted"});

  const auto items = list();
  ASSERT_EQ(items.size(), std::size(cases));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The find also proves that each file got the expected kind, and the assert stops the test
    // before a null item is read.
    const auto* item = find(items, ids[i], cases[i].kind);
    ASSERT_NE(item, nullptr) << cases[i].row.relative_path;
    EXPECT_EQ(item->reason, cases[i].reason);
    EXPECT_EQ(item->status, "new");
    EXPECT_EQ(item->relative_path, cases[i].row.relative_path);
  }
  const auto* first = find(items, ids[0], "import");
  // The summary joins the file kind and the relative path. The row gave no title, and the item
  // shows the file name without its folder.
  EXPECT_EQ(first->summary, "markdown · notes/a.md");
  EXPECT_EQ(first->title, "a.md");
  EXPECT_TRUE(first->id.starts_with("winbox_"));
  // The listing stores text blocks too: the one-line content hello gives a single row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_file_blocks WHERE workspace_file_id = '" + ids[0] + "'"), 1);
}

TEST_F(Inbox, SyncRefreshesBlocksAndAFailingFileKeepsItsOwn) {
  const auto a = add_file({.relative_path = "a.md", .content = "old a\n"});
  const auto b = add_file({.relative_path = "b.md", .content = "old b\n"});
  const auto gone = add_file({.relative_path = "gone.md", .content = "old gone\n"});
  // This first sync stores the old texts. Without it, blocks kept after a failure could not be
  // told from blocks that were never written.
  list();
  // The trigger refuses a single text, so one file's insert fails while the others go through.
  // Stored text has lost its final newline, which is why it compares with boom and not with boom
  // plus a line feed.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON workspace_file_blocks WHEN NEW.text = 'boom' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // The next sync meets three outcomes at once: a.md can be read but its insert is refused, b.md
  // is read and stored, and gone.md can no longer be read.
  vessa::testing::write_text(root / "a.md", "boom\n");
  vessa::testing::write_text(root / "b.md", "new b\n");
  std::filesystem::remove(root / "gone.md");
  for (const auto& id : {a, b, gone}) touch(id);
  list();
  auto text_of = [&](const std::string& id) {
    return texts("SELECT text FROM workspace_file_blocks WHERE workspace_file_id = '" + id + "'");
  };
  // The old block is still there, so replacing a file's blocks is all or nothing. The refused
  // insert also neither fails the listing nor stops b.md from being refreshed.
  EXPECT_EQ(text_of(a), std::vector<std::string>{"old a"});
  EXPECT_EQ(text_of(b), std::vector<std::string>{"new b"});
  EXPECT_EQ(text_of(gone), std::vector<std::string>{}) << "an unreadable file loses its blocks, so it is retried";
}

TEST_F(Inbox, UserStatusSurvivesSyncsAndOldKindsStay) {
  const auto id = add_file({.relative_path = "a.md", .content = "x", .title = "Old"});
  auto items = list();
  ASSERT_EQ(items.size(), 1u);
  // The update returns the changed item, so the new status can be checked without listing again.
  auto archived = desktop_update_workspace_inbox_item(Database(db), items[0].id, "archived");
  ASSERT_TRUE(archived.has_value()) << archived.error();
  EXPECT_EQ(archived->status, "archived");

  // A conflict status changes the kind the file is given from import to conflict. The next sync
  // therefore adds a second item for the same file and leaves the archived import item alone.
  exec("UPDATE workspace_files SET title = 'New', conflict_status = 'external_modified' WHERE id = '" + id + "'");
  // Two syncs run in a row so that the size check also shows that a repeated sync adds no further
  // item.
  list();
  items = list();
  ASSERT_EQ(items.size(), 2u);
  const auto* old_item = find(items, id, "import");
  ASSERT_NE(old_item, nullptr);
  EXPECT_EQ(old_item->status, "archived");
  EXPECT_EQ(old_item->title, "Old") << "an item of a kind the file no longer has is not refreshed";
  const auto* conflict = find(items, id, "conflict");
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->title, "New");

  exec("UPDATE workspace_files SET conflict_status = NULL WHERE id = '" + id + "'");
  // With the conflict cleared, import is the file's kind again, so that item is refreshed in
  // place: it takes the new title but keeps the status the user chose.
  items = list();
  EXPECT_EQ(find(items, id, "import")->title, "New");
  EXPECT_EQ(find(items, id, "import")->status, "archived");
}

TEST_F(Inbox, FiltersLimitsAndStatusErrors) {
  for (int i = 0; i < 3; ++i) add_file({.relative_path = std::to_string(i) + ".png", .file_kind = "image"});
  const auto all = list();
  ASSERT_EQ(all.size(), 3u);
  // One of the three items leaves the new status, which gives the counts used below: one triaged
  // and two new.
  ASSERT_TRUE(desktop_update_workspace_inbox_item(Database(db), all[0].id, "triaged").has_value());

  struct Case {
    std::optional<std::string> status;
    std::optional<std::uint64_t> limit;
    std::size_t want;
  };
  // The word all, an empty status and a blank one mean no filter. Matching is case-sensitive, so
  // All is taken as a literal status and finds nothing. A limit of 0 returns no items, and one
  // above the number of items returns the three that exist.
  const Case cases[] = {
      {"all", {}, 3}, {"", {}, 3}, {"   ", {}, 3}, {"All", {}, 0}, {"triaged", {}, 1},
      {"new", {}, 2}, {{}, 0, 0},  {{}, 2, 2},    {{}, 5000, 3},
  };
  for (const auto& tc : cases) {
    // The fallback 9 is just a label for a missing limit in the failure message; it is not passed
    // to the listing.
    EXPECT_EQ(list(tc.status, tc.limit).size(), tc.want) << tc.status.value_or("-") << " " << tc.limit.value_or(9);
  }

  // The status is checked against a fixed set, with case, so New is refused like any unknown word.
  // An unknown id with a valid status gets the database's own no-row error instead.
  EXPECT_EQ(desktop_update_workspace_inbox_item(Database(db), all[0].id, "done").error(), "invalid inbox status");
  EXPECT_EQ(desktop_update_workspace_inbox_item(Database(db), all[0].id, "New").error(), "invalid inbox status");
  EXPECT_EQ(desktop_update_workspace_inbox_item(Database(db), "winbox_none", "new").error(), "Query returned no rows");
}

TEST_F(Inbox, WorkspaceResolution) {
  // With no active workspace there is nothing to fall back on. The blank id below counts as no id
  // given, so it ends in the error and not in an empty list.
  exec("UPDATE workspaces SET is_active = 0");
  auto none = list_workspace_inbox(Database(db), "  ", std::nullopt, std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "NO_ACTIVE_WORKSPACE: 请先配置并激活工作区");
  // A named workspace is used as given, even one that does not exist.
  auto named = list_workspace_inbox(Database(db), "ws_nowhere", std::nullopt, std::nullopt);
  ASSERT_TRUE(named.has_value()) << named.error();
  EXPECT_TRUE(named->empty());
}

// Listing suggestions refreshes them first, and the inbox as well: the tests below read a count of
// new inbox items without having listed the inbox.
class Suggestions : public testing::IntelligenceDb {
 protected:
  std::vector<DesktopWorkspaceOrganizationSuggestion> list(std::optional<std::string> status = std::nullopt) {
    auto items = desktop_list_workspace_organization_suggestions(Database(db), std::nullopt, status, std::nullopt);
    EXPECT_TRUE(items.has_value()) << items.error();
    return items.value_or(std::vector<DesktopWorkspaceOrganizationSuggestion>{});
  }
};

TEST_F(Suggestions, GroupsBySourceAndTitle) {
  const auto a = add_file({.relative_path = "a.png", .file_kind = "image", .title = "Okapi",
                           .source_url = " https://Zoo.test/Okapi "});
  const auto b = add_file({.relative_path = "b.png", .file_kind = "image", .title = "OKAPI",
                           .source_url = "https://zoo.test/okapi"});
  const auto c = add_file({.relative_path = "c.png", .file_kind = "image", .title = "okapi "});
  // This deleted file has the shared title but is left out, so the title group counts 3 files and
  // not 4.
  add_file({.relative_path = "d.png", .file_kind = "image", .title = "okapi", .index_status = "deleted"});
  // Two blank titles do not make a pair, or a second similar_title suggestion would appear.
  add_file({.relative_path = "e.png", .file_kind = "image", .title = "  "});
  add_file({.relative_path = "f.png", .file_kind = "image", .title = " "});
  // Lower-casing does not fold these two letters together, so they stay separate titles.
  add_file({.relative_path = "g.png", .file_kind = "image", .title = "Ä"});
  add_file({.relative_path = "h.png", .file_kind = "image", .title = "ä"});

  const auto items = list();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].suggestion_kind, "duplicate_source");
  EXPECT_EQ(items[0].title, "重复来源：https://zoo.test/okapi");
  EXPECT_EQ(items[0].detail, "2 个文件指向同一个 source_url，建议合并或归档重复项。");
  EXPECT_EQ(items[0].confidence, 0.85);
  EXPECT_EQ(items[0].proposed_action, core::Json({{"action", "review_duplicates"}}));
  // The ids are sorted because their order inside the group is not what this test checks.
  auto ids = items[0].file_ids;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{std::min(a, b), std::max(a, b)}));

  EXPECT_EQ(items[1].suggestion_kind, "similar_title");
  EXPECT_EQ(items[1].title, "相似标题：okapi");
  EXPECT_EQ(items[1].detail, "3 个文件标题相同或高度相似。");
  EXPECT_EQ(items[1].file_ids.size(), 3u);
  EXPECT_NE(std::find(items[1].file_ids.begin(), items[1].file_ids.end(), c), items[1].file_ids.end());

  EXPECT_EQ(items[2].suggestion_kind, "triage_inbox");
  EXPECT_EQ(items[2].title, "处理 Inbox");
  // Eight files were added and the deleted d.png gets no inbox item, which leaves 7.
  EXPECT_EQ(items[2].detail, "Inbox 中还有 7 个未处理条目。");
  EXPECT_EQ(items[2].file_ids, std::vector<std::string>{});
}

TEST_F(Suggestions, AppliedStaysAppliedAndUnknownIdsFail) {
  add_file({.relative_path = "a.png", .file_kind = "image", .title = "Same"});
  add_file({.relative_path = "b.png", .file_kind = "image", .title = "same"});
  auto items = list("all");
  ASSERT_EQ(items.size(), 2u);
  // This is a copy, because items is reassigned below while the id is still needed.
  const auto similar = items[0];
  auto applied = desktop_apply_workspace_organization_suggestion(Database(db), similar.id);
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_TRUE(applied->ok);
  EXPECT_EQ(applied->message, "已确认该整理建议。涉及文件移动或合并的动作仍需手动处理。");

  // A third title that folds to same joins the group. The refresh updates the existing suggestion,
  // so its id and applied status stay while the file list and the detail go from 2 to 3.
  add_file({.relative_path = "c.png", .file_kind = "image", .title = "SAME"});
  items = list("applied");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, similar.id);
  EXPECT_EQ(items[0].file_ids.size(), 3u);
  EXPECT_EQ(items[0].detail, "3 个文件标题相同或高度相似。");

  // With no new inbox items left the triage suggestion keeps its last count.
  exec("UPDATE workspace_inbox_items SET status = 'triaged'");
  items = list("open");
  // The applied suggestion is not open, so just the triage one is left. Its count of 3 was stored
  // by the list("applied") call above, since a refresh also covers suggestions that the status
  // filter then hides.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].detail, "Inbox 中还有 3 个未处理条目。");

  auto unknown = desktop_apply_workspace_organization_suggestion(Database(db), "worg_none");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "Query returned no rows");
}

TEST_F(Suggestions, IntelligenceSyncRunsInboxThenSuggestions) {
  add_file({.relative_path = "n.md", .content = "body"});
  auto synced = sync_workspace_intelligence(Database(db), "ws_main");
  ASSERT_TRUE(synced.has_value()) << synced.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_inbox_items"), 1);
  // The triage suggestion depends on new inbox items, so it exists after a single call only if the
  // inbox step ran before the suggestion step.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_organization_suggestions WHERE suggestion_kind = 'triage_inbox'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_file_blocks"), 1);
}

}  // namespace
}  // namespace vessa::viewpoint_store::domain

namespace vessa::viewpoint_store::domain {
namespace {

// A sync of one changed file writes the suggestions the whole pass would: its groups' members are
// found through their keys however their titles and sources are padded (Unicode white space too),
// and files of one stamp are listed in the whole pass's order.
TEST_F(Suggestions, SyncOfOneFileWritesWhatTheWholePassWrites) {
  // Sharing one time stamp means that time cannot order these files. Their vessa_id values are out
  // of step with the order of insertion, so a sync that broke ties differently would show up in
  // file_ids_json.
  const std::string tie = "2026-01-01T00:00:00Z";
  // The escapes are UTF-8 white space: an ideographic space here, then a no-break space, an em
  // space and a line separator below. A hex escape swallows any hex digits that follow it, so the
  // text after one must not begin with 0-9 or a-f.
  add_file({.relative_path = "a.png", .file_kind = "image", .title = "\xE3\x80\x80Okapi\t", .vessa_id = "v3",
            .updated_at = tie});
  add_file({.relative_path = "b.png", .file_kind = "image", .title = "OKAPI\xC2\xA0",
            .source_url = "\xE2\x80\x83HTTPS://zoo.test/okapi\n", .updated_at = tie});
  // No title is given, yet the file named okapi counts towards the okapi title group.
  add_file({.relative_path = "okapi", .file_kind = "image", .vessa_id = "v1", .updated_at = tie});
  add_file({.relative_path = "d.png", .file_kind = "image", .title = "okapi", .source_url = "https://zoo.test/okapi",
            .vessa_id = "v2", .updated_at = tie});
  add_file({.relative_path = "gone.png", .file_kind = "image", .title = "okapi", .index_status = "deleted"});
  // The fillers have distinct titles and no sources, so they belong to no group and must not
  // appear in what the one-file sync writes.
  for (int i = 0; i < 12; ++i) {
    add_file({.relative_path = "filler" + std::to_string(i) + ".png", .file_kind = "image",
              .title = "Filler " + std::to_string(i)});
  }
  // This file starts outside both groups, so the first full sync stores them without it. The
  // update below then moves it into both at once.
  const auto moved = add_file({.relative_path = "e.png", .file_kind = "image", .title = "Elsewhere", .vessa_id = "v0",
                               .updated_at = tie});
  ASSERT_TRUE(sync_workspace_intelligence(Database(db), "ws_main"));

  // Each row is joined into one string, with the file list in its stored order, so comparing the
  // strings compares kind, title, detail and order together.
  const std::string rows =
      "SELECT suggestion_kind || '|' || title || '|' || detail || '|' || file_ids_json FROM "
      "workspace_organization_suggestions WHERE suggestion_kind <> 'triage_inbox' ORDER BY suggestion_kind, title";
  exec("UPDATE workspace_files SET title = ' okapi ', source_url = 'https://ZOO.test/okapi\xE2\x80\xA8' WHERE id = '" +
       moved + "'");
  ASSERT_TRUE(sync_workspace_intelligence_for_files(Database(db), "ws_main", {moved}));
  // The result is read before the full pass below writes the same table again; taken later, the
  // comparison would hold trivially.
  const auto synced = texts(rows);
  ASSERT_TRUE(sync_workspace_intelligence(Database(db), "ws_main"));
  EXPECT_EQ(synced, texts(rows));
  ASSERT_EQ(synced.size(), 2u);
  // Three sources match: b.png, d.png and the moved file. Five titles match: a.png, b.png, okapi,
  // d.png and the moved file. The deleted gone.png is in neither count.
  EXPECT_TRUE(synced[0].starts_with("duplicate_source|重复来源：https://zoo.test/okapi|3 ")) << synced[0];
  EXPECT_TRUE(synced[1].starts_with("similar_title|相似标题：okapi|5 ")) << synced[1];
}

}  // namespace
}  // namespace vessa::viewpoint_store::domain
