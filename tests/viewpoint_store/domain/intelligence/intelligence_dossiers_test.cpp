// Research dossiers: the document, the source choice, titles and file names, the input record.
#include "viewpoint_store/domain/intelligence/intelligence_dossiers.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "../intelligence_fixture.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_review.hpp"

namespace vessa::viewpoint_store::domain {
namespace {
using testing::FileRow;

// Checks the making of research dossiers: Markdown documents built from a workspace's files, their
// first paragraphs and their review items. Name and input tests run without a database; the others
// add rows through the fixture and call generate, which chooses sources, composes the text, writes
// it under "dossiers/" and stores a record that can be read or listed later. Source and review
// order follow updated_at, newest first, so the tests set stamps where order matters. Expected
// documents are compared whole or by distinctive parts, which makes spacing and blank lines part
// of the contract.
TEST(DossierNames, SafeFileName) {
  struct Case {
    std::string title;
    std::string want;
  };
  // Each unsuitable character becomes one dash, so two spaces give two dashes, while underscores
  // stay. Outer dashes are trimmed before the cut to 80: cutting "-yyy…" first would leave only 79
  // letters. A title with no usable character gives an empty name, which the caller has to
  // replace.
  const Case cases[] = {
      {"Workspace Dossier", "Workspace-Dossier"},
      {"Dossier · 中文问题", "Dossier"},
      {"中文", ""},
      {"--a  b.c_d--", "a--b-c_d"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {"-" + std::string(90, 'y'), std::string(80, 'y')},
  };
  for (const auto& tc : cases) EXPECT_EQ(safe_dossier_filename(tc.title), tc.want) << tc.title;
}

TEST(DossierInput, Reading) {
  auto read = [](const std::string& text) { return core::json::read_record_text(text, dossier_input_shape()); };
  // A null title counts as absent, and the unknown key "extra" is ignored.
  auto full = read(R"({"workspaceId":"w","title":null,"query":"q","fileIds":["a","b"],"extra":1})");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->workspace_id, "w");
  EXPECT_FALSE(full->title.has_value());
  EXPECT_EQ(full->file_ids, (std::vector<std::string>{"a", "b"}));
  // An array fills the fields by position, and fields past its end take their defaults, here an
  // empty file list.
  auto positional = read(R"(["w", "t", null])");
  ASSERT_TRUE(positional.has_value()) << positional.error();
  EXPECT_EQ(positional->title, "t");
  EXPECT_TRUE(positional->file_ids.empty());
  EXPECT_TRUE(read("{}").has_value());

  struct Bad {
    const char* text;
    const char* error;
  };
  // Columns count from 1 and point at the last character read: in the first text null fills
  // columns 12 to 15. The duplicate is reported at column 20, where the second key ends, before
  // its value is looked at. Null is refused for the list although the title accepts it.
  const Bad bad[] = {
      {R"({"fileIds":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"title":"a","title":"b"})", "duplicate field `title` at line 1 column 20"},
      {"5", "invalid type: integer `5`, expected struct DesktopWorkspaceDossierInput at line 1 column 1"},
  };
  for (const auto& tc : bad) {
    auto out = read(tc.text);
    ASSERT_FALSE(out.has_value()) << tc.text;
    EXPECT_EQ(out.error(), tc.error);
  }
}

class Dossiers : public testing::IntelligenceDb {
 protected:
  // Reports a failed generation with its error and hands back an empty dossier, so the checks that
  // follow have a value to work on.
  DesktopResearchDossier generate(DesktopWorkspaceDossierInput input) {
    auto made = generate_research_dossier(Database(db), input);
    EXPECT_TRUE(made.has_value()) << made.error();
    return made.value_or(DesktopResearchDossier{});
  }
};

TEST_F(Dossiers, DocumentFormat) {
  const auto a = add_file({.relative_path = "my notes/a.md",
                           .content = "## Head\n\nFirst paragraph.\n\nSecond.",
                           .title = "Alpha",
                           .updated_at = "2026-01-02T00:00:00Z"});
  const auto b = add_file({.relative_path = "pic.png", .file_kind = "image", .updated_at = "2026-01-01T00:00:00Z"});
  // The card points at "w2" because the heading is "w1" and the first paragraph comes second. The
  // viewpoint further down names no block, which the document shows as "#file".
  auto card = desktop_create_workspace_flashcard(Database(db), {"ws_main", a, "w2", "Q?", "A long answer"});
  ASSERT_TRUE(card.has_value()) << card.error();
  auto view = desktop_create_workspace_viewpoint(Database(db), "ws_main", b, std::nullopt, "");
  ASSERT_TRUE(view.has_value()) << view.error();
  // Fixed stamps put the flashcard ahead of the viewpoint. With the creation times the order would
  // be reversed or depend on the clock.
  exec("UPDATE workspace_review_items SET updated_at = '2026-01-0' || CASE item_kind WHEN 'flashcard' THEN '5' "
       "ELSE '4' END || 'T00:00:00Z'");

  const auto dossier = generate({.query = "why?"});
  // An image's only block is its metadata paragraph; a file without a paragraph block would quote its path.
  const std::string want =
      "# Dossier · why?\n\n"
      "> Query: why?\n\n"
      "## Summary\n\n"
      "本档案由当前工作区的本地文件、索引元数据和已创建的复习条目生成。未配置 AI provider 时不会伪造模型总结。\n\n"
      "## Source Files\n\n"
      "- [Alpha](my%20notes/a.md) · markdown · `my notes/a.md#" + a + "`\n"
      "- [pic.png](pic.png) · image · `pic.png#" + b + "`\n"
      "\n## Key Excerpts\n\n"
      "### Alpha\n\nFirst paragraph.\n\n_Source: `my notes/a.md` · block `w2`_\n\n"
      "### pic.png\n\npic.png pic.png\n\n_Source: `pic.png` · block `w1`_\n\n"
      "## Review Items\n\n"
      "- **flashcard** · Q? · `" + a + "#w2`\n  - A long answer\n"
      "- **viewpoint** · pic.png · `" + b + "#file`\n  - \n"
      "## Open Questions\n\n"
      "- 哪些文件需要进一步阅读？\n- 哪些观点应转成闪卡或研究笔记？\n- 是否存在需要合并的重复来源？\n";
  EXPECT_EQ(dossier.markdown, want);
  EXPECT_EQ(dossier.title, "Dossier · why?");
  EXPECT_EQ(dossier.query, "why?");
  // Space, middle dot and space give the three dashes; the dash made from '?' is at the end and
  // gets trimmed.
  EXPECT_EQ(dossier.relative_path, "dossiers/Dossier---why.md");
  EXPECT_EQ(dossier.source_file_ids, (std::vector<std::string>{a, b}));
  EXPECT_TRUE(dossier.id.starts_with("wdossier_"));
  EXPECT_EQ(vessa::testing::read_text(root / "dossiers" / "Dossier---why.md"), want);

  auto read = desktop_read_research_dossier(Database(db), dossier.id);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->markdown, want);
  EXPECT_EQ(desktop_read_research_dossier(Database(db), "wdossier_none").error(), "Query returned no rows");
}

TEST_F(Dossiers, EmptyWorkspaceAndTitles) {
  const auto plain = generate({});
  EXPECT_EQ(plain.title, "Workspace Dossier");
  EXPECT_FALSE(plain.query.has_value());
  EXPECT_EQ(plain.relative_path, "dossiers/Workspace-Dossier.md");
  // Empty sections keep their headings; only the review section prints a line saying that there is
  // nothing.
  EXPECT_NE(plain.markdown.find("## Source Files\n\n\n## Key Excerpts\n\n## Review Items\n\n"
                                "- 暂无来自 Reader 的批注、观点或闪卡。\n## Open Questions"),
            std::string::npos)
      << plain.markdown;
  EXPECT_EQ(plain.markdown.find("> Query"), std::string::npos);

  // The title leaves no usable character, so the fixed lower-case name is used. In the next line
  // the "Dossier" prefix survives, and no fallback is needed.
  EXPECT_EQ(generate({.title = "标题", .query = "q"}).relative_path, "dossiers/workspace-dossier.md");
  EXPECT_EQ(generate({.query = "中文问题"}).relative_path, "dossiers/Dossier.md");
  // A title or query of white space alone counts as not given.
  EXPECT_EQ(generate({.title = "  ", .query = " "}).title, "Workspace Dossier");
}

TEST_F(Dossiers, TakenFileNamesAreNeverOverwritten) {
  const auto first = generate({.title = "Same"});
  // Stands for a user changing the generated file. The later runs must then pick free names, with
  // the suffix starting at 2.
  vessa::testing::write_text(root / "dossiers" / "Same.md", "the user's edits");
  const auto second = generate({.title = "Same"});
  const auto third = generate({.title = "Same"});
  EXPECT_EQ(first.relative_path, "dossiers/Same.md");
  EXPECT_EQ(second.relative_path, "dossiers/Same-2.md");
  EXPECT_EQ(third.relative_path, "dossiers/Same-3.md");
  EXPECT_EQ(vessa::testing::read_text(root / "dossiers" / "Same.md"), "the user's edits");
  EXPECT_EQ(vessa::testing::read_text(root / "dossiers" / "Same-2.md"), second.markdown);

  auto listed = list_research_dossiers(Database(db), std::nullopt, std::nullopt);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(listed->size(), 3u);
  // The last argument limits the number of dossiers returned; without it all three come back.
  EXPECT_EQ(list_research_dossiers(Database(db), std::nullopt, 1)->size(), 1u);
}

TEST_F(Dossiers, FileWithoutParagraphQuotesItsPath) {
  // The file has blocks, but a heading and a quote only, so there is no paragraph to quote and the
  // source line names `file` in place of a block id.
  add_file({.relative_path = "h.md", .content = "## Only a heading\n> and a quote\n"});
  const auto dossier = generate({});
  EXPECT_NE(dossier.markdown.find("### h.md\n\nh.md\n\n_Source: `h.md` · block `file`_\n\n"), std::string::npos)
      << dossier.markdown;
}

TEST_F(Dossiers, SourceChoice) {
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    // Stamps run from January 1 for i = 0 to January 12 for i = 11; the added zero keeps the day
    // at two digits up to i = 8.
    ids.push_back(add_file({.relative_path = "f" + std::to_string(i) + ".png",
                            .file_kind = "image",
                            .updated_at = "2026-01-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1) +
                                          "T00:00:00Z"}));
  }
  // Carries the latest stamp of all, so it would lead the list if deleted files were not left out.
  add_file({.relative_path = "deleted.png", .file_kind = "image", .index_status = "deleted",
            .updated_at = "2027-01-01T00:00:00Z"});
  const auto newest = generate({});
  // Without chosen files the eight newest are taken: of indexes 0 to 11 that leaves 11 down to 4.
  ASSERT_EQ(newest.source_file_ids.size(), 8u);
  EXPECT_EQ(newest.source_file_ids.front(), ids[11]);
  EXPECT_EQ(newest.source_file_ids.back(), ids[4]);

  add_workspace("ws_other", tmp / "other", false);
  const auto foreign = add_file({.relative_path = "x.png", .file_kind = "image", .workspace_id = "ws_other"});
  // A repeated id counts once, and ids that are unknown or belong to another workspace are dropped
  // without an error. An unknown workspace, in contrast, fails the whole call.
  const auto chosen = generate({.file_ids = {ids[0], ids[0], foreign, "wfile_none"}});
  EXPECT_EQ(chosen.source_file_ids, std::vector<std::string>{ids[0]});

  EXPECT_EQ(generate_research_dossier(Database(db), {.workspace_id = "ws_nowhere"}).error(), "workspace not found");
}

}  // namespace
}  // namespace vessa::viewpoint_store::domain
