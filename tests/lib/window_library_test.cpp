// The window's own library commands through the real dispatcher: their argument checks and answer
// shapes, and the paper store's listing read from its folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "lib/dispatch.hpp"
#include "paper_engine/store.hpp"
#include "support/temp_dir.hpp"

namespace {

using vessa::core::Json;
namespace fs = std::filesystem;

// value holds the answer when ok is true and the error otherwise, so a rejection can be compared
// like other JSON values.
struct Reply {
  bool ok = false;
  Json value;
};

// Goes straight to dispatch and does not wait for tasks: it suits commands that answer before
// dispatch returns, since the callback writes to the local out. args must be valid JSON, as the
// parse result is dereferenced at once.
Reply run(const std::string& name, const std::string& args) {
  Reply out;
  vessa::lib::dispatch(name, *vessa::core::json::parse(args), vessa::lib::AppHandle{}, [&](vessa::lib::Answer answer) {
    out.ok = answer.has_value();
    // Printing and parsing again turns the ordered answer into plain Json, whose objects keep
    // their keys sorted, so the comparisons below do not depend on the order in which a handler
    // wrote them.
    out.value = Json::parse(answer ? answer->dump() : answer.error().dump());
  });
  return out;
}

// The store root is fixed at its first use in the process: a private HOME is set before.
const fs::path& store_root() {
  // The initialiser runs once, on the first call: it sets HOME and then asks the store for its
  // root in one step. A test that touches the store has to come through here before it dispatches
  // anything that does.
  static const fs::path root = [] {
    static vessa::testing::TempDir home;  // removed when the test program exits
    ::setenv("HOME", home.path().c_str(), 1);
    return vessa::paper_engine::store::root();
  }();
  return root;
}

class WindowLibrary : public ::testing::Test {
 protected:
  // Each test has its own temporary folder, so the database path differs from test to test and no
  // record carries over.
  void SetUp() override { db_ = (dir_.path() / "knowledge.sqlite").string(); }
  std::string with_db(const std::string& args) {
    Json object = Json::parse(args);
    object["dbPath"] = db_;
    return object.dump();
  }
  vessa::testing::TempDir dir_;
  std::string db_;
};

TEST_F(WindowLibrary, ArgumentsAreCheckedAndAnswersKeepTheirShape) {
  struct Case {
    const char* command;
    const char* args;
    const char* rejection;
  };
  // The clips case differs from the others: its kind and id decode, so the refusal comes without
  // the invalid args prefix.
  const Case cases[] = {
      {"window_list_library_page", R"({})",
       "invalid args `kind` for command `window_list_library_page`: command window_list_library_page missing required key kind"},
      {"window_list_library_page", R"({"kind":"flashcards"})",
       "invalid args `kind` for command `window_list_library_page`: unknown library kind: flashcards"},
      {"window_list_library_page", R"({"kind":"papers","offset":-1})",
       "invalid args `offset` for command `window_list_library_page`: invalid value: integer `-1`, expected u64"},
      {"window_create_library_item", R"({"kind":"books"})",
       "invalid args `fields` for command `window_create_library_item`: command window_create_library_item missing required key fields"},
      {"window_update_library_item", R"({"kind":"books","fields":{}})",
       "invalid args `id` for command `window_update_library_item`: command window_update_library_item missing required key id"},
      {"window_delete_library_item", R"({"kind":"clips","id":"x"})", "cannot delete clips here"},
      {"window_search_knowledge", R"({})",
       "invalid args `query` for command `window_search_knowledge`: command window_search_knowledge missing required key query"},
  };
  for (const auto& c : cases) {
    Reply reply = run(c.command, with_db(c.args));
    EXPECT_FALSE(reply.ok) << c.command << " " << c.args;
    EXPECT_EQ(reply.value, c.rejection) << c.command << " " << c.args;
  }

  // From here the steps share one record: it is created, found by the listing, deleted by its id,
  // and then searched for.
  Reply made = run("window_create_library_item", with_db(R"({"kind":"books","fields":{"title":"Sea charts","isbn":"978"}})"));
  ASSERT_TRUE(made.ok) << made.value;
  EXPECT_EQ(made.value["isbn"], "978");
  Reply page = run("window_list_library_page", with_db(R"({"kind":"books","offset":0,"limit":10})"));
  ASSERT_TRUE(page.ok) << page.value;
  // 30 is the length of the expected start. No author was given above, so null shows that an unset
  // field is still written.
  EXPECT_EQ(page.value.dump().substr(0, 30), R"({"items":[{"authorString":null)");  // parsed keys sort; all three present
  EXPECT_EQ(page.value["total"], 1);
  EXPECT_EQ(page.value["offset"], 0);
  EXPECT_EQ(page.value["items"][0]["id"], made.value["id"]);
  // An unknown id is a successful null, not a rejection.
  Reply got = run("window_get_library_item", with_db(R"({"kind":"books","id":"missing"})"));
  ASSERT_TRUE(got.ok);
  EXPECT_TRUE(got.value.is_null());
  Reply deleted = run("window_delete_library_item", with_db(R"({"kind":"books","id":")" + made.value["id"].get<std::string>() + "\"}"));
  ASSERT_TRUE(deleted.ok);
  EXPECT_EQ(deleted.value, true);
  Reply search = run("window_search_knowledge", with_db(R"({"query":"sea"})"));
  ASSERT_TRUE(search.ok) << search.value;
  EXPECT_EQ(search.value, Json::parse(R"({"matches":[],"related":[]})"));
}

TEST_F(WindowLibrary, TheStoredPapersAreTheStoresFolders) {
  const fs::path papers = store_root() / "papers";
  const std::string meta = R"({"title":"T","pages":2,"language":"en","engine":"builtin","warnings":[],"source":"/x.pdf","bilingualLang":null})";
  vessa::testing::write_text(papers / "wlt_older" / "source.html", "<p>");
  vessa::testing::write_text(papers / "wlt_older" / "meta.json", meta);
  // The pause separates the write times of the two folders, so that wlt_newer is really the later
  // one.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  vessa::testing::write_text(papers / "wlt_newer" / "source.html", "<p>");
  vessa::testing::write_text(papers / "wlt_newer" / "meta.json", meta);
  vessa::testing::write_text(papers / "wlt_newer" / "bilingual.pdf", "%PDF");
  vessa::testing::write_text(papers / "wlt_broken" / "source.html", "<p>");
  // A lone brace is not valid JSON. The paper must still be listed, with a single warning in its
  // meta.
  vessa::testing::write_text(papers / "wlt_broken" / "meta.json", "{");
  vessa::testing::write_text(papers / "wlt_half" / "meta.json", meta);  // no reader file: not stored
  vessa::testing::write_text(papers / ".staging-wlt" / "source.html", "<p>");
  vessa::testing::write_text(papers / ".staging-wlt" / "meta.json", meta);

  Reply listed = run("window_list_stored_papers", "{}");
  ASSERT_TRUE(listed.ok) << listed.value;
  std::vector<std::string> keys;
  for (const auto& paper : listed.value) {
    const std::string key = paper["key"];
    // The store is shared by the whole test program, so papers under other names are passed over.
    if (!key.starts_with("wlt_")) continue;
    keys.push_back(key);
    if (key == "wlt_newer") {
      EXPECT_EQ(paper["meta"], Json::parse(meta));
      EXPECT_EQ(paper["hasBilingual"], true);
      EXPECT_TRUE(paper["convertedAt"].get<std::string>().ends_with("Z"));
    }
    if (key == "wlt_broken") {
      ASSERT_EQ(paper["meta"]["warnings"].size(), 1u);
      EXPECT_TRUE(paper["meta"]["warnings"][0].get<std::string>().starts_with("产物说明读不出来：")) << paper;
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"wlt_broken", "wlt_newer", "wlt_older"}));
  // The store outlives this test, so the folders it made are taken out again by name.
  for (const char* name : {"wlt_older", "wlt_newer", "wlt_broken", "wlt_half", ".staging-wlt"}) fs::remove_all(papers / name);
}

}  // namespace
