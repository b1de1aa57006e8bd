// Annotations and viewpoints: the two citation-carrying kinds.
#include "viewpoint_store/domain/library/annotations.hpp"

#include <gtest/gtest.h>

#include "../library_fixture.hpp"
#include "viewpoint_store/domain/library/viewpoints.hpp"

namespace vessa::viewpoint_store::domain {
namespace {
using OS = std::optional<std::string>;
using Notes = testing::LibraryDb;

// One hit leaves the workspace fields unset and the other fills them, so a round trip covers both
// absent and present values.
std::vector<DesktopLocalRagHitRecord> two_hits() {
  DesktopLocalRagHitRecord a;
  a.id = "p1";
  a.kind = "LOCAL_PAPER";
  a.title = "Paper";
  // The quotes must be escaped inside the JSON column and come back unchanged.
  a.snippet = "snippet \"quoted\"";
  a.citation = "Paper, p. 3";
  // Both scores, 0.75 and 1.0, are exact in binary, so comparing whole records after the trip
  // through JSON is reliable.
  a.score = 0.75;
  a.updated_at = "2026-01-01T00:00:00Z";
  DesktopLocalRagHitRecord b = a;
  b.id = "w1";
  b.kind = "WORKSPACE_FILE";
  b.workspace_id = "workspace_1";
  b.relative_path = "notes/x.md";
  b.score = 1.0;
  return {a, b};
}

TEST_F(Notes, AnnotationDefaultsAndCitations) {
  // The seven trailing values are, in order, source type, source id, citations, type, paid flag,
  // price and colour; all are left out here to show the defaults.
  auto plain = create_annotation(Database(db), {"PAPER", "p1", "b1", "passage", "my note", std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->type, "highlight");
  EXPECT_FALSE(plain->is_paid);
  EXPECT_TRUE(plain->is_unlocked);
  EXPECT_EQ(plain->price, 0);
  EXPECT_EQ(plain->author, "我");
  EXPECT_TRUE(plain->citations.empty());
  EXPECT_FALSE(plain->source_type || plain->source_id || plain->highlight_color);
  EXPECT_EQ(plain->sync_status, "PENDING_PUSH");
  EXPECT_TRUE(plain->version_hash.starts_with("ann-"));
  // The hash is more than the prefix and the id, so it can change while the id stays the same.
  EXPECT_NE(plain->version_hash, "ann-" + plain->id);

  auto paid = create_annotation(Database(db), {"PAPER", "p1", "b2", "", "", OS("EXTENSION_CLIP"), OS("c1"), two_hits(), OS("note"),
                                true, 30, OS("#ffcc00")});
  ASSERT_TRUE(paid) << paid.error();
  // Lock state follows from payment at creation: the free annotation starts unlocked, the paid one
  // locked.
  EXPECT_FALSE(paid->is_unlocked);

  auto listed = list_annotations(Database(db));
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  // Records are matched by id because their order is not under test. Whole-record equality shows
  // that create returns exactly what was stored.
  for (const auto& got : *listed) EXPECT_EQ(got, got.id == paid->id ? *paid : *plain);
  EXPECT_EQ(texts("SELECT citations_json FROM annotations WHERE id = '" + plain->id + "'"), std::vector<std::string>{"[]"});
  // The second annotation has an empty passage and an empty note, yet it still gets a row in the
  // search index.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_annotations_fts"), 2);

  // Unreadable citations cost only the citations: the paid annotation loses its two hits but is
  // still listed, and the call succeeds.
  exec("UPDATE annotations SET citations_json = 'garbage' WHERE id = '" + paid->id + "'");
  auto lenient = list_annotations(Database(db));
  ASSERT_TRUE(lenient) << lenient.error();
  for (const auto& got : *lenient) EXPECT_TRUE(got.citations.empty());
}

TEST_F(Notes, ReplaceAnnotationsKeepsTheLaterDuplicateAndRollsBack) {
  auto kept = create_annotation(Database(db), {"PAPER", "p", "b", "s", "kept", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(kept);
  DesktopLocalAnnotationRecord first = *kept;
  first.id = "dup";
  DesktopLocalAnnotationRecord second = first;
  second.note = "second";
  second.created_at = "2030-01-01T00:00:00Z";
  // Replacing swaps the whole table, so the annotation created above goes too, as its own id is
  // not in the list.
  ASSERT_TRUE(replace_annotations(Database(db), {first, second}));
  auto listed = list_annotations(Database(db));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), second);

  // The trigger refuses only the id "bad". SQLite's ABORT undoes just the failing statement, so
  // the earlier delete and the insert of the first record are reversed only if the whole
  // replacement runs in one transaction.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON annotations WHEN NEW.id = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  DesktopLocalAnnotationRecord bad = second;
  bad.id = "bad";
  EXPECT_FALSE(replace_annotations(Database(db), {first, bad}));
  // The first record carries the note "kept", so a partial write would show that text here instead
  // of "second".
  EXPECT_EQ(texts("SELECT content FROM annotations"), std::vector<std::string>{"second"});

  // An empty list is a valid replacement that clears the table and the search index with it.
  ASSERT_TRUE(replace_annotations(Database(db), {}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM annotations"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_annotations_fts"), 0);
}

TEST_F(Notes, ViewpointCreateListAndReplace) {
  // Empty content without any source is accepted and stored.
  auto plain = create_viewpoint(Database(db), "", false, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->created_at, plain->updated_at);
  EXPECT_TRUE(plain->version_hash.starts_with("vp-"));
  EXPECT_TRUE(plain->citations.empty());
  auto cited = create_viewpoint(Database(db), "a conclusion", true, OS("PAPER"), OS("p1"), two_hits());
  ASSERT_TRUE(cited) << cited.error();
  auto listed = list_viewpoints(Database(db));
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& got : *listed) EXPECT_EQ(got, got.id == cited->id ? *cited : *plain);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_viewpoints_fts"), 2);

  DesktopViewpointRecord a = *cited;
  a.id = "same";
  DesktopViewpointRecord b = a;
  b.content = "second";
  b.is_private = false;
  ASSERT_TRUE(replace_viewpoints(Database(db), {a, b}));
  listed = list_viewpoints(Database(db));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), b);
  // Neither id from the two create calls may remain, so the index has to be rebuilt along with the
  // table.
  EXPECT_EQ(texts("SELECT viewpoint_id FROM rag_viewpoints_fts"), std::vector<std::string>{"same"});

  exec("CREATE TRIGGER refuse BEFORE INSERT ON viewpoints WHEN NEW.id = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  DesktopViewpointRecord bad = b;
  bad.id = "bad";
  EXPECT_FALSE(replace_viewpoints(Database(db), {a, bad}));
  // Record a still holds "a conclusion", so that text would appear here if the failed replacement
  // had left anything behind.
  EXPECT_EQ(texts("SELECT content FROM viewpoints"), std::vector<std::string>{"second"});
}

}  // namespace
}  // namespace vessa::viewpoint_store::domain
