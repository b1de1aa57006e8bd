/*
 * Checks how the library records are mapped between SQLite rows, C++ records and JSON, in both
 * directions. The fixture opens a database through local_connection and fills it with one row per
 * table; tests then change single columns with set, map the row through first, and compare the
 * record or the error text. The reader tests need no database: they build JSON from shared
 * constants and pass it through text_error, value_error or the json readers directly. Bad content
 * that several stored columns tolerate is rejected with a message when it arrives as JSON input.
 */
#include "viewpoint_store/records.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "store_temp_dir.hpp"
#include "viewpoint_store/database.hpp"

using vessa::core::sqlite::Connection;
using vessa::core::sqlite::Statement;
namespace json = vessa::core::json;
using namespace vessa::viewpoint_store;

namespace {

// A migrated database with one row of every library table; tests change single columns with raw SQL.
class RecordRows : public ::testing::Test {
 protected:
  // Creates no tables itself: local_connection has to return a database with its schema in place,
  // or the batch fails and the test body does not run. Columns left out of an INSERT, such as the
  // flashcard's review state, take the schema's defaults. The single row per table is relied on
  // below: set updates without a WHERE, and first selects without an ORDER BY.
  void SetUp() override {
    auto db = local_connection((dir_.path() / "k.sqlite").string());
    ASSERT_TRUE(db) << db.error();
    db_ = std::move(*db);
    ASSERT_TRUE(db_.exec_batch(
        "INSERT INTO local_article_captures (id, title, author_string, source_url, canonical_url, site_name, "
        "published_at, summary, markdown_key, image_keys_json, cover_image_url, latest_ingest_id, "
        "remote_entity_type, remote_entity_id, remote_status, remote_message, remote_updated_at, created_at, "
        "updated_at, sync_status, version_hash) VALUES ('a1', 'Title', 'Ann', 'https://x/a', NULL, NULL, "
        "'2024-01-01', 'text', 'articles/a1.md', '[\"k1\",\"k2\"]', NULL, 'ing', 'ARTICLE', 'r1', 'done', 'ok', "
        "'2024-01-03', '2024-01-01T00:00:00Z', '2024-01-02T00:00:00Z', 'PENDING_PUSH', 'article-1');"
        "INSERT INTO papers (id, title, authors_json, year, arxiv_id, doi, source_url, pdf_url, abstract_text, "
        "created_at, updated_at, sync_status, version_hash) VALUES ('p1', 'Paper', '[\"B\",\"A\"]', 2020, NULL, "
        "'10.1/x', 'https://x/p', NULL, 'abs', 'c', 'u', 'PENDING_PUSH', 'paper-1');"
        "INSERT INTO books (id, title, source_url, created_at, updated_at, sync_status, version_hash) "
        "VALUES ('b1', 'Book', 'https://x/b', 'c', 'u', 'PENDING_PUSH', 'book-1');"
        "INSERT INTO annotations (id, target_type, target_id, block_id, selected_text, content, citations_json, "
        "type, is_paid_layer, price, is_unlocked, author_name, created_at, updated_at, sync_status, version_hash, "
        "highlight_color) VALUES ('n1', 'PAPER', 'p1', 'blk', 'sel', 'note', NULL, 'highlight', 0, 5, 1, 'me', 'c', "
        "'u', 'PENDING_PUSH', 'ann-1', '#ff0');"
        "INSERT INTO viewpoints (id, content, source_type, source_id, citations_json, is_private, created_at, "
        "updated_at, sync_status, version_hash) VALUES ('v1', 'view', NULL, 'src', NULL, 0, 'c', 'u', "
        "'PENDING_PUSH', 'vp-1');"
        "INSERT INTO flashcards (id, front, back, source, created_at, updated_at) "
        "VALUES ('f1', 'Q', 'A', '', 'c', 'u');"
        "INSERT INTO extension_clips (id, extension_id, url, created_at, updated_at, sync_status, version_hash) "
        "VALUES ('c1', 'ext', 'https://x/c', 'c', 'u', 'SYNCED', 'clip-1');"));
  }

  // sql_value is pasted in as SQL, so text brings its own quotes: 'yes' in quotes is a string,
  // x'00' a BLOB and NULL a null. A failed assertion returns from set alone, and the calling test
  // goes on.
  void set(const std::string& table, const std::string& column, const std::string& sql_value) {
    auto changed = db_.execute("UPDATE " + table + " SET " + column + " = " + sql_value);
    ASSERT_TRUE(changed) << changed.error();
  }

  // The mapper decides the result type, so one helper serves the row_to_ functions of the
  // different records. The columns are passed in rather than taken from a table, which lets a test
  // leave one out.
  template <class Map>
  auto first(std::string_view columns, const std::string& table, Map map) {
    return db_.query_row("SELECT " + std::string(columns) + " FROM " + table, {}, map);
  }

  vessa::test::StoreTempDir dir_;
  Connection db_;
};

// A complete citation with its optional keys set to null. Tests cut or replace "score":3 by exact
// text and length, so its spelling and the comma after it have to stay; without a match, find
// returns npos and replace throws.
const char* kHit =
    R"({"id":"h1","kind":"PAPER","title":"T","snippet":"s","citation":"c","sourceType":"LOCAL_PAPER","sourceId":null,)"
    R"("targetId":null,"blockId":null,"workspaceId":null,"relativePath":null,"fileKind":null,"score":3,"updatedAt":"u"})";

TEST_F(RecordRows, MalformedListColumnsReadAsEmptyLists) {
  // A list column gives its full list or an empty one: '["a",1]' yields nothing rather than {"a"},
  // and text after the closing bracket discards an otherwise good array. White space around the
  // array is accepted, and order and duplicates are kept.
  struct Case {
    std::string stored;  // SQL literal
    std::vector<std::string> keys;
  } cases[] = {
      {"NULL", {}},
      {"''", {}},
      {"'null'", {}},
      {"'{}'", {}},
      {"'\"k\"'", {}},
      {"'not json'", {}},
      {"'[\"a\",1]'", {}},
      {"'[\"a\",null]'", {}},
      {"'[\"a\"] x'", {}},
      {"'[\"a\",\"b\"]  x'", {}},
      {"' [\"b\", \"a\"] '", {"b", "a"}},
      {"'[\"a\",\"a\"]'", {"a", "a"}},
  };
  for (const auto& c : cases) {
    set("local_article_captures", "image_keys_json", c.stored);
    set("papers", "authors_json", c.stored);
    auto article = first(article_table().select_list, "local_article_captures", row_to_article);
    ASSERT_TRUE(article) << c.stored << ": " << article.error();
    EXPECT_EQ(article->image_keys, c.keys) << c.stored;
    auto paper = first(paper_table().select_list, "papers", row_to_paper);
    ASSERT_TRUE(paper) << c.stored << ": " << paper.error();
    EXPECT_EQ(paper->authors, c.keys) << c.stored;
  }
}

TEST_F(RecordRows, MalformedCitationsReadAsEmptyLists) {
  const std::string hit = kHit;
  std::string no_score = hit;
  // Removes the 10 characters of "score":3, including the comma, so the object stays valid JSON
  // and lacks one required key.
  no_score.replace(no_score.find("\"score\":3,"), 10, "");
  // One bad citation costs its neighbours too: the list holding hit and no_score counts 0 hits,
  // not 1.
  struct Case {
    std::string stored;
    std::size_t hits;
  } cases[] = {
      {"NULL", 0},
      {"''", 0},
      {"'null'", 0},
      {"'{}'", 0},
      {"'garbage'", 0},
      {"'[" + hit + "," + no_score + "]'", 0},
      {"'[" + hit + "] trailing'", 0},
      {"'  [" + hit + "," + hit + "]  '", 2},
  };
  for (const auto& c : cases) {
    set("annotations", "citations_json", c.stored);
    set("viewpoints", "citations_json", c.stored);
    auto annotation = first(annotation_table().select_list, "annotations", row_to_annotation);
    ASSERT_TRUE(annotation) << c.stored << ": " << annotation.error();
    EXPECT_EQ(annotation->citations.size(), c.hits) << c.stored;
    auto viewpoint = first(viewpoint_table().select_list, "viewpoints", row_to_viewpoint);
    ASSERT_TRUE(viewpoint) << c.stored << ": " << viewpoint.error();
    EXPECT_EQ(viewpoint->citations.size(), c.hits) << c.stored;
  }
  // Relies on what the last case above left in the row, the list with two hits. Moving that case
  // away from the end would leave citations empty and citations[0] out of range.
  auto annotation = first(annotation_table().select_list, "annotations", row_to_annotation);
  ASSERT_TRUE(annotation);
  EXPECT_EQ(annotation->citations[0].score, 3.0);
  EXPECT_EQ(annotation->citations[0].source_type, "LOCAL_PAPER");
  EXPECT_FALSE(annotation->citations[0].workspace_id);
}

// The columns a record requires fail the row with the database layer's text; a listing that meets
// such a row fails whole.
TEST_F(RecordRows, RequiredColumnsFailTheRow) {
  // map_error is a function so that the row is mapped after the loop has changed the column, not
  // while the list of cases is built.
  struct Case {
    std::string table, column, value;
    std::function<std::string()> map_error;
    std::string expected;
  };
  // Turns the differing result types into one string. "<mapped>" shows that a row was accepted
  // where an error was expected.
  auto error_of = [](auto result) { return result ? std::string("<mapped>") : result.error(); };
  // SQLite lets a column hold a value of another type, so 'twenty' stays TEXT in year and 1.5
  // stays REAL in price. The index in a message is the zero-based place in the select list: a
  // field inserted ahead of summary would turn its 7 into 8.
  std::vector<Case> cases = {
      {"local_article_captures", "summary", "NULL",
       [&] { return error_of(first(article_table().select_list, "local_article_captures", row_to_article)); },
       "Invalid column type Null at index: 7, name: summary"},
      {"local_article_captures", "image_keys_json", "x'00'",
       [&] { return error_of(first(article_table().select_list, "local_article_captures", row_to_article)); },
       "Invalid column type Blob at index: 9, name: image_keys_json"},
      {"papers", "year", "'twenty'",
       [&] { return error_of(first(paper_table().select_list, "papers", row_to_paper)); },
       "Invalid column type Text at index: 3, name: year"},
      {"books", "author_string", "x'01'",
       [&] { return error_of(first(book_table().select_list, "books", row_to_book)); },
       "Invalid column type Blob at index: 2, name: author_string"},
      {"annotations", "price", "1.5",
       [&] { return error_of(first(annotation_table().select_list, "annotations", row_to_annotation)); },
       "Invalid column type Real at index: 11, name: price"},
      {"viewpoints", "is_private", "'yes'",
       [&] { return error_of(first(viewpoint_table().select_list, "viewpoints", row_to_viewpoint)); },
       "Invalid column type Text at index: 5, name: is_private"},
      {"flashcards", "level", "1.5",
       [&] { return error_of(first(flashcard_table().select_list, "flashcards", row_to_flashcard)); },
       "Invalid column type Real at index: 6, name: level"},
      {"flashcards", "last_reviewed_at", "x'02'",
       [&] { return error_of(first(flashcard_table().select_list, "flashcards", row_to_flashcard)); },
       "Invalid column type Blob at index: 9, name: last_reviewed_at"},
      {"extension_clips", "created_at", "x'03'",
       [&] { return error_of(first(extension_clip_table().select_list, "extension_clips", row_to_extension_clip)); },
       "Invalid column type Blob at index: 8, name: created_at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table + "." + c.column);
    // The savepoint keeps the cases apart. Without it the second article case would still carry
    // the NULL summary of the first, and the loose_books copy made below would inherit the BLOB
    // author_string.
    ASSERT_TRUE(db_.execute("SAVEPOINT s"));
    set(c.table, c.column, c.value);
    EXPECT_EQ(c.map_error(), c.expected);
    // ROLLBACK TO undoes the update but leaves the savepoint open, so RELEASE follows to close it.
    ASSERT_TRUE(db_.execute("ROLLBACK TO s"));
    ASSERT_TRUE(db_.execute("RELEASE s"));
  }

  // NOT NULL columns can only hold NULL in tables of older files: a book table without the
  // constraint stands in for one.
  ASSERT_TRUE(db_.exec_batch("CREATE TABLE loose_books AS SELECT * FROM books;"
                             "INSERT INTO loose_books SELECT * FROM books;"
                             "UPDATE loose_books SET source_url = NULL WHERE rowid = 2;"));
  // CREATE TABLE AS copies columns and rows but not constraints, so the copy can hold the same id
  // twice and a NULL source_url. Row 1 would map and row 2 does not; the query returns the error
  // without the good row.
  auto listing = db_.query_all("SELECT " + std::string(book_table().select_list) + " FROM loose_books", {}, row_to_book);
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error(), "Invalid column type Null at index: 5, name: source_url");
}

TEST_F(RecordRows, LenientColumnsNeverFailTheRow) {
  // Papers: NULL in the three texts older tables allow reads as empty text.
  ASSERT_TRUE(db_.exec_batch("UPDATE papers SET title = NULL, source_url = NULL, abstract_text = NULL;"));
  auto paper = first(paper_table().select_list, "papers", row_to_paper);
  ASSERT_TRUE(paper) << paper.error();
  EXPECT_EQ(paper->title, "");
  EXPECT_EQ(paper->source_url, "");
  EXPECT_EQ(paper->abstract_text, "");

  // Annotations: any nonzero flag is true; a colour that is not text, or no colour column, is absent.
  struct Flags {
    const char* paid;
    const char* unlocked;
    bool is_paid, is_unlocked;
  } flags[] = {{"2", "0", true, false}, {"-1", "7", true, true}, {"0", "1", false, true}};
  for (const auto& f : flags) {
    set("annotations", "is_paid_layer", f.paid);
    set("annotations", "is_unlocked", f.unlocked);
    auto annotation = first(annotation_table().select_list, "annotations", row_to_annotation);
    ASSERT_TRUE(annotation) << annotation.error();
    EXPECT_EQ(annotation->is_paid, f.is_paid) << f.paid;
    EXPECT_EQ(annotation->is_unlocked, f.is_unlocked) << f.unlocked;
    EXPECT_EQ(annotation->highlight_color, "#ff0");
  }
  set("annotations", "highlight_color", "x'05'");
  auto blob_colour = first(annotation_table().select_list, "annotations", row_to_annotation);
  ASSERT_TRUE(blob_colour) << blob_colour.error();
  EXPECT_FALSE(blob_colour->highlight_color);
  std::string eighteen(annotation_table().select_list);
  // Cuts the select list from its last ", highlight_color" on. This works as long as that column
  // comes last; a column added after it would be cut off too.
  eighteen.resize(eighteen.rfind(", highlight_color"));
  auto short_row = first(eighteen, "annotations", row_to_annotation);
  ASSERT_TRUE(short_row) << short_row.error();
  EXPECT_FALSE(short_row->highlight_color);

  // Flashcards: unreadable review state takes the table's defaults.
  struct Review {
    const char* ease;
    const char* rep;
    const char* interval;
    double want_ease;
    std::int64_t want_rep, want_interval;
  } reviews[] = {
      {"'abc'", "1.5", "'x'", 2.5, 0, 0},
      {"NULL", "NULL", "NULL", 2.5, 0, 0},
      {"3", "4", "6", 3.0, 4, 6},
      {"1.3", "2", "x'00'", 1.3, 2, 0},
  };
  // The NOT NULL columns need a looser copy of the table to hold NULL.
  ASSERT_TRUE(db_.exec_batch("CREATE TABLE loose_cards AS SELECT * FROM flashcards;"));
  for (const auto& r : reviews) {
    ASSERT_TRUE(db_.execute(std::string("UPDATE loose_cards SET ease = ") + r.ease + ", rep = " + r.rep +
                            ", interval = " + r.interval));
    auto card = first(flashcard_table().select_list, "loose_cards", row_to_flashcard);
    ASSERT_TRUE(card) << card.error();
    EXPECT_DOUBLE_EQ(card->ease, r.want_ease) << r.ease;
    EXPECT_EQ(card->rep, r.want_rep) << r.rep;
    EXPECT_EQ(card->interval, r.want_interval) << r.interval;
  }
}

// Mapped rows written to JSON and read back give the same records, through text and through a
// parsed value.
TEST_F(RecordRows, MappedRowsSurviveTheJsonForms) {
  set("annotations", "citations_json", std::string("'[") + kHit + "]'");
  auto article = first(article_table().select_list, "local_article_captures", row_to_article);
  auto paper = first(paper_table().select_list, "papers", row_to_paper);
  auto book = first(book_table().select_list, "books", row_to_book);
  auto annotation = first(annotation_table().select_list, "annotations", row_to_annotation);
  auto viewpoint = first(viewpoint_table().select_list, "viewpoints", row_to_viewpoint);
  auto card = first(flashcard_table().select_list, "flashcards", row_to_flashcard);
  ASSERT_TRUE(article && paper && book && annotation && viewpoint && card);
  // Citations that cannot be read would silently become an empty list, so the count is checked
  // before citations[0] is used below.
  ASSERT_EQ(annotation->citations.size(), 1u);

  // Sends a record through three routes: indented text, a compact list holding it twice, and a
  // parsed value handed to the reader as a node. Fatal assertions return from the lambda alone, so
  // the remaining records are still checked after one fails.
  auto both_ways = [](const auto& record, const auto& shape) {
    using R = std::decay_t<decltype(record)>;
    auto pretty = json::read_record_text(json::write_pretty(to_json(record)), shape);
    ASSERT_TRUE(pretty) << pretty.error();
    EXPECT_EQ(*pretty, record);
    auto list = json::read_list_text(json::write_compact(to_json(std::vector<R>{record, record})), shape);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(*list, (std::vector<R>{record, record}));
    auto parsed = json::parse(json::write_compact(to_json(record)));
    ASSERT_TRUE(parsed) << parsed.error();
    auto from_value = json::read_record(json::node_of(*parsed), shape);
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(*from_value, record);
  };
  both_ways(*article, article_shape());
  both_ways(*paper, paper_shape());
  both_ways(*book, book_shape());
  both_ways(*annotation, annotation_shape());
  both_ways(*viewpoint, viewpoint_shape());
  both_ways(*card, flashcard_shape());
  both_ways(annotation->citations[0], rag_hit_shape());
}

// Each table's stored fields name real columns of the migrated schema: a mapped row written back
// through the table's insert and upsert reads as the same record.
TEST_F(RecordRows, TablesWriteBackWhatTheyRead) {
  set("annotations", "citations_json", std::string("'[") + kHit + "]'");
  // Reads, deletes, inserts, upserts and reads again. The DELETE is needed because the plain
  // INSERT would otherwise meet the row's own id; the second INSERT does meet it, so the upsert
  // clause has to resolve the conflict. Records are compared, not stored bytes: the viewpoint's
  // NULL citations may come back as other text as long as it maps to an empty list.
  auto round_trip = [&](const auto& table, const std::string& name) {
    SCOPED_TRACE(name);
    auto read = [&] {
      return db_.query_row("SELECT " + table.select_list + " FROM " + name, {},
                           [&](const Statement& row) { return table.read_row(row); });
    };
    auto record = read();
    ASSERT_TRUE(record) << record.error();
    auto values = table.bound_values(*record);
    ASSERT_TRUE(values) << values.error();
    ASSERT_TRUE(db_.execute("DELETE FROM " + name));
    auto inserted = db_.execute("INSERT INTO " + name + " " + table.insert_clause, *values);
    ASSERT_TRUE(inserted) << inserted.error();
    auto upserted = db_.execute("INSERT INTO " + name + " " + table.insert_clause + table.upsert_clause, *values);
    ASSERT_TRUE(upserted) << upserted.error();
    auto again = read();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *record);
  };
  round_trip(article_table(), "local_article_captures");
  round_trip(paper_table(), "papers");
  round_trip(book_table(), "books");
  round_trip(annotation_table(), "annotations");
  round_trip(viewpoint_table(), "viewpoints");
  round_trip(flashcard_table(), "flashcards");
  round_trip(extension_clip_table(), "extension_clips");
}

std::vector<std::string> keys_of(const vessa::core::OrderedJson& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Splits at commas and keeps empty parts: "a,b" gives a and b, "a," gives a and an empty string,
// and empty text gives one empty string.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Equality is included because after a trailing comma start equals the size and one last empty
  // part is still due.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// Writers use the declared key order (not the column order) and write every absent value as null.
TEST_F(RecordRows, WritersKeepDeclaredOrderAndNulls) {
  auto article = first(article_table().select_list, "local_article_captures", row_to_article);
  auto paper = first(paper_table().select_list, "papers", row_to_paper);
  auto book = first(book_table().select_list, "books", row_to_book);
  auto clip = first(extension_clip_table().select_list, "extension_clips", row_to_extension_clip);
  ASSERT_TRUE(article && paper && book && clip);
  EXPECT_EQ(keys_of(to_json(*article)),
            split("id,title,authorString,sourceUrl,canonicalUrl,siteName,publishedAt,summary,markdownKey,imageKeys,"
                  "coverImageUrl,createdAt,updatedAt,syncStatus,latestIngestId,remoteEntityType,remoteEntityId,"
                  "remoteStatus,remoteMessage,remoteUpdatedAt,versionHash"));
  EXPECT_EQ(keys_of(to_json(*paper)),
            split("id,title,authors,year,arxivId,doi,sourceUrl,pdfUrl,abstractText,createdAt,updatedAt,syncStatus,"
                  "latestIngestId,remoteEntityType,remoteEntityId,remoteStatus,remoteMessage,remoteUpdatedAt,"
                  "versionHash"));
  EXPECT_EQ(keys_of(to_json(*book)),
            split("id,title,authorString,isbn,coverImageUrl,sourceUrl,createdAt,updatedAt,syncStatus,latestIngestId,"
                  "remoteEntityType,remoteEntityId,remoteStatus,remoteMessage,remoteUpdatedAt,versionHash"));
  // Compared as full text because the clip row leaves five fields unset, and their keys must
  // appear with null rather than be left out.
  EXPECT_EQ(json::write_compact(to_json(*clip)),
            R"({"id":"c1","extensionId":"ext","url":"https://x/c","pageTitle":null,"selectedText":null,"note":null,)"
            R"("htmlBase64":null,"source":null,"createdAt":"c","updatedAt":"u","syncStatus":"SYNCED",)"
            R"("versionHash":"clip-1"})");

  DesktopLocalAnnotationRecord bare;
  bare.id = "n";
  EXPECT_EQ(json::write_compact(to_json(bare)),
            R"({"id":"n","targetType":"","targetId":"","blockId":"","selectedText":"","note":"","sourceType":null,)"
            R"("sourceId":null,"citations":[],"type":"","isPaid":false,"price":0,"isUnlocked":true,"author":"",)"
            R"("createdAt":"","updatedAt":"","syncStatus":"","versionHash":"","highlightColor":null})");
  DesktopLocalFlashcardRecord odd;
  // JSON has no number for infinity, so the writer gives null.
  odd.ease = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(to_json(odd)["ease"].is_null());
  EXPECT_EQ(json::write_compact(to_json(std::vector<DesktopLocalFlashcardRecord>{})), "[]");
  EXPECT_EQ(citations_to_json_text({}), "[]");
}

// ---- Readers

template <class R>
std::string text_error(const json::Shape<R>& shape, std::string_view text) {
  // Reads straight from text, which is what lets an error name its line and column. "<read>"
  // stands for success, so a test that expects an error shows plainly that none came.
  auto read = json::read_record_text(text, shape);
  return read ? "<read>" : read.error();
}

// Parses first and reads the resulting value second. A parse failure gets a marker of its own, so
// a slip in a test's JSON cannot pass for a reader error.
template <class R>
std::string value_error(const json::Shape<R>& shape, std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return "<bad test json: " + parsed.error() + ">";
  auto read = json::read_record(json::node_of(*parsed), shape);
  return read ? "<read>" : read.error();
}

// Holds the required keys without the outer braces, so a test can append more keys before closing
// the object. In a parsed value the later of two equal keys wins, so an appended "title":null
// replaces the "t" given here.
const std::string kArticleRequired =
    R"("id":"a","title":"t","sourceUrl":"u","summary":"s","imageKeys":[],"createdAt":"c","updatedAt":"u",)"
    R"("syncStatus":"s","versionHash":"v")";
const std::string kPaperRequired =
    R"("id":"p","title":"t","authors":[],"year":2020,"sourceUrl":"u","abstractText":"a","createdAt":"c",)"
    R"("updatedAt":"u","syncStatus":"s","versionHash":"v")";
const std::string kAnnotationRequired =
    R"("id":"n","targetType":"PAPER","targetId":"p","blockId":"b","selectedText":"s","note":"n","citations":[],)"
    R"("type":"highlight","isPaid":false,"price":0,"isUnlocked":true,"author":"me","createdAt":"c",)"
    R"("updatedAt":"u","syncStatus":"s","versionHash":"v")";
const std::string kViewpointRequired =
    R"("id":"v","content":"c","citations":[],"isPrivate":false,"createdAt":"c","updatedAt":"u","syncStatus":"s",)"
    R"("versionHash":"v")";
const std::string kCardRequired =
    R"("id":"f","front":"q","back":"a","source":"","level":1,"daysUntilReview":0,"reviewCount":0,"ease":2.5,)"
    R"("rep":0,"interval":0,"createdAt":"c","updatedAt":"u")";
const std::string kBookRequired =
    R"("id":"b","title":"t","sourceUrl":"u","createdAt":"c","updatedAt":"u","syncStatus":"s","versionHash":"v")";

// Parsed values (command arguments): positions never appear, and errors are the exact texts.
TEST(RecordReaders, ValueErrorsAreExact) {
  struct Case {
    const char* name;
    std::function<std::string()> error;
    std::string expected;
  };
  const auto& article = article_shape();
  const auto& paper = paper_shape();
  const auto& annotation = annotation_shape();
  // Values are converted before missing fields are looked for, so {"title":5} reports the number
  // and not the missing id. A parsed object is walked in sorted key order: authors fails ahead of
  // year although year is written first. A whole number in float form, such as 2020.0, is refused
  // for i64, while 18446744073709551615 is an "invalid value" because it is an integer but lies
  // above the i64 range.
  std::vector<Case> cases = {
      {"empty article", [&] { return value_error(article, "{}"); }, "missing field `id`"},
      {"first missing in field order",
       [&] { return value_error(article, R"({"id":"a","sourceUrl":"u"})"); }, "missing field `title`"},
      {"values convert before fields are counted",
       [&] { return value_error(article, R"({"title":5})"); }, "invalid type: integer `5`, expected a string"},
      {"null text", [&] { return value_error(article, "{" + kArticleRequired + R"(,"title":null})"); },
       "invalid type: null, expected a string"},
      {"null list", [&] { return value_error(article, R"({"imageKeys":null})"); },
       "invalid type: null, expected a sequence"},
      {"number in text list", [&] { return value_error(article, R"({"imageKeys":["a",1]})"); },
       "invalid type: integer `1`, expected a string"},
      {"smaller key fails first",
       [&] { return value_error(paper, R"({"year":"2020","authors":"x"})"); },
       "invalid type: string \"x\", expected a sequence"},
      {"year with fraction", [&] { return value_error(paper, R"({"year":2020.0})"); },
       "invalid type: floating point `2020.0`, expected i64"},
      {"year above i64", [&] { return value_error(paper, R"({"year":18446744073709551615})"); },
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"numeric flag", [&] { return value_error(annotation, "{" + kAnnotationRequired + R"(,"isPaid":1})"); },
       "invalid type: integer `1`, expected a boolean"},
      {"note spelled as its column",
       [&] {
         std::string text = "{" + kAnnotationRequired + "}";
         // Renaming the key to the column's name leaves content as an unknown key, which is
         // dropped, so the error reported is the missing note.
         text.replace(text.find("\"note\""), 6, "\"content\"");
         return value_error(annotation, text);
       },
       "missing field `note`"},
      {"citation without score",
       [&] {
         // In a database column this citation would lead to an empty list; as an argument it is an
         // error, and the message names the inner field without saying which citation lacked it.
         std::string hit = kHit;
         hit.replace(hit.find("\"score\":3,"), 10, "");
         std::string text = "{" + kAnnotationRequired + "}";
         text.replace(text.find("\"citations\":[]"), 14, "\"citations\":[" + hit + "]");
         return value_error(annotation, text);
       },
       "missing field `score`"},
      {"snake_case keys are unknown",
       [&] {
         std::string text = "{" + kArticleRequired + "}";
         text.replace(text.find("\"sourceUrl\""), 11, "\"source_url\"");
         return value_error(article, text);
       },
       "missing field `sourceUrl`"},
      {"isbn as number", [&] { return value_error(book_shape(), "{" + kBookRequired + R"(,"isbn":9})"); },
       "invalid type: integer `9`, expected a string"},
      {"private as number",
       [&] { return value_error(viewpoint_shape(), "{" + kViewpointRequired + R"(,"isPrivate":1})"); },
       "invalid type: integer `1`, expected a boolean"},
      {"level with fraction part",
       [&] { return value_error(flashcard_shape(), "{" + kCardRequired + R"(,"level":2.0})"); },
       "invalid type: floating point `2.0`, expected i64"},
      {"score as string", [&] {
         std::string hit = kHit;
         hit.replace(hit.find("\"score\":3"), 9, "\"score\":\"3\"");
         return value_error(rag_hit_shape(), hit);
       },
       "invalid type: string \"3\", expected f64"},
      {"positional too short", [&] { return value_error(article, R"(["a","t","x"])"); },
       "invalid length 3, expected struct DesktopLocalArticleRecord with 21 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error(), c.expected) << c.name;
}

TEST(RecordReaders, AcceptedShapes) {
  // Only the required keys: every optional field absent; unknown keys, however nested, are dropped.
  auto article = json::read_record_text(
      "{" + kArticleRequired + R"(,"source_url":{"deep":[1,{"x":null}]},"ID":7,"authorString":null})",
      article_shape());
  // Keys match by exact case and spelling: ID does not touch id, and source_url is not taken for
  // sourceUrl. A null authorString reads the same as an absent one.
  ASSERT_TRUE(article) << article.error();
  EXPECT_FALSE(article->author_string);
  EXPECT_FALSE(article->cover_image_url);
  EXPECT_EQ(article->id, "a");
  auto written = to_json(*article);
  // The writer gives all 21 fields, 9 from the required keys and 12 as null; the two unknown keys
  // are gone.
  EXPECT_EQ(written.size(), 21u);
  EXPECT_FALSE(written.contains("source_url"));

  std::string older = "{" + kPaperRequired + "}";
  older.replace(older.find("2020"), 4, "-44");
  auto paper = json::read_record_text(older, paper_shape());
  ASSERT_TRUE(paper) << paper.error();
  EXPECT_EQ(paper->year, -44);

  auto hit = json::read_record_text(kHit, rag_hit_shape());
  ASSERT_TRUE(hit) << hit.error();
  // An integer is accepted for a floating-point field, though the reverse, 2.0 for an i64, is
  // refused above.
  EXPECT_EQ(hit->score, 3.0);

  auto card = json::read_record_text("{" + kCardRequired + "}", flashcard_shape());
  ASSERT_TRUE(card) << card.error();
  EXPECT_FALSE(card->last_reviewed_at);
  EXPECT_TRUE(to_json(*card)["lastReviewedAt"].is_null());

  // A parsed argument that repeated a key keeps the last value.
  auto parsed = json::parse("{" + kBookRequired + R"(,"title":"first","title":"last"})");
  ASSERT_TRUE(parsed);
  auto book = json::read_record(json::node_of(*parsed), book_shape());
  ASSERT_TRUE(book) << book.error();
  // The object holds title three times: "t" from the constant, then "first" and "last". Reading
  // the same text directly with read_record_text would fail on the repeated key.
  EXPECT_EQ(book->title, "last");

  // The positional form holds the values in field order.
  auto positional = json::read_record_text(
      R"(["v","c",null,"s",[],true,"c","u","PENDING_PUSH","vp-1"])", viewpoint_shape());
  // The array has ten values for ten fields: the fourth is sourceId and the sixth isPrivate. An
  // absent value needs a null to hold its place, and reordering the fields of the shape would
  // change how such arrays are read.
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->source_id, "s");
  EXPECT_TRUE(positional->is_private);

  auto empty = json::read_list_text(" [ ] ", annotation_shape());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
}

TEST(RecordReaders, ListsFailWhole) {
  const std::string good = "{" + kBookRequired + "}";
  auto third_bad = json::read_list_text("[" + good + "," + good + R"(,{"id":"x"}])", book_shape());
  ASSERT_FALSE(third_bad);
  // Text errors end with a position, so just the start is compared; rfind with position 0 matches
  // at the beginning or not at all.
  EXPECT_EQ(third_bad.error().rfind("missing field `title`", 0), 0u) << third_bad.error();

  auto parsed = json::parse(R"(["x", null])");
  ASSERT_TRUE(parsed);
  auto strings = json::read_list(json::node_of(*parsed), book_shape());
  ASSERT_FALSE(strings);
  // The first bad element decides the message: the string is reported, and the null after it is
  // not.
  EXPECT_EQ(strings.error(), "invalid type: string \"x\", expected struct DesktopLocalBookRecord");

  auto not_array = json::read_list(json::node_of(vessa::core::Json::object()), book_shape());
  ASSERT_FALSE(not_array);
  EXPECT_EQ(not_array.error(), "invalid type: map, expected a sequence");
}

// Text (snapshot files): a repeated key fails, and every error carries its position.
TEST(RecordReaders, TextErrorsCarryPositions) {
  struct Case {
    std::function<std::string()> error;
    std::string starts_with;
  } cases[] = {
      {[] { return text_error(book_shape(), R"({"id":"a","id":"b"})"); }, "duplicate field `id` at line 1 column "},
      {[] { return text_error(book_shape(), "{\n\"id\": 5}"); }, "invalid type: integer `5`, expected a string at line 2 column "},
      {[] { return text_error(book_shape(), R"({"id":"a"})"); }, "missing field `title` at line 1 column "},
      {[] {
         // The 21 values in field order, then one more.
         std::string many = R"(["a","t",null,"u",null,null,null,"s",null,[],null,"c","u","s",)"
                            R"(null,null,null,null,null,null,"v","extra"])";
         // A surplus value gets other wording than the short array in ValueErrorsAreExact, whose
         // message names the struct and its 21 elements.
         return text_error(article_shape(), many);
       },
       "invalid length 22, expected fewer elements in array at line 1 column "},
  };
  for (const auto& c : cases) {
    const std::string error = c.error();
    EXPECT_EQ(error.rfind(c.starts_with, 0), 0u) << error;
  }
}

}  // namespace
