/*
 * Creates, reviews, lists and replaces flashcards in a test database and checks the review
 * schedule worked out by hand. A review loads the stored card, derives its ease, repetition count,
 * interval and level, and writes them back, so each review depends on the one before. Unusual
 * states are planted by upserting whole records, since creation starts a card with fixed schedule
 * values. Counting due cards takes the time as an argument, which lets its test choose the clock.
 * Flashcard writes must also leave the search index as they found it.
 */
#include "viewpoint_store/domain/library/flashcards.hpp"

#include <gtest/gtest.h>

#include "core/time.hpp"
#include "../library_fixture.hpp"

namespace vessa::viewpoint_store::domain {
namespace {
using testing::LibraryDb;
using Flashcards = LibraryDb;

// Builds a complete record for direct storage. The last three parameters share one type, so
// swapping repetition, interval and level compiles without complaint; the order here is not the
// order in which the body sets them. Fields not set below keep the record's defaults.
DesktopLocalFlashcardRecord card_with(std::string id, double ease, std::int64_t rep, std::int64_t interval,
                                      std::int64_t level) {
  DesktopLocalFlashcardRecord card;
  card.id = std::move(id);
  card.front = "front";
  card.back = "back";
  card.source = "test";
  card.level = level;
  card.ease = ease;
  card.rep = rep;
  card.interval = interval;
  // Fixed stamps keep whole-record comparisons repeatable; a test that needs an order or a
  // difference overwrites them.
  card.created_at = "2026-01-01T00:00:00Z";
  card.updated_at = "2026-01-01T00:00:00Z";
  return card;
}

TEST_F(Flashcards, ReviewSequenceFollowsTheSchedule) {
  // On the third review 2.5 x 6 gives 15. Once the ease is 1.3, the intervals run 6, then 7.8
  // rounded to 8, 10.4 rounded to 10, and 13. Forgetting sets the repetition count to 0 and the
  // interval to 1, and the third lapse would take the ease from 1.42 to 0.88, so it stops at 1.3.
  // The level moves one step either way and stays between 1 and 5, while the review count rises on
  // both outcomes.
  struct Step {
    bool remembered;
    double ease;
    std::int64_t rep, interval, days, level, reviews;
  };
  // Worked out by hand: remembered keeps the ease, forgotten takes 0.54 off down to 1.3; intervals
  // 1, 6, then ease x previous interval rounded half away from zero.
  const Step steps[] = {
      {true, 2.5, 1, 1, 1, 2, 1},      {true, 2.5, 2, 6, 6, 3, 2},     {true, 2.5, 3, 15, 15, 4, 3},
      {false, 1.96, 0, 1, 1, 3, 4},    {false, 1.42, 0, 1, 1, 2, 5},   {false, 1.3, 0, 1, 1, 1, 6},
      {false, 1.3, 0, 1, 1, 1, 7},     {true, 1.3, 1, 1, 1, 2, 8},     {true, 1.3, 2, 6, 6, 3, 9},
      {true, 1.3, 3, 8, 8, 4, 10},     {true, 1.3, 4, 10, 10, 5, 11},  {true, 1.3, 5, 13, 13, 5, 12},
  };
  auto created = create_flashcard(Database(db), {"Q", "A", "manual", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(created) << created.error();
  int index = 0;
  // Each row starts from the state that the previous row stored, so changing or removing one means
  // working out all the later ones again.
  for (const auto& step : steps) {
    SCOPED_TRACE("review " + std::to_string(++index));
    auto reviewed = review_flashcard(Database(db), created->id, step.remembered);
    ASSERT_TRUE(reviewed) << reviewed.error();
    // Repeated subtraction of 0.54 is not exact in binary floating point, hence the tolerance.
    EXPECT_NEAR(reviewed->ease, step.ease, 1e-9);
    EXPECT_EQ(reviewed->rep, step.rep);
    EXPECT_EQ(reviewed->interval, step.interval);
    EXPECT_EQ(reviewed->days_until_review, step.days);
    EXPECT_EQ(reviewed->level, step.level);
    EXPECT_EQ(reviewed->review_count, step.reviews);
    ASSERT_TRUE(reviewed->last_reviewed_at.has_value());
    // Both fields must carry the same stamp for a single review.
    EXPECT_EQ(*reviewed->last_reviewed_at, reviewed->updated_at);
    EXPECT_EQ(reviewed->created_at, created->created_at);
    // What the review returns is what it stored.
    auto listed = list_flashcards(Database(db), 1);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    // Comparing whole records also covers the fields that the step table does not list.
    EXPECT_EQ(listed->front(), *reviewed);
  }
}

TEST_F(Flashcards, ReviewOfStoredStates) {
  struct Case {
    const char* name;
    double ease;
    std::int64_t rep, interval, level;
    bool remembered;
    double want_ease;
    std::int64_t want_interval, want_level;
  };
  // 2.5 x 5 is 12.5 and becomes 13; 1.3 x 5 is 6.5 and becomes 7. The ease 1.1 is raised before
  // the multiplication, so an interval of 10 becomes 13 and not 11. A zero interval with two
  // repetitions stays 0, because the later steps apply no minimum. 2.5 x 9e18 is beyond the range
  // of a 64-bit integer and is held at INT64_MAX, since converting such a double directly is
  // undefined. A stored level of 7 comes back to 5 even on a success.
  const Case cases[] = {
      {"half rounds up", 2.5, 2, 5, 1, true, 2.5, 13, 2},
      {"half rounds up at the lowest ease", 1.3, 2, 5, 1, true, 1.3, 7, 2},
      {"ease below the floor is raised", 1.1, 3, 10, 2, true, 1.3, 13, 3},
      {"zero interval stays zero", 2.5, 2, 0, 1, true, 2.5, 0, 2},
      {"level above five is brought back", 2.5, 0, 0, 7, true, 2.5, 1, 5},
      {"huge interval saturates", 2.5, 9, 9'000'000'000'000'000'000, 3, true, 2.5, INT64_MAX, 4},
  };
  auto c = connection();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The case name doubles as the card id, so each case works on its own row.
    ASSERT_TRUE(upsert_flashcard_record(c, card_with(tc.name, tc.ease, tc.rep, tc.interval, tc.level)));
    auto reviewed = review_flashcard(Database(db), tc.name, tc.remembered);
    ASSERT_TRUE(reviewed) << reviewed.error();
    EXPECT_NEAR(reviewed->ease, tc.want_ease, 1e-9);
    EXPECT_EQ(reviewed->interval, tc.want_interval);
    EXPECT_EQ(reviewed->days_until_review, tc.want_interval);
    EXPECT_EQ(reviewed->level, tc.want_level);
  }
}

TEST_F(Flashcards, ReviewOfUnknownCardFailsAndWritesNothing) {
  // An existing card is needed here: with an empty table, the count below would be zero even if
  // the review had updated the wrong rows.
  auto created = create_flashcard(Database(db), {"Q", "A", "s", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(created);
  auto reviewed = review_flashcard(Database(db), "missing", true);
  ASSERT_FALSE(reviewed);
  EXPECT_EQ(reviewed.error(), "Query returned no rows");
  EXPECT_EQ(count("SELECT COUNT(*) FROM flashcards WHERE review_count != 0"), 0);
}

TEST_F(Flashcards, CreationClampsLevelAndDays) {
  struct Case {
    std::optional<std::int64_t> level, days;
    std::int64_t want_level, want_days;
  };
  // The level is raised to at least 1 and the days to at least 0, so 0 becomes 1 and -2 becomes 0.
  // Creation sets no upper limit: 7 is kept, and it is a later review that brings it down to 5.
  const Case cases[] = {{std::nullopt, std::nullopt, 1, 0}, {0, -2, 1, 0}, {-3, 4, 1, 4}, {7, 0, 7, 0}};
  for (const auto& tc : cases) {
    auto card = create_flashcard(Database(db), {"Q", "A", "s", "PAPER", "p1", tc.level, tc.days});
    ASSERT_TRUE(card) << card.error();
    EXPECT_EQ(card->level, tc.want_level);
    EXPECT_EQ(card->days_until_review, tc.want_days);
    EXPECT_EQ(card->review_count, 0);
    EXPECT_EQ(card->ease, 2.5);
    EXPECT_EQ(card->rep, 0);
    EXPECT_EQ(card->interval, 0);
    EXPECT_FALSE(card->last_reviewed_at);
    EXPECT_EQ(card->created_at, card->updated_at);
    // The id is generated, so its length is what can be checked.
    EXPECT_EQ(card->id.size(), 26u);
  }
}

TEST_F(Flashcards, ListLimitsAndOrder) {
  auto c = connection();
  // 120 cards are more than the cap of 100 and fewer than 512, so both kinds of limit can be seen
  // at work.
  for (int i = 0; i < 120; ++i) {
    auto card = card_with("c" + std::to_string(i), 2.5, 0, 0, 1);
    char stamp[32];
    // Minutes and seconds come from i / 60 and i % 60, so card 119 gets 00:01:59 and is the
    // newest. The zero padding makes text order agree with time order.
    std::snprintf(stamp, sizeof stamp, "2026-01-01T00:%02d:%02dZ", i / 60, i % 60);
    card.updated_at = stamp;
    ASSERT_TRUE(upsert_flashcard_record(c, card));
  }
  // The whole-library export reads past the front-end's cap of 100.
  const testing::LimitCase limits[] = {{0, kFlashcardListCap, 1},     {18, kFlashcardListCap, 18},
                                       {100, kFlashcardListCap, 100}, {500, kFlashcardListCap, 100},
                                       {512, 512, 120}};
  // The limit is raised to at least 1 and then held to the cap: 0 gives 1, 500 under the cap of
  // 100 gives 100, and 512 under a cap of 512 gives the whole 120.
  for (auto [limit, cap, want] : limits) {
    auto listed = list_flashcards(Database(db), limit, cap);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->size(), want) << "limit " << limit << ", cap " << cap;
    // The newest card comes first at each limit, so the sort has to happen before the rows are cut
    // off.
    EXPECT_EQ(listed->front().id, "c119");
  }
}

TEST_F(Flashcards, UpsertReplacesTheWholeRowAndReplaceIsAtomic) {
  auto c = connection();
  auto first = card_with("same", 2.5, 0, 0, 1);
  ASSERT_TRUE(upsert_flashcard_record(c, first));
  auto second = card_with("same", 1.7, 4, 9, 3);
  // A different creation time shows that the upsert overwrites this field too and does not keep
  // the first one.
  second.created_at = "2027-05-05T00:00:00Z";
  second.source_type = "EXTENSION_CLIP";
  ASSERT_TRUE(upsert_flashcard_record(c, second));
  auto listed = list_flashcards(Database(db), 10);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), second);

  // A record the database refuses fails the replacement, and the table keeps its former rows.
  exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON flashcards WHEN NEW.id = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // The good record comes before the refused one, so a replacement without a transaction would
  // leave "ok" behind and lose "same".
  auto replaced = replace_flashcards(Database(db), {card_with("ok", 2.5, 0, 0, 1), card_with("bad", 2.5, 0, 0, 1)});
  ASSERT_FALSE(replaced);
  EXPECT_NE(replaced.error().find("refused"), std::string::npos);
  EXPECT_EQ(texts("SELECT id FROM flashcards"), std::vector<std::string>{"same"});

  // Two records with one id are accepted and the later wins: the surviving row has the second
  // record's repetition count of 1.
  ASSERT_TRUE(replace_flashcards(Database(db), {card_with("x", 2.5, 0, 0, 1), card_with("x", 2.0, 1, 1, 2)}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM flashcards"), 1);
  EXPECT_EQ(count("SELECT rep FROM flashcards WHERE id = 'x'"), 1);
}

TEST_F(Flashcards, WritesLeaveTheSearchIndexAlone) {
  // A viewpoint written behind the library's back is not indexed until something rebuilds.
  exec("INSERT INTO viewpoints (id, content, is_private, created_at, updated_at, sync_status, version_hash) "
       "VALUES ('v1', 'unindexed viewpoint text', 0, 't', 't', 'PENDING_PUSH', 'vp-x');");
  auto card = create_flashcard(Database(db), {"Q", "A", "s", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(card) << card.error();
  ASSERT_TRUE(review_flashcard(Database(db), card->id, true));
  ASSERT_TRUE(replace_flashcards(Database(db), {card_with("r", 2.5, 0, 0, 1)}));
  // A rebuild would have picked up the planted viewpoint, so zero entries show that creating,
  // reviewing and replacing cards started none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_viewpoints_fts"), 0);
}

TEST_F(Flashcards, AReviewStampAheadOfTheClockCountsAsNow) {
  using namespace std::chrono_literals;
  const auto now = *core::parse_rfc3339("2026-03-10T12:00:00Z");
  auto card = create_flashcard(Database(db), {"Q", "A", "s", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(card) << card.error();
  // Reviewed while the clock was a year ahead: six days to go, counted from then.
  auto reviewed = review_flashcard(Database(db), card->id, true);
  ASSERT_TRUE(reviewed);
  auto c = connection();
  // Plants a review stamp 365 days after the chosen clock, with six days left to wait.
  ASSERT_TRUE(c.execute("UPDATE flashcards SET days_until_review = 6, last_reviewed_at = ?1 WHERE id = ?2",
                        {core::format_timestamp_z(now + 24h * 365), card->id}));
  // This count also writes: it pulls the future stamp back to now. It has to run before the second
  // count, which relies on the corrected stamp.
  auto at_first_sight = count_due_flashcards(c, now);
  ASSERT_TRUE(at_first_sight) << at_first_sight.error();
  EXPECT_EQ(at_first_sight->total_due, 0);
  // The stamp is now the clock's, so the card comes due six days on, not in a year and six days.
  EXPECT_EQ(texts("SELECT last_reviewed_at FROM flashcards"), std::vector<std::string>{core::format_timestamp_z(now)});
  // The extra hour puts the moment clearly past the due time and not on its boundary.
  auto six_days_on = count_due_flashcards(c, now + 24h * 6 + 1h);
  ASSERT_TRUE(six_days_on);
  EXPECT_EQ(six_days_on->overdue, 1);
}

}  // namespace
}  // namespace vessa::viewpoint_store::domain
