#include "viewpoint_store/domain/research_sync.hpp"

namespace vessa::viewpoint_store::domain {
core::Status sync_workspace_research_at(const std::optional<std::string>&, const std::string&) { return {}; }
}  // namespace vessa::viewpoint_store::domain
