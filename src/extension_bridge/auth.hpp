#pragma once
// Pairing of browser extensions ("extension-bridge.json") and the authorisation checks of the routes.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "extension_bridge/http_server.hpp"

namespace vessa::extension_bridge {

struct DesktopAuthorizedExtension {
  std::string extension_id;
  std::string token;
  std::string authorized_at;
  std::optional<std::string> last_seen_at;
};

struct ExtensionBridgeState {
  std::vector<DesktopAuthorizedExtension> authorized_extensions;
};

core::OrderedJson to_json(const DesktopAuthorizedExtension& record);
core::OrderedJson to_json(const std::vector<DesktopAuthorizedExtension>& records);

core::Result<ExtensionBridgeState> read_bridge_state();
core::Status write_bridge_state(const ExtensionBridgeState& state);
core::Result<std::optional<DesktopAuthorizedExtension>> find_authorized_extension(const std::string& extension_id);
// Callers drop its error: a stamp that cannot be stored must not refuse the request it came with.
core::Status update_last_seen(const std::string& extension_id);

// The development pairing: VESSA_EXTENSION_DEV_ID and VESSA_EXTENSION_DEV_TOKEN; matches nothing while
// either is empty.
struct DevelopmentPairing {
  std::string extension_id;
  std::string token;
  bool configured() const { return !extension_id.empty() && !token.empty(); }
};
DevelopmentPairing development_pairing();

std::optional<std::string> request_header(const HttpRequest& request, std::string_view name);
core::Result<bool> is_extension_authorized(const std::string& extension_id, const std::string& token);

// A rejection for the handler to answer with write_error_response.
struct AuthRejection {
  std::uint16_t status;
  std::string message;
};
// The extension check: on success the extension id (the caller refreshes last-seen where its route
// says).
std::expected<std::string, AuthRejection> check_extension(const HttpRequest& request);
// The extension check, then last-seen refreshed at once.
std::expected<std::string, AuthRejection> authorize_request(const HttpRequest& request);
// Only the pairing file counts; the development pairing does not pass.
std::expected<std::string, AuthRejection> check_strict_pairing(const HttpRequest& request);
// Only a non-empty id is needed; last-seen is refreshed.
std::expected<std::string, AuthRejection> check_extension_id(const HttpRequest& request);

core::Result<DesktopAuthorizedExtension> authorize_extension_impl(const std::string& extension_id);

}  // namespace vessa::extension_bridge
