#pragma once
// Viewpoints: the user's own short texts, optionally tied to a source and backed by citations.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "viewpoint_store/records.hpp"

namespace vessa::viewpoint_store::domain {

// Inserts one new viewpoint, then rebuilds the search index.
core::Result<DesktopViewpointRecord> create_viewpoint(const std::string& content, bool is_private,
                                                      const std::optional<std::string>& source_type,
                                                      const std::optional<std::string>& source_id,
                                                      const std::optional<std::vector<DesktopLocalRagHitRecord>>& citations,
                                                      const std::optional<std::string>& db_path);

// Every viewpoint, most recently updated first.
core::Result<std::vector<DesktopViewpointRecord>> list_viewpoints_at(const std::filesystem::path& db_path);

core::Status replace_viewpoints_at(const std::filesystem::path& db_path, const std::vector<DesktopViewpointRecord>& records);
core::Status replace_viewpoints(const std::vector<DesktopViewpointRecord>& records,
                                const std::optional<std::string>& db_path);

}  // namespace vessa::viewpoint_store::domain
