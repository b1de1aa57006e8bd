// The Joplin target: notes through the Joplin clipper service on loopback, its health check and the
// notebook list.
#include <algorithm>
#include <cstdio>

#include "core/http.hpp"
#include "core/text.hpp"
#include "desktop_shell/note_export/helpers.hpp"
#include "desktop_shell/note_export/services.hpp"

namespace vessa::desktop_shell::note_export {
namespace fs = std::filesystem;
namespace text = core::text;
using core::Json;

namespace {
// Encodes one query value byte by byte in the form style: a space becomes "+", and a character of
// several UTF-8 bytes gives one escape per byte. "a b/é" becomes "a+b%2F%C3%A9".
std::string form_encode(std::string_view value) {
  std::string out;
  // Holds one "%XX" and its terminating NUL.
  char hex[4];
  // The bytes must be unsigned: isalnum is undefined for negative values other than EOF, and a
  // negative number would print as more than two hex digits.
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

using Query = std::vector<std::pair<std::string, std::string>>;

// The token travels in the query; error texts never carry the address.
core::Result<core::http::Response> joplin_request(const std::string& base, const std::string& method, const std::string& path,
                                                  Query query, const std::string& token, const Json* body = nullptr) {
  // An empty token is left out altogether, which is how detect_joplin_base_url sends its ping.
  if (!token.empty()) query.push_back({"token", token});
  // `base` must not end in "/", since `path` begins with one. Only the query values are encoded;
  // the keys go in as they are and so have to be plain names.
  std::string url = base + path;
  for (std::size_t i = 0; i < query.size(); ++i)
    url += (i == 0 ? "?" : "&") + query[i].first + "=" + form_encode(query[i].second);
  core::http::Request request;
  request.method = method;
  request.url = url;
  request.timeout = std::chrono::seconds(10);
  request.headers.push_back({"Connection", "close"});
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = core::json::write_compact(*body);
  }
  // An answer with any HTTP status is a value here, and only a failed transport is an error.
  // Callers therefore test the result first and success() after it.
  auto response = core::http::send(request);
  // The transport's own text names neither the service nor the request (never the token).
  if (!response) return core::fail("Joplin Clipper 请求失败（" + request.method + " " + base + path + "）：" + response.error());
  return response;
}

bool success(const core::http::Response& response) { return response.status >= 200 && response.status <= 299; }

core::Result<Json> json_body(const core::http::Response& response) {
  auto parsed = core::json::parse(response.body);
  if (!parsed) return core::fail("Joplin Clipper 的回答不是有效的 JSON：" + parsed.error());
  return *parsed;
}

// Gives nullopt alike for something that is no object, for an absent key and for a value that is
// no string, so a "parent_id" of null reads as absent.
std::optional<std::string> text_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
}  // namespace

// Tries the configured address first and then the loopback ports 41184 to 41194 in order, and
// returns the first that answers as the clipper service. A silent configured address is thus no
// error by itself. The returned base has no trailing "/", as joplin_request needs it. With at most
// twelve candidates and ten seconds for each request, a failing search can take a while.
core::Result<std::string> detect_joplin_base_url(const std::string& configured) {
  std::vector<std::string> candidates;
  std::string first(text::trim(configured));
  while (!first.empty() && first.back() == '/') first.pop_back();
  if (!first.empty()) candidates.push_back(first);
  for (int port = 41184; port <= 41194; ++port) {
    std::string candidate = "http://127.0.0.1:" + std::to_string(port);
    // A configured address that is already one of the loopback candidates is not asked twice.
    if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end()) candidates.push_back(candidate);
  }
  for (const auto& candidate : candidates) {
    const std::string scheme = text::ascii_lower(candidate.substr(0, candidate.find(':')));
    // The scheme must be written out: "localhost:41184" has "localhost" before its first colon and
    // is skipped. Without a colon the whole text is compared.
    if (scheme != "http" && scheme != "https") continue;
    auto response = joplin_request(candidate, "GET", "/ping", {}, "");
    if (!response || !success(*response)) continue;
    // A 2xx status is not enough, because another program may be listening on the port; the body
    // has to be the clipper's own greeting.
    if (text::trim(response->body) == "JoplinClipperServer") return candidate;
  }
  return core::fail("未检测到 Joplin Clipper 服务，请确认 Joplin 已启动且启用了 Web Clipper。");
}

// Builds the sorted tag titles of a note. With the prefix "vessa", the kind "clip" and the tags "
// ai " and "", the result is "vessa", "vessa/ai", "vessa/clip"; without a prefix it is "ai",
// "clip".
std::vector<std::string> build_joplin_tag_titles(const DesktopNotePacketExportPayload& packet, std::string_view prefix_input) {
  const std::string prefix(text::trim(prefix_input));
  std::vector<std::string> titles;
  if (!prefix.empty()) {
    titles.push_back(prefix);
    titles.push_back(prefix + "/" + packet.packet_kind);
  } else {
    titles.push_back(packet.packet_kind);
  }
  for (const auto& tag : packet.tags) {
    std::string trimmed(text::trim(tag));
    if (trimmed.empty()) continue;
    titles.push_back(prefix.empty() ? trimmed : prefix + "/" + trimmed);
  }
  // Sorting brings duplicates together for unique. Otherwise a tag equal to the packet kind would
  // be looked up and attached twice.
  std::sort(titles.begin(), titles.end());
  titles.erase(std::unique(titles.begin(), titles.end()), titles.end());
  return titles;
}

// Takes the first item whose title equals `title` byte for byte and which has a text id; a hit
// with a merely similar title does not count. On nullopt the caller creates the tag.
std::optional<std::string> find_joplin_tag_id(const Json& body, const std::string& title) {
  if (!body.is_object()) return std::nullopt;
  auto items = body.find("items");
  if (items == body.end() || !items->is_array()) return std::nullopt;
  for (const auto& item : *items) {
    auto t = text_member(item, "title");
    auto id = text_member(item, "id");
    if (t && *t == title && id) return id;
  }
  return std::nullopt;
}

// Walks the tree depth first, so a notebook stands in `out` before its children. Paths are joined
// from titles: "Ideas" below "Work" becomes "Work/Ideas" with depth 1. A folder without a text id
// is left out together with everything below it.
void flatten_joplin_folders(const Json& folders, const std::optional<std::string>& parent_path, std::uint64_t depth,
                            std::vector<DesktopJoplinNotebookRecord>& out) {
  for (const auto& folder : folders) {
    auto id = text_member(folder, "id");
    if (!id) continue;
    const std::string title = text_member(folder, "title").value_or("Untitled");
    const std::string path = parent_path ? *parent_path + "/" + title : title;
    out.push_back({*id, title, text_member(folder, "parent_id"), path, depth});
    if (auto children = folder.find("children"); children != folder.end() && children->is_array())
      flatten_joplin_folders(*children, path, depth + 1, out);
  }
}

core::Result<std::vector<DesktopJoplinNotebookRecord>> list_joplin_notebooks_internal(const DesktopNoteExportSettings& settings) {
  const auto& joplin = settings.joplin;
  if (!joplin.enabled) return core::fail("Joplin Clipper 当前未启用。");
  // A blank token ends the call before any candidate address is asked, so the user gets this
  // message and not a failed request.
  if (text::is_blank(joplin.token)) return core::fail("Joplin Clipper Token 为空。");
  auto base = detect_joplin_base_url(joplin.base_url);
  if (!base) return core::fail(base.error());
  auto response = joplin_request(*base, "GET", "/folders", {{"fields", "id,parent_id,title"}}, std::string(text::trim(joplin.token)));
  if (!response) return core::fail(response.error());
  if (!success(*response)) return core::fail("Joplin folders load failed: HTTP " + status_with_reason(response->status));
  auto body = json_body(*response);
  if (!body) return core::fail(body.error());
  std::vector<DesktopJoplinNotebookRecord> out;
  // Both a bare array and an object with an "items" array are accepted. A valid JSON answer of
  // another shape gives an empty list, not an error.
  if (body->is_array()) {
    flatten_joplin_folders(*body, std::nullopt, 0, out);
  } else if (body->is_object()) {
    if (auto items = body->find("items"); items != body->end() && items->is_array())
      flatten_joplin_folders(*items, std::nullopt, 0, out);
  }
  return out;
}

DesktopNoteTargetHealthResult check_joplin_target_health(const DesktopNoteExportSettings& settings) {
  const auto& joplin = settings.joplin;
  // `ok` also fills the reachable argument. The detail holds the service's address from the moment
  // it has been found, so a failure before that point carries none.
  auto result = [](bool ok, std::string message, std::optional<std::string> detail = std::nullopt) {
    return build_note_target_health_result("joplin", ok, ok, std::move(message), std::move(detail));
  };
  if (!joplin.enabled) return result(false, "Joplin Clipper 当前未启用。");
  if (text::is_blank(joplin.token)) return result(false, "Joplin Clipper Token 为空。");
  auto base = detect_joplin_base_url(joplin.base_url);
  if (!base) return result(false, base.error());
  // The ping went out without the token, so it says nothing about whether the token is accepted.
  // This request does, and its limit of one note keeps the answer small.
  auto response = joplin_request(*base, "GET", "/notes", {{"fields", "id"}, {"limit", "1"}}, std::string(text::trim(joplin.token)));
  if (!response) return result(false, response.error(), *base);
  if (!success(*response)) return result(false, "Joplin Clipper 校验失败：HTTP " + status_with_reason(response->status), *base);
  return result(true, "Joplin Clipper 已联通。", *base);
}

// "rich" and "minimal" put different front matter before the Markdown, and any other mode gives
// the Markdown alone. `tag_line` is written as one text with commas in it, not as a YAML list. In
// "rich" an absent source still gets its line, with an empty value.
std::string joplin_note_body(const DesktopNotePacketExportPayload& packet, const std::string& mode, const std::string& tag_line) {
  // Plain where YAML reads the text back as it is, else double-quoted.
  auto line = [](std::string_view key, std::string_view value) {
    return std::string(key) + ": " + (yaml_plain_safe(value) ? std::string(value) : yaml_double_quoted(value)) + "\n";
  };
  if (mode == "rich")
    return "---\n" + line("packetKind", packet.packet_kind) + line("sourceUrl", packet.source_url.value_or("")) +
           line("sourceLabel", packet.source_label.value_or("")) + line("tags", tag_line) + "---\n\n" + packet.markdown;
  if (mode == "minimal") return "---\n" + line("title", packet.title) + line("tags", tag_line) + "---\n\n" + packet.markdown;
  return packet.markdown;
}

// Creates the note, attaches its tags one at a time and writes the local files last. Each failure
// returns at once and nothing is undone: when a tag call fails, the note is already in Joplin
// while `folder` has none of the three files.
core::Status write_note_packet_joplin_export(const fs::path& folder, const DesktopNotePacketExportPayload& packet,
                                             const DesktopNoteExportSettings& settings) {
  const auto& joplin = settings.joplin;
  if (!joplin.enabled) return core::fail("Joplin 目标当前未启用，请先在桌面设置中打开 Joplin Clipper。");
  if (text::is_blank(joplin.token)) return core::fail("Joplin token 为空，请先在桌面设置中填写 Joplin Clipper Token。");
  auto base = detect_joplin_base_url(joplin.base_url);
  if (!base) return core::fail(base.error());
  const std::string token(text::trim(joplin.token));
  const auto tags = build_joplin_tag_titles(packet, joplin.tag_prefix);
  std::string tag_line;
  for (std::size_t i = 0; i < tags.size(); ++i) tag_line += (i ? ", " : "") + tags[i];

  Json note = Json::object();
  note["body"] = joplin_note_body(packet, settings.frontmatter_mode, tag_line);
  note["parent_id"] = text::is_blank(joplin.parent_id) ? Json(nullptr) : Json(joplin.parent_id);
  note["source_application"] = "vessamark-desktop";
  note["source_url"] = packet.source_url ? Json(*packet.source_url) : Json(nullptr);
  note["title"] = packet.title;
  auto created = joplin_request(*base, "POST", "/notes", {}, token, &note);
  if (!created) return core::fail(created.error());
  if (!success(*created)) return core::fail("Joplin note create failed: HTTP " + status_with_reason(created->status));
  auto created_body = json_body(*created);
  if (!created_body) return core::fail(created_body.error());
  auto note_id = text_member(*created_body, "id");
  // The id is needed twice below, for attaching the tags and for the local record.
  if (!note_id) return core::fail("Joplin note create response missing id");

  for (const auto& title : tags) {
    // Tags are attached by id, so each title is looked up first and created only when no hit
    // matches it exactly.
    auto found = joplin_request(*base, "GET", "/search", {{"query", title}, {"type", "tag"}, {"fields", "id,title"}, {"limit", "20"}}, token);
    if (!found) return core::fail(found.error());
    if (!success(*found)) return core::fail("Joplin tag search failed: HTTP " + status_with_reason(found->status));
    auto found_body = json_body(*found);
    if (!found_body) return core::fail(found_body.error());
    auto tag_id = find_joplin_tag_id(*found_body, title);
    if (!tag_id) {
      Json tag = Json{{"title", title}};
      auto made = joplin_request(*base, "POST", "/tags", {}, token, &tag);
      if (!made) return core::fail(made.error());
      if (!success(*made)) return core::fail("Joplin tag create failed: HTTP " + status_with_reason(made->status));
      auto made_body = json_body(*made);
      if (!made_body) return core::fail(made_body.error());
      tag_id = text_member(*made_body, "id");
      if (!tag_id) return core::fail("Joplin tag create response missing id");
    }
    Json attach = Json{{"id", *note_id}};
    // The tag's id stands in the path and the note's id in the body, so each call links one tag to
    // the one note.
    auto attached = joplin_request(*base, "POST", "/tags/" + *tag_id + "/notes", {}, token, &attach);
    if (!attached) return core::fail(attached.error());
    if (!success(*attached)) return core::fail("Joplin tag attach failed: HTTP " + status_with_reason(attached->status));
  }

  // Written only after the last tag is attached, so joplin-note.json stands for a note with all
  // its tags. It holds the base address but not the token.
  Json record = Json::object();
  record["baseUrl"] = *base;
  record["noteId"] = *note_id;
  record["packetKind"] = packet.packet_kind;
  record["target"] = "joplin";
  record["title"] = packet.title;
  if (auto w = write_json_pretty(folder / "joplin-note.json", record); !w) return w;
  if (auto w = write_json_pretty(folder / "packet.json", to_json(packet)); !w) return w;
  return write_markdown(folder / "README.md", "# vessamark -> Joplin\n\n- 标题：" + markdown_inline(packet.title) +
                                                  "\n- Note ID：" + markdown_inline(*note_id) + "\n- Base URL：" + *base + "\n");
}

}  // namespace vessa::desktop_shell::note_export
