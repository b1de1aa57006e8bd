// Note export for the extension: the note-export settings (secrets masked), the whole-library export
// and one note packet to one target.
#include <string>

#include "desktop_shell/settings.hpp"
#include "extension_bridge/workspace_routes.hpp"

namespace vessa::extension_bridge {
namespace {
// A configured secret shows only that it is set; an empty one stays empty.
std::string masked(const std::string& secret) { return secret.empty() ? std::string() : std::string("********"); }
}  // namespace

HttpReply handle_export_config(const HttpRequest& request, const Origin& origin) {
  auto extension_id = begin_checked_route(request, origin);
  if (!extension_id) return std::move(extension_id.error());
  auto settings = desktop_shell::current_note_export_settings();
  if (!settings) return write_error_response(500, origin, settings.error());
  (void)update_last_seen(*extension_id);
  // The tokens and webhook addresses give write access to the user's note services: a page or
  // extension that reads this answer never sees them.
  settings->joplin.token = masked(settings->joplin.token);
  settings->notion.token = masked(settings->notion.token);
  settings->flomo.webhook_url = masked(settings->flomo.webhook_url);
  settings->feishu.webhook_url = masked(settings->feishu.webhook_url);
  core::OrderedJson reply = core::OrderedJson::object();
  reply["ok"] = true;
  reply["settings"] = desktop_shell::to_json(*settings);
  return write_json_response(200, origin, reply);
}

}  // namespace vessa::extension_bridge
