// The ping route and the status command.
#include "extension_bridge/status.hpp"

#include "desktop_shell/base/settings.hpp"
#include "extension_bridge/routes.hpp"
#include "viewpoint_store/domain/library/clips.hpp"

namespace vessa::extension_bridge {
namespace {
// Gives the ping route a number whatever happens: a missing database path, a failed count and a
// negative count each become 0 instead of an error.
std::uint64_t pending_clips_or_zero() {
  auto db_path = desktop_shell::current_storage_db_path();
  if (!db_path) return 0;
  auto count = viewpoint_store::domain::count_pending_extension_clips(viewpoint_store::Database(*db_path));
  return count && *count > 0 ? static_cast<std::uint64_t>(*count) : 0;
}
}  // namespace

// Answers 200 whether or not the caller is paired; the verdict is in the reply's authorized and
// token fields. A missing header is read as an empty text, and an empty id skips the pairing
// lookup.
HttpReply handle_ping(const HttpRequest& request, const Origin& origin) {
  record_bridge_request();
  std::string id = request_header(request, "X-Extension-Id").value_or("");
  std::string token = request_header(request, "X-Local-Token").value_or("");
  const std::uint64_t depth = pending_clips_or_zero();
  std::optional<std::string> granted;
  if (!id.empty()) {
    // The development pairing is tried first; a match there neither looks up a stored pairing nor
    // updates its last-seen time.
    auto dev = development_pairing();
    if (dev.configured() && dev.extension_id == id && dev.token == token) {
      granted = dev.token;
    } else if (auto record = find_authorized_extension(id); record && record->has_value()) {
      // Only a request that proves the pairing refreshes its last-seen time: a wrong token must not
      // make a stolen or stale id look active.
      if ((*record)->token == token) {
        (void)update_last_seen(id);
        granted = (*record)->token;
      }
    }
  }
  core::OrderedJson reply = core::OrderedJson::object();
  reply["alive"] = true;
  reply["authorized"] = granted.has_value();
  reply["token"] = core::json::or_null(granted);
  reply["queueDepth"] = depth;
  reply["endpoint"] = bridge_endpoint();
  return write_json_response(200, origin, reply);
}

// Unlike the ping route, this passes a failed path lookup, clip count or pairing read on to the
// caller as an error. A given db_path is used for the clip count only; the pairings are read
// without it.
core::Result<core::OrderedJson> desktop_extension_bridge_status(const std::optional<std::string>& db_path) {
  std::string path;
  if (db_path) {
    path = *db_path;
  } else {
    auto stored = desktop_shell::current_storage_db_path();
    if (!stored) return core::fail(stored.error());
    path = *stored;
  }
  // One copy is taken here, so the state, message and port holder used below all come from the
  // same reading.
  ExtensionBridgeRuntimeState state = runtime_state();
  std::string endpoint = bridge_endpoint();
  auto count = viewpoint_store::domain::count_pending_extension_clips(viewpoint_store::Database(path));
  if (!count) return core::fail(count.error());
  auto pairings = read_bridge_state();
  if (!pairings) return core::fail(pairings.error());
  core::OrderedJson out = core::OrderedJson::object();
  out["endpoint"] = endpoint;
  // Clamped before the cast, since -1 as an unsigned 64-bit number would be 18446744073709551615.
  out["clipQueueDepth"] = static_cast<std::uint64_t>(*count > 0 ? *count : 0);
  out["authorizedExtensions"] = to_json(pairings->authorized_extensions);
  out["bridgeState"] = state.bridge_state;
  // A bridge that could not start says what holds its port, so the user can close that program.
  out["bridgeMessage"] = state.bridge_state == "error" && state.port_holder
                             ? state.bridge_message + "; " + *state.port_holder
                             : state.bridge_message;
  out["lastRequestAt"] = core::json::or_null(state.last_request_at);
  out["lastUnauthorizedAt"] = core::json::or_null(state.last_unauthorized_at);
  out["lastUnauthorizedExtensionId"] = core::json::or_null(state.last_unauthorized_extension_id);
  return out;
}

}  // namespace vessa::extension_bridge
