// The library commands end to end through vessa-invoke: the real command table and dispatcher, a
// temporary HOME so the default database lands in a scratch folder.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/process.hpp"
#include "../library_fixture.hpp"

namespace vessa::viewpoint_store::domain {
namespace {
using core::Json;

// exit_code stays at -1 when the process could not be run, and answer stays null when its output
// is not JSON, so neither case can pass for a success.
struct Invoked {
  int exit_code = -1;
  Json answer;
};

class Invoke : public testing::LibraryDb {
 protected:
  Invoked invoke(const std::string& command, Json args) {
    // Null args mean "no dbPath at all", which lets a test reach the default database. Other calls
    // get the fixture's db filled in unless they name a path themselves.
    if (args.is_null()) {
      args = Json::object();
    } else if (!args.contains("dbPath")) {
      args["dbPath"] = db;
    }
    core::process::Options options;
    options.set_env = {{"HOME", dir.string()}};
    options.timeout = std::chrono::seconds(60);
    auto ran = core::process::run({VESSA_BINARY_DIR "/vessa-invoke", command, args.dump()}, options);
    EXPECT_TRUE(ran.has_value()) << ran.error();
    Invoked out;
    // The checks here are EXPECT, not ASSERT, because ASSERT needs a function that returns void.
    // The early return keeps a failed launch from being dereferenced below.
    if (!ran) return out;
    out.exit_code = ran->exit_code;
    auto parsed = core::json::parse(ran->out);
    EXPECT_TRUE(parsed.has_value()) << command << ": " << ran->out << ran->err;
    if (parsed) out.answer = *parsed;
    return out;
  }
};

TEST_F(Invoke, WritesAreSearchableAndCardsAreNot) {
  auto viewpoint = invoke("create_viewpoint", {{"content", "okapi stripes explained"}, {"isPrivate", false}});
  ASSERT_EQ(viewpoint.exit_code, 0) << viewpoint.answer;
  auto hits = invoke("query_local_knowledge", {{"query", "okapi"}});
  ASSERT_EQ(hits.exit_code, 0) << hits.answer;
  ASSERT_FALSE(hits.answer.empty());
  EXPECT_EQ(hits.answer[0]["id"], viewpoint.answer["id"]);
  EXPECT_EQ(hits.answer[0]["kind"], "VIEWPOINT");

  // The card repeats the word three times so that it would be a strong text match if cards were
  // indexed.
  auto card = invoke("create_flashcard", {{"front", "okapi okapi okapi"}, {"back", "okapi"}, {"source", "s"}});
  ASSERT_EQ(card.exit_code, 0) << card.answer;
  auto after = invoke("query_local_knowledge", {{"query", "okapi"}});
  ASSERT_EQ(after.exit_code, 0);
  for (const auto& hit : after.answer) EXPECT_NE(hit["id"], card.answer["id"]);
}

// Eight processes reviewing one card at once: every answered review is counted.
TEST_F(Invoke, ConcurrentReviewsOfOneCardAreAllCounted) {
  auto card = invoke("create_flashcard", {{"front", "Q"}, {"back", "A"}, {"source", "s"}});
  ASSERT_EQ(card.exit_code, 0) << card.answer;
  constexpr int kProcesses = 8, kRounds = 10;
  // Each thread writes only its own slot, so the counters need no lock, and they are read after
  // the joins.
  std::vector<int> failures(kProcesses, 0);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProcesses; ++p)
    threads.emplace_back([&, p] {
      // The rounds alternate remembered and forgotten, so both outcomes of a review take part in
      // the race.
      for (int round = 0; round < kRounds; ++round) {
        core::process::Options options;
        options.set_env = {{"HOME", dir.string()}};
        options.timeout = std::chrono::seconds(60);
        Json args = {{"flashcardId", card.answer["id"]}, {"remembered", round % 2 == 0}, {"dbPath", db}};
        auto ran = core::process::run({VESSA_BINARY_DIR "/vessa-invoke", "review_flashcard", args.dump()}, options);
        if (!ran || ran->exit_code != 0) ++failures[p];
      }
    });
  for (auto& thread : threads) thread.join();
  for (int p = 0; p < kProcesses; ++p) EXPECT_EQ(failures[p], 0) << "process " << p;
  auto cards = invoke("list_flashcards", Json::object());
  ASSERT_EQ(cards.exit_code, 0) << cards.answer;
  ASSERT_EQ(cards.answer.size(), 1u);
  // 8 processes times 10 rounds gives 80. A lost update between reading and writing the counter
  // would leave a lower number.
  EXPECT_EQ(cards.answer[0]["reviewCount"], kProcesses * kRounds);
}

TEST_F(Invoke, RejectionsAndDefaults) {
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  // The key with a leading slash and the key with a capital letter are refused with different
  // messages. The huge negative day count still fits in 64 bits, so it gets past JSON parsing and
  // must be refused by the date arithmetic.
  const Case cases[] = {
      {"review_flashcard", {{"flashcardId", "none"}, {"remembered", true}}, "Query returned no rows"},
      {"read_local_article_markdown", {{"markdownKey", "/articles/x.md"}}, "invalid markdown key: /articles/x.md"},
      {"read_local_article_markdown", {{"markdownKey", "Articles/x.md"}}, "invalid markdown key format: Articles/x.md"},
      {"get_reading_stats", {{"days", -9000000000000000000LL}}, "Invalid date range"},
  };
  for (const auto& tc : cases) {
    auto out = invoke(tc.command, tc.args);
    EXPECT_EQ(out.exit_code, 1) << tc.command;
    // A refused command exits with 1 and still prints JSON: the whole answer is the error text as
    // one string.
    EXPECT_EQ(out.answer, tc.error) << tc.command;
  }

  // Without dbPath the database is the default file under HOME.
  auto listed = invoke("list_flashcards", nullptr);
  ASSERT_EQ(listed.exit_code, 0) << listed.answer;
  EXPECT_EQ(listed.answer, Json::array());
  // Listing alone is enough to create the default file. The path sits inside the scratch folder
  // because HOME was redirected for the child process.
  EXPECT_TRUE(std::filesystem::exists(dir / "Library" / "Application Support" / "vessamark" / "local" / "knowledge.sqlite"));
}

}  // namespace
}  // namespace vessa::viewpoint_store::domain
