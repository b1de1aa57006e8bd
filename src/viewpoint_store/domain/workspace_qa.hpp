#pragma once
// Quality checks over a workspace's indexed files.
#include <optional>
#include <string>

#include "core/result.hpp"

namespace vessa::viewpoint_store::domain {
struct DesktopWorkspaceQaResult {};
// Runs the checks of the workspace (absent or blank: the active one) and records the findings.
core::Result<DesktopWorkspaceQaResult> run_workspace_qa_at(const std::optional<std::string>& db_path,
                                                           const std::optional<std::string>& workspace_id);
}  // namespace vessa::viewpoint_store::domain
