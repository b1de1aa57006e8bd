/*
 * Keeps the list of paired extensions in a JSON file under the app root and decides whether a
 * request comes from one of them. Nothing is cached: each lookup reads the file again, so a new
 * pairing counts from the next request. One mutex guards the file within the process; the unlocked
 * helpers expect it to be held, and the public functions take it around a whole read or
 * read-and-rewrite. The request checks read the id and token headers and return either the id or a
 * rejection with status and message. Pairing creates a new token and replaces the earlier record
 * of that id.
 */
#include "extension_bridge/auth.hpp"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "desktop_shell/base/app_paths.hpp"
#include "extension_bridge/replies.hpp"

namespace vessa::extension_bridge {
namespace {
namespace json = core::json;

// Every read-and-rewrite of the pairing file holds this, so a pairing made on the main thread and a
// last-seen update on the bridge thread never lose each other's change.
std::mutex& pairing_file_lock() {
  static std::mutex lock;
  return lock;
}

const json::Shape<DesktopAuthorizedExtension>& extension_shape() {
  // The keys must match those written by to_json for this record, or a file saved here could not
  // be read back in full.
  static const json::Shape<DesktopAuthorizedExtension> shape{
      "DesktopAuthorizedExtension",
      {json::text_field("extensionId", &DesktopAuthorizedExtension::extension_id),
       json::text_field("token", &DesktopAuthorizedExtension::token),
       json::text_field("authorizedAt", &DesktopAuthorizedExtension::authorized_at),
       json::opt_text_field("lastSeenAt", &DesktopAuthorizedExtension::last_seen_at)}};
  return shape;
}

const json::Shape<ExtensionBridgeState>& state_shape() {
  static const json::Shape<ExtensionBridgeState> shape{
      "ExtensionBridgeState",
      {json::list_field("authorizedExtensions", &ExtensionBridgeState::authorized_extensions, &extension_shape)}};
  return shape;
}

// write_unlocked spells out the same file name itself, so a change of name has to be made in both
// places.
core::Result<std::filesystem::path> pairing_file() {
  auto root = desktop_shell::app_root_dir();
  if (!root) return core::fail(root.error());
  return *root / "extension-bridge.json";
}

// The caller holds pairing_file_lock. The mutex is not recursive, so code that already holds it
// must use this function and not read_bridge_state.
core::Result<ExtensionBridgeState> read_unlocked() {
  auto path = pairing_file();
  if (!path) return core::fail(path.error());
  std::error_code ec;
  // Only a definite "not there" means no pairings yet. If the test itself fails, reading goes on
  // and reports the error; an empty list returned instead could be saved over the real one by the
  // next rewrite.
  if (!std::filesystem::exists(*path, ec) && !ec) return ExtensionBridgeState{};
  auto text = core::files::read_file(*path);
  if (!text) return core::fail(text.error());
  return json::read_record_text(*text, state_shape());
}

// The caller holds pairing_file_lock, from before the read if the state came from the file.
core::Status write_unlocked(const ExtensionBridgeState& state) {
  auto root = desktop_shell::app_root_dir();
  if (!root) return core::fail(root.error());
  std::error_code ec;
  // The first pairing may come before the folder exists; a folder that is already there is no
  // error.
  std::filesystem::create_directories(*root, ec);
  if (ec) return core::fail(core::files::os_error_text(ec.value()));
  core::OrderedJson value = core::OrderedJson::object();
  value["authorizedExtensions"] = to_json(state.authorized_extensions);
  // The tokens are secrets: the file is replaced atomically and readable by its owner only.
  return core::files::write_file_atomic(*root / "extension-bridge.json", json::write_pretty(value),
                                        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Unset and empty both give an empty string, which configured() treats as no development pairing.
std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

}  // namespace

core::OrderedJson to_json(const DesktopAuthorizedExtension& record) {
  core::OrderedJson out = core::OrderedJson::object();
  out["extensionId"] = record.extension_id;
  out["token"] = record.token;
  out["authorizedAt"] = record.authorized_at;
  // The key stays in the output even before the first contact, unlike optional fields that are
  // simply left out.
  out["lastSeenAt"] = json::or_null(record.last_seen_at);
  return out;
}

core::OrderedJson to_json(const std::vector<DesktopAuthorizedExtension>& records) {
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& record : records) out.push_back(to_json(record));
  return out;
}

core::Result<ExtensionBridgeState> read_bridge_state() {
  std::lock_guard lock(pairing_file_lock());
  return read_unlocked();
}

core::Status write_bridge_state(const ExtensionBridgeState& state) {
  std::lock_guard lock(pairing_file_lock());
  return write_unlocked(state);
}

// There are three outcomes: an error when the file cannot be read, an empty optional for an
// unknown id, or the record. Ids are compared exactly, without trimming.
core::Result<std::optional<DesktopAuthorizedExtension>> find_authorized_extension(const std::string& extension_id) {
  auto state = read_bridge_state();
  if (!state) return core::fail(state.error());
  for (auto& record : state->authorized_extensions) {
    // Moving out of the list is fine because state is this call's own copy.
    if (record.extension_id == extension_id) return std::optional(std::move(record));
  }
  return std::optional<DesktopAuthorizedExtension>();
}

core::Status update_last_seen(const std::string& extension_id) {
  // Held from the read to the write, so a pairing stored in between cannot be overwritten with the
  // older list.
  std::lock_guard lock(pairing_file_lock());
  auto state = read_unlocked();
  if (!state) return core::fail(state.error());
  for (auto& record : state->authorized_extensions) {
    if (record.extension_id == extension_id) {
      record.last_seen_at = core::current_timestamp();
      return write_unlocked(*state);
    }
  }
  // An id without a record is a success and leaves the file untouched. An extension that passed by
  // the development pairing alone ends here.
  return {};
}

DevelopmentPairing development_pairing() {
  return {env_text("VESSA_EXTENSION_DEV_ID"), env_text("VESSA_EXTENSION_DEV_TOKEN")};
}

std::optional<std::string> request_header(const HttpRequest& request, std::string_view name) {
  return find_header(request.headers, name);
}

core::Result<bool> is_extension_authorized(const std::string& extension_id, const std::string& token) {
  auto dev = development_pairing();
  // Tried first, so a matching development pairing passes without the pairing file being read,
  // even when that file is damaged.
  if (dev.configured() && dev.extension_id == extension_id && dev.token == token) return true;
  auto record = find_authorized_extension(extension_id);
  if (!record) return core::fail(record.error());
  return record->has_value() && (*record)->token == token;
}

std::expected<std::string, AuthRejection> check_extension(const HttpRequest& request) {
  std::string id = request_header(request, "X-Extension-Id").value_or("");
  std::string token = request_header(request, "X-Local-Token").value_or("");
  // A missing id is a malformed request: it gets 400 and is not recorded as unauthorized. A
  // missing token is only an empty string here and goes on to the comparison.
  if (id.empty()) return std::unexpected(AuthRejection{400, "missing X-Extension-Id"});
  auto authorized = is_extension_authorized(id, token);
  // A pairing file that cannot be read refuses the request like a wrong token does, with 401 and
  // not 500.
  if (!authorized || !*authorized) {
    record_unauthorized_extension(id);
    return std::unexpected(AuthRejection{401, "extension is not authorized"});
  }
  return id;
}

std::expected<std::string, AuthRejection> authorize_request(const HttpRequest& request) {
  auto id = check_extension(request);
  // Only a request that passed is stamped, and a failed stamp does not change the answer.
  if (id) (void)update_last_seen(*id);
  return id;
}

std::expected<std::string, AuthRejection> check_strict_pairing(const HttpRequest& request) {
  std::string id = request_header(request, "X-Extension-Id").value_or("");
  std::string token = request_header(request, "X-Local-Token").value_or("");
  if (id.empty()) return std::unexpected(AuthRejection{400, "missing X-Extension-Id"});
  // Goes to the stored records directly, past is_extension_authorized, which would accept the
  // development pairing. A read error, an unknown id and a wrong token all give the same 401.
  auto record = find_authorized_extension(id);
  if (!record || !record->has_value() || (*record)->token != token) {
    record_unauthorized_extension(id);
    return std::unexpected(AuthRejection{401, "extension is not authorized"});
  }
  return id;
}

std::expected<std::string, AuthRejection> check_extension_id(const HttpRequest& request) {
  std::string id = request_header(request, "X-Extension-Id").value_or("");
  if (id.empty()) return std::unexpected(AuthRejection{400, "missing X-Extension-Id"});
  (void)update_last_seen(id);
  return id;
}

core::Result<DesktopAuthorizedExtension> authorize_extension_impl(const std::string& extension_id) {
  // The trimmed id is what gets stored. Lookups compare exactly, so " abc " is paired as "abc" and
  // requests must send "abc".
  std::string id(core::text::trim(extension_id));
  if (id.empty()) return core::fail("extension_id is required");
  std::lock_guard lock(pairing_file_lock());
  auto state = read_unlocked();
  if (!state) return core::fail(state.error());
  DesktopAuthorizedExtension record{id, "ext_" + core::new_ulid(), core::current_timestamp(), std::nullopt};
  // Keeps one record per id: pairing "abc" again drops its old record, and the old token stops
  // matching once the file is written.
  std::erase_if(state->authorized_extensions, [&](const auto& r) { return r.extension_id == id; });
  state->authorized_extensions.push_back(record);
  // The record is returned only after it is stored, so the caller never hands out a token that the
  // file does not hold.
  if (auto written = write_unlocked(*state); !written) return core::fail(written.error());
  return record;
}

}  // namespace vessa::extension_bridge
