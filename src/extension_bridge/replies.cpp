/*
 * Builds the HTTP replies of the bridge and keeps its runtime status. The JSON builders serialize
 * a value and pass the text to json_response, which adds the shared CORS headers; errors take the
 * same path. The status is one object behind a mutex: request handling and the server's start
 * write it, and readers get a copy.
 */
#include "extension_bridge/replies.hpp"

#include <mutex>

#include "core/text.hpp"
#include "core/time.hpp"

namespace vessa::extension_bridge {
namespace {
std::mutex state_lock;
// The reference is valid for the whole run, but callers must hold state_lock for as long as they
// use it.
ExtensionBridgeRuntimeState& state() {
  static ExtensionBridgeRuntimeState value;
  return value;
}

bool allowed_origin(const std::string& origin) {
  return origin.starts_with("chrome-extension://") || origin.starts_with("http://127.0.0.1:") ||
         origin.starts_with("http://localhost:");
}

// An origin that is not allowed still gets a reply, just without the Allow-Origin header; the
// browser then keeps the content from the page.
HeaderList cors_headers(const Origin& origin) {
  HeaderList headers = {{"Content-Type", "application/json"},
                        {"Access-Control-Allow-Headers", "Content-Type, X-Extension-Id, X-Local-Token"},
                        {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"}};
  // A value with a line break would write further header lines; such an origin is never echoed.
  if (origin && allowed_origin(*origin) && origin->find_first_of("\r\n") == std::string::npos) {
    headers.emplace_back("Access-Control-Allow-Origin", *origin);
  }
  return headers;
}
}  // namespace

HttpReply json_response(std::uint16_t status, const Origin& origin, std::string body) {
  return HttpReply{status, std::move(body), cors_headers(origin)};
}

HttpReply write_json_response(std::uint16_t status, const Origin& origin, const core::OrderedJson& value) {
  std::string body;
  try {
    // Strict mode throws on a string that is not valid UTF-8. The reply then keeps its status but
    // carries "{}", so the exception never reaches the route handler.
    body = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (...) {
    body = "{}";
  }
  return json_response(status, origin, std::move(body));
}

HttpReply write_json_response(std::uint16_t status, const Origin& origin, const core::Json& value) {
  std::string body;
  try {
    body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (...) {
    body = "{}";
  }
  return json_response(status, origin, std::move(body));
}

HttpReply write_error_response(std::uint16_t status, const Origin& origin, const std::string& message) {
  core::OrderedJson body = core::OrderedJson::object();
  body["message"] = message;
  body["ok"] = false;
  return write_json_response(status, origin, body);
}

HttpReply preflight_response(const Origin& origin) { return HttpReply{204, {}, cors_headers(origin)}; }

ExtensionBridgeRuntimeState runtime_state() {
  std::lock_guard lock(state_lock);
  return state();
}

// Leaving out port_holder clears the stored one, so a later successful start does not keep the
// holder from a failed bind.
void set_runtime_state(std::string value, std::string message, std::optional<std::string> port_holder) {
  std::lock_guard lock(state_lock);
  state().bridge_state = std::move(value);
  state().bridge_message = std::move(message);
  state().port_holder = std::move(port_holder);
}

void record_bridge_request() {
  // The time is taken before locking, which keeps the locked section down to assignments.
  std::string now = core::current_timestamp();
  std::lock_guard lock(state_lock);
  // This replaces a "warning" too, so a rejection must call record_unauthorized_extension after
  // this function, as check_request_head does. The last_unauthorized fields stay untouched.
  state().bridge_state = "ready";
  state().bridge_message = "bridge server is receiving extension traffic";
  state().last_request_at = std::move(now);
}

void record_unauthorized_extension(const std::string& extension_id) {
  std::string now = core::current_timestamp();
  // The id comes from any local sender: bytes that are not UTF-8 are replaced, or the status
  // command could no longer write the record.
  const std::string readable = core::text::lossy_utf8(extension_id);
  // The view points into readable, which therefore has to outlive its last use below.
  std::string_view trimmed = core::text::trim(readable);
  std::lock_guard lock(state_lock);
  state().bridge_state = "warning";
  state().bridge_message = "recent extension requests were rejected; re-authorize the extension token if needed";
  state().last_request_at = now;
  state().last_unauthorized_at = now;
  state().last_unauthorized_extension_id =
      trimmed.empty() ? std::nullopt : std::optional<std::string>(std::string(trimmed));
}

}  // namespace vessa::extension_bridge
