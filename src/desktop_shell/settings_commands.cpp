/*
 * Loads, saves and updates the stored shell settings for the front-end. Each command takes the
 * settings lock before its first read and holds it until it returns, so its read and write form
 * one step for others using that lock.
 */
#include "desktop_shell/settings_commands.hpp"

#include <utility>

#include "core/time.hpp"

namespace vessa::desktop_shell {

core::Result<DesktopShellState> desktop_load_shell_state() {
  // One lock over the read and the write-back, so a writer in between is not overwritten.
  auto lock = lock_shell_state();
  auto state = read_shell_state();
  if (!state) return state;
  // Writes a copy, so the caller still gets the state as read; a failed write fails the load.
  if (auto written = write_shell_state(*state); !written) return core::fail(written.error());
  return state;
}

core::Status desktop_save_shell_state(DesktopShellState state) {
  // The front-end does not know the cloud-wipe request; its save must not drop one still pending.
  auto lock = lock_shell_state();
  if (!state.cloud_wipe_requested) {
    auto stored = read_shell_state_unscanned();
    // If the stored state cannot be read, the save goes ahead with the incoming one.
    if (stored && stored->cloud_wipe_requested) {
      state.cloud_wipe_requested = true;
      state.cloud_wipe_requested_at = stored->cloud_wipe_requested_at;
    }
  }
  return write_shell_state(std::move(state));
}

core::Result<DesktopSyncResult> desktop_force_sync(bool air_gapped) {
  auto lock = lock_shell_state();
  auto state = read_shell_state();
  if (!state) return core::fail(state.error());
  state->air_gapped = air_gapped;
  DesktopSyncResult result;
  if (air_gapped) {
    state->sync_status = "offline";
    // Going offline clears the last error but leaves last_synced_at alone.
    state->last_sync_error.reset();
    if (auto written = write_shell_state(std::move(*state)); !written) return core::fail(written.error());
    result.ok = false;
    result.message = "飞行模式已开启，当前仅允许本地队列写入。";
    result.sync_status = "offline";
    return result;
  }
  // Taken once, so the stored time and the reported one are identical.
  std::string now = core::current_timestamp();
  state->sync_status = "synced";
  state->last_synced_at = now;
  state->last_sync_error.reset();
  if (auto written = write_shell_state(std::move(*state)); !written) return core::fail(written.error());
  result.ok = true;
  result.message = "本地队列已完成一次云端同步。";
  result.sync_status = "synced";
  result.last_synced_at = now;
  return result;
}

}  // namespace vessa::desktop_shell
