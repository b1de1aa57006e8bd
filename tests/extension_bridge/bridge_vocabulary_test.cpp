// Vocabulary cards, the memory radar and the export settings through the real bridge.
#include "core/files.hpp"
#include "core/sqlite.hpp"
#include "extension_bridge/bridge_fixture.hpp"

namespace vessa::testing {
namespace {
using Headers = std::vector<std::pair<std::string, std::string>>;

// Leaving out context omits the field entirely, while an empty string sends it empty; the stored
// back text differs between the two. The level is passed on unchecked, so tests can send values
// outside the valid range.
core::Json card(const std::string& id, std::int64_t level, std::optional<std::string> context = std::nullopt) {
  core::Json c = {{"id", id}, {"kind", "word"}, {"word", "w-" + id}, {"translation", "t-" + id}, {"level", level}};
  if (context) c["contextSnapshot"] = *context;
  return c;
}

// Tests write cards through HTTP and read the rows straight from the database, so they see what
// was stored and not just what the bridge reports.
class Vocabulary : public BridgeTest {
 protected:
  // The returned value is parsed JSON with sorted keys. Tests that care about the field order on
  // the wire call post themselves and look at the body.
  core::Json sync(const core::Json& cards, const Headers& headers, long status = 200) {
    Reply reply = post("/api/vocabulary/sync", {{"cards", cards}, {"totalEntries", 42}, {"syncedAt", "then"}}, headers);
    EXPECT_EQ(reply.status, status) << reply.body;
    return reply.json;
  }
  // Gives a null value when the query yields no row, which tests use to show that a card was not
  // stored. Columns are read by position, so the indexes in the lambda must follow the order of
  // the SELECT list.
  core::Json row(const std::string& id) {
    auto db = core::sqlite::Connection::open(db_path());
    auto out = db->query_row(
        "SELECT front, back, source, source_type, source_id, level, days_until_review, review_count, "
        "last_reviewed_at, ease, created_at, updated_at FROM flashcards WHERE id = ?1",
        {id}, [](const core::sqlite::Statement& s) -> core::Result<core::Json> {
          return core::Json{{"front", *s.get_text(0)}, {"back", *s.get_text(1)}, {"source", *s.get_text(2)},
                            {"sourceType", s.get_opt_text(3)->value_or("")}, {"sourceId", s.get_opt_text(4)->value_or("")},
                            {"level", *s.get_i64(5)}, {"days", *s.get_i64(6)}, {"reviews", *s.get_i64(7)},
                            {"reviewed", s.get_opt_text(8)->value_or("")}, {"ease", *s.get_f64(9)},
                            {"created", *s.get_text(10)}, {"updated", *s.get_text(11)}};
        });
    return out ? *out : core::Json();
  }
};

TEST_F(Vocabulary, SyncWritesCardsAndKeepsTheDesktopsReviewState) {
  auto headers = pair("ext-v");
  // The three cards cover a context with text, an empty one and none, along with a level below the
  // range (-3), one kept as sent (7) and zero.
  auto reply = sync(core::Json::array({card("apple", -3, "I ate an apple."), card("vocabulary:pear", 7, ""), card("fig", 0)}),
                    headers);
  // The keys are in alphabetical order here because the reply was parsed and dumped again. The
  // next request checks the real order on the raw body.
  EXPECT_EQ(reply.dump(), R"({"synced":3,"syncedAt":"then","totalEntries":42})");
  Reply raw = post("/api/vocabulary/sync", {{"cards", core::Json::array()}, {"totalEntries", -1}, {"syncedAt", "x"}}, headers);
  // The total is echoed as sent, even when negative, and an empty card list is a valid sync.
  EXPECT_EQ(raw.body, R"({"synced":0,"totalEntries":-1,"syncedAt":"x"})");

  core::Json apple = row("apple");
  // The back is the translation, a line break, the context label and the context. An empty context
  // still gets the label, as pear shows below, while a missing one leaves the translation alone,
  // as for fig.
  EXPECT_EQ(apple["back"], "t-apple\n语境: I ate an apple.");
  EXPECT_EQ(apple["source"], "extension-vocabulary:ext-v");
  EXPECT_EQ(apple["sourceType"], "EXTENSION_VOCABULARY");
  // The level sent was -3, so levels below 1 are raised to 1.
  EXPECT_EQ(apple["level"], 1);
  EXPECT_EQ(row("vocabulary:pear")["back"], "t-vocabulary:pear\n语境: ");
  EXPECT_EQ(row("vocabulary:pear")["level"], 7);
  EXPECT_EQ(row("fig")["back"], "t-fig");

  // The desktop reviews the card; a later sync refreshes its text but keeps the review state.
  auto db = core::sqlite::Connection::open(db_path());
  // The columns get values that a sync would not write by itself, so any of them being reset shows
  // up below.
  ASSERT_TRUE(db->execute("UPDATE flashcards SET level = 4, review_count = 3, days_until_review = 6, ease = 2.1, "
                          "last_reviewed_at = '2026-01-01T00:00:00Z', created_at = 'first' WHERE id = 'apple'"));
  sync(core::Json::array({card("apple", 9)}), headers);
  apple = row("apple");
  // The context line is gone because the back is rebuilt from the latest card, and this one had no
  // context.
  EXPECT_EQ(apple["back"], "t-apple");
  // The sync sent level 9, but the level counts as review state once the card exists, so the
  // desktop's 4 stays.
  EXPECT_EQ(apple["level"], 4);
  EXPECT_EQ(apple["reviews"], 3);
  EXPECT_EQ(apple["days"], 6);
  EXPECT_EQ(apple["ease"], 2.1);
  EXPECT_EQ(apple["reviewed"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(apple["created"], "first");

  // Review results list this extension's cards only, with "vocabulary:" taken off.
  Reply results = call("GET", "/api/vocabulary/review-results", "", headers);
  ASSERT_EQ(results.status, 200) << results.body;
  std::map<std::string, core::Json> by_id;
  // Indexing by id makes the checks independent of the order in which the results arrive.
  for (const auto& r : results.json["results"]) by_id[r["id"]] = r;
  EXPECT_EQ(by_id.size(), 3u);
  EXPECT_EQ(by_id["apple"].dump(), R"({"id":"apple","lastReviewedAt":"2026-01-01T00:00:00Z","reviewCount":3,"srsLevel":4})");
  EXPECT_TRUE(by_id.count("pear"));
  // The dump above has sorted keys, so the order of the fields on the wire has to be looked for in
  // the raw body.
  EXPECT_EQ(results.body.find(R"({"id":"apple","srsLevel":4,"reviewCount":3,"lastReviewedAt":"2026-01-01T00:00:00Z"})") !=
                std::string::npos,
            true);
  auto other = pair("ext-other");
  // The stored source carries the extension id, which ties the cards to ext-v; another paired
  // extension gets an empty list and not an error.
  EXPECT_EQ(call("GET", "/api/vocabulary/review-results", "", other).json["results"], core::Json::array());
}

// Two kinds of owner are set up before the sync under test: a card made outside any extension and
// one synced by ext-w. Both must be in place first, or ext-v would simply create those ids itself.
TEST_F(Vocabulary, ForeignAndUnsafeIdsNeverReplaceACard) {
  auto mine = pair("ext-v");
  auto theirs = pair("ext-w");
  auto db = core::sqlite::Connection::open(db_path());
  ASSERT_TRUE(db->execute("INSERT INTO flashcards (id, front, back, source, created_at, updated_at) "
                          "VALUES ('manual', 'mine', 'kept', 'manual', 'c', 'u')"));
  sync(core::Json::array({card("shared", 2)}), theirs);
  // Nine cards are sent: two ids already taken, six that are not plain names, and "ok", which
  // gives a synced count of 1. One refused card does not stop the others from being written. The
  // explicit length of 3 keeps the NUL inside the id, since a plain literal would end at "n".
  auto reply = sync(core::Json::array({card("manual", 1), card("shared", 1), card("../x", 1), card("a/b", 1), card("a\\b", 1),
                                       card("..", 1), card(std::string("n\0l", 3), 1), card("", 1), card("ok", 1)}),
                    mine);
  EXPECT_EQ(reply["synced"], 1);
  // Each card left out is named with its reason, in the order sent.
  const std::string used = "card id is already used by another flashcard", unsafe = "card id is empty or not a plain name";
  core::Json skipped = core::Json::array();
  for (const auto& [id, reason] : std::vector<std::pair<std::string, std::string>>{
           {"manual", used}, {"shared", used}, {"../x", unsafe}, {"a/b", unsafe}, {"a\\b", unsafe}, {"..", unsafe},
           {std::string("n\0l", 3), unsafe}, {"", unsafe}}) {
    skipped.push_back({{"id", id}, {"reason", reason}});
  }
  EXPECT_EQ(reply["skipped"], skipped);
  // A sync that writes every card answers as before, without the list.
  Reply clean = post("/api/vocabulary/sync", {{"cards", core::Json::array({card("ok", 1)})}, {"totalEntries", 1}, {"syncedAt", "s"}}, mine);
  // "ok" already exists by now, but it belongs to ext-v, so syncing it again counts as written and
  // not as skipped.
  EXPECT_EQ(clean.body, R"({"synced":1,"totalEntries":1,"syncedAt":"s"})");
  EXPECT_EQ(row("manual")["back"], "kept");
  // The source still names ext-w, so a refused sync does not take over the card either.
  EXPECT_EQ(row("shared")["source"], "extension-vocabulary:ext-w");
  EXPECT_EQ(row("ok")["source"], "extension-vocabulary:ext-v");
}

TEST_F(Vocabulary, BodiesChecksAndTheTwoRoutesTheDesktopDoesNotServe) {
  auto headers = pair("ext-v");
  core::Json no_kind = card("a", 1);
  no_kind.erase("kind");
  // A level sent as text is refused, even when the text is a number.
  core::Json text_level = card("b", 1);
  text_level["level"] = "1";
  // The first body puts a valid card ahead of the broken one, so writing cards one by one while
  // checking them would leave "ok" behind in the database.
  for (const auto& cards : {core::Json::array({card("ok", 1), no_kind}), core::Json::array({text_level})}) {
    Reply reply = post("/api/vocabulary/sync", {{"cards", cards}, {"totalEntries", 1}, {"syncedAt", "s"}}, headers);
    EXPECT_EQ(reply.status, 400) << reply.body;
  }
  EXPECT_TRUE(row("ok").is_null()) << "an invalid card fails the whole body";

  Headers wrong = {{"X-Extension-Id", "ext-v"}, {"X-Local-Token", "nope"}};
  EXPECT_EQ(call("GET", "/api/vocabulary/review-results", "", wrong).status, 401);
  // A missing token header gives 401, whereas a missing extension id gives 400, as the last check
  // in this test shows.
  EXPECT_EQ(call("GET", "/api/vocabulary/review-results", "", {{"X-Extension-Id", "ext-v"}}).status, 401);
  ::setenv("VESSA_EXTENSION_DEV_ID", "dev", 1);
  ::setenv("VESSA_EXTENSION_DEV_TOKEN", "tok", 1);
  EXPECT_EQ(call("GET", "/api/vocabulary/review-results", "", {{"X-Extension-Id", "dev"}, {"X-Local-Token", "tok"}}).status, 401)
      << "the development pairing does not pass the strict check";
  ::unsetenv("VESSA_EXTENSION_DEV_ID");
  ::unsetenv("VESSA_EXTENSION_DEV_TOKEN");

  struct Case {
    const char* path;
    const char* message;
  };
  for (const auto& c : {Case{"/api/vocabulary/grammar",
                             "vocabulary grammar not available on desktop \u2014 extension should use fallback rule-based analysis"},
                        Case{"/api/vocabulary/translate",
                             "vocabulary translate not available on desktop \u2014 extension should use fallback dictionary"}}) {
    // Neither the unknown id nor the malformed body changes the answer, so these routes look at
    // the id header alone before replying 501.
    Reply unpaired = call("POST", c.path, "not json", {{"X-Extension-Id", "anyone"}});
    EXPECT_EQ(unpaired.status, 501);
    EXPECT_EQ(unpaired.text("message"), c.message);
    EXPECT_EQ(call("POST", c.path, "", {{"X-Local-Token", "t"}}).status, 400);
  }
}

// One page is captured, then looked up under different spellings of its address. The headers are
// valid throughout the table, so each 400 in it comes from the url parameter.
TEST_F(BridgeTest, RadarFindsArchivedPagesWhateverTheirEscapes) {
  auto headers = pair();
  // The captured address has a raw space and a query. The lookups below find it with the space
  // escaped and with the query left out, so neither has to match literally.
  ASSERT_EQ(post("/api/paper-capture",
                 {{"url", "https://news.example/a b/story?id=7"}, {"pageTitle", "Story"}, {"selectedText", "s"}}, headers)
                .status,
            200);
  struct Case {
    std::string query;
    long status;
    bool archived;
  };
  // The parameter name is case-sensitive, and the first url counts even when a later one holds a
  // value. Both "+" and "%20" decode to a space, so "+++" is three spaces and is treated as
  // missing, while "a+b" finds the captured "a b". Escapes work in either letter case.
  const std::vector<Case> cases = {
      {"", 400, false},
      {"?url=", 400, false},
      {"?url", 400, false},
      {"?url=+++", 400, false},
      {"?URL=https%3A%2F%2Fnews.example%2Fa%20b%2Fstory", 400, false},
      {"?url=&url=https://news.example/a%20b/story", 400, false},
      {"?x=1&url=https%3A%2F%2Fnews.example%2Fa%20b%2Fstory", 200, true},
      {"?url=https%3a%2f%2fnews.example%2fa+b%2fstory", 200, true},
      {"?url=https://news.example/a%20b/story%3Fid%3D7", 200, true},
      {"?url=https://elsewhere.example/", 200, false},
      {"?url=%20%20", 400, false},
  };
  for (const auto& c : cases) {
    Reply reply = call("GET", "/api/radar" + c.query, "", headers);
    EXPECT_EQ(reply.status, c.status) << c.query << " " << reply.body;
    if (c.status == 400) { EXPECT_EQ(reply.text("message"), "missing url") << c.query; }
    if (c.status == 200) {
      EXPECT_TRUE(reply.body.starts_with(R"({"ok":true,"radar":{"url":)")) << reply.body;
      // An unknown page is a normal 200 with archived set to false, not a 404.
      EXPECT_EQ(reply.json["radar"]["archived"], c.archived) << c.query << " " << reply.body;
    }
  }
  // A url is present here, so the 401 comes from the wrong token.
  EXPECT_EQ(call("GET", "/api/radar?url=x", "", {{"X-Extension-Id", "ext-test"}, {"X-Local-Token", "bad"}}).status, 401);
}

TEST_F(BridgeTest, ExportConfigAnswersTheSettingsWithSecretsMasked) {
  // Starting from the state the desktop loads gives a complete settings document, so the test
  // changes just the fields it checks.
  auto loaded = command("desktop_load_shell_state", core::Json::object());
  ASSERT_TRUE(loaded.first) << loaded.second;
  core::Json state = loaded.second;
  // This is a reference into state, so the edits below end up in the file written from
  // state.dump().
  auto& note = state["preferences"]["noteExport"];
  note["joplin"]["token"] = "joplin-secret";
  note["notion"]["token"] = "secret_notion";
  note["flomo"]["webhookUrl"] = "https://flomoapp.com/iwh/SECRET/";
  note["feishu"]["webhookUrl"] = "";
  note["obsidianInboxFolder"] = "Inbox 2";
  write_text(data_root() / "desktop-shell.json", state.dump());

  auto headers = pair();
  Reply reply = call("GET", "/api/export-config", "ignored body", headers);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Checking the start of the raw body fixes the field order, which the parsed JSON would lose.
  EXPECT_TRUE(reply.body.starts_with(R"({"ok":true,"settings":{"defaultTargets":)")) << reply.body;
  const auto& settings = reply.json["settings"];
  EXPECT_EQ(settings["obsidianInboxFolder"], "Inbox 2");
  EXPECT_EQ(settings["joplin"]["token"], "********");
  EXPECT_EQ(settings["notion"]["token"], "********");
  EXPECT_EQ(settings["flomo"]["webhookUrl"], "********");
  // A value that is not set stays empty instead of being masked, so the extension can tell whether
  // a webhook is configured.
  EXPECT_EQ(settings["feishu"]["webhookUrl"], "");
  // The search is case-sensitive, so it takes two passes: upper case for the webhook, lower case
  // for the two tokens. Searching the whole body also catches a value that leaks through a field
  // not checked above.
  EXPECT_EQ(reply.body.find("SECRET"), std::string::npos);
  EXPECT_EQ(reply.body.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace vessa::testing
