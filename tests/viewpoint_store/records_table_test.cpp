#include <gtest/gtest.h>

#include "store_temp_dir.hpp"
#include "viewpoint_store/records.hpp"

namespace json = vessa::core::json;
namespace sql = vessa::core::sqlite;
using vessa::viewpoint_store::RecordField;
using vessa::viewpoint_store::RecordTable;

namespace {

// A small record as it is first shipped, and the same record once it gained a column.
struct Note {
  std::string id;
  std::string title;
  std::optional<std::string> tag;
  bool operator==(const Note&) const = default;
};

struct RatedNote {
  std::string id;
  std::string title;
  std::optional<std::string> tag;
  std::int64_t stars = 0;
  bool operator==(const RatedNote&) const = default;
};

const RecordTable<Note>& note_table() {
  using R = Note;
  static const RecordTable<R> table{"Note",
                                    {
                                        {json::text_field("id", &R::id), sql::text_column("id", &R::id)},
                                        {json::text_field("title", &R::title), sql::text_column("title", &R::title)},
                                        {json::opt_text_field("tag", &R::tag), sql::opt_text_column("tag", &R::tag)},
                                    }};
  return table;
}

const RecordTable<RatedNote>& rated_note_table() {
  using R = RatedNote;
  static const RecordTable<R> table{
      "RatedNote",
      {
          {json::text_field("id", &R::id), sql::text_column("id", &R::id)},
          {json::text_field("title", &R::title), sql::text_column("title", &R::title)},
          {json::opt_text_field("tag", &R::tag), sql::opt_text_column("tag", &R::tag)},
          // The one line the new column costs (besides the migration below).
          {json::defaulted(json::i64_field("stars", &R::stars)), sql::i64_column("stars", &R::stars)},
      }};
  return table;
}

class RecordTables : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = sql::Connection::open(dir_.path() / "notes.sqlite");
    ASSERT_TRUE(db) << db.error();
    db_ = std::move(*db);
    ASSERT_TRUE(db_.exec_batch("CREATE TABLE notes (id TEXT PRIMARY KEY, title TEXT NOT NULL, tag TEXT);"));
  }

  template <class R>
  void insert(const RecordTable<R>& table, const R& record) {
    auto values = table.bound_values(record);
    ASSERT_TRUE(values) << values.error();
    auto done = db_.execute("INSERT INTO notes (" + table.select_list + ") VALUES (" + table.placeholders + ")", *values);
    ASSERT_TRUE(done) << done.error();
  }

  template <class R>
  vessa::core::Result<std::vector<R>> all(const RecordTable<R>& table, const std::string& columns) {
    return db_.query_all("SELECT " + columns + " FROM notes ORDER BY id", {},
                         [&](const sql::Statement& row) { return table.read_row(row); });
  }

  vessa::test::StoreTempDir dir_;
  sql::Connection db_;
};

TEST_F(RecordTables, AddingAColumnIsOneFieldAndAMigration) {
  const Note first{"n1", "First", std::nullopt};
  insert(note_table(), first);
  EXPECT_EQ(note_table().select_list, "id, title, tag");
  EXPECT_EQ(note_table().placeholders, "?1, ?2, ?3");
  auto notes = all(note_table(), note_table().select_list);
  ASSERT_TRUE(notes) << notes.error();
  EXPECT_EQ(*notes, std::vector<Note>{first});
  const std::string first_json = json::write_compact(note_table().to_json(first));
  EXPECT_EQ(first_json, R"({"id":"n1","title":"First","tag":null})");

  // Before the migration the wider record's row read names the column it lacks.
  auto early = all(rated_note_table(), rated_note_table().select_list);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "no such column: stars");

  ASSERT_TRUE(db_.exec_batch("ALTER TABLE notes ADD COLUMN stars INTEGER NOT NULL DEFAULT 0;"));
  const RatedNote second{"n2", "Second", "work", 4};
  insert(rated_note_table(), second);
  EXPECT_EQ(rated_note_table().select_list, "id, title, tag, stars");

  auto rated = all(rated_note_table(), rated_note_table().select_list);
  ASSERT_TRUE(rated) << rated.error();
  EXPECT_EQ(*rated, (std::vector<RatedNote>{{"n1", "First", std::nullopt, 0}, second}));
  EXPECT_EQ(json::write_compact(rated_note_table().to_json(second)),
            R"({"id":"n2","title":"Second","tag":"work","stars":4})");

  // JSON written before the column existed still reads; the narrow record still reads the wide rows.
  auto old_json = json::read_record_text(first_json, rated_note_table().shape);
  ASSERT_TRUE(old_json) << old_json.error();
  EXPECT_EQ(*old_json, (*rated)[0]);
  auto narrow = all(note_table(), note_table().select_list);
  ASSERT_TRUE(narrow) << narrow.error();
  EXPECT_EQ(narrow->at(1), (Note{"n2", "Second", "work"}));

  auto back = json::read_list_text(json::write_pretty(json::write_list(*rated, rated_note_table().shape)),
                                   rated_note_table().shape);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *rated);
}

// Columns are found by name: a select list in another order (or with extra columns) maps the same
// record, and a missing column fails the row instead of reading its neighbour.
TEST_F(RecordTables, RowsAreReadByColumnName) {
  const Note note{"n1", "Title", "tag"};
  insert(note_table(), note);
  struct Case {
    std::string columns;
    std::string error;  // empty: the row maps to `note`
  } cases[] = {
      {"id, title, tag", ""},
      {"tag, id, title", ""},
      {"rowid, title, 'x' AS other, tag, id", ""},
      {"id, title", "Invalid column name: tag"},
      {"id, tag AS title, title AS tag", "<swapped>"},
      {"id, title, 5 AS tag", "Invalid column type Integer at index: 2, name: tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    auto rows = all(note_table(), c.columns);
    if (c.error.empty()) {
      ASSERT_TRUE(rows) << rows.error();
      EXPECT_EQ(*rows, std::vector<Note>{note});
    } else if (c.error == "<swapped>") {
      ASSERT_TRUE(rows) << rows.error();
      EXPECT_EQ(rows->at(0), (Note{"n1", "tag", "Title"}));
    } else {
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error(), c.error);
    }
  }
}

// A field's writer decides how its key is written, in one place: here an absent tag leaves the key
// out instead of writing null, and the reader still accepts both forms.
TEST(RecordTableWriters, AFieldOwnsItsWrittenForm) {
  using R = Note;
  auto tag = json::opt_text_field("tag", &R::tag);
  tag.write = [](const R& record, vessa::core::OrderedJson& object) {
    if (record.tag) object["tag"] = *record.tag;
  };
  const RecordTable<R> table{"Note",
                             {
                                 {json::text_field("id", &R::id), sql::text_column("id", &R::id)},
                                 {json::text_field("title", &R::title), sql::text_column("title", &R::title)},
                                 {tag, sql::opt_text_column("tag", &R::tag)},
                             }};
  EXPECT_EQ(json::write_compact(table.to_json(Note{"a", "t", std::nullopt})), R"({"id":"a","title":"t"})");
  EXPECT_EQ(json::write_compact(table.to_json(Note{"a", "t", "x"})), R"({"id":"a","title":"t","tag":"x"})");
  for (const char* text : {R"({"id":"a","title":"t"})", R"({"id":"a","title":"t","tag":null})"}) {
    auto read = json::read_record_text(text, table.shape);
    ASSERT_TRUE(read) << text << ": " << read.error();
    EXPECT_EQ(*read, (Note{"a", "t", std::nullopt}));
  }
}

}  // namespace
