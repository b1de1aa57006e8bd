#include "lib/startup.hpp"

#include "extension_bridge/server.hpp"
#include "scheduler/schedulers.hpp"
#include "viewpoint_store/domain/workspace_watcher.hpp"

namespace vessa::lib {

core::Status run_setup_hook(const AppHandle& app) {
  if (auto bridge = extension_bridge::ensure_extension_bridge_server(); !bridge) return bridge;
  (void)viewpoint_store::domain::start_workspace_watcher();  // start-up goes on without a watcher
  scheduler::start_flashcard_scheduler(app);
  scheduler::start_feed_scheduler(app);
  return {};
}
}  // namespace vessa::lib
