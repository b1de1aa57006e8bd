/*
 * Lists, replaces and creates papers and books, with one set of functions for each kind built on
 * the kind's record table. The record table supplies the column list for reads, and the insert
 * clause and bound values for writes. Replacing a whole table clears it, writes the given records
 * and rebuilds the search index before committing. Creating one item fills in the record first,
 * then inserts the row and updates the index entry for that row alone. Failures come back as error
 * results from whichever step met them.
 */
#include "viewpoint_store/domain/library/publications.hpp"

#include "core/time.hpp"
#include "core/ulid.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/library/library_common.hpp"
#include "viewpoint_store/rag/index.hpp"

namespace vessa::viewpoint_store::domain {
namespace sql = core::sqlite;
namespace fs = std::filesystem;

namespace {

// A plain range test on the character, so it depends on no locale and a negative char value is
// simply not a digit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Delete everything, write each record and rebuild the index, all in one transaction.
template <class Record, class Write>
core::Status replace_table(const Database& db, std::string_view table, const std::vector<Record>& records,
                           Write write) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  {
    // The transaction sits in an inner scope, so it is gone before the connection it was begun on.
    // Each failure below returns ahead of commit(), which keeps a cleared or half-filled table
    // from being committed.
    auto transaction = sql::Transaction::begin(*connection);
    if (!transaction) return core::fail(transaction.error());
    // A table name cannot be a bound parameter in SQL, so it is joined into the text. The callers
    // here pass the literals "papers" and "books"; keep it to fixed names. With no records to
    // write, the table ends up empty.
    auto cleared = connection->execute("DELETE FROM " + std::string(table));
    if (!cleared) return core::fail(cleared.error());
    for (const auto& record : records) {
      auto written = write(*connection, record);
      if (!written) return core::fail(written.error());
    }
    // The index is rebuilt inside the same transaction: the rows and their index commit together.
    if (auto indexed = rag::refresh_local_rag_indexes(*connection); !indexed) return indexed;
    return transaction->commit();
  }
}

}  // namespace

// Reads the first two characters as a number and picks the century from it. "2401.00001" gives 24
// and so 2024, "9901001" gives 99 and so 1999, while "math/0101001" gives 0. A sign followed by a
// digit also parses, so "+7" gives 2007.
std::int64_t year_from_arxiv_id(const std::optional<std::string>& arxiv_id) {
  // An absent id and one too short for both index reads below answer 0, the same value as an id
  // without a leading number.
  if (!arxiv_id || arxiv_id->size() < 2) return 0;
  const char a = (*arxiv_id)[0];
  const char b = (*arxiv_id)[1];
  std::int64_t n = 0;
  if (is_digit(a) && is_digit(b)) {
    n = (a - '0') * 10 + (b - '0');
  } else if ((a == '+' || a == '-') && is_digit(b)) {
    n = a == '-' ? -(b - '0') : (b - '0');
  } else {
    return 0;
  }
  // The split lies between 89 and 90: 90 becomes 1990, 89 becomes 2089.
  return n > 89 ? 1900 + n : 2000 + n;
}

core::Result<std::vector<DesktopLocalPaperRecord>> list_local_papers(const Database& db, std::uint64_t limit,
                                                                     std::uint64_t cap) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  // Equal creation times are settled by rowid, so the order, and with it the rows the limit cuts
  // off, does not vary between calls. Only the limit is bound; the rest of the text comes from the
  // record table and the order helper.
  std::string query = "SELECT " + std::string(paper_table().select_list) + " FROM papers ORDER BY " + core::timestamp_order_sql("created_at") + " DESC, rowid ASC LIMIT ?1";
  return connection->query_all(query, {clamp_limit(limit, cap)}, row_to_paper);
}

core::Result<std::vector<DesktopLocalBookRecord>> list_local_books(const Database& db, std::uint64_t limit,
                                                                   std::uint64_t cap) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  std::string query = "SELECT " + std::string(book_table().select_list) + " FROM books ORDER BY " + core::timestamp_order_sql("created_at") + " DESC, rowid ASC LIMIT ?1";
  return connection->query_all(query, {clamp_limit(limit, cap)}, row_to_book);
}

// The insert text is built once and captured by reference, which holds because replace_table runs
// the callback before it returns. OR REPLACE lets a later record take the place of an earlier one
// with the same unique key instead of failing the call, so the order of the records matters.
core::Status replace_local_papers(const Database& db, const std::vector<DesktopLocalPaperRecord>& records) {
  const std::string insert = "INSERT OR REPLACE INTO papers " + paper_table().insert_clause;
  return replace_table(db, "papers", records,
                       [&](const sql::Connection& connection, const DesktopLocalPaperRecord& record) -> core::Status {
                         // A record that cannot be turned into column values stops the replacement
                         // here, after the deletion but before the commit.
                         auto values = paper_table().bound_values(record);
                         if (!values) return core::fail(values.error());
                         auto written = connection.execute(insert, *values);
                         if (!written) return core::fail(written.error());
                         return {};
                       });
}

// Works as replace_local_papers does, with the books' table and values: the last of several
// records sharing a unique key stays.
core::Status replace_local_books(const Database& db, const std::vector<DesktopLocalBookRecord>& records) {
  const std::string insert = "INSERT OR REPLACE INTO books " + book_table().insert_clause;
  return replace_table(db, "books", records,
                       [&](const sql::Connection& connection, const DesktopLocalBookRecord& record) -> core::Status {
                         auto values = book_table().bound_values(record);
                         if (!values) return core::fail(values.error());
                         auto written = connection.execute(insert, *values);
                         if (!written) return core::fail(written.error());
                         return {};
                       });
}



// Completes the record in memory, including its bound values, before the first write, so a
// conversion failure leaves the database untouched. The answer is this same record, not a row read
// back.
core::Result<DesktopLocalPaperRecord> create_local_paper_capture(const Database& db, const NewPaperCapture& capture) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  DesktopLocalPaperRecord record;
  record.id = core::new_ulid();
  record.title = capture.title;
  record.authors = capture.authors;
  record.year = year_from_arxiv_id(capture.arxiv_id);
  record.arxiv_id = capture.arxiv_id;
  record.doi = capture.doi;
  record.source_url = capture.source_url;
  record.pdf_url = capture.pdf_url;
  record.abstract_text = capture.abstract_text;
  record.created_at = core::current_timestamp();
  // Copied rather than read from the clock again, so a new record has exactly equal creation and
  // update times.
  record.updated_at = record.created_at;
  record.sync_status = "PENDING_PUSH";
  // A prefix and a fresh ULID, not a digest of the content: two captures of the same paper get
  // different values.
  record.version_hash = "paper-" + core::new_ulid();
  auto values = paper_table().bound_values(record);
  if (!values) return core::fail(values.error());
  return write_together(*connection, [&]() -> core::Result<DesktopLocalPaperRecord> {
    // A plain INSERT, unlike the one for replacement: a clash with an existing row is an error and
    // does not overwrite it.
    if (auto inserted = connection->execute("INSERT INTO papers " + paper_table().insert_clause, *values); !inserted)
      return core::fail(inserted.error());
    // The index update is given the kind and id rather than the record, so it follows the insert
    // and uses the same connection, where the uncommitted row is visible.
    if (auto indexed = rag::update_record_index(*connection, rag::IndexedKind::Paper, record.id); !indexed)
      return core::fail(indexed.error());
    return record;
  });
}

// Follows the same steps as create_local_paper_capture: finish the record, bind its values, then
// insert and index together. No year is derived here.
core::Result<DesktopLocalBookRecord> create_local_book_capture(const Database& db, const NewBookCapture& capture) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  DesktopLocalBookRecord record;
  record.id = core::new_ulid();
  record.title = capture.title;
  record.author_string = capture.author_string;
  record.isbn = capture.isbn;
  record.cover_image_url = capture.cover_image_url;
  record.source_url = capture.source_url;
  record.created_at = core::current_timestamp();
  record.updated_at = record.created_at;
  record.sync_status = "PENDING_PUSH";
  record.version_hash = "book-" + core::new_ulid();
  auto values = book_table().bound_values(record);
  if (!values) return core::fail(values.error());
  return write_together(*connection, [&]() -> core::Result<DesktopLocalBookRecord> {
    if (auto inserted = connection->execute("INSERT INTO books " + book_table().insert_clause, *values); !inserted)
      return core::fail(inserted.error());
    if (auto indexed = rag::update_record_index(*connection, rag::IndexedKind::Book, record.id); !indexed)
      return core::fail(indexed.error());
    return record;
  });
}

}  // namespace vessa::viewpoint_store::domain
