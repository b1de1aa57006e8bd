#pragma once
// The intelligence sync that every workspace scan ends with.
#include <optional>
#include <string>

#include "core/result.hpp"

namespace vessa::viewpoint_store::domain {
// Synchronises the workspace's inbox, then its organisation suggestions.
core::Status sync_workspace_intelligence_at(const std::optional<std::string>& db_path, const std::string& workspace_id);
}  // namespace vessa::viewpoint_store::domain
