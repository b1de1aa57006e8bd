#pragma once
// The process-wide workspace watcher.
#include "core/result.hpp"

namespace vessa::viewpoint_store::domain {
// Starts watching every registered workspace of the default database; rescans on change.
core::Status start_workspace_watcher();
}  // namespace vessa::viewpoint_store::domain
