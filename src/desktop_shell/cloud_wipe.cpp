#include "desktop_shell/cloud_wipe.hpp"

#include "core/time.hpp"
#include "desktop_shell/base/settings.hpp"

namespace vessa::desktop_shell {

core::Result<DesktopActionResult> desktop_wipe_cloud_data() {
  auto updated = update_shell_state([](DesktopShellState& state) {
    state.sync_status = state.air_gapped ? "offline" : "idle";
    state.last_sync_error.reset();
    // A repeated request keeps the time of the first one still pending.
    if (!state.cloud_wipe_requested) {
      state.cloud_wipe_requested = true;
      state.cloud_wipe_requested_at = core::current_timestamp();
    }
  });
  if (!updated) return core::fail(updated.error());
  return DesktopActionResult{true, "云端擦除请求已记录，本地副本保持不变。"};
}

}  // namespace vessa::desktop_shell
