/*
 * Sends a note packet to a webhook and judges the configured address without sending anything.
 * What differs between targets, namely names and user texts, comes in through WebhookTarget, and
 * the caller supplies the finished JSON body. An export passes the local checks, posts the body,
 * inspects both the HTTP status and the answer, and only then writes its record files. The health
 * check relies on the address parser alone.
 */
#include "desktop_shell/note_export/webhook.hpp"

#include "core/http.hpp"
#include "core/text.hpp"
#include "desktop_shell/note_export/helpers.hpp"
#include "desktop_shell/note_export/services.hpp"

namespace vessa::desktop_shell::note_export {
namespace text = core::text;

// A status without a known phrase still gets a readable text: the number followed by "<unknown
// status code>".
std::string status_with_reason(long status) {
  auto reason = core::http::reason_phrase(status);
  return std::to_string(status) + " " + (reason.empty() ? std::string("<unknown status code>") : std::string(reason));
}

// Splits at the first colon and rebuilds the address from its parts. With "//Host?x" after an
// https scheme, host_end is 6, the host is the 4 characters "Host" and the tail "?x" becomes
// "/?x". Case is kept in the path and query, where it can matter.
core::Result<ParsedUrl> parse_absolute_url(std::string_view input) {
  std::string_view s = text::trim(input);
  auto colon = s.find(':');
  // A letter first, then letters, digits, "+", "-" or ".". The casts matter because the character
  // functions are undefined for negative char values.
  auto scheme_ok = [&](std::string_view scheme) {
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
    for (char c : scheme)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    return true;
  };
  // Text such as "host:8080" gets past this test, with "host" taken as its scheme. Callers that
  // need a web address must check the scheme themselves, as the health check does.
  if (colon == std::string_view::npos || !scheme_ok(s.substr(0, colon))) return core::fail("relative URL without a base");
  ParsedUrl url;
  url.scheme = text::ascii_lower(s.substr(0, colon));
  std::string rest(s.substr(colon + 1));
  if (rest.starts_with("//")) {
    // The search starts at 2 to step over the two slashes, which would otherwise be found as the
    // end of the host.
    auto host_end = rest.find_first_of("/?#", 2);
    std::string host = rest.substr(2, host_end == std::string::npos ? std::string::npos : host_end - 2);
    // Only web schemes need a host. Others may leave it empty, as an address with three slashes
    // does.
    if (host.empty() && (url.scheme == "http" || url.scheme == "https")) return core::fail("empty host");
    std::string tail = host_end == std::string::npos ? "" : rest.substr(host_end);
    if ((url.scheme == "http" || url.scheme == "https") && (tail.empty() || tail[0] != '/')) tail = "/" + tail;
    url.serialized = url.scheme + "://" + text::ascii_lower(host) + tail;
  } else {
    url.serialized = url.scheme + ":" + rest;
  }
  return url;
}

// The order is the contract: nothing is sent while the target is off or has no address, and no
// record file is written unless the message was accepted. An error from the file writes at the end
// therefore comes after the message has gone out.
core::Status write_webhook_export(const WebhookTarget& target, bool enabled, const std::string& webhook_url,
                                  const core::Json& body, const std::filesystem::path& folder,
                                  const DesktopNotePacketExportPayload& packet) {
  if (!enabled) return core::fail(std::string(target.off));
  if (text::is_blank(webhook_url)) return core::fail(std::string(target.no_address));
  core::http::Request request;
  request.method = "POST";
  request.url = std::string(text::trim(webhook_url));
  request.timeout = std::chrono::seconds(10);
  request.headers = {{"Connection", "close"}, {"Content-Type", "application/json"}};
  request.body = core::json::write_compact(body);
  auto response = core::http::send(request);
  if (!response) return core::fail(response.error());
  if (response->status < 200 || response->status > 299)
    return core::fail(std::string(target.refused) + status_with_reason(response->status));
  // Both services answer 200 with a non-zero "code" when they refuse a message.
  if (auto answer = core::json::parse(response->body); answer && answer->is_object()) {
    // "StatusCode" is consulted only when "code" is absent. An answer that is not a JSON object,
    // or whose code is not an integer, counts as accepted on the strength of its 2xx status.
    auto code = answer->find("code");
    if (code == answer->end()) code = answer->find("StatusCode");
    if (code != answer->end() && code->is_number_integer() && code->get<long long>() != 0) {
      std::string detail;
      // The first non-empty string wins. An answer with code 7 and msg "bad" under status 200 ends
      // in "200 OK, code 7: bad".
      for (const char* key : {"msg", "message", "StatusMessage"})
        if (auto m = answer->find(key); detail.empty() && m != answer->end() && m->is_string()) detail = m->get<std::string>();
      return core::fail(std::string(target.refused) + status_with_reason(response->status) + ", code " +
                        std::to_string(code->get<long long>()) + (detail.empty() ? "" : ": " + detail));
    }
  }
  // The record names the kind, target and title only. The webhook address is left out of it.
  core::Json record = core::Json::object();
  record["packetKind"] = packet.packet_kind;
  record["target"] = std::string(target.id);
  record["title"] = packet.title;
  if (auto w = write_json_pretty(folder / std::string(target.record_file), record); !w) return w;
  if (auto w = write_json_pretty(folder / "packet.json", to_json(packet)); !w) return w;
  return write_markdown(folder / "README.md", std::string(target.readme_title) + "\n\n- 标题：" + packet.title + "\n");
}

// Looks at the settings only and makes no request, so a good result means a well-formed web
// address, not a reachable one. It carries the normalised address, while the failures after the
// blank test return the text as configured, for the user to compare.
DesktopNoteTargetHealthResult check_webhook_health(const WebhookTarget& target, bool enabled, const std::string& webhook_url) {
  const std::string id(target.id);
  if (!enabled) return build_note_target_health_result(id, false, false, std::string(target.health_off), std::nullopt);
  if (text::is_blank(webhook_url))
    return build_note_target_health_result(id, false, false, std::string(target.health_no_address), std::nullopt);
  auto url = parse_absolute_url(webhook_url);
  if (!url) return build_note_target_health_result(id, false, false, url.error(), webhook_url);
  if (url->scheme == "http" || url->scheme == "https")
    return build_note_target_health_result(id, true, true, std::string(target.health_fine), url->serialized);
  return build_note_target_health_result(id, false, false, std::string(target.health_scheme), webhook_url);
}

}  // namespace vessa::desktop_shell::note_export
