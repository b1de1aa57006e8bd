// Library items made from workspace files and the review items recorded for them.
#include "viewpoint_store/domain/intelligence/intelligence_review.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "../intelligence_fixture.hpp"

namespace vessa::viewpoint_store::domain {
namespace {
using testing::FileRow;

// Starts each test with one Markdown file registered in ws_main, which the created items point at.
class Review : public testing::IntelligenceDb {
 protected:
  void SetUp() override {
    // The base call must come first, since add_file needs the database path, the root folder and
    // the ws_main row it sets up.
    IntelligenceDb::SetUp();
    file_id = add_file({.relative_path = "notes/a.md", .content = "okapi text", .title = "Okapis"});
  }
  std::vector<DesktopWorkspaceReviewItem> items(std::optional<std::uint64_t> limit = std::nullopt) {
    // A failed listing is recorded and turned into an empty list, so the caller's size check fails
    // instead of the test reading a missing value.
    auto listed = desktop_list_workspace_review_items(Database(db), std::nullopt, limit);
    EXPECT_TRUE(listed.has_value()) << listed.error();
    return listed.value_or(std::vector<DesktopWorkspaceReviewItem>{});
  }
  std::string file_id;
};

TEST_F(Review, AnnotationPointsIntoTheBlock) {
  std::string selected;
  // The letter takes two bytes in UTF-8, so the text has 300 characters in 600 bytes. That tells a
  // limit in characters from one in bytes: cutting at 240 bytes would leave 120 characters.
  for (int i = 0; i < 300; ++i) selected += "é";
  auto made = desktop_create_workspace_annotation(Database(db), {"ws_main", file_id, "w3", selected, "my note"});
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(made->target_type, "WORKSPACE_FILE");
  EXPECT_EQ(made->target_id, file_id);
  EXPECT_EQ(made->source_type, "WORKSPACE_FILE");
  EXPECT_EQ(made->source_id, file_id + ":w3");
  EXPECT_EQ(made->type, "highlight");
  ASSERT_EQ(made->citations.size(), 1u);
  const auto& hit = made->citations[0];
  EXPECT_EQ(hit.id, "workspace-file:" + file_id + ":w3");
  EXPECT_EQ(hit.citation, "notes/a.md#w3");
  EXPECT_EQ(hit.title, "Okapis");
  // Only the citation's snippet is shortened to 240 characters; the review item checked below
  // keeps all 300 in its excerpt.
  EXPECT_EQ(core::text::char_count(hit.snippet), 240u);
  EXPECT_EQ(hit.workspace_id, "ws_main");
  EXPECT_EQ(hit.file_kind, "markdown");
  EXPECT_EQ(hit.score, 1.0);

  auto listed = items();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].item_kind, "annotation");
  EXPECT_EQ(listed[0].entity_id, made->id);
  EXPECT_EQ(listed[0].excerpt, selected);
  EXPECT_EQ(listed[0].block_id, "w3");
  EXPECT_EQ(listed[0].title, "Okapis");
  EXPECT_EQ(listed[0].source_type, "WORKSPACE_FILE");
  // Annotations rebuild the search index, which now holds the note.
  EXPECT_GE(count("SELECT COUNT(*) FROM rag_annotations_fts"), 1);
}

TEST_F(Review, ViewpointAndFlashcardWithoutBlock) {
  // Without a block, the source id is the bare file id, the hit id ends in ":file" and the
  // citation has no "#" part.
  auto viewpoint = desktop_create_workspace_viewpoint(Database(db), "ws_main", file_id, std::nullopt, "my view");
  ASSERT_TRUE(viewpoint.has_value()) << viewpoint.error();
  EXPECT_TRUE(viewpoint->is_private);
  EXPECT_EQ(viewpoint->source_id, file_id);
  ASSERT_EQ(viewpoint->citations.size(), 1u);
  EXPECT_EQ(viewpoint->citations[0].id, "workspace-file:" + file_id + ":file");
  EXPECT_EQ(viewpoint->citations[0].citation, "notes/a.md");
  EXPECT_FALSE(viewpoint->citations[0].block_id.has_value());

  auto card = desktop_create_workspace_flashcard(Database(db), {"ws_main", file_id, "w1", "Front?", "Back."});
  ASSERT_TRUE(card.has_value()) << card.error();
  EXPECT_EQ(card->source, "notes/a.md");
  EXPECT_EQ(card->source_id, file_id + ":w1");
  EXPECT_EQ(card->level, 1);
  EXPECT_EQ(card->days_until_review, 0);

  auto listed = items();
  ASSERT_EQ(listed.size(), 2u);
  // The order of the two items is not part of the check, so each is recognised by its kind. The
  // size assertion before the loop matters, because an empty list would pass it unchecked.
  for (const auto& item : listed) {
    if (item.item_kind == "flashcard") {
      EXPECT_EQ(item.title, "Front?");
      EXPECT_EQ(item.excerpt, "Back.");
    } else {
      EXPECT_EQ(item.item_kind, "viewpoint");
      EXPECT_EQ(item.excerpt, "my view");
      EXPECT_FALSE(item.block_id.has_value());
    }
  }
  EXPECT_EQ(items(1).size(), 1u);
}

TEST_F(Review, RefusesFilesOutsideTheWorkspace) {
  add_workspace("ws_other", tmp / "other", false);
  // The fixture writes the content below ws_main's root whatever the workspace, so only the row's
  // workspace_id makes this file foreign. A check based on the path alone would let it through.
  const auto foreign = add_file({.relative_path = "f.md", .content = "x", .workspace_id = "ws_other"});
  const std::string want = "file does not belong to workspace";
  EXPECT_EQ(desktop_create_workspace_annotation(Database(db), {"ws_main", foreign, "w1", "s", "n"}).error(), want);
  EXPECT_EQ(desktop_create_workspace_viewpoint(Database(db), "ws_main", foreign, std::nullopt, "c").error(), want);
  EXPECT_EQ(desktop_create_workspace_flashcard(Database(db), {"ws_main", foreign, std::nullopt, "f", "b"}).error(), want);
  // An unknown id already fails when the file row is read, so the error differs from the one for a
  // file owned by another workspace.
  EXPECT_EQ(desktop_create_workspace_flashcard(Database(db), {"ws_main", "wfile_none", std::nullopt, "f", "b"}).error(),
            "Query returned no rows");
  // Counts cannot be negative, so a sum of zero means that none of the refused calls left a row in
  // any of the four tables.
  EXPECT_EQ(count("SELECT COUNT(*) FROM annotations") + count("SELECT COUNT(*) FROM viewpoints") +
                count("SELECT COUNT(*) FROM flashcards") + count("SELECT COUNT(*) FROM workspace_review_items"),
            0);
}

}  // namespace
}  // namespace vessa::viewpoint_store::domain
