// The memory radar: is the page being read already in the library?
#include <optional>
#include <string>

#include "core/text.hpp"
#include "desktop_shell/base/settings.hpp"
#include "extension_bridge/workspace_routes.hpp"
#include "viewpoint_store/memory_radar.hpp"

namespace vessa::extension_bridge {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query value: "+" is a space and every %XX escape (either case) its byte, so an
// archived address comes back whatever the extension escaped; a "%" without two hex digits stays.
std::string decode_query_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 && hex_value(value[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return core::text::is_valid_utf8(out) ? out : core::text::lossy_utf8(out);
}

// The value of the first "url" pair of the query, decoded; nullopt when there is none.
std::optional<std::string> url_parameter(std::string_view target) {
  std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(mark + 1);
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    if (key == "url") return decode_query_value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

HttpReply handle_memory_radar(const HttpRequest& request, const Origin& origin) {
  auto extension_id = begin_checked_route(request, origin);
  if (!extension_id) return std::move(extension_id.error());
  auto url = url_parameter(request.target);
  if (!url || core::text::is_blank(*url)) return write_error_response(400, origin, "missing url");
  auto db_path = desktop_shell::current_storage_db_path();
  if (!db_path) return write_error_response(500, origin, db_path.error());
  auto radar = viewpoint_store::memory_radar_at(*db_path, *url);
  if (!radar) return write_error_response(500, origin, radar.error());
  (void)update_last_seen(*extension_id);
  core::OrderedJson reply = core::OrderedJson::object();
  reply["ok"] = true;
  reply["radar"] = viewpoint_store::to_json(*radar);
  return write_json_response(200, origin, reply);
}

}  // namespace vessa::extension_bridge
