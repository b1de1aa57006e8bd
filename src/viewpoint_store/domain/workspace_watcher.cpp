/*
 * Reports success at once, starting no thread and reading no database.
 */
#include "viewpoint_store/domain/workspace_watcher.hpp"

namespace vessa::viewpoint_store::domain {
core::Status start_workspace_watcher() { return {}; }
}  // namespace vessa::viewpoint_store::domain
