#pragma once
// The research sync that every workspace scan ends with.
#include <optional>
#include <string>

#include "core/result.hpp"

namespace vessa::viewpoint_store::domain {
core::Status sync_workspace_research_at(const std::optional<std::string>& db_path, const std::string& workspace_id);
}  // namespace vessa::viewpoint_store::domain
