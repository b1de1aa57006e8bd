// The window's item-by-item library work on a real database file: rows written as the captures
// write them, edits that touch only what was asked, deletions that leave the rest and the search index
// in step, pages of any list with their totals, and the search split into text matches and neighbours.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "viewpoint_store/domain/library/annotations.hpp"
#include "viewpoint_store/domain/library/articles.hpp"
#include "viewpoint_store/domain/library_fixture.hpp"
#include "viewpoint_store/domain/library/library_items.hpp"
#include "viewpoint_store/domain/library/publications.hpp"
#include "viewpoint_store/domain/library/viewpoints.hpp"
#include "viewpoint_store/rag/query.hpp"

namespace vessa::viewpoint_store::domain {
namespace {

using core::Json;
using testing::LibraryDb;

class LibraryItems : public LibraryDb {
 protected:
  // Goes through text so that tests compare plain Json values. On failure it records the error and
  // returns null, and a later lookup of a field then fails the test as well.
  Json create(LibraryKind kind, const Json& fields) {
    auto made = create_library_item(Database(db), kind, fields);
    EXPECT_TRUE(made) << made.error();
    return made ? Json::parse(made->dump()) : Json();
  }
  // The stored row as text, every column in table order.
  std::string row(const std::string& table, const std::string& id) {
    auto c = connection();
    auto columns = c.table_columns(table);
    EXPECT_TRUE(columns);
    std::string expr;
    // Joins the columns into one expression such as ifnull(id, '∅') || '|' || ifnull(title, '∅').
    // Without ifnull a single NULL would make the whole concatenation NULL, and the marker also
    // keeps NULL apart from an empty text.
    for (const auto& column : *columns) expr += (expr.empty() ? "" : " || '|' || ") + std::string("ifnull(") + column + ", '∅')";
    auto rows = texts("SELECT " + expr + " FROM " + table + " WHERE id = '" + id + "'");
    return rows.empty() ? "" : rows.front();
  }
};

TEST_F(LibraryItems, ANewItemIsStoredAsTheCaptureWouldStoreIt) {
  // The same article is stored twice, once through the capture function and once through the
  // generic create, so the two rows can be compared column by column.
  auto captured = create_local_article_capture(Database(db), {"Keepers", std::nullopt, "https://example.org/k", std::nullopt,
                                                  std::string("Example"), std::nullopt, "summary", std::nullopt, {}, std::nullopt});
  ASSERT_TRUE(captured) << captured.error();
  Json made = create(LibraryKind::Articles, {{"title", "Keepers"}, {"sourceUrl", "https://example.org/k"},
                                             {"siteName", "Example"}, {"summary", "summary"}});
  // Same columns, same values, but for the id, the stamps and the version hash.
  auto strip = [&](const std::string& text, const core::OrderedJson& record) {
    std::string out = text;
    // Values that differ on each run become placeholders such as <id>. A new row has equal stamps,
    // so both are replaced under createdAt and nothing is left for updatedAt to find. That is
    // harmless, since both rows go through the same steps.
    for (const char* key : {"id", "createdAt", "updatedAt", "versionHash"}) {
      const std::string value = record[key];
      for (auto at = out.find(value); at != std::string::npos; at = out.find(value)) out.replace(at, value.size(), "<" + std::string(key) + ">");
    }
    return out;
  };
  EXPECT_EQ(strip(row("local_article_captures", made["id"]), core::OrderedJson::parse(made.dump())),
            strip(row("local_article_captures", captured->id), to_json(*captured)));
  EXPECT_TRUE(made["versionHash"].get<std::string>().starts_with("article-"));
  // The hash must be more than the prefix plus the id, or it could not change when the content
  // does.
  EXPECT_NE(made["versionHash"], "article-" + made["id"].get<std::string>());
  EXPECT_EQ(made["createdAt"], made["updatedAt"]);

  Json paper = create(LibraryKind::Papers, {{"title", "Roads"}, {"authors", {"A", "B"}}, {"year", 2024}});
  EXPECT_EQ(paper["authors"], Json::array({"A", "B"}));
  EXPECT_EQ(paper["year"], 2024);
  EXPECT_EQ(paper["syncStatus"], "PENDING_PUSH");
  // The leading id is cut off and the rest is compared in table order. Columns that were not given
  // are mostly NULL, but two of them hold an empty text, seen as "||", and the authors are kept as
  // a JSON list. Both stamps carry the creation time.
  EXPECT_EQ(row("papers", paper["id"]).substr(paper["id"].get<std::string>().size()), "|Roads|[\"A\",\"B\"]|2024|∅|∅||∅||∅|∅|∅|∅|∅|∅|" +
            paper["createdAt"].get<std::string>() + "|" + paper["createdAt"].get<std::string>() + "|PENDING_PUSH|" +
            paper["versionHash"].get<std::string>());
  // The new paper is found by search at once.
  auto hits = rag::query_local_knowledge_at_with_scope(db, "Roads", 6, std::nullopt, std::nullopt);
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ(hits->front().id, paper["id"]);
}

TEST_F(LibraryItems, AnEditChangesOnlyTheNamedFieldsAndMarksTheRowForTheNextSync) {
  Json made = create(LibraryKind::Articles, {{"title", "Old"}, {"summary", "text"}});
  const std::string id = made["id"];
  // Another writer records an ingest result after the window read the row.
  auto ingested = update_local_article_ingest_result(Database(db), id, {std::string("ing-1"), std::nullopt, std::nullopt, std::string("done"),
                                                     std::nullopt});
  ASSERT_TRUE(ingested) << ingested.error();
  // A null clears a field that may be empty, so naming authorString here is accepted. The title
  // could not be set to null.
  auto edited = update_library_item(Database(db), LibraryKind::Articles, id, {{"title", "New"}, {"authorString", nullptr}});
  ASSERT_TRUE(edited) << edited.error();
  const Json after = Json::parse(edited->dump());
  EXPECT_EQ(after["title"], "New");
  EXPECT_EQ(after["summary"], "text");
  // Fields the edit did not name keep the other writer's values.
  EXPECT_EQ(after["latestIngestId"], "ing-1");
  EXPECT_EQ(after["remoteStatus"], "done");
  EXPECT_EQ(after["createdAt"], made["createdAt"]);
  // Compared with the stamp of the ingest write, not with that of the creation, so the edit itself
  // must have moved the time.
  EXPECT_NE(after["updatedAt"], ingested->updated_at);
  EXPECT_NE(after["versionHash"], made["versionHash"]);
  EXPECT_TRUE(after["versionHash"].get<std::string>().starts_with("article-"));
  EXPECT_EQ(after["syncStatus"], "PENDING_PUSH");

  auto gone = update_library_item(Database(db), LibraryKind::Articles, "no-such-id", {{"title", "x"}});
  // An unknown id is an error for an edit, and no row is created in its place. A delete of an
  // unknown id, by contrast, succeeds and answers false.
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "library item not found: no-such-id");
}

TEST_F(LibraryItems, FieldsAreCheckedBeforeAnythingIsWritten) {
  Json made = create(LibraryKind::Papers, {{"title", "Kept"}});
  // A snapshot of all columns, compared again after the refusals, so that even a partial write
  // would show.
  const std::string before = row("papers", made["id"]);
  struct Case {
    LibraryKind kind;
    Json fields;
    std::string error;
  };
  // A misspelt name and a real field that callers may not set, syncStatus, get the same answer.
  // Type errors name the field, the expected type and what was found. The last case passes an
  // array where the map of fields belongs.
  const std::vector<Case> cases = {
      {LibraryKind::Papers, {{"titel", "x"}}, "unknown field `titel` for papers"},
      {LibraryKind::Papers, {{"syncStatus", "SYNCED"}}, "unknown field `syncStatus` for papers"},
      {LibraryKind::Papers, {{"year", "2024"}}, "invalid field `year`: expected an integer, found string \"2024\""},
      {LibraryKind::Papers, {{"title", nullptr}}, "invalid field `title`: expected a text, found null"},
      {LibraryKind::Papers, {{"authors", {"a", 1}}}, "invalid field `authors`: expected a list of texts, found sequence"},
      {LibraryKind::Papers, {{"doi", 5}}, "invalid field `doi`: expected a text or null, found integer `5`"},
      {LibraryKind::Papers, Json::array(), "invalid `fields`: expected a map, found sequence"},
  };
  for (const auto& c : cases) {
    // Edit and create get the same input and must give the same message, so both have to apply the
    // same field rules.
    auto edited = update_library_item(Database(db), c.kind, made["id"], c.fields);
    ASSERT_FALSE(edited) << c.fields.dump();
    EXPECT_EQ(edited.error(), c.error);
    auto created = create_library_item(Database(db), c.kind, c.fields);
    ASSERT_FALSE(created) << c.fields.dump();
    EXPECT_EQ(created.error(), c.error);
  }
  EXPECT_EQ(row("papers", made["id"]), before);
  // Still the one paper from the start: none of the refused creates left a row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM papers"), 1);
  // Even an empty field map is refused here: annotations cannot be made, nor clips edited, through
  // the item functions.
  EXPECT_FALSE(create_library_item(Database(db), LibraryKind::Annotations, Json::object()));
  EXPECT_FALSE(update_library_item(Database(db), LibraryKind::Clips, "x", Json::object()));
}

TEST_F(LibraryItems, ADeleteRemovesOneRowAndItsIndexEntries) {
  // The two titles differ only in the last word, so a delete that went by text instead of by id
  // could take both.
  Json a = create(LibraryKind::Books, {{"title", "Sea charts of the north"}});
  Json b = create(LibraryKind::Books, {{"title", "Sea charts of the south"}});
  auto note = create_annotation(Database(db), {"book", b["id"], "body", "passage", "a marginal note", std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(note) << note.error();
  auto deleted = delete_library_item(Database(db), LibraryKind::Books, a["id"]);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_TRUE(*deleted);
  // Deleting twice is no error. The call succeeds both times, and the value inside tells whether a
  // row was removed: true first, then false.
  auto again = delete_library_item(Database(db), LibraryKind::Books, a["id"]);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(texts("SELECT id FROM books"), std::vector<std::string>{b["id"]});
  // The text index and the embeddings are stored apart from the books table, so each is counted on
  // its own. One entry left means that the deleted book's entry is gone and the other book's is
  // not.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_books_fts"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_embeddings WHERE kind = 'BOOK'"), 1);

  // The deleted note was attached to the book that remains, so the search afterwards must not
  // bring the note back.
  ASSERT_TRUE(delete_library_item(Database(db), LibraryKind::Annotations, note->id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM annotations"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_annotations_fts"), 0);
  auto hits = rag::query_local_knowledge_at_with_scope(db, "marginal", 6, std::nullopt, std::nullopt);
  ASSERT_TRUE(hits) << hits.error();
  for (const auto& hit : *hits) EXPECT_NE(hit.id, note->id);
}

TEST_F(LibraryItems, PagesCoverTheWholeListInTheListsOrder) {
  for (int i = 0; i < 7; ++i) {
    // created_at rises with i while updated_at is the same in all rows, so the expected order, a6
    // down to a0, is newest created first. Odd and even titles give the filter something to tell
    // apart.
    exec("INSERT INTO local_article_captures (id, title, source_url, summary, image_keys_json, created_at, updated_at, "
         "sync_status, version_hash) VALUES ('a" + std::to_string(i) + "', 'Title " + std::string(i % 2 ? "Odd" : "Even") +
         std::to_string(i) + "', '', '', '[]', '2025-01-01T00:00:0" + std::to_string(i) + "Z', '2025-01-01T00:00:00Z', 'PENDING_PUSH', 'v')");
  }
  struct Case {
    std::uint64_t offset, limit;
    std::optional<std::string> contains;
    std::uint64_t total;
    std::vector<std::string> ids;
  };
  // An offset past the end gives an empty page but still the full total. Limit 0 is raised to 1
  // and returns a6. The filter " odd " is trimmed and ignores case, matching a5, a3 and a1, and
  // the total then counts only those 3. A filter of blanks counts as no filter.
  const std::vector<Case> cases = {
      {0, 3, std::nullopt, 7, {"a6", "a5", "a4"}},
      {3, 3, std::nullopt, 7, {"a3", "a2", "a1"}},
      {6, 3, std::nullopt, 7, {"a0"}},
      {9, 3, std::nullopt, 7, {}},
      {0, 0, std::nullopt, 7, {"a6"}},
      {0, 50, std::string(" odd "), 3, {"a5", "a3", "a1"}},
      {0, 50, std::string("   "), 7, {"a6", "a5", "a4", "a3", "a2", "a1", "a0"}},
  };
  for (const auto& c : cases) {
    auto page = list_library_page(Database(db), LibraryKind::Articles, c.offset, c.limit, c.contains);
    ASSERT_TRUE(page) << page.error();
    std::vector<std::string> ids;
    for (const auto& item : page->items) ids.push_back(item["id"]);
    EXPECT_EQ(page->total, c.total) << c.offset;
    EXPECT_EQ(page->offset, c.offset);
    EXPECT_EQ(ids, c.ids) << c.offset << " " << c.limit;
  }
  // An oversized limit is accepted and simply returns all the rows there are.
  auto big = list_library_page(Database(db), LibraryKind::Articles, 0, 100000, std::nullopt);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->items.size(), 7u);

  auto missing = get_library_item(Database(db), LibraryKind::Articles, "nope");
  // A missing item is a success holding nothing, not an error. Hence the two levels below: the
  // first dereference opens the result, the second the optional item.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto found = get_library_item(Database(db), LibraryKind::Articles, "a3");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((**found)["title"], "Title Odd3");
  // Kind names must match exactly: the singular form is refused.
  EXPECT_EQ(library_kind("article").error(), "unknown library kind: article");
}

TEST_F(LibraryItems, TheWindowsSearchPutsTextMatchesFirstAndKeepsOnlyNearNeighbours) {
  // Thirty near-identical viewpoints are enough to fill a top 6 on their own, which is the
  // crowding this search has to withstand.
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(create_viewpoint(Database(db), "Viewpoint " + std::to_string(i) + " on gravel roads and stone", false, std::nullopt,
                                 std::nullopt, std::nullopt));
  ASSERT_TRUE(create_viewpoint(Database(db), "注意力的机制", false, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(create_annotation(Database(db), {"paper", "p1", "body", "", "zymurgy of sour ales", std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  // The hybrid query's own top 6 holds no text match: every neighbour outranks it.
  auto plain = rag::query_local_knowledge_at_with_scope(db, "zymurgy", 6, std::nullopt, std::nullopt);
  ASSERT_TRUE(plain) << plain.error();
  // Whether the vector table is available shows only in the outcome: a viewpoint ranked first for
  // a word that no viewpoint contains must have come from the vector side. The check on neighbours
  // further down depends on it.
  const bool vector_table = !plain->empty() && plain->front().kind == "VIEWPOINT";

  auto found = search_for_window(Database(db), "zymurgy", 6, std::nullopt, std::nullopt);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->matches.size(), 1u);
  EXPECT_EQ(found->matches[0].kind, "ANNOTATION");
  // The viewpoints are neighbours only in rank. None is near enough in meaning to be shown, so the
  // list is empty rather than padded up to the limit.
  EXPECT_TRUE(found->related.empty()) << found->related.size();

  // The query lacks one character of the stored sentence, so it is no literal part of it and gives
  // no text match. Only the vectors can link the two, and without the vector table the related
  // list is not checked.
  auto near = search_for_window(Database(db), "注意力机制", 6, std::nullopt, std::nullopt);
  ASSERT_TRUE(near) << near.error();
  EXPECT_TRUE(near->matches.empty());
  if (vector_table) {
    ASSERT_EQ(near->related.size(), 1u);
    EXPECT_EQ(near->related[0].snippet, "注意力的机制");
  }
}

TEST(LibraryItemsSimilarity, ScoresReadBackAsSimilarities) {
  struct Case {
    double score;
    bool vector_table;
    double similarity;
  };
  // The same score reads differently by source: 1000 is 0.875 with the vector table and 1.0
  // without. The vector rows fit 1 - d*d/2 with d = (1200 - score) / 400, so 800 gives d = 1 and
  // 0.5. The others fit (score - 500) / 500, so 590 gives 0.18.
  for (const auto& c : std::vector<Case>{{1200, true, 1.0}, {800, true, 0.5}, {1000, true, 0.875}, {590, false, 0.18}, {1000, false, 1.0}})
    EXPECT_NEAR(semantic_similarity(c.score, c.vector_table), c.similarity, 1e-9) << c.score;
}

}  // namespace
}  // namespace vessa::viewpoint_store::domain
