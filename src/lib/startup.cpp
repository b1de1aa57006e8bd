#include "lib/startup.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "extension_bridge/port_holder.hpp"
#include "extension_bridge/server.hpp"
#include "scheduler/schedulers.hpp"
#include "viewpoint_store/domain/workspaces/workspace_watcher.hpp"

namespace vessa::lib {

core::Status run_setup_hook(const AppHandle& app) {
  // A bridge that cannot bind (its port taken by another program) no longer ends the application:
  // the window opens, and its extension screen shows the reason from the bridge status.
  if (auto bridge = extension_bridge::ensure_extension_bridge_server(); !bridge) {
    // Held by this program itself: a second start. Two windows over one library would only fight,
    // so this one stops and says where the first is.
    if (auto holder = extension_bridge::find_port_holder(extension_bridge::bridge_port());
        holder && holder->name == "vessa-desktop" && holder->pid != std::to_string(::getpid())) {
      return core::fail("vessamark is already running (process " + holder->pid +
                        "): use its window, or close it before starting another");
    }
    std::fprintf(stderr, "[extension-bridge] not started: %s\n", bridge.error().c_str());
  }
  (void)viewpoint_store::domain::start_workspace_watcher();  // start-up goes on without a watcher
  scheduler::start_flashcard_scheduler(app);
  scheduler::start_feed_scheduler(app);
  return {};
}
}  // namespace vessa::lib
