#pragma once
// The browser-extension bridge's server: start-up, the request thread and the router.
#include <cstdint>

#include "core/result.hpp"
#include "extension_bridge/http_server.hpp"

namespace vessa::extension_bridge {

inline constexpr std::uint16_t kBridgePort = 41234;

// Starts the bridge once per process; a bind failure is returned. The port is 41234 unless the
// test-only VESSA_EXTENSION_BRIDGE_PORT names another (0: any free port).
core::Status ensure_extension_bridge_server();
// The port the bridge listens on (the configured one before start-up).
std::uint16_t bridge_port();

// Routes one request; always gives exactly one reply.
HttpReply serve_request(HttpRequest request);

}  // namespace vessa::extension_bridge
