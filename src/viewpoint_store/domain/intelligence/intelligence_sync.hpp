#pragma once
// The intelligence sync that every workspace scan ends with.
#include <optional>
#include <string>
#include <unordered_set>

#include "core/result.hpp"
#include "viewpoint_store/database.hpp"

namespace vessa::viewpoint_store::domain {
// Synchronises the workspace's inbox, then its organisation suggestions.
core::Status sync_workspace_intelligence(const Database& db, const std::string& workspace_id);
// The same for a scan that knows the sync's inputs are as the last sync left them but for the rows of
// these files: only their inbox items and blocks are written again.
core::Status sync_workspace_intelligence_for_files(const Database& db, const std::string& workspace_id,
                                                   const std::unordered_set<std::string>& file_ids);
}  // namespace vessa::viewpoint_store::domain
