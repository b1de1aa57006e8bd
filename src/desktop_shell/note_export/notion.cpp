// The Notion target: one page per packet under the configured parent page, and the page search.
#include <cstdlib>

#include "core/text.hpp"
#include "desktop_shell/note_export/helpers.hpp"
#include "desktop_shell/note_export/services.hpp"

namespace vessa::desktop_shell::note_export {
namespace fs = std::filesystem;
namespace text = core::text;
using core::Json;

// The endpoint paths are appended to this value as they stand, each with its own leading slash, so
// an override from the environment has to end without one. An unset variable and an empty one both
// select the public API.
std::string notion_base_url() {
  const char* base = std::getenv("VESSA_NOTION_BASE_URL");
  return base != nullptr && *base != '\0' ? std::string(base) : std::string("https://api.notion.com/v1");
}

// The token is trimmed because the callers' blank checks let through a token with spaces or a line
// break around it, which would spoil the header value. Headers are appended, not replaced, so call
// this once per request.
void notion_headers(core::http::Request& request, std::string_view token) {
  request.headers.push_back({"Authorization", "Bearer " + std::string(text::trim(token))});
  request.headers.push_back({"Notion-Version", "2026-03-11"});
  request.headers.push_back({"Content-Type", "application/json"});
  request.headers.push_back({"Connection", "close"});
}

// The detail stays empty when the body is not a JSON object or has no text under "message", so a
// proxy's HTML error page still gives a usable sentence. The action shows up only in the default
// case: status 429 during "page search" gives "Notion page search 失败：HTTP 429" and so on, while
// 401, 403 and 404 have fixed sentences.
std::string notion_response_error_message(const core::http::Response& response, std::string_view action) {
  std::string detail;
  if (auto body = core::json::parse(response.body); body && body->is_object()) {
    if (auto it = body->find("message"); it != body->end() && it->is_string()) detail = it->get<std::string>();
  }
  switch (response.status) {
    case 401: return "Notion token 无效或已过期。" + detail;
    case 403: return "Notion integration 没有访问权限，或目标 page 还未共享给该 integration。" + detail;
    case 404: return "Notion parent page 不存在，或当前 integration 无法访问该 page。" + detail;
    default:
      return "Notion " + std::string(action) + " 失败：HTTP " + status_with_reason(response.status) + " " + detail;
  }
}

namespace {
// Notion takes rich text as a list of segments, so even a single text is wrapped in a one-element
// array.
Json rich_text(std::string content) {
  Json item = Json::object();
  item["text"] = Json{{"content", std::move(content)}};
  item["type"] = "text";
  return Json::array({item});
}
}  // namespace

// Turns each non-empty line into a plain paragraph block; Markdown marks stay in the text as
// typed. Collection stops at 20 blocks, so of 25 non-empty lines the last five are not sent.
Json notion_plain_text_blocks(std::string_view markdown) {
  Json blocks = Json::array();
  std::size_t start = 0;
  while (start < markdown.size() && blocks.size() < 20) {
    auto end = markdown.find('\n', start);
    std::string_view line = markdown.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Moving on before the blank check lets the continue below skip a line without looping on it.
    // For "a", an empty line and "b", the result is two blocks, and the empty line does not count
    // towards the limit.
    start = end == std::string_view::npos ? markdown.size() : end + 1;
    line = text::trim(line);
    if (line.empty()) continue;
    Json block = Json::object();
    block["object"] = "block";
    // The cut counts characters rather than bytes, so Chinese text is not split inside a
    // character. What is cut off does not carry over into another block.
    block["paragraph"] = Json{{"rich_text", rich_text(text::take_chars(line, 1800))}};
    block["type"] = "paragraph";
    blocks.push_back(std::move(block));
  }
  return blocks;
}

// Only a missing or non-text id rejects the result. The other fields are optional: the title is
// read from the first segment of the property keyed "title" and stays "Untitled Page" when any
// level is absent, of another type or blank.
std::optional<DesktopNotionPageRecord> notion_page_record(const Json& result) {
  if (!result.is_object()) return std::nullopt;
  auto id = result.find("id");
  if (id == result.end() || !id->is_string()) return std::nullopt;
  DesktopNotionPageRecord record;
  record.id = id->get<std::string>();
  record.title = "Untitled Page";
  if (auto props = result.find("properties"); props != result.end() && props->is_object()) {
    if (auto t = props->find("title"); t != props->end() && t->is_object()) {
      if (auto list = t->find("title"); list != t->end() && list->is_array() && !list->empty()) {
        const auto& first = (*list)[0];
        if (first.is_object()) {
          if (auto plain = first.find("plain_text"); plain != first.end() && plain->is_string() &&
                                                     !text::is_blank(plain->get<std::string>()))
            record.title = plain->get<std::string>();
        }
      }
    }
  }
  if (auto url = result.find("url"); url != result.end() && url->is_string()) record.url = url->get<std::string>();
  if (auto edited = result.find("last_edited_time"); edited != result.end() && edited->is_string())
    record.last_edited_at = edited->get<std::string>();
  return record;
}

// Settings are checked before any network use, then the page is created remotely, and only after
// that are the local files written. A refused or failed request therefore leaves nothing from this
// function in the folder.
core::Status write_note_packet_notion_export(const fs::path& folder, const DesktopNotePacketExportPayload& packet,
                                             const DesktopNoteExportSettings& settings) {
  const auto& notion = settings.notion;
  if (!notion.enabled) return core::fail("Notion API 当前未启用，请先在桌面设置中打开 Notion。");
  if (text::is_blank(notion.token)) return core::fail("Notion Integration Token 为空，请先在桌面设置中填写 Token。");
  if (text::is_blank(notion.parent_page_id))
    return core::fail("Notion Parent Page ID 为空，请先在桌面设置中填写 Parent Page ID。");

  Json body = Json::object();
  body["children"] = notion_plain_text_blocks(packet.markdown);
  body["parent"] = Json{{"page_id", std::string(text::trim(notion.parent_page_id))}, {"type", "page_id"}};
  // The page title sits under two nested "title" keys: the outer one names the property, the inner
  // one holds its rich text. notion_page_record walks the same nesting when reading.
  body["properties"] = Json{{"title", Json{{"title", rich_text(text::take_chars(packet.title, 180))}}}};
  core::http::Request request;
  request.method = "POST";
  request.url = notion_base_url() + "/pages";
  request.timeout = std::chrono::seconds(10);
  request.body = core::json::write_compact(body);
  notion_headers(request, notion.token);
  auto response = core::http::send(request);
  if (!response) return core::fail(response.error());
  // A reply with an error status is still a response, so transport failures and HTTP failures need
  // separate checks.
  if (response->status < 200 || response->status > 299)
    return core::fail(notion_response_error_message(*response, "page create"));
  auto answer = core::json::parse(response->body);
  if (!answer) return core::fail(answer.error());
  std::string page_id;
  // The id is needed for the local record and the README, so a 2xx answer without one counts as a
  // failure.
  if (auto id = answer->is_object() ? answer->find("id") : answer->end(); answer->is_object() && id != answer->end() && id->is_string())
    page_id = id->get<std::string>();
  else
    return core::fail("Notion page create response missing id");

  Json record = Json::object();
  record["packetKind"] = packet.packet_kind;
  record["pageId"] = page_id;
  record["parentPageId"] = notion.parent_page_id;
  record["target"] = "notion";
  record["title"] = packet.title;
  // The page already exists in Notion at this point, and these files keep its id. The first write
  // that fails ends the sequence and its error is returned.
  if (auto w = write_json_pretty(folder / "notion-page.json", record); !w) return w;
  if (auto w = write_json_pretty(folder / "packet.json", to_json(packet)); !w) return w;
  return write_markdown(folder / "README.md", "# vessamark -> Notion\n\n- 标题：" + packet.title + "\n- Page ID：" + page_id +
                                                  "\n- Parent Page ID：" + notion.parent_page_id + "\n");
}

// Configuration is checked first, so an incomplete setup is reported without a request. The
// request asks for the token's own user, so success speaks for the token and the connection, not
// for access to the parent page.
DesktopNoteTargetHealthResult check_notion_target_health(const DesktopNoteExportSettings& settings) {
  const auto& notion = settings.notion;
  // One flag fills both status arguments, so this target reports them as equal in every outcome.
  auto result = [](bool ok, std::string message, std::optional<std::string> detail = std::nullopt) {
    return build_note_target_health_result("notion", ok, ok, std::move(message), std::move(detail));
  };
  if (!notion.enabled) return result(false, "Notion API 当前未启用。");
  if (text::is_blank(notion.token)) return result(false, "Notion Integration Token 为空。");
  if (text::is_blank(notion.parent_page_id)) return result(false, "Notion Parent Page ID 为空。");
  core::http::Request request;
  request.url = notion_base_url() + "/users/me";
  request.timeout = std::chrono::seconds(10);
  notion_headers(request, notion.token);
  auto response = core::http::send(request);
  if (!response) return result(false, response.error(), notion.parent_page_id);
  if (response->status < 200 || response->status > 299)
    return result(false, notion_response_error_message(*response, "health check"), notion.parent_page_id);
  return result(true, "Notion API 已联通。", notion.parent_page_id);
}

// Needs the integration enabled and a token, but no parent page id, so it can run before a parent
// has been chosen. One request is made and no further result pages are fetched, which limits the
// list to the 20 most recently edited pages.
core::Result<std::vector<DesktopNotionPageRecord>> desktop_list_notion_pages() {
  auto settings = current_note_export_settings();
  if (!settings) return core::fail(settings.error());
  if (!settings->notion.enabled) return core::fail("Notion API 当前未启用。");
  if (text::is_blank(settings->notion.token)) return core::fail("Notion Integration Token 为空。");
  Json body = Json::object();
  body["filter"] = Json{{"property", "object"}, {"value", "page"}};
  body["page_size"] = 20;
  body["sort"] = Json{{"direction", "descending"}, {"timestamp", "last_edited_time"}};
  core::http::Request request;
  request.method = "POST";
  request.url = notion_base_url() + "/search";
  request.timeout = std::chrono::seconds(10);
  request.body = core::json::write_compact(body);
  notion_headers(request, settings->notion.token);
  auto response = core::http::send(request);
  if (!response) return core::fail(response.error());
  if (response->status < 200 || response->status > 299)
    return core::fail(notion_response_error_message(*response, "page search"));
  auto answer = core::json::parse(response->body);
  if (!answer) return core::fail(answer.error());
  // Entries without a usable id are skipped and the rest keep the order of the answer. An answer
  // without a "results" array gives an empty list, not an error.
  std::vector<DesktopNotionPageRecord> pages;
  if (answer->is_object())
    if (auto results = answer->find("results"); results != answer->end() && results->is_array())
      for (const auto& item : *results)
        if (auto page = notion_page_record(item)) pages.push_back(std::move(*page));
  return pages;
}

}  // namespace vessa::desktop_shell::note_export
