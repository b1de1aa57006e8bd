#include "viewpoint_store/domain/library/annotations.hpp"

#include "core/time.hpp"
#include "core/ulid.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/library/library_common.hpp"
#include "viewpoint_store/rag/index.hpp"

namespace vessa::viewpoint_store::domain {
namespace sql = core::sqlite;
namespace fs = std::filesystem;

core::Status upsert_annotation_record(const sql::Connection& connection, const DesktopLocalAnnotationRecord& r) {
  const auto& table = annotation_table();
  auto values = table.bound_values(r);
  if (!values) return core::fail(values.error());
  auto written = connection.execute("INSERT INTO annotations " + table.insert_clause + table.upsert_clause, *values);
  if (!written) return core::fail(written.error());
  return {};
}

core::Result<DesktopLocalAnnotationRecord> create_annotation(
    const std::string& target_type, const std::string& target_id, const std::string& block_id,
    const std::string& selected_text, const std::string& note, const std::optional<std::string>& source_type,
    const std::optional<std::string>& source_id, const std::optional<std::vector<DesktopLocalRagHitRecord>>& citations,
    const std::optional<std::string>& annotation_type, std::optional<bool> is_paid, std::optional<std::int64_t> price,
    const std::optional<std::string>& highlight_color, const std::optional<std::string>& db_path) {
  auto connection = open_library(db_path);
  if (!connection) return core::fail(connection.error());
  DesktopLocalAnnotationRecord record;
  record.id = core::new_ulid();
  record.target_type = target_type;
  record.target_id = target_id;
  record.block_id = block_id;
  record.selected_text = selected_text;
  record.note = note;
  record.source_type = source_type;
  record.source_id = source_id;
  record.citations = citations.value_or(std::vector<DesktopLocalRagHitRecord>{});
  record.type = annotation_type.value_or("highlight");
  record.is_paid = is_paid.value_or(false);
  record.price = price.value_or(0);
  record.is_unlocked = !record.is_paid;
  record.author = "我";
  record.created_at = core::current_timestamp();
  record.updated_at = core::current_timestamp();
  record.sync_status = "PENDING_PUSH";
  record.version_hash = "ann-" + core::new_ulid();
  record.highlight_color = highlight_color;
  return write_together(*connection, [&]() -> core::Result<DesktopLocalAnnotationRecord> {
    if (auto written = upsert_annotation_record(*connection, record); !written) return core::fail(written.error());
    if (auto indexed = rag::update_record_index(*connection, rag::IndexedKind::Annotation, record.id); !indexed)
      return core::fail(indexed.error());
    return record;
  });
}

core::Result<std::vector<DesktopLocalAnnotationRecord>> list_annotations_at(const fs::path& db_path) {
  auto connection = open_library_at(db_path);
  if (!connection) return core::fail(connection.error());
  std::string query = "SELECT " + std::string(annotation_table().select_list) + " FROM annotations ORDER BY " + core::timestamp_order_sql("updated_at") + " DESC, rowid ASC";
  return connection->query_all(query, {}, row_to_annotation);
}

core::Status replace_annotations_at(const fs::path& db_path, const std::vector<DesktopLocalAnnotationRecord>& records) {
  auto connection = open_library_at(db_path);
  if (!connection) return core::fail(connection.error());
  {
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

core::Status replace_annotations(const std::vector<DesktopLocalAnnotationRecord>& records,
                                 const std::optional<std::string>& db_path) {
  auto path = resolve_database_path(db_path);
  if (!path) return core::fail(path.error());
  return replace_annotations_at(*path, records);
}

}  // namespace vessa::viewpoint_store::domain
