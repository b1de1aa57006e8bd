#pragma once
// The front-end's access to the settings: load (which writes back), save, and the offline switch.
#include "core/result.hpp"
#include "desktop_shell/base/settings.hpp"
#include "desktop_shell/base/settings_results.hpp"

namespace vessa::desktop_shell {
// Reads the settings and writes them back normalised; returns what was read.
core::Result<DesktopShellState> desktop_load_shell_state();
core::Status desktop_save_shell_state(DesktopShellState state);
// Stores the offline switch; off records a sync now.
core::Result<DesktopSyncResult> desktop_force_sync(bool air_gapped);
}  // namespace vessa::desktop_shell
