// The library's command entries: argument decoding in table order, answers as JSON, rejection texts,
// and that indexed writes are searchable as soon as the command returns.
#include <gtest/gtest.h>

#include "../library_fixture.hpp"
#include "lib/dispatch.hpp"
#include "viewpoint_store/domain/library/clips.hpp"
#include "viewpoint_store/rag/query.hpp"

namespace vessa::viewpoint_store::domain {
namespace {
using core::Json;
using core::OrderedJson;

// Serves both to plant placeholders and to check that real entries took over. A new library
// command has to be added here, or the entry test will not notice when it is missing.
const char* const kLibraryCommands[] = {
    "update_local_article_ingest_result", "read_local_article_markdown", "replace_local_articles",
    "replace_local_papers", "replace_local_books", "list_local_articles", "list_local_papers", "list_local_books",
    "replace_annotations", "list_annotations", "create_annotation", "replace_viewpoints", "list_viewpoints",
    "create_viewpoint", "get_reading_stats", "end_reading_session", "update_reading_session",
    "start_reading_session", "log_reading_activity", "promote_extension_clip_to_flashcard",
    "promote_extension_clip_to_annotation", "promote_extension_clip_to_viewpoint", "list_extension_clips",
    "review_flashcard", "list_flashcards", "create_flashcard"};

class Commands : public testing::LibraryDb {
 protected:
  // The base set-up runs first because it prepares what the later steps and tests use. The
  // placeholders go in before the real entries, so a name that add_library_commands does not cover
  // still answers "placeholder" and can be recognised.
  void SetUp() override {
    LibraryDb::SetUp();
    for (const char* name : kLibraryCommands) {
      table.add(lib::Command{name, false, [](const lib::Args&, lib::AppHandle&) -> core::Result<OrderedJson> {
                               return core::fail("placeholder");
                             }});
    }
    lib::add_library_commands(table);
  }
  // Runs a command with the test database added as `dbPath`.
  core::Result<OrderedJson> run(const std::string& name, Json args) {
    // A test may pass its own dbPath, which is then kept. The arguments are taken by value, so
    // adding the key does not change the caller's object.
    if (!args.contains("dbPath")) args["dbPath"] = db;
    return run_raw(name, args);
  }
  // Passes the arguments on exactly as given, without adding a database path, so a test can see
  // how a command answers a bare object.
  core::Result<OrderedJson> run_raw(const std::string& name, const Json& args) {
    const lib::Command* command = table.find(name);
    EXPECT_NE(command, nullptr) << name;
    // EXPECT records the failure but goes on, and ASSERT cannot be used in a function that returns
    // a value, so the null entry needs its own return.
    if (command == nullptr) return core::fail("no command");
    // A new handle for each call means that nothing passes from one command to the next through
    // it; what a sequence of commands shares is the database.
    lib::AppHandle app;
    return command->run(lib::Args(name, args), app);
  }
  // Queries the index directly and not through a command, with at most 20 hits and no scope. A
  // failed query is recorded and then read as no hits, so the caller still gets a list.
  std::vector<std::string> search(const std::string& query) {
    auto hits = rag::query_local_knowledge_at_with_scope(db, query, 20, std::nullopt, std::nullopt);
    EXPECT_TRUE(hits.has_value()) << hits.error();
    std::vector<std::string> ids;
    for (const auto& hit : hits.value_or(std::vector<DesktopLocalRagHitRecord>{})) ids.push_back(hit.id);
    return ids;
  }
  // Tests look for an id among the hits and not at a position, so they do not depend on ranking or
  // on other matching rows.
  static bool has(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  // gtest builds a new fixture object for each test, so entries never carry over between tests.
  lib::CommandTable table;
};

TEST_F(Commands, EveryLibraryCommandHasItsEntry) {
  for (const char* name : kLibraryCommands) {
    auto answer = run_raw(name, Json::object());
    // With no arguments a command may succeed or reject the call, and either is fine here; only
    // the placeholder's own text shows that no real entry was registered.
    EXPECT_TRUE(answer || answer.error() != "placeholder") << name;
  }
}

TEST_F(Commands, ArgumentsAreReadInTableOrder) {
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  // The first call has a wrong type for back and no front at all, and the error names front:
  // decoding follows the table and stops at the first problem. A null for remembered is a type
  // error and not a missing key. The limit -1 is rejected while decoding, unlike 0, which is
  // accepted and raised to 1 later.
  const Case cases[] = {
      {"create_flashcard", {{"back", 3}},
       "invalid args `front` for command `create_flashcard`: command create_flashcard missing required key front"},
      {"review_flashcard", {{"flashcardId", "x"}, {"remembered", nullptr}},
       "invalid args `remembered` for command `review_flashcard`: invalid type: null, expected a boolean"},
      {"list_local_books", {{"limit", -1}},
       "invalid args `limit` for command `list_local_books`: invalid value: integer `-1`, expected u64"},
      {"create_viewpoint", {{"content", "c"}},
       "invalid args `isPrivate` for command `create_viewpoint`: command create_viewpoint missing required key "
       "isPrivate"},
  };
  for (const auto& tc : cases) {
    auto answer = run(tc.command, tc.args);
    ASSERT_FALSE(answer) << tc.command;
    EXPECT_EQ(answer.error(), tc.error);
  }
  // A rejected call never reaches the database.
  EXPECT_FALSE(std::filesystem::exists(db));

  // The record has an id and nothing else, so decoding fails inside the list. Matching the start
  // of the message leaves open which missing field is named first.
  auto bad_records = run("replace_annotations", {{"records", Json::array({Json{{"id", "x"}}})}});
  ASSERT_FALSE(bad_records);
  EXPECT_TRUE(bad_records.error().starts_with("invalid args `records` for command `replace_annotations`: missing field"))
      << bad_records.error();
  EXPECT_FALSE(std::filesystem::exists(db));
}

TEST_F(Commands, AnswersAndErrorTexts) {
  auto card = run("create_flashcard", {{"front", "Q"}, {"back", "A"}, {"source", "s"}, {"level", 0}});
  ASSERT_TRUE(card) << card.error();
  // The level 0 passed in comes back as 1, so the domain's lower bound also applies to calls made
  // through the command.
  EXPECT_EQ((*card)["level"], 1);
  // Comparing the dumped text shows that the ease is written as the plain number 2.5, neither
  // quoted nor padded with digits.
  EXPECT_EQ((*card)["ease"].dump(), "2.5");
  auto reviewed = run("review_flashcard", {{"flashcardId", (*card)["id"]}, {"remembered", true}});
  ASSERT_TRUE(reviewed) << reviewed.error();
  EXPECT_EQ((*reviewed)["interval"], 1);

  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  // These calls decode correctly and fail later, so their errors arrive without the "invalid args"
  // prefix. The two markdown keys get different texts: one contains a parent directory step, while
  // the other is an ordinary relative path of the wrong form. The huge day count has to come back
  // as an error, because no valid date lies that far away.
  const Case failures[] = {
      {"review_flashcard", {{"flashcardId", "nope"}, {"remembered", false}}, "Query returned no rows"},
      {"update_local_article_ingest_result", {{"articleId", "nope"}}, "Query returned no rows"},
      {"promote_extension_clip_to_viewpoint", {{"clipId", "nope"}, {"isPrivate", false}}, "Query returned no rows"},
      {"read_local_article_markdown", {{"markdownKey", "../x.md"}}, "invalid markdown key: ../x.md"},
      {"read_local_article_markdown", {{"markdownKey", "notes/x.md"}}, "invalid markdown key format: notes/x.md"},
      {"get_reading_stats", {{"days", 9000000000000000000LL}}, "Invalid date range"},
  };
  for (const auto& tc : failures) {
    auto answer = run(tc.command, tc.args);
    ASSERT_FALSE(answer) << tc.command;
    EXPECT_EQ(answer.error(), tc.error) << tc.command;
  }

  auto session = run("start_reading_session", {{"targetType", "PAPER"}, {"targetId", "p"}});
  // The answer is the bare session id as a JSON string, not an object, and it is passed straight
  // on as sessionId below.
  ASSERT_TRUE(session && session->is_string());
  auto updated = run("update_reading_session", {{"sessionId", *session}, {"pageTurns", 3}});
  // An update has nothing to return, so success is a JSON null; that differs from an error, which
  // would leave the result empty.
  ASSERT_TRUE(updated && updated->is_null());
  auto stats = run("get_reading_stats", Json::object());
  ASSERT_TRUE(stats) << stats.error();
  // Comparing the text fixes the key order and the number forms: counts appear as 0 while averages
  // keep their decimal point as 0.0. The session has not been ended, yet it is counted and its 3
  // page turns are included.
  EXPECT_EQ(stats->dump(),
            R"({"totalSessions":1,"totalDuration":0,"avgDuration":0.0,"totalPageTurns":3,"totalAnnotations":0,)"
            R"("avgScrollDepth":0.0})");
}

TEST_F(Commands, DefaultLimits) {
  // Twenty cards are more than the default of 18, so a list of 18 shows the default at work and
  // not a shortage of rows.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(run("create_flashcard", {{"front", "Q"}, {"back", "A"}, {"source", "s"}}));
  auto cards = run("list_flashcards", Json::object());
  ASSERT_TRUE(cards) << cards.error();
  EXPECT_EQ(cards->size(), 18u);
  auto one = run("list_flashcards", {{"limit", 0}});
  ASSERT_TRUE(one);
  // An explicit 0 is not taken as "use the default": it is raised to 1.
  EXPECT_EQ(one->size(), 1u);
  auto papers = run("list_local_papers", Json::object());
  // Only the shape is checked, so the test assumes nothing about the papers already in the
  // database.
  ASSERT_TRUE(papers && papers->is_array());
}

TEST_F(Commands, IndexedWritesAreSearchableAtOnce) {
  // Each kind of write here uses its own rare word, so a search for that word can be tied to the
  // write just made. No rebuild is called between a write and its search: the command has to bring
  // the index up to date before it returns.
  auto viewpoint = run("create_viewpoint", {{"content", "zebrafish regeneration viewpoint"}, {"isPrivate", false}});
  ASSERT_TRUE(viewpoint) << viewpoint.error();
  EXPECT_TRUE(has(search("zebrafish"), (*viewpoint)["id"].get<std::string>()));

  auto annotation = run("create_annotation", {{"targetType", "PAPER"}, {"targetId", "p"}, {"blockId", "b"},
                                              {"selectedText", "axolotl limb passage"}, {"note", "axolotl note"}});
  ASSERT_TRUE(annotation) << annotation.error();
  EXPECT_TRUE(has(search("axolotl"), (*annotation)["id"].get<std::string>()));

  // Replacement commands take whole records with camelCase keys. The distinctive word is in both
  // the title and the abstract, so this check does not show which of the two is indexed.
  Json paper = {{"id", "paper1"}, {"title", "Planarian stem cells"}, {"authors", Json::array({"A"})}, {"year", 2020},
                {"sourceUrl", "https://p"}, {"abstractText", "planarian neoblasts"}, {"createdAt", "t"},
                {"updatedAt", "t"}, {"syncStatus", "SYNCED"}, {"versionHash", "paper-1"}};
  ASSERT_TRUE(run("replace_local_papers", {{"records", Json::array({paper})}}));
  EXPECT_TRUE(has(search("planarian"), "paper1"));

  // The book leaves out authors, a year and an abstract, and is still accepted; its title alone is
  // enough to find it.
  Json book = {{"id", "book1"}, {"title", "Hydra immortality"}, {"sourceUrl", "https://b"}, {"createdAt", "t"},
               {"updatedAt", "t"}, {"syncStatus", "SYNCED"}, {"versionHash", "book-1"}};
  ASSERT_TRUE(run("replace_local_books", {{"records", Json::array({book})}}));
  EXPECT_TRUE(has(search("hydra"), "book1"));

  // The clip is stored through the domain function, as none of the commands listed at the top
  // creates one. The promotions below reuse its id.
  auto clip = create_extension_clip(Database(db), {"ext", std::string("https://c"), std::string("Tardigrade page"),
                                       std::string("tardigrade cryptobiosis"), std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_TRUE(has(search("tardigrade"), clip->id));

  auto promoted = run("promote_extension_clip_to_viewpoint", {{"clipId", clip->id}, {"isPrivate", true}});
  ASSERT_TRUE(promoted) << promoted.error();
  // The word comes from the clip's selection, which the promotion copied into the viewpoint. The
  // clip matches as well, so the check has to be for the viewpoint's own id and not for a
  // non-empty result.
  EXPECT_TRUE(has(search("cryptobiosis"), (*promoted)["id"].get<std::string>()));
  auto as_note = run("promote_extension_clip_to_annotation",
                     {{"clipId", clip->id}, {"targetType", "PAPER"}, {"targetId", "p"}, {"blockId", "b"}});
  ASSERT_TRUE(as_note) << as_note.error();
  // The same clip is promoted a second time, to another kind of record. The clip, the viewpoint
  // and the annotation now share this word, each with its own entry.
  EXPECT_TRUE(has(search("cryptobiosis"), (*as_note)["id"].get<std::string>()));

  // Flashcards are never searchable.
  auto card = run("create_flashcard", {{"front", "quokka front"}, {"back", "quokka back"}, {"source", "s"}});
  ASSERT_TRUE(card) << card.error();
  auto promoted_card = run("promote_extension_clip_to_flashcard", {{"clipId", clip->id}});
  ASSERT_TRUE(promoted_card) << promoted_card.error();
  const auto hits = search("quokka");
  EXPECT_FALSE(has(hits, (*card)["id"].get<std::string>()));
  EXPECT_FALSE(has(hits, (*promoted_card)["id"].get<std::string>()));
}

TEST_F(Commands, FailedIndexUpkeepLeavesNothingOfTheWrite) {
  // The clip has to be stored before the trigger exists, because storing a clip also writes to the
  // index and would be refused afterwards.
  auto clip = create_extension_clip(Database(db), {"ext", std::string("https://c"), std::string("T"), std::string("S"),
                                       std::string("N"), std::nullopt, std::nullopt});
  ASSERT_TRUE(clip) << clip.error();
  // Every rebuild ends by rewriting the index metadata; refusing that write fails the rebuild.
  exec("CREATE TRIGGER refuse_refresh BEFORE INSERT ON rag_index_meta BEGIN SELECT RAISE(ABORT, 'refresh refused'); "
       "END;");

  // The records must be complete enough to decode; otherwise the commands would fail on their
  // arguments and the refused index write would never be reached.
  const Json paper = {{"id", "p1"}, {"title", "P"}, {"authors", Json::array()}, {"year", 2020},
                      {"sourceUrl", "https://p"}, {"abstractText", "a"}, {"createdAt", "t"}, {"updatedAt", "t"},
                      {"syncStatus", "SYNCED"}, {"versionHash", "paper-1"}};
  const Json book = {{"id", "b1"}, {"title", "B"}, {"sourceUrl", "https://b"}, {"createdAt", "t"}, {"updatedAt", "t"},
                     {"syncStatus", "SYNCED"}, {"versionHash", "book-1"}};
  const Json article = {{"id", "a1"}, {"title", "A"}, {"sourceUrl", "https://a"}, {"summary", "s"},
                        {"imageKeys", Json::array()}, {"createdAt", "t"}, {"updatedAt", "t"},
                        {"syncStatus", "SYNCED"}, {"versionHash", "article-1"}};
  struct Case {
    const char* command;
    Json args;
    const char* rows;  // what the write would have added
  };
  // Each query counts just the rows that its own command would add. The replacement cases filter
  // by record id, so rows already in those tables do not matter, and the promotion cases use
  // source_id, which ties a row to the clip it came from.
  const Case cases[] = {
      {"create_viewpoint", {{"content", "c"}, {"isPrivate", false}}, "SELECT COUNT(*) FROM viewpoints"},
      {"create_annotation",
       {{"targetType", "PAPER"}, {"targetId", "p"}, {"blockId", "b"}, {"selectedText", "s"}, {"note", "n"}},
       "SELECT COUNT(*) FROM annotations"},
      {"replace_local_papers", {{"records", Json::array({paper})}}, "SELECT COUNT(*) FROM papers WHERE id = 'p1'"},
      {"replace_local_books", {{"records", Json::array({book})}}, "SELECT COUNT(*) FROM books WHERE id = 'b1'"},
      {"replace_local_articles", {{"records", Json::array({article})}},
       "SELECT COUNT(*) FROM local_article_captures WHERE id = 'a1'"},
      {"promote_extension_clip_to_viewpoint", {{"clipId", clip->id}, {"isPrivate", true}},
       "SELECT COUNT(*) FROM viewpoints WHERE source_id IS NOT NULL"},
      {"promote_extension_clip_to_annotation",
       {{"clipId", clip->id}, {"targetType", "PAPER"}, {"targetId", "p"}, {"blockId", "b"}},
       "SELECT COUNT(*) FROM annotations WHERE source_id IS NOT NULL"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.command);
    auto answer = run(tc.command, tc.args);
    ASSERT_FALSE(answer);
    // Checks that the failure is the planted one, so a command that stops earlier for another
    // reason does not pass as a rollback.
    EXPECT_NE(answer.error().find("refresh refused"), std::string::npos) << answer.error();
    // Answering an error, the write left nothing behind: a retry cannot make a duplicate.
    EXPECT_EQ(count(tc.rows), 0);
  }
  // The failed promotions must undo the clip's mark as well as the new row, or the clip would look
  // handled with nothing to show for it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM extension_clips WHERE sync_status = 'SYNCED'"), 0);
  auto stored = create_extension_clip(Database(db), {"ext", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt, std::nullopt});
  ASSERT_FALSE(stored);
  // The one row is the clip stored before the trigger; the failed creation added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM extension_clips"), 1);

  // Card writes have no index entry, so the refused index write cannot touch them; promoting a clip
  // updates the clip's own entry, and fails with it.
  auto card = run("create_flashcard", {{"front", "Q"}, {"back", "A"}, {"source", "s"}});
  ASSERT_TRUE(card) << card.error();
  EXPECT_TRUE(run("review_flashcard", {{"flashcardId", (*card)["id"]}, {"remembered", true}}));
  // This promotion fails where the plain card commands succeed, because marking the clip changes
  // its update time and therefore its index entry.
  EXPECT_FALSE(run("promote_extension_clip_to_flashcard", {{"clipId", clip->id}}));
  // The one card is the one created directly above; the card from the failed promotion was undone
  // together with the clip's mark.
  EXPECT_EQ(count("SELECT COUNT(*) FROM flashcards"), 1);
}

}  // namespace
}  // namespace vessa::viewpoint_store::domain
