/*
 * Creates, lists and replaces rows of the viewpoints table and keeps the local search index in
 * step with them. Both writing operations go through one insert helper, which takes its columns
 * and bound values from viewpoint_table(). A single creation updates the index for that record
 * alone, while a replacement refreshes the indexes as a whole. The three public operations open
 * their own connection from the Database and hand failures back as results.
 */
#include "viewpoint_store/domain/library/viewpoints.hpp"

#include "core/time.hpp"
#include "core/ulid.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/library/library_common.hpp"
#include "viewpoint_store/rag/index.hpp"

namespace vessa::viewpoint_store::domain {
namespace sql = core::sqlite;

namespace {
// Runs on the caller's connection and opens no transaction, so grouping the row with other writes
// is up to the caller. Without upsert, a row that breaks a uniqueness rule of the table makes the
// statement fail.
core::Status write_viewpoint(const sql::Connection& connection, const DesktopViewpointRecord& r, bool upsert) {
  const auto& table = viewpoint_table();
  auto values = table.bound_values(r);
  if (!values) return core::fail(values.error());
  std::string statement = "INSERT INTO viewpoints " + table.insert_clause;
  if (upsert) statement += table.upsert_clause;
  auto written = connection.execute(statement, *values);
  if (!written) return core::fail(written.error());
  return {};
}
}  // namespace

core::Result<DesktopViewpointRecord> create_viewpoint(const Database& db, const std::string& content, bool is_private,
                                                      const std::optional<std::string>& source_type,
                                                      const std::optional<std::string>& source_id,
                                                      const std::optional<std::vector<DesktopLocalRagHitRecord>>& citations) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  DesktopViewpointRecord record;
  record.id = core::new_ulid();
  record.content = content;
  record.source_type = source_type;
  record.source_id = source_id;
  // Absent citations and an empty list end up the same: the record holds an empty list.
  record.citations = citations.value_or(std::vector<DesktopLocalRagHitRecord>{});
  record.is_private = is_private;
  record.created_at = core::current_timestamp();
  // Copied instead of reading the clock again, so a new row has equal creation and update times.
  record.updated_at = record.created_at;
  record.sync_status = "PENDING_PUSH";
  record.version_hash = "vp-" + core::new_ulid();
  // The index update receives only the kind and id, not the content, so the row has to be written
  // before it.
  return write_together(*connection, [&]() -> core::Result<DesktopViewpointRecord> {
    if (auto written = write_viewpoint(*connection, record, false); !written) return core::fail(written.error());
    if (auto indexed = rag::update_record_index(*connection, rag::IndexedKind::Viewpoint, record.id); !indexed)
      return core::fail(indexed.error());
    return record;
  });
}

core::Result<std::vector<DesktopViewpointRecord>> list_viewpoints(const Database& db) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  // The rowid breaks ties, so viewpoints with equal update times come back in a stable order,
  // lowest rowid first.
  std::string query = "SELECT " + std::string(viewpoint_table().select_list) + " FROM viewpoints ORDER BY " + core::timestamp_order_sql("updated_at") + " DESC, rowid ASC";
  return connection->query_all(query, {}, row_to_viewpoint);
}

// The given list becomes the whole table; an empty list leaves no viewpoints.
core::Status replace_viewpoints(const Database& db, const std::vector<DesktopViewpointRecord>& records) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  {
    auto transaction = sql::Transaction::begin(*connection);
    if (!transaction) return core::fail(transaction.error());
    auto cleared = connection->execute("DELETE FROM viewpoints");
    if (!cleared) return core::fail(cleared.error());
    for (const auto& record : records) {
      // The table was just emptied, so a conflict can only come from two records within the list;
      // the upsert clause handles the later one where a plain insert would fail.
      auto written = write_viewpoint(*connection, record, true);
      if (!written) return core::fail(written.error());
    }
    // The index is rebuilt inside the same transaction: the rows and their index commit together.
    if (auto indexed = rag::refresh_local_rag_indexes(*connection); !indexed) return indexed;
    // Reached only when the delete, the inserts and the index refresh have all succeeded; the
    // error returns above leave without committing.
    return transaction->commit();
  }
}

}  // namespace vessa::viewpoint_store::domain
