#pragma once
// The user's request to wipe the cloud copy, recorded in the settings for the sync side.
#include "core/result.hpp"
#include "desktop_shell/base/settings_results.hpp"

namespace vessa::desktop_shell {
// Sets the request flag and its time, resets the sync state; contacts nothing and deletes nothing.
core::Result<DesktopActionResult> desktop_wipe_cloud_data();
}  // namespace vessa::desktop_shell
