#pragma once
// Annotations: notes on a passage of a target (type, id, block), with citations of search hits.
// Each operation names its library first: a Database, which it opens for itself, or the caller's
// connection or transaction, on which it runs and commits nothing itself.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/records.hpp"

namespace vessa::viewpoint_store::domain {

// What the caller says of a new annotation; absent values take their defaults.
struct NewAnnotation {
  std::string target_type;
  std::string target_id;
  std::string block_id;
  std::string selected_text;
  std::string note;
  std::optional<std::string> source_type;
  std::optional<std::string> source_id;
  std::optional<std::vector<DesktopLocalRagHitRecord>> citations;  // none without
  std::optional<std::string> annotation_type;                      // "highlight" without
  std::optional<bool> is_paid;                                     // false without
  std::optional<std::int64_t> price;                               // 0 without
  std::optional<std::string> highlight_color;
};

// Writes one new annotation (author "我", unlocked unless paid), then rebuilds the search index.
core::Result<DesktopLocalAnnotationRecord> create_annotation(const Database& db, const NewAnnotation& annotation);

// Every annotation, most recently updated first.
core::Result<std::vector<DesktopLocalAnnotationRecord>> list_annotations(const Database& db);

core::Status replace_annotations(const Database& db, const std::vector<DesktopLocalAnnotationRecord>& records);

// Insert, or update every column of the row with the same id.
core::Status upsert_annotation_record(const core::sqlite::Connection& connection,
                                      const DesktopLocalAnnotationRecord& record);

}  // namespace vessa::viewpoint_store::domain
