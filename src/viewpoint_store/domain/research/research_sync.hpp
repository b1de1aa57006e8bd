#pragma once
// The research sync that every workspace scan ends with.
#include <optional>
#include <string>
#include <unordered_set>

#include "core/result.hpp"
#include "viewpoint_store/database.hpp"

namespace vessa::viewpoint_store::domain {
core::Status sync_workspace_research(const Database& db, const std::string& workspace_id);
// The same after a scan that was the only writer since the last completed syncs, and wrote only the
// rows of `file_ids` (the intelligence sync having done its part for them): the graph and the merge
// conflicts are brought up to date for those files alone, and end as the whole sync leaves them.
core::Status sync_workspace_research_for_files(const Database& db, const std::string& workspace_id,
                                               const std::unordered_set<std::string>& file_ids);
}  // namespace vessa::viewpoint_store::domain
