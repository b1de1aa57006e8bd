/*
 * Tests paper and book records from capture through listing to wholesale replacement. A capture
 * stores a row and its search entry together, lists read the rows back within a limit, and a
 * replacement swaps one table's rows and index entries for the given records. The tests look at
 * the tables directly as well as through the functions, so a row and its index entry cannot drift
 * apart unnoticed.
 */
#include "viewpoint_store/domain/library/publications.hpp"

#include <gtest/gtest.h>

#include "../library_fixture.hpp"

namespace vessa::viewpoint_store::domain {
namespace {
using OS = std::optional<std::string>;
using Publications = testing::LibraryDb;

TEST(ArxivYear, FromTheFirstTwoCharacters) {
  // Two leading characters are read as a number: 90 to 99 fall in the 1900s, smaller ones in the
  // 2000s, so 89 gives 2089. A sign is part of the number, so "+5" gives 2005 and "-5" gives 2000
  // - 5 = 1995. Ids that are too short or not numeric give 0.
  const std::pair<OS, std::int64_t> cases[] = {
      {OS("2401.00001"), 2024}, {OS("2301.1"), 2023}, {OS("9912.1"), 1999}, {OS("90"), 1990},
      {OS("89"), 2089},         {OS("+5abc"), 2005},  {OS("-5abc"), 1995},  {OS("7"), 0},
      {std::nullopt, 0},        {OS("hep-th/9901"), 0}, {OS("2"), 0},     {OS("+x"), 0},
  };
  for (const auto& [id, year] : cases) EXPECT_EQ(year_from_arxiv_id(id), year) << id.value_or("(none)");
}

TEST_F(Publications, PaperCaptureRoundTrip) {
  auto paper = create_local_paper_capture(Database(db), {"Attention", {}, OS("2305.1"), std::nullopt, "https://arxiv.org/abs/2305.1",
                                             std::nullopt, "abstract"});
  ASSERT_TRUE(paper) << paper.error();
  EXPECT_EQ(paper->year, 2023);
  EXPECT_TRUE(paper->version_hash.starts_with("paper-"));
  // An empty author list is stored as an empty JSON list, not as NULL.
  EXPECT_EQ(texts("SELECT authors_json FROM papers"), std::vector<std::string>{"[]"});
  auto second = create_local_paper_capture(Database(db), {"Attention", {"A. Author", "B. Author"}, std::nullopt, std::nullopt,
                                              "https://arxiv.org/abs/2305.1", std::nullopt, "abstract"});
  ASSERT_TRUE(second);
  // Capturing the same address again makes a second paper. Its year is 0 because the year comes
  // from the arXiv id, which is not given here, and not from the address.
  EXPECT_NE(second->id, paper->id);
  EXPECT_EQ(second->year, 0);
  auto listed = list_local_papers(Database(db), 8);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_TRUE(std::find(listed->begin(), listed->end(), *second) != listed->end());
  EXPECT_EQ(texts("SELECT paper_id FROM rag_papers_fts ORDER BY paper_id").size(), 2u);

  // A damaged author list must not make the whole listing fail: the paper is still returned, with
  // no authors.
  exec("UPDATE papers SET authors_json = 'not json'");
  auto lenient = list_local_papers(Database(db), 8);
  ASSERT_TRUE(lenient) << lenient.error();
  EXPECT_TRUE(lenient->front().authors.empty());
}

TEST_F(Publications, BookCaptureAndListLimits) {
  // 55 rows are more than the default cap of 50, so the cap can be seen at work below.
  for (int i = 0; i < 55; ++i) {
    auto book = create_local_book_capture(Database(db), {"B" + std::to_string(i), std::nullopt, OS("isbn"), std::nullopt, "https://b"});
    ASSERT_TRUE(book) << book.error();
    EXPECT_TRUE(book->version_hash.starts_with("book-"));
  }
  // Each case is limit, cap and expected size. Limit 0 is raised to 1, 1000 is cut to 50 by the
  // default cap, and with a cap of 512 all 55 rows come back.
  const testing::LimitCase limits[] = {
      {0, kLibraryListCap, 1}, {8, kLibraryListCap, 8}, {1000, kLibraryListCap, 50}, {512, 512, 55}};
  for (auto [limit, cap, want] : limits) {
    auto books = list_local_books(Database(db), limit, cap);
    ASSERT_TRUE(books) << books.error();
    EXPECT_EQ(books->size(), want) << "limit " << limit << ", cap " << cap;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_books_fts"), 55);
}

TEST_F(Publications, ReplaceBooksLeavesPapersAndFailureKeepsRows) {
  ASSERT_TRUE(create_local_paper_capture(Database(db), {"P", {"a"}, std::nullopt, std::nullopt, "https://p", std::nullopt, "x"}));
  ASSERT_TRUE(create_local_book_capture(Database(db), {"Old", std::nullopt, std::nullopt, std::nullopt, "https://old"}));
  DesktopLocalBookRecord book;
  book.id = "b1";
  book.title = "New";
  book.source_url = "https://new";
  book.created_at = book.updated_at = "2026-01-01T00:00:00Z";
  book.sync_status = "SYNCED";
  book.version_hash = "book-1";
  ASSERT_TRUE(replace_local_books(Database(db), {book}));
  auto books = list_local_books(Database(db), 50);
  ASSERT_TRUE(books);
  ASSERT_EQ(books->size(), 1u);
  EXPECT_EQ(books->front(), book);
  EXPECT_EQ(count("SELECT COUNT(*) FROM papers"), 1);
  EXPECT_EQ(texts("SELECT book_id FROM rag_books_fts"), std::vector<std::string>{"b1"});

  // The trigger makes the insert of the new paper fail. The old paper must still be there
  // afterwards, so removing the old rows and adding the new ones has to succeed or fail as one.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON papers WHEN NEW.id = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  DesktopLocalPaperRecord bad;
  bad.id = "bad";
  bad.title = "x";
  bad.source_url = "u";
  bad.abstract_text = "a";
  bad.created_at = bad.updated_at = "t";
  bad.sync_status = "SYNCED";
  bad.version_hash = "paper-x";
  EXPECT_FALSE(replace_local_papers(Database(db), {bad}));
  EXPECT_EQ(texts("SELECT title FROM papers"), std::vector<std::string>{"P"});

  // An empty list is a valid replacement: it clears the table and its index.
  ASSERT_TRUE(replace_local_books(Database(db), {}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM books"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_books_fts"), 0);
}

}  // namespace
}  // namespace vessa::viewpoint_store::domain
