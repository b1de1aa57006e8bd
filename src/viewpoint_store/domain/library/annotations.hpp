#pragma once
// Annotations: notes on a passage of a target (type, id, block), with citations of search hits.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "viewpoint_store/records.hpp"

namespace vessa::viewpoint_store::domain {

// Writes one new annotation (author "我", unlocked unless paid), then rebuilds the search index.
core::Result<DesktopLocalAnnotationRecord> create_annotation(
    const std::string& target_type, const std::string& target_id, const std::string& block_id,
    const std::string& selected_text, const std::string& note, const std::optional<std::string>& source_type,
    const std::optional<std::string>& source_id, const std::optional<std::vector<DesktopLocalRagHitRecord>>& citations,
    const std::optional<std::string>& annotation_type, std::optional<bool> is_paid, std::optional<std::int64_t> price,
    const std::optional<std::string>& highlight_color, const std::optional<std::string>& db_path);

// Every annotation, most recently updated first.
core::Result<std::vector<DesktopLocalAnnotationRecord>> list_annotations_at(const std::filesystem::path& db_path);

core::Status replace_annotations_at(const std::filesystem::path& db_path,
                                    const std::vector<DesktopLocalAnnotationRecord>& records);
core::Status replace_annotations(const std::vector<DesktopLocalAnnotationRecord>& records,
                                 const std::optional<std::string>& db_path);

// Insert, or update every column of the row with the same id; runs on the caller's connection or
// transaction and commits nothing itself.
core::Status upsert_annotation_record(const core::sqlite::Connection& connection,
                                      const DesktopLocalAnnotationRecord& record);

}  // namespace vessa::viewpoint_store::domain
