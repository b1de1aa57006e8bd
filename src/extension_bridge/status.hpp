#pragma once
// The bridge's condition for the desktop front-end.
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace vessa::extension_bridge {
// DesktopExtensionBridgeStatus as camelCase JSON in its declared order.
core::Result<core::OrderedJson> desktop_extension_bridge_status(const std::optional<std::string>& db_path);
}  // namespace vessa::extension_bridge
