/*
 * Writes and lists annotation rows and keeps the search index in step with them. Creating and
 * replacing share one row upsert, which leaves the index alone, so each of them does its own index
 * work afterwards. Creating updates the index for a single record, whereas replacing refreshes the
 * local indexes once after all rows are in.
 */
#include "viewpoint_store/domain/library/annotations.hpp"

#include "core/time.hpp"
#include "core/ulid.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/library/library_common.hpp"
#include "viewpoint_store/rag/index.hpp"

namespace vessa::viewpoint_store::domain {
namespace sql = core::sqlite;

// The SQL clauses and the bound values come from the same table description, which keeps columns
// and parameters aligned. A record whose values can't be bound fails before any SQL runs. A new
// caller must update the index itself.
core::Status upsert_annotation_record(const sql::Connection& connection, const DesktopLocalAnnotationRecord& r) {
  const auto& table = annotation_table();
  auto values = table.bound_values(r);
  if (!values) return core::fail(values.error());
  auto written = connection.execute("INSERT INTO annotations " + table.insert_clause + table.upsert_clause, *values);
  if (!written) return core::fail(written.error());
  return {};
}

core::Result<DesktopLocalAnnotationRecord> create_annotation(const Database& db, const NewAnnotation& annotation) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  DesktopLocalAnnotationRecord record;
  record.id = core::new_ulid();
  record.target_type = annotation.target_type;
  record.target_id = annotation.target_id;
  record.block_id = annotation.block_id;
  record.selected_text = annotation.selected_text;
  record.note = annotation.note;
  record.source_type = annotation.source_type;
  record.source_id = annotation.source_id;
  record.citations = annotation.citations.value_or(std::vector<DesktopLocalRagHitRecord>{});
  record.type = annotation.annotation_type.value_or("highlight");
  record.is_paid = annotation.is_paid.value_or(false);
  record.price = annotation.price.value_or(0);
  // Derived after the default for is_paid is applied: an absent flag becomes false and gives an
  // unlocked annotation, while true gives a locked one, whatever the price.
  record.is_unlocked = !record.is_paid;
  record.author = "我";
  record.created_at = core::current_timestamp();
  record.updated_at = core::current_timestamp();
  record.sync_status = "PENDING_PUSH";
  // Built from a fresh ULID, not from the content, so two annotations with identical text still
  // get different values.
  record.version_hash = "ann-" + core::new_ulid();
  record.highlight_color = annotation.highlight_color;
  // The row goes in before the index update, which receives only the kind and id and not the
  // record itself. An error from either step becomes the result of the callback.
  return write_together(*connection, [&]() -> core::Result<DesktopLocalAnnotationRecord> {
    if (auto written = upsert_annotation_record(*connection, record); !written) return core::fail(written.error());
    if (auto indexed = rag::update_record_index(*connection, rag::IndexedKind::Annotation, record.id); !indexed)
      return core::fail(indexed.error());
    return record;
  });
}

core::Result<std::vector<DesktopLocalAnnotationRecord>> list_annotations(const Database& db) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  // Rows with equal update times fall back to ascending rowid, so on a tie rowid 3 is listed
  // before rowid 7.
  std::string query = "SELECT " + std::string(annotation_table().select_list) + " FROM annotations ORDER BY " + core::timestamp_order_sql("updated_at") + " DESC, rowid ASC";
  return connection->query_all(query, {}, row_to_annotation);
}

// The given records become the whole table: an empty list leaves no annotations, and if an id
// occurs twice the later record overwrites the earlier.
core::Status replace_annotations(const Database& db, const std::vector<DesktopLocalAnnotationRecord>& records) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  {
    // Declared after the connection and in an inner scope, so it is destroyed while the connection
    // is still open. Every early return below leaves without reaching commit.
    auto transaction = sql::Transaction::begin(*connection);
    if (!transaction) return core::fail(transaction.error());
    auto cleared = connection->execute("DELETE FROM annotations");
    if (!cleared) return core::fail(cleared.error());
    for (const auto& record : records) {
      auto written = upsert_annotation_record(*connection, record);
      if (!written) return core::fail(written.error());
    }
    // The index is rebuilt inside the same transaction: the rows and their index commit together.
    if (auto indexed = rag::refresh_local_rag_indexes(*connection); !indexed) return indexed;
    return transaction->commit();
  }
}

}  // namespace vessa::viewpoint_store::domain
