#pragma once
// What the Feishu and flomo targets share: one POST of a JSON body to the user's webhook address, the
// record files, and the health check of the address.
#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "desktop_shell/note_export/packet.hpp"
#include "desktop_shell/base/settings_results.hpp"

namespace vessa::desktop_shell::note_export {

struct WebhookTarget {
  std::string_view id;           // "flomo", "feishu"
  std::string_view record_file;  // "flomo-request.json"
  std::string_view readme_title;
  std::string_view off, no_address, refused;                              // writer texts
  std::string_view health_off, health_no_address, health_scheme, health_fine;  // health texts
};

core::Status write_webhook_export(const WebhookTarget& target, bool enabled, const std::string& webhook_url,
                                  const core::Json& body, const std::filesystem::path& folder,
                                  const DesktopNotePacketExportPayload& packet);
DesktopNoteTargetHealthResult check_webhook_health(const WebhookTarget& target, bool enabled, const std::string& webhook_url);

// A WHATWG-style reading of an absolute address: the scheme and the address in its standard form
// (scheme and host in lower case, "/" for an empty path); the error when it has no scheme.
struct ParsedUrl {
  std::string scheme;
  std::string serialized;
};
core::Result<ParsedUrl> parse_absolute_url(std::string_view text);

}  // namespace vessa::desktop_shell::note_export
