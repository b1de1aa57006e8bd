/*
 * Stores web clips in a test database, promotes them to flashcards, viewpoints or annotations, and
 * checks the text that each promotion derives. A clip starts as PENDING_PUSH; a successful
 * promotion writes the new row and marks the clip SYNCED as one unit, so a failure must leave
 * neither behind. Most checks compare the returned record with expected text and then read the
 * tables by raw SQL, so a wrong return value and a wrong stored row both show up. The later tests
 * cover list limits, the pending count's query plan and the search index entries that follow a
 * promotion.
 */
#include "viewpoint_store/domain/library/clips.hpp"

#include <gtest/gtest.h>

#include "../library_fixture.hpp"
#include "viewpoint_store/domain/library/annotations.hpp"
#include "viewpoint_store/domain/library/flashcards.hpp"
#include "viewpoint_store/domain/library/viewpoints.hpp"

namespace vessa::viewpoint_store::domain {
namespace {
using Clips = testing::LibraryDb;
using OS = std::optional<std::string>;

// The cases fill this by position, so reordering the members would silently move text between
// fields. std::nullopt is an absent field and a string of blanks is a present one; the tables use
// both because a promotion has to treat them alike when it picks a fallback.
struct ClipInput {
  OS url, title, selected, note, source;
};

class ClipsDb : public Clips {
 protected:
  // Stores the clip under a fixed extension id and returns its new id. It uses EXPECT and an empty
  // fallback because gtest's ASSERT macros cannot return from a function that yields a value. The
  // error is streamed only when the expectation fails, so error() is not read on a success.
  std::string clip(const ClipInput& in) {
    auto made = create_extension_clip(Database(db), {"ext-1", in.url, in.title, in.selected, in.note, std::nullopt, in.source});
    EXPECT_TRUE(made) << made.error();
    return made ? made->id : std::string();
  }
  // A missing row gives an empty string, so the caller's comparison fails with a readable message
  // where front() on an empty vector would be undefined.
  std::string status_of(const std::string& id) {
    auto rows = texts("SELECT sync_status FROM extension_clips WHERE id = '" + id + "'");
    return rows.empty() ? std::string() : rows.front();
  }
};

// The front quotes the trimmed title, then the trimmed url, then a fixed label, whichever is first
// not blank. The back joins the trimmed selection and note with a blank line.
TEST_F(ClipsDb, FlashcardFromClip) {
  struct Case {
    const char* name;
    ClipInput in;
    const char* front;
    const char* back;
    const char* source;
  };
  const Case cases[] = {
      {"title trimmed, selection only", {"https://u", "  T  ", "S", std::nullopt, std::nullopt},
       "《T》的关键信息是什么？", "S", "Extension Clip · T"},
      {"no title: url stands in", {" https://u ", "   ", "S", std::nullopt, std::nullopt},
       "《https://u》的关键信息是什么？", "S", "Extension Clip · https://u"},
      {"neither title nor url", {std::nullopt, " ", std::nullopt, "N", std::nullopt},
       "《网页剪藏》的关键信息是什么？", "N", "Extension Clip · 网页剪藏"},
      {"highlight batch", {std::nullopt, "T", "S", std::nullopt, "selection-highlight-batch"},
       "《T》这组高亮在强调什么？", "S", "Highlight Batch · T"},
      {"batch label must match exactly", {std::nullopt, "T", "S", std::nullopt, " selection-highlight-batch"},
       "《T》的关键信息是什么？", "S", "Extension Clip · T"},
      {"equal selection and note", {std::nullopt, "T", " same ", "same", std::nullopt},
       "《T》的关键信息是什么？", "same", "Extension Clip · T"},
      {"selection then note", {std::nullopt, "T", "S", "N", std::nullopt}, "《T》的关键信息是什么？", "S\n\nN",
       "Extension Clip · T"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string id = clip(tc.in);
    auto card = promote_extension_clip_to_flashcard(Database(db), id);
    // The card is dereferenced below, so a failure has to end the test here and not merely be
    // recorded.
    ASSERT_TRUE(card) << card.error();
    EXPECT_EQ(card->front, tc.front);
    EXPECT_EQ(card->back, tc.back);
    EXPECT_EQ(card->source, tc.source);
    EXPECT_EQ(card->source_type, OS("EXTENSION_CLIP"));
    EXPECT_EQ(card->source_id, OS(id));
    EXPECT_EQ(card->level, 1);
    EXPECT_EQ(card->ease, 2.5);
    EXPECT_EQ(status_of(id), "SYNCED");
    // The card and the clip's mark share one timestamp; reading the clock separately for each
    // write could make them differ.
    EXPECT_EQ(texts("SELECT updated_at FROM extension_clips WHERE id = '" + id + "'").front(), card->updated_at);
  }
}

TEST_F(ClipsDb, ViewpointAndAnnotationFromClip) {
  struct Case {
    const char* name;
    ClipInput in;
    const char* content;
    const char* note;
    const char* selected;
    const char* type;
  };
  // In the third case the url "U" stands alone after 来源 because there is no title, and the parts
  // of the content are trimmed and separated by blank lines. The annotation keeps the selection as
  // " S " with its spaces but trims the note to "N", and having a note turns its type from
  // highlight to viewpoint. Without a note the annotation falls back to the selection, as in the
  // first case, or to the title, as in the second.
  const Case cases[] = {
      {"the worked example", {"U", "  T  ", "S", std::nullopt, std::nullopt}, "S\n\n来源：T · U", "S", "S", "highlight"},
      {"title only", {std::nullopt, "T", std::nullopt, std::nullopt, std::nullopt}, "来源：T", "T", "", "highlight"},
      {"note makes a viewpoint annotation", {"U", std::nullopt, " S ", " N ", std::nullopt}, "S\n\n注记：N\n\n来源：U",
       "N", " S ", "viewpoint"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string for_viewpoint = clip(tc.in);
    auto viewpoint = promote_extension_clip_to_viewpoint(Database(db), for_viewpoint, true);
    ASSERT_TRUE(viewpoint) << viewpoint.error();
    EXPECT_EQ(viewpoint->content, tc.content);
    EXPECT_TRUE(viewpoint->is_private);
    EXPECT_TRUE(viewpoint->citations.empty());
    EXPECT_EQ(viewpoint->source_id, OS(for_viewpoint));
    EXPECT_TRUE(viewpoint->version_hash.starts_with("vp-"));

    // A second clip with the same input keeps the annotation independent of the viewpoint
    // promotion, which has already marked the first clip.
    const std::string for_annotation = clip(tc.in);
    auto annotation = promote_extension_clip_to_annotation(Database(db), for_annotation, "PAPER", "p1", "b7");
    ASSERT_TRUE(annotation) << annotation.error();
    EXPECT_EQ(annotation->note, tc.note);
    EXPECT_EQ(annotation->selected_text, tc.selected);
    EXPECT_EQ(annotation->type, tc.type);
    EXPECT_EQ(annotation->target_type, "PAPER");
    EXPECT_EQ(annotation->block_id, "b7");
    // The caller passes neither an author nor an unlocked flag; the promotion supplies both.
    EXPECT_EQ(annotation->author, "我");
    EXPECT_TRUE(annotation->is_unlocked);
    EXPECT_EQ(annotation->source_type, OS("EXTENSION_CLIP"));
  }
  // The stored rows read back as the promotions returned them (NULL citations read as []).
  auto viewpoints = list_viewpoints(Database(db));
  ASSERT_TRUE(viewpoints) << viewpoints.error();
  // One viewpoint for each of the three cases; the annotations made beside them must not add rows
  // here.
  EXPECT_EQ(viewpoints->size(), 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM viewpoints WHERE citations_json IS NULL"), 3);
}

TEST_F(ClipsDb, BlankClipFailsEveryPromotionAndStaysWaiting) {
  // Spaces, a tab and a newline all count as blank for a promotion, although creating such a clip
  // succeeds.
  const std::string id = clip({" ", "\t", " \n", "  ", std::nullopt});
  auto card = promote_extension_clip_to_flashcard(Database(db), id);
  auto viewpoint = promote_extension_clip_to_viewpoint(Database(db), id, false);
  auto annotation = promote_extension_clip_to_annotation(Database(db), id, "PAPER", "p", "b");
  ASSERT_FALSE(card);
  ASSERT_FALSE(viewpoint);
  ASSERT_FALSE(annotation);
  EXPECT_EQ(card.error(), "clip does not contain enough content to create a flashcard");
  EXPECT_EQ(viewpoint.error(), "clip does not contain enough content to create a viewpoint");
  EXPECT_EQ(annotation.error(), "clip does not contain enough content to create an annotation");
  // Three refused promotions leave the clip pending, so it still appears in the count of waiting
  // clips.
  EXPECT_EQ(status_of(id), "PENDING_PUSH");

  // Only a title: a viewpoint and an annotation, but no flashcard.
  const std::string titled = clip({std::nullopt, "T", std::nullopt, std::nullopt, std::nullopt});
  // A title can fill the front of a card but not its back, which needs a selection or a note.
  EXPECT_FALSE(promote_extension_clip_to_flashcard(Database(db), titled));
  EXPECT_EQ(status_of(titled), "PENDING_PUSH");
}

TEST_F(ClipsDb, UnknownClipFailsWithNoRows) {
  for (const auto& error : {promote_extension_clip_to_flashcard(Database(db), "nope").error(),
                            promote_extension_clip_to_viewpoint(Database(db), "nope", false).error(),
                            promote_extension_clip_to_annotation(Database(db), "nope", "PAPER", "p", "b").error()}) {
    // An unknown id is an error and not an empty success. The library commands answer with this
    // same text, so changing it changes what their callers see.
    EXPECT_EQ(error, "Query returned no rows");
  }
  // Adding the three counts covers the three tables in one comparison, since counts cannot be
  // negative and the sum is zero only if each is.
  EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM flashcards) + (SELECT COUNT(*) FROM viewpoints) + "
                  "(SELECT COUNT(*) FROM annotations)"),
            0);
}

TEST_F(ClipsDb, FailedMarkLeavesNothingHalfWritten) {
  const std::string id = clip({"U", "T", "S", "N", std::nullopt});
  // The last write of every promotion is the clip's mark; refusing it must undo the new row too.
  exec("CREATE TRIGGER refuse_mark BEFORE UPDATE ON extension_clips BEGIN SELECT RAISE(ABORT, 'mark refused'); END;");
  auto card = promote_extension_clip_to_flashcard(Database(db), id);
  auto viewpoint = promote_extension_clip_to_viewpoint(Database(db), id, false);
  auto annotation = promote_extension_clip_to_annotation(Database(db), id, "PAPER", "p", "b");
  for (const auto* result : {&card.error(), &viewpoint.error(), &annotation.error()}) {
    // Looks for the trigger's message as a part of the error, so other text may stand around it.
    EXPECT_NE(result->find("mark refused"), std::string::npos) << *result;
  }
  // RAISE(ABORT) undoes just the refused UPDATE and leaves an open transaction open, so the row
  // inserted before it vanishes only if the promotion itself rolls back.
  EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM flashcards) + (SELECT COUNT(*) FROM viewpoints) + "
                  "(SELECT COUNT(*) FROM annotations)"),
            0);
  EXPECT_EQ(status_of(id), "PENDING_PUSH");
  // The connection was not left inside a transaction: a later promotion works.
  exec("DROP TRIGGER refuse_mark;");
  EXPECT_TRUE(promote_extension_clip_to_viewpoint(Database(db), id, false));
}

TEST_F(ClipsDb, PendingCountListLimitsAndRepeatPromotion) {
  // 55 clips exceed the largest list size of 50, so the cap below can be told from simply running
  // out of rows.
  for (int i = 0; i < 55; ++i) clip({"U", "T" + std::to_string(i), "S", std::nullopt, std::nullopt});
  auto waiting = count_pending_extension_clips(Database(db));
  ASSERT_TRUE(waiting);
  EXPECT_EQ(*waiting, 55);
  // No limit gives 8, zero is raised to 1 and 80 is lowered to 50.
  const std::pair<std::optional<std::uint64_t>, std::size_t> limits[] = {{std::nullopt, 8}, {0, 1}, {80, 50}};
  for (auto [limit, want] : limits) {
    auto listed = list_extension_clips(Database(db), limit);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->size(), want);
  }
  const std::string id = list_extension_clips(Database(db), 1)->front().id;
  ASSERT_TRUE(promote_extension_clip_to_flashcard(Database(db), id));
  // A clip that is already SYNCED may be promoted again and yields a second card, while the
  // pending count falls just once, from 55 to 54.
  ASSERT_TRUE(promote_extension_clip_to_flashcard(Database(db), id));
  EXPECT_EQ(*count_pending_extension_clips(Database(db)), 54);
  EXPECT_EQ(count("SELECT COUNT(*) FROM flashcards"), 2);
}

TEST_F(ClipsDb, PendingCountReadsTheIndexAloneWhateverTheClipsHold) {
  // The 256 KiB selection makes the row expensive to read, which is the cost the count has to
  // avoid.
  clip({"U", "big", std::string(256u << 10, 'x'), std::nullopt, std::nullopt});
  auto c = connection();
  // Column 3 of EXPLAIN QUERY PLAN holds the readable description of a step.
  auto plan = c.query_all("EXPLAIN QUERY PLAN " + std::string(kPendingClipCountSql), {},
                          [](const core::sqlite::Statement& row) { return row.get_text(3); });
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->size(), 1u);
  // With a covering index SQLite answers from the index entries and never visits the table rows.
  // Adding a column to the query that the index lacks would lose this and fail here.
  EXPECT_NE(plan->front().find("USING COVERING INDEX idx_extension_clips_sync_status (sync_status=?)"), std::string::npos)
      << plan->front();
  EXPECT_EQ(*count_pending_extension_clips(Database(db)), 1);
}

TEST_F(ClipsDb, IndexFollowsClipsViewpointsAndAnnotationsButNotCards) {
  const std::string id = clip({"U", "T", "searchable clip passage", std::nullopt, std::nullopt});
  EXPECT_EQ(texts("SELECT clip_id FROM rag_clips_fts"), std::vector<std::string>{id});

  // The flashcard promotion marks the clip synced with a new update time: the clip's own entry
  // follows, and the card gets none.
  ASSERT_TRUE(promote_extension_clip_to_flashcard(Database(db), id));
  EXPECT_EQ(texts("SELECT updated_at FROM rag_clips_fts"), texts("SELECT updated_at FROM extension_clips"));
  EXPECT_EQ(texts("SELECT updated_at FROM rag_embeddings WHERE kind = 'CLIP'"),
            texts("SELECT updated_at FROM extension_clips"));
  // The one entry is the clip's own; a second would mean that the card had been indexed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_embeddings"), 1);

  auto viewpoint = promote_extension_clip_to_viewpoint(Database(db), id, false);
  ASSERT_TRUE(viewpoint);
  EXPECT_EQ(texts("SELECT viewpoint_id FROM rag_viewpoints_fts"), std::vector<std::string>{viewpoint->id});
  auto annotation = promote_extension_clip_to_annotation(Database(db), id, "PAPER", "p", "b");
  ASSERT_TRUE(annotation);
  EXPECT_EQ(texts("SELECT annotation_id FROM rag_annotations_fts"), std::vector<std::string>{annotation->id});
}

}  // namespace
}  // namespace vessa::viewpoint_store::domain
