#pragma once
// Viewpoints: the user's own short texts, optionally tied to a source and backed by citations.
// Each operation takes the Database it opens first.
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/records.hpp"

namespace vessa::viewpoint_store::domain {

// Inserts one new viewpoint, then rebuilds the search index.
core::Result<DesktopViewpointRecord> create_viewpoint(const Database& db, const std::string& content, bool is_private,
                                                      const std::optional<std::string>& source_type,
                                                      const std::optional<std::string>& source_id,
                                                      const std::optional<std::vector<DesktopLocalRagHitRecord>>& citations);

// Every viewpoint, most recently updated first.
core::Result<std::vector<DesktopViewpointRecord>> list_viewpoints(const Database& db);

core::Status replace_viewpoints(const Database& db, const std::vector<DesktopViewpointRecord>& records);

}  // namespace vessa::viewpoint_store::domain
