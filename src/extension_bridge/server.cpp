#include "extension_bridge/server.hpp"

namespace vessa::extension_bridge {
core::Status ensure_extension_bridge_server() { return {}; }
}  // namespace vessa::extension_bridge
