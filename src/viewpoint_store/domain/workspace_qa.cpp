/*
 * Answers each quality-check request with the same fixed error, without looking at either argument
 * or opening a database.
 */
#include "viewpoint_store/domain/workspace_qa.hpp"

namespace vessa::viewpoint_store::domain {
core::Result<DesktopWorkspaceQaResult> run_workspace_qa_at(const std::optional<std::string>&,
                                                           const std::optional<std::string>&) {
  return core::fail(std::string("quality checks are not available yet"));
}
}  // namespace vessa::viewpoint_store::domain
