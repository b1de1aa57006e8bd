#pragma once
// The research sync that every workspace scan ends with.
#include <optional>
#include <string>
#include <unordered_set>

#include "core/result.hpp"

namespace vessa::viewpoint_store::domain {
core::Status sync_workspace_research_at(const std::optional<std::string>& db_path, const std::string& workspace_id);
// The same after a scan that was the only writer since the last completed syncs, and wrote only the
// rows of `file_ids` (the intelligence sync having done its part for them): the graph and the merge
// conflicts are brought up to date for those files alone, and end as the whole sync leaves them.
core::Status sync_workspace_research_for_files_at(const std::optional<std::string>& db_path,
                                                  const std::string& workspace_id,
                                                  const std::unordered_set<std::string>& file_ids);
}  // namespace vessa::viewpoint_store::domain
