#include "lib/startup.hpp"

namespace vessa::lib {
namespace {
// Start functions of the background services. Each is wired to its subsystem as that subsystem
// lands; until then it does nothing.
core::Status ensure_extension_bridge_server() { return {}; }
core::Status start_workspace_watcher() { return {}; }
void start_flashcard_scheduler(const AppHandle&) {}
void start_feed_scheduler(const AppHandle&) {}
}  // namespace

core::Status run_setup_hook(const AppHandle& app) {
  if (auto bridge = ensure_extension_bridge_server(); !bridge) return bridge;
  (void)start_workspace_watcher();  // start-up goes on without a watcher
  start_flashcard_scheduler(app);
  start_feed_scheduler(app);
  return {};
}
}  // namespace vessa::lib
