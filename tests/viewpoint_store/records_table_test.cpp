/*
 * Checks that one list of fields drives a record's SQL columns, row mapping, JSON reader and
 * writer, and TypeScript declaration. Small local records go through a real SQLite file:
 * bound_values feeds an INSERT, read_row maps a SELECT, and the table's shape carries the record
 * to JSON and back. The fixture's helpers share one connection and one notes table. The first test
 * starts with the narrow schema and widens it midway, so its steps depend on their order.
 */
#include <gtest/gtest.h>

#include "store_temp_dir.hpp"
#include "viewpoint_store/records.hpp"

namespace json = vessa::core::json;
namespace sql = vessa::core::sqlite;
using vessa::core::Json;
using vessa::viewpoint_store::RecordField;
using vessa::viewpoint_store::RecordTable;
namespace fields = vessa::viewpoint_store::fields;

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

// A function-local static, built on the first call and shared by later ones. The order of the
// entries matters: it sets the column order of select_list, the placeholder numbers and the key
// order of the written JSON.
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

// GoogleTest builds a new fixture object for each test, so rows and schema changes do not carry
// over. Members are destroyed in reverse order, so db_ must stay below dir_: the connection then
// goes before the directory object.
class RecordTables : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = sql::Connection::open(dir_.path() / "notes.sqlite");
    ASSERT_TRUE(db) << db.error();
    db_ = std::move(*db);
    ASSERT_TRUE(db_.exec_batch("CREATE TABLE notes (id TEXT PRIMARY KEY, title TEXT NOT NULL, tag TEXT);"));
  }

  // Values are bound in table order, so value 1 meets ?1 and the first name in select_list. A
  // failed assertion returns from this helper, not from the calling test.
  template <class R>
  void insert(const RecordTable<R>& table, const R& record) {
    auto values = table.bound_values(record);
    ASSERT_TRUE(values) << values.error();
    auto done = db_.execute("INSERT INTO notes (" + table.select_list + ") VALUES (" + table.placeholders + ")", *values);
    ASSERT_TRUE(done) << done.error();
  }

  // The columns are a separate argument so that a test can select them in another order while the
  // table still does the mapping. Sorting by id fixes the positions in the result. An error for
  // one row becomes the error of the whole query.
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
  // The message is SQLite's own, from preparing the SELECT, so read_row is not reached here. A
  // column that is merely left out of the select list gives "Invalid column name" instead.
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "no such column: stars");

  // SQLite accepts a new NOT NULL column on a filled table when it has a non-null default. That
  // default is what gives n1, stored earlier, its 0 stars.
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
  // first_json has no stars key; json::defaulted lets it be absent and the field ends at 0, which
  // equals the migrated n1 at index 0.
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
  // An empty error expects the plain note, "<swapped>" is a marker rather than a message, and
  // other texts must match exactly. Indexes in the messages count from 0 along the select list, so
  // 5 AS tag is index 2.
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
      // The reader follows the alias: title receives the stored "tag" and tag receives the stored
      // "Title". Going by the source column would give back the unchanged note.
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
  // Replaces the writer alone. The reader made by opt_text_field stays as it was, which is why the
  // loop below can still read both a missing key and a null.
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

// Stored JSON values and counts: JSON text in the row, the value itself in the answer; what a row
// cannot give reads as the field's fallback instead of failing the listing.
struct Event {
  std::string id;
  Json payload;
  std::optional<Json> extra;
  std::uint64_t count = 0;
};

// Key and column name are given together because they differ for payload and extra. Json::object()
// is the fallback for a payload that is NULL or does not parse; a stored JSON null is a real value
// and stays null.
const RecordTable<Event>& event_table() {
  using R = Event;
  static const RecordTable<R> table{"Event",
                                    {
                                        fields::text("id", "id", &R::id),
                                        fields::json_value("payload", "payload_json", &R::payload, Json::object()),
                                        fields::opt_json_value("extra", "extra_json", &R::extra),
                                        fields::u64("count", "count", &R::count),
                                    }};
  return table;
}

TEST(RecordTableValues, StoredJsonAndCounts) {
  vessa::test::StoreTempDir dir;
  auto db = sql::Connection::open(dir.path() / "events.sqlite");
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(db->exec_batch("CREATE TABLE events (id TEXT PRIMARY KEY, payload_json TEXT, extra_json TEXT, "
                             "count INTEGER NOT NULL);"));
  // Leniency covers content, not storage type: '[1' is text that does not parse and becomes the
  // fallback, while a BLOB payload or TEXT count fails the row. The largest count is 2^53 + 1,
  // which a double cannot hold exactly, so it has to stay an integer all the way to the JSON.
  struct Case {
    const char* values;  // SQL literals of payload_json, extra_json, count
    const char* json;    // the record read back, written
  } cases[] = {
      {R"('{"b":1,"a":[2]}', NULL, 3)", R"({"id":"e","payload":{"a":[2],"b":1},"extra":null,"count":3})"},
      {"'not json', '[1', -4", R"({"id":"e","payload":{},"extra":null,"count":0})"},
      {R"(NULL, ' "t" ', 0)", R"({"id":"e","payload":{},"extra":"t","count":0})"},
      {R"('null', '{}', 9007199254740993)", R"({"id":"e","payload":null,"extra":{},"count":9007199254740993})"},
      {"x'00', NULL, 1", "Invalid column type Blob at index: 1, name: payload_json"},
      {"'{}', NULL, 'three'", "Invalid column type Text at index: 3, name: count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    // The row reuses the primary key 'e', so the previous case has to be deleted first.
    ASSERT_TRUE(db->exec_batch(std::string("DELETE FROM events; INSERT INTO events VALUES ('e', ") + c.values + ");"));
    auto event = db->query_row("SELECT " + event_table().select_list + " FROM events", {},
                               [](const sql::Statement& row) { return event_table().read_row(row); });
    EXPECT_EQ(event ? json::write_compact(event_table().to_json(*event)) : std::string(event.error()), c.json);
  }

  // Written back: compact JSON text (keys in byte order), NULL for an absent value.
  const Event event{"w", json::parse(R"({"z":[true],"a":0.5})").value(), std::nullopt, 7};
  auto values = event_table().bound_values(event);
  ASSERT_TRUE(values) << values.error();
  ASSERT_TRUE(db->execute("INSERT INTO events " + event_table().insert_clause, *values));
  // Joins the raw columns in SQL, past the mapper, so the assertion sees the stored text itself.
  // IS NULL yields 1 for the absent extra.
  auto stored = db->query_row(
      "SELECT payload_json || '|' || (extra_json IS NULL) || '|' || count FROM events WHERE id = 'w'", {},
      [](const sql::Statement& row) { return row.get_text(0); });
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, R"({"a":0.5,"z":[true]}|1|7)");
}

// The front-end's declaration of a record comes from the same table as its JSON writer.
TEST(RecordTableValues, TypeScriptDeclarations) {
  // Optional text becomes string | null and integers become number, while JSON values are unknown
  // whether they are optional or not.
  EXPECT_EQ(vessa::viewpoint_store::typescript_type(rated_note_table().shape),
            "export type RatedNote = {\n  id: string;\n  title: string;\n  tag: string | null;\n  stars: number;\n};\n");
  EXPECT_EQ(vessa::viewpoint_store::typescript_type(event_table().shape),
            "export type Event = {\n  id: string;\n  payload: unknown;\n  extra: unknown;\n  count: number;\n};\n");
  const std::string viewpoint = vessa::viewpoint_store::typescript_type(vessa::viewpoint_store::viewpoint_table().shape);
  for (const char* member : {"  citations: DesktopLocalRagHitRecord[];\n", "  isPrivate: boolean;\n",
                             "  sourceId: string | null;\n"}) {
    EXPECT_NE(viewpoint.find(member), std::string::npos) << member << viewpoint;
  }
  // A field that writes nothing is not declared.
  auto tag = json::opt_text_field("tag", &Note::tag);
  tag.write = nullptr;
  // With std::nullopt in place of the column, both entries exist in JSON alone, so a declaration
  // does not depend on a stored column.
  const RecordTable<Note> unwritten{"Unwritten", {{json::text_field("id", &Note::id), std::nullopt}, {tag, std::nullopt}}};
  EXPECT_EQ(vessa::viewpoint_store::typescript_type(unwritten.shape), "export type Unwritten = {\n  id: string;\n};\n");
}

}  // namespace

