#pragma once
// The browser-extension bridge's server.
#include "core/result.hpp"

namespace vessa::extension_bridge {
// Starts the bridge once per process; a bind failure is returned.
core::Status ensure_extension_bridge_server();
}  // namespace vessa::extension_bridge
