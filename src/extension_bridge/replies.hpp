#pragma once
// What every route handler shares: the reply builders with the bridge's CORS rule, and the bridge's
// runtime status with its per-request bookkeeping.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "extension_bridge/http_server.hpp"

namespace vessa::extension_bridge {

using Origin = std::optional<std::string>;

// Status code, the fixed CORS headers, and the Origin echoed only for the extension and local
// development origins.
HttpReply json_response(std::uint16_t status, const Origin& origin, std::string body);
HttpReply write_json_response(std::uint16_t status, const Origin& origin, const core::OrderedJson& value);
HttpReply write_json_response(std::uint16_t status, const Origin& origin, const core::Json& value);
// {"message": text, "ok": false}
HttpReply write_error_response(std::uint16_t status, const Origin& origin, const std::string& message);
// 204 with the CORS headers and no body.
HttpReply preflight_response(const Origin& origin);

struct ExtensionBridgeRuntimeState {
  std::string bridge_state = "idle";
  std::string bridge_message = "bridge server is waiting for the first extension handshake";
  std::optional<std::string> last_request_at;
  std::optional<std::string> last_unauthorized_at;
  std::optional<std::string> last_unauthorized_extension_id;
  // When the port could not be bound: which program holds it, where that can be known.
  std::optional<std::string> port_holder;
};

ExtensionBridgeRuntimeState runtime_state();  // a copy taken under the lock
void set_runtime_state(std::string state, std::string message, std::optional<std::string> port_holder = std::nullopt);
// "ready" / "bridge server is receiving extension traffic" and the request time.
void record_bridge_request();
// "warning", the rejection time and the trimmed id (none when nothing remains).
void record_unauthorized_extension(const std::string& extension_id);

}  // namespace vessa::extension_bridge
