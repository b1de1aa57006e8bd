// Quality checks: what each check finds, how statuses move between runs, the fixes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include "../intelligence_fixture.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_blocks.hpp"
#include "viewpoint_store/domain/intelligence/workspace_qa.hpp"

namespace vessa::viewpoint_store::domain {
namespace {
using testing::FileRow;

TEST(QaText, FrontMatterTest) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Text that starts with three dashes, even after blank lines, is held to be front matter. It
  // then has to begin with exactly three dashes and a line feed, have some content and reach a
  // closing line. Carriage returns, a fourth dash and an empty block all fail, while text without
  // such a start passes.
  const Case cases[] = {
      {"---\ntitle: x\n---\nbody", true},
      {"---\r\ntitle: x\r\n---\r\nbody", false},
      {"\n\n---\ntitle: x\n---\n", false},
      {"----\nx\n---\n", false},
      {"---\n---\n", false},
      {"---\nnever closed", false},
      {"no front matter", true},
      {"", true},
      {"--", true},
  };
  for (const auto& tc : cases) EXPECT_EQ(front_matter_well_formed(tc.text), tc.ok) << tc.text;
}

TEST(QaText, ImageLinks) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"![a](img/x.png) and ![b]( spaced.png )", {"img/x.png", "spaced.png"}},
      {"![r](https://x.test/a.png) ![r](http://x.test) ![d](data:image/png;base64,AA) ![u](HTTP://x)",
       {"HTTP://x"}},
      {"![alt]() ![alt] (x.png) [not](image.png)", {}},
      {"![a ![b](inner.png)", {"inner.png"}},
      {"![multi\nline](p q.png \"title\")", {"p q.png \"title\""}},
      {"![unclosed](x.png", {}},
  };
  for (const auto& tc : cases) EXPECT_EQ(find_markdown_asset_links(tc.text), tc.want) << tc.text;
}

TEST(QaText, YamlQuoting) {
  EXPECT_EQ(yaml_quoted("plain"), "\"plain\"");
  EXPECT_EQ(yaml_quoted("say \"hi\" \\ now"), "\"say \\\"hi\\\" \\\\ now\"");
  // Control characters become escapes that YAML reads inside double quotes: line feed and tab by
  // letter, others as a hex pair. Text outside ASCII passes through unchanged, as the next check
  // shows.
  EXPECT_EQ(yaml_quoted("a\nb\tc\x01"), "\"a\\nb\\tc\\x01\"");
  EXPECT_EQ(yaml_quoted("标题"), "\"标题\"");
}

// run() performs the checks and stores the outcome, while issues() and of() read what is stored.
// After changing a row or a file, a test has to call run() before the issues reflect it.
class Qa : public testing::IntelligenceDb {
 protected:
  DesktopWorkspaceQaResult run() {
    auto result = run_workspace_qa(Database(db), std::nullopt);
    EXPECT_TRUE(result.has_value()) << result.error();
    return result.value_or(DesktopWorkspaceQaResult{});
  }
  std::vector<DesktopWorkspaceQaIssue> issues(std::optional<std::string> status = std::nullopt,
                                              std::optional<std::uint64_t> limit = std::nullopt) {
    auto listed = list_workspace_qa_issues(Database(db), std::nullopt, status, limit);
    EXPECT_TRUE(listed.has_value()) << listed.error();
    return listed.value_or(std::vector<DesktopWorkspaceQaIssue>{});
  }
  // kind -> issue, for one file.
  std::map<std::string, DesktopWorkspaceQaIssue> of(const std::string& file_id) {
    // The map holds one issue per kind, so if a file had two missing assets, the later one in the
    // listing would replace the first. Indexing a kind that is absent adds a blank issue, so check
    // the size or the count before relying on the brackets.
    std::map<std::string, DesktopWorkspaceQaIssue> out;
    for (auto& issue : issues()) {
      if (issue.workspace_file_id == file_id) out[issue.issue_kind] = issue;
    }
    return out;
  }
  // Building the blocks up front keeps rag_missing from being reported for a file whose other
  // issues are under test. A failed ASSERT in here leaves this helper but not the calling test.
  void index(const std::string& id) {
    auto c = connection();
    ASSERT_TRUE(ensure_blocks_for_file(c, file(id)).has_value());
  }
};

TEST_F(Qa, EachCheck) {
  const auto gone = add_file({.relative_path = "gone.md", .vessa_id = "dup", .index_status = "deleted"});
  // The twin shares its id with the deleted file and has its blocks, so the duplicate is the
  // single issue it can get.
  const auto twin = add_file({.relative_path = "twin.md", .content = "---\nvessa_id: dup\n---\n", .vessa_id = "dup"});
  index(twin);
  const auto bare = add_file({.relative_path = "notes/bare.md", .content = "![i](missing.png) ![j](there.png)"});
  // The picture sits beside the note, not in the workspace root. Its link is not reported, which
  // shows that relative links are resolved from the note's own folder.
  vessa::testing::write_text(root / "notes" / "there.png", "png");
  // With an id in its row and its blocks built, this note is left with one fault: the carriage
  // returns in its front matter.
  const auto broken = add_file({.relative_path = "broken.md", .content = "---\r\nx: 1\r\n---\r\n", .vessa_id = "b1"});
  index(broken);
  const auto moved = add_file({.relative_path = "moved.png", .file_kind = "image", .conflict_status = "path_moved"});
  const auto scan = add_file({.relative_path = "scan.pdf", .file_kind = "pdf",
                              .index_status = "unsupportedTextExtraction"});
  const auto spaced = add_file({.relative_path = "spaced.md", .vessa_id = " dup"});
  const auto text = add_file({.relative_path = "t.txt", .file_kind = "text", .content = "t"});

  const auto result = run();
  EXPECT_EQ(result.workspace_id, "ws_main");

  auto g = of(gone);
  ASSERT_EQ(g.size(), 2u) << "a deleted file gets only 'deleted', plus its place in a duplicate group";
  EXPECT_EQ(g["deleted"].severity, "error");
  EXPECT_EQ(g["deleted"].title, "文件已删除");
  EXPECT_EQ(g["deleted"].fix_kind, "rescan");
  EXPECT_EQ(g["duplicate_vessa_id"].severity, "error");
  EXPECT_EQ(of(twin).count("duplicate_vessa_id"), 1u);
  EXPECT_EQ(of(twin).size(), 1u);

  auto b = of(bare);
  // The three are the missing id, the missing picture and the missing blocks. The second picture
  // exists and adds nothing.
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b["frontmatter_missing_vessa_id"].fix_kind, "add_vessa_id");
  EXPECT_EQ(b["asset_missing"].detail, "找不到资源：missing.png");
  EXPECT_FALSE(b["asset_missing"].fix_kind.has_value());
  EXPECT_EQ(b["rag_missing"].fix_kind, "rebuild_blocks");
  EXPECT_EQ(b["rag_missing"].severity, "info");
  EXPECT_EQ(b["rag_missing"].relative_path, "notes/bare.md");

  auto br = of(broken);
  ASSERT_EQ(br.size(), 1u);
  EXPECT_EQ(br["frontmatter_invalid"].title, "front matter 异常");

  auto m = of(moved);
  // The unindexed image gets no rag_missing issue, unlike the pdf and the text file below.
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m["path_moved"].title, "文件冲突");
  EXPECT_EQ(m["path_moved"].detail, "path_moved");

  auto s = of(scan);
  EXPECT_EQ(s.count("unsupportedTextExtraction"), 1u);
  EXPECT_EQ(s.count("rag_missing"), 1u);
  // Ids are compared as stored, without trimming.
  EXPECT_EQ(of(spaced).count("duplicate_vessa_id"), 0u) << "a leading space makes another id";
  EXPECT_EQ(of(text).count("rag_missing"), 1u);

  // Listing order: errors, then warnings, then the rest.
  const auto listed = issues();
  EXPECT_EQ(result.issue_count, listed.size());
  // This is the first run, so each stored issue is new and open, and all three counts can be
  // checked against one listing.
  EXPECT_EQ(result.open_count, listed.size());
  EXPECT_EQ(result.fixed_count, 0u);
  auto rank = [](const std::string& s) { return s == "error" ? 0 : s == "warning" ? 1 : 2; };
  // Neighbours of equal rank are allowed; the test fixes the order of severities, not the order
  // within one.
  for (std::size_t i = 1; i < listed.size(); ++i) EXPECT_LE(rank(listed[i - 1].severity), rank(listed[i].severity));
  EXPECT_EQ(issues(std::nullopt, 2).size(), 2u);
  EXPECT_EQ(issues("resolved").size(), 0u);
}

TEST_F(Qa, StatusesAcrossRuns) {
  const auto md = add_file({.relative_path = "a.md", .content = "body ![x](nope.png)"});
  run();
  auto first = of(md);
  // The note has no id, a link to a missing picture and no blocks, which gives one issue for each.
  ASSERT_EQ(first.size(), 3u);

  // The user ignores the asset issue; it stays ignored and is not counted as open.
  auto ignored = desktop_apply_workspace_qa_fix(Database(db), first["asset_missing"].id);
  ASSERT_TRUE(ignored.has_value()) << ignored.error();
  // An issue without a fix kind has nothing to repair, so applying its fix marks it ignored.
  EXPECT_EQ(ignored->message, "已忽略该问题。");
  // Rebuilding the blocks fixes the missing full-text row for good.
  auto rebuilt = desktop_apply_workspace_qa_fix(Database(db), first["rag_missing"].id);
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
  EXPECT_EQ(rebuilt->message, "已重建 Reader blocks 与全文索引。");
  // The full-text row is what the rag_missing check looks for: deleting it at the end of this test
  // brings the issue back.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_workspace_files_fts WHERE file_id = '" + md + "'"), 1);

  auto second = run();
  auto now = of(md);
  EXPECT_EQ(now["asset_missing"].status, "ignored");
  EXPECT_EQ(now["rag_missing"].status, "fixed");
  EXPECT_EQ(now["frontmatter_missing_vessa_id"].status, "open");
  // Of the three issues, the missing id is open, the rebuilt one is fixed and the ignored one is
  // in neither count.
  EXPECT_EQ(second.open_count, 1u);
  EXPECT_EQ(second.fixed_count, 1u);
  // The command's answer: every issue counted, the ignored one neither open nor fixed.
  EXPECT_EQ(core::json::write_compact(to_json(second)),
            R"({"workspaceId":"ws_main","issueCount":3,"openCount":1,"fixedCount":1})");

  // The cause goes away: the open issue is resolved.
  exec("UPDATE workspace_files SET vessa_id = 'v1' WHERE id = '" + md + "'");
  auto third = run();
  EXPECT_EQ(of(md)["frontmatter_missing_vessa_id"].status, "resolved");
  EXPECT_EQ(third.open_count, 0u);
  // The fixed count takes in both statuses: rag_missing is fixed and the missing id is now
  // resolved, hence 2.
  EXPECT_EQ(third.fixed_count, 2u);
  EXPECT_EQ(issues("resolved").size(), 1u);

  // A fixed issue whose cause comes back reopens.
  exec("DELETE FROM rag_workspace_files_fts");
  run();
  EXPECT_EQ(of(md)["rag_missing"].status, "open");
}

// A run that cannot retire an issue whose cause is gone fails whole, rather than answering success
// with the issue still open.
TEST_F(Qa, FailedRetirementFailsTheRun) {
  const auto md = add_file({.relative_path = "a.md", .content = "body"});
  run();
  ASSERT_EQ(of(md)["frontmatter_missing_vessa_id"].status, "open");
  exec("UPDATE workspace_files SET vessa_id = 'v1' WHERE id = '" + md + "'");
  // The trigger fires just for a change of status to resolved, so the rest of the run can succeed
  // and the failure comes at the retirement step.
  exec("CREATE TRIGGER refuse_resolve BEFORE UPDATE OF status ON workspace_qa_issues "
       "WHEN NEW.status = 'resolved' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = run_workspace_qa(Database(db), std::nullopt);
  EXPECT_FALSE(failed.has_value());
  exec("DROP TRIGGER refuse_resolve");
  EXPECT_EQ(of(md)["frontmatter_missing_vessa_id"].status, "open") << "nothing of the failed run is kept";
  // With the trigger gone the same data passes, so the earlier failure left nothing behind that
  // blocks a later run.
  run();
  EXPECT_EQ(of(md)["frontmatter_missing_vessa_id"].status, "resolved");
}

TEST_F(Qa, RescanFixIsSettledByTheNextRun) {
  const auto gone = add_file({.relative_path = "gone.png", .file_kind = "image", .index_status = "deleted"});
  const auto moved = add_file({.relative_path = "m.png", .file_kind = "image", .conflict_status = "path_moved"});
  run();
  for (const auto& id : {gone, moved}) {
    // Each of these images has a single issue, so the two loops apply two fixes in all.
    for (const auto& [kind, issue] : of(id)) {
      auto fixed = desktop_apply_workspace_qa_fix(Database(db), issue.id);
      ASSERT_TRUE(fixed.has_value()) << fixed.error();
      EXPECT_EQ(fixed->message, "已标记该问题，重新扫描后会刷新状态。");
    }
  }
  // The rescan fix also stores ignored, but here the mark is temporary. The next run judges these
  // issues again, whereas an ignored missing asset stays ignored.
  EXPECT_EQ(issues("ignored").size(), 2u);
  // Clearing one cause and leaving the other gives the run one issue to resolve and one to reopen.
  exec("UPDATE workspace_files SET conflict_status = NULL WHERE id = '" + moved + "'");
  run();
  EXPECT_EQ(of(gone)["deleted"].status, "open") << "still deleted: reopened";
  EXPECT_EQ(of(moved)["path_moved"].status, "resolved") << "no longer in conflict: cleared";
}

TEST_F(Qa, FailedRunLeavesIssuesAsTheyWere) {
  add_file({.relative_path = "a.md", .content = "x"});
  const auto b = add_file({.relative_path = "b.png", .file_kind = "image", .conflict_status = "path_moved"});
  run();
  const auto before = issues();
  // The issue is already open, and a second run writes it as open again, which is the update this
  // trigger refuses. The issues of a.md are there to show that the rest of the run is undone too.
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON workspace_qa_issues WHEN NEW.issue_kind = 'path_moved' "
       "AND NEW.status = 'open' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto failed = run_workspace_qa(Database(db), std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "refused");
  exec("DROP TRIGGER refuse;");
  const auto after = issues();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].status, "open") << after[i].issue_kind;
    // The status was open before and after, so the unchanged time stamp is what shows that the
    // failed run's writes were rolled back.
    EXPECT_EQ(after[i].updated_at, before[i].updated_at);
  }
  (void)b;
}

TEST_F(Qa, UnknownWorkspaceAndMissingIssue) {
  auto result = run_workspace_qa(Database(db), "ws_unknown");
  ASSERT_TRUE(result.has_value()) << result.error();
  // A named workspace is not looked up first, so an unknown one gives an empty result. The missing
  // active workspace below is an error because no name was given.
  EXPECT_EQ(result->issue_count, 0u);
  EXPECT_EQ(desktop_apply_workspace_qa_fix(Database(db), "wqa_none").error(), "QA issue not found");
  exec("UPDATE workspaces SET is_active = 0");
  EXPECT_EQ(run_workspace_qa(Database(db), std::nullopt).error(), "NO_ACTIVE_WORKSPACE: 请先配置并激活工作区");
}

TEST_F(Qa, AddVessaIdFix) {
  struct Case {
    const char* name;
    std::string before;
    std::string title;
    // The expected text with "ID" standing for the quoted new id.
    std::string after;
  };
  // In an existing block the id goes in as the last line. Where the key is already there, its
  // first line is replaced and later repeats are removed. A text without front matter gets a new
  // block with the id and the quoted title, then a blank line before the body.
  const Case cases[] = {
      {"appended to the front matter", "---\ntitle: A\n---\nbody\n", "A", "---\ntitle: A\nvessa_id: ID\n---\nbody\n"},
      {"existing key replaced", "---\nvessa_id: \nx: 1\nvessa_id: old\n---\n", "A", "---\nvessa_id: ID\nx: 1\n---\n"},
      {"new block when there is none", "body\n", "He said \"hi\"",
       "---\nvessa_id: ID\ntitle: \"He said \\\"hi\\\"\"\n---\n\nbody\n"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    const std::string path = "fix" + std::to_string(++n) + ".md";
    const auto id = add_file({.relative_path = path, .content = tc.before, .title = tc.title});
    ::chmod((root / path).c_str(), 0640);
    // The fix is applied to a stored issue by its id, so a run has to come first.
    run();
    auto fix = of(id)["frontmatter_missing_vessa_id"];
    auto applied = desktop_apply_workspace_qa_fix(Database(db), fix.id);
    ASSERT_TRUE(applied.has_value()) << applied.error();
    EXPECT_EQ(applied->message, "已补入 vessa_id，建议重新扫描工作区。");
    const auto written = vessa::testing::read_text(root / path);
    const auto at = written.find("\"vessa_");
    ASSERT_NE(at, std::string::npos) << tc.name;
    // The length is 34: six characters for the prefix vessa_, 26 for the rest of the id and two
    // for the quotes. An id of another length would make the comparison below fail.
    const std::string quoted = written.substr(at, 6 + 26 + 2);
    std::string want = tc.after;
    // The search is case-sensitive, so it finds the placeholder ID and not the lower-case id
    // inside the key vessa_id.
    want.replace(want.find("ID"), 2, quoted);
    EXPECT_EQ(written, want) << tc.name;
    // The mode was set to 0640 before the fix, so this fails if the rewrite leaves the file with
    // default permissions.
    EXPECT_EQ(std::filesystem::status(root / path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0640))
        << tc.name;
    // The fix sets the status itself; no run has happened since.
    EXPECT_EQ(of(id)["frontmatter_missing_vessa_id"].status, "fixed");
  }
}

TEST_F(Qa, AddVessaIdFixNeverStacksASecondBlock) {
  // Blocks the fix cannot read as front matter are left to the user rather than topped with another.
  const std::string cases[] = {"---\r\nt: 1\r\n---\r\nbody\r\n", "---\nt: 1\nnever closed\n",
                               "\xEF\xBB\xBF---\nt: 1\n---\nbody\n"};
  int n = 0;
  // The three texts have carriage returns, no closing line, and a byte order mark before the
  // dashes. The last would look like a note without front matter to a check of the first bytes
  // alone.
  for (const auto& before : cases) {
    const std::string path = "odd" + std::to_string(++n) + ".md";
    const auto id = add_file({.relative_path = path, .content = before});
    run();
    auto applied = desktop_apply_workspace_qa_fix(Database(db), of(id)["frontmatter_missing_vessa_id"].id);
    ASSERT_FALSE(applied.has_value()) << before;
    EXPECT_EQ(applied.error(), "front matter is not well formed; add vessa_id by hand");
    // The refusal has to come before any write, so the file must match its old content exactly.
    EXPECT_EQ(vessa::testing::read_text(root / path), before);
  }
}

TEST_F(Qa, AddVessaIdFixStaysInsideTheWorkspace) {
  const auto outside = tmp / "outside.md";
  vessa::testing::write_text(outside, "secret\n");
  const auto id = add_file({.relative_path = "note.md", .content = "mine\n"});
  run();
  // The copied issue serves both attempts below; the refused one leaves it in place to be applied
  // again.
  const auto issue = of(id)["frontmatter_missing_vessa_id"];
  // The note is replaced by a link out of the workspace after the scan.
  std::filesystem::remove(root / "note.md");
  std::filesystem::create_symlink(outside, root / "note.md");
  auto refused = desktop_apply_workspace_qa_fix(Database(db), issue.id);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "path escapes workspace");
  EXPECT_EQ(vessa::testing::read_text(outside), "secret\n");
  // The link must survive the refusal: the fix may neither write through it nor replace it with a
  // regular file.
  EXPECT_TRUE(std::filesystem::is_symlink(root / "note.md"));

  // A link to a note inside the workspace is fixed through, and stays a link.
  vessa::testing::write_text(root / "real.md", "inside\n");
  std::filesystem::remove(root / "note.md");
  std::filesystem::create_symlink(root / "real.md", root / "note.md");
  ASSERT_TRUE(desktop_apply_workspace_qa_fix(Database(db), issue.id).has_value());
  // Writing a new file over the link's own path would turn it into a regular file, so the fix has
  // to write to the link's target. The next check finds the id there.
  EXPECT_TRUE(std::filesystem::is_symlink(root / "note.md"));
  EXPECT_NE(vessa::testing::read_text(root / "real.md").find("vessa_id: \"vessa_"), std::string::npos);
}

TEST_F(Qa, FixFailuresKeepTheStatus) {
  const auto id = add_file({.relative_path = "a.md", .content = "x"});
  run();
  const auto issue = of(id)["frontmatter_missing_vessa_id"];
  // The file disappears after the run, so the stored issue is open while the fix has nothing to
  // read. The system's own error is passed on.
  std::filesystem::remove(root / "a.md");
  auto failed = desktop_apply_workspace_qa_fix(Database(db), issue.id);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(of(id)["frontmatter_missing_vessa_id"].status, "open");

  // This detaches the stored issue from its file. From here of(id) would not find it, so the test
  // uses the id in its copy.
  exec("UPDATE workspace_qa_issues SET workspace_file_id = NULL WHERE id = '" + issue.id + "'");
  EXPECT_EQ(desktop_apply_workspace_qa_fix(Database(db), issue.id).error(), "QA issue has no file");
}

}  // namespace
}  // namespace vessa::viewpoint_store::domain
