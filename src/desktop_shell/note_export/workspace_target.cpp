// The current-workspace road of the note-packet dispatcher: the note goes into the workspace, is
// indexed there, refreshes the workspace's material and becomes a captured article unless one exists.
#include <cstdio>
#include <utility>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "desktop_shell/note_export/helpers.hpp"
#include "desktop_shell/note_export/markdown.hpp"
#include "desktop_shell/note_export/note_export.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/library/articles.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_sync.hpp"
#include "viewpoint_store/domain/research/research_sync.hpp"
#include "viewpoint_store/domain/workspaces/workspaces.hpp"

namespace vessa::desktop_shell::note_export {
namespace fs = std::filesystem;
namespace store = viewpoint_store;
namespace domain = viewpoint_store::domain;
using viewpoint_store::Database;
namespace text = core::text;

namespace {
// Diagnostics go to stderr and do not affect the result of the export.
void diagnostic(const std::string& line) { std::fprintf(stderr, "[export_note_packet] %s\n", line.c_str()); }

// None, or Some("text") with quotes and control characters escaped; long texts cut at 50 bytes.
std::string shown(const std::optional<std::string>& value, bool cut = false) {
  if (!value) return "None";
  std::string v = *value;
  // Steps back from byte 50 while it points at a UTF-8 continuation byte, so no character is
  // split. In a text of three-byte characters byte 50 is the last byte of the 17th, so the cut
  // moves to 48 and keeps 16. The size test guarantees that index 50 exists.
  if (cut && v.size() > 50) {
    std::size_t end = 50;
    while (end > 0 && (static_cast<unsigned char>(v[end]) & 0xC0) == 0x80) --end;
    v = v.substr(0, end) + "...";
  }
  std::string out = "Some(\"";
  char hex[8];
  // Iterating as unsigned char keeps bytes from 0x80 up out of the control range, so UTF-8 text
  // passes through unescaped.
  for (unsigned char c : v) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(hex, sizeof hex, "\\u{%x}", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\")";
}

// Tells a missing key (nullopt) from a key with an empty value (an empty string).
std::optional<std::string> field(const std::map<std::string, std::string>& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> non_empty(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}
}  // namespace

// Takes the packet by value because the workspace fields are overwritten below. Once the note is
// written, only two later steps can still fail the call: the search for a duplicate article and
// the update of the shell state. Trouble with indexing, the derived views, creating the article or
// linking it leaves the export successful.
core::Result<DesktopNoteExportResult> export_note_packet_to_workspace(DesktopNotePacketExportPayload packet) {
  auto state = read_shell_state();
  if (!state) return core::fail(state.error());
  const std::string db = state->storage.db_path;

  std::optional<domain::DesktopWorkspaceRecord> workspace;
  // A packet that names a workspace goes there or fails. It does not fall back to the active one,
  // which would put the note in a place the sender did not choose. Only a missing or blank id
  // means "the active workspace".
  if (packet.workspace_id && !text::is_blank(*packet.workspace_id)) {
    auto connection = store::local_connection(db);
    if (!connection) return core::fail(connection.error());
    auto found = domain::get_workspace_by_id(*connection, *packet.workspace_id);
    if (!found) return core::fail(found.error());
    // Two layers to unwrap: the outer one says whether the lookup worked, the inner one whether a
    // workspace was found.
    if (!*found) return core::fail("WORKSPACE_NOT_FOUND: 找不到原工作区 " + *packet.workspace_id + "，队列项已保留");
    workspace = std::move(*found);
  } else {
    auto active = domain::get_active_workspace(Database(db));
    if (!active) return core::fail(active.error());
    if (!*active) return core::fail("NO_ACTIVE_WORKSPACE: 请先在桌面端配置并激活工作区");
    workspace = std::move(*active);
  }
  // Tested for both ways of finding the workspace, and before any folder is created.
  if (workspace->status != "available") return core::fail("WORKSPACE_UNAVAILABLE: 当前工作区不可用（" + workspace->status + "）");

  std::string subdir;
  // An explicit subfolder wins as it stands. Otherwise the kind decides: with a default of
  // "inbox", a "clip" goes to "inbox/highlights", an "ai-draft" to "inbox/ai" and an unlisted kind
  // to "inbox" itself.
  if (packet.target_subdir && !text::is_blank(*packet.target_subdir)) {
    subdir = *packet.target_subdir;
  } else if (packet.packet_kind == "clip" || packet.packet_kind == "highlight-batch") {
    subdir = workspace->default_clip_subdir + "/highlights";
  } else if (packet.packet_kind == "ai-draft" || packet.packet_kind == "markdown-conversation") {
    subdir = workspace->default_clip_subdir + "/ai";
  } else {
    subdir = workspace->default_clip_subdir;
  }
  // Replaces whatever the packet said with the workspace actually resolved. This has to happen
  // before the write, since the writer works from the packet.
  packet.workspace_id = workspace->id;
  packet.workspace_name = workspace->name;
  packet.workspace_path_snapshot = workspace->root_path;
  packet.target_subdir = subdir;
  // Unlike the fields above, an asset folder given by the packet is kept.
  if (!packet.asset_subdir || text::is_blank(*packet.asset_subdir)) packet.asset_subdir = workspace->default_asset_subdir;

  const fs::path root(workspace->root_path);
  std::error_code ec;
  // An existing folder is not an error here, so the root is created only when it is missing.
  fs::create_directories(root, ec);
  if (ec) return core::fail(core::files::os_error_text(ec.value()));
  // The root is the user's folder: no packet files at its top, and no file of theirs replaced.
  auto note = write_note_packet_markdown_export(root, packet, {.inside_user_folder = true});
  if (!note) return core::fail(note.error());

  // Stays empty when indexing fails or yields nothing, so callers must accept a successful result
  // without a file id.
  std::optional<std::string> file_id;
  auto indexed = domain::index_workspace_file_after_write(Database(db), workspace->id, *note);
  if (!indexed) {
    diagnostic("FAILED to index workspace file: " + indexed.error());
  } else if (!*indexed) {
    diagnostic("index returned None for path=" + note->string());
  } else {
    diagnostic("indexed workspace file: id=" + (*indexed)->id + " path=" + (*indexed)->relative_path);
    file_id = (*indexed)->id;
  }
  // Derived views, brought up to date again by every scan: the note is written either way.
  (void)domain::sync_workspace_intelligence(Database(db), workspace->id);
  (void)domain::sync_workspace_research(Database(db), workspace->id);

  // The full path is the fallback when no relative one can be made. Separators are then unified,
  // so "inbox\a.md" and "inbox/a.md" give the same key, "articles/inbox/a.md". The same string is
  // used for the links below.
  std::string relative = note->string();
  if (auto rel = domain::workspace_relative_path(root, *note)) relative = *rel;
  for (auto& c : relative)
    if (c == '\\') c = '/';
  const std::string key = "articles/" + relative;
  const std::string source = packet.source_url.value_or("");

  // An empty address or key is no key at all: it would match every article without one.
  auto duplicate = domain::find_duplicate_article(store::Database(db), non_empty(packet.source_url), non_empty(key));
  // A failed search ends the export here: going on without an answer could register the same
  // article twice.
  if (!duplicate) return core::fail(duplicate.error());
  if (*duplicate) {
    if ((*duplicate)->by == domain::DuplicateArticleMatch::By::SourceUrl)
      diagnostic("skipping duplicate article by URL: id=" + (*duplicate)->article_id + " url=" + source);
    else
      diagnostic("skipping duplicate article by markdown_key: id=" + (*duplicate)->article_id + " key=" + key);
    // The note was written even though the article exists, so the new file is attached to the
    // existing article instead of creating another.
    if (auto linked = domain::link_workspace_file_to_entity(Database(db), workspace->id, relative, "LOCAL_ARTICLE",
                                                            (*duplicate)->article_id);
        !linked) {
      diagnostic("FAILED to link workspace file to article: " + linked.error());
    }
  } else {
    diagnostic("registering new article: title=" + packet.title + " url=" + source);
    // Prefers the file as written to the packet's Markdown, so the metadata below describes what
    // is on disk. If the file cannot be read back, the packet's text stands in.
    auto written = core::files::read_file(*note);
    const std::string body = written ? *written : packet.markdown;
    const auto front = parse_second_frontmatter(body);
    // Each value is optional. A key missing from the front matter stays absent in the record,
    // except for the summary, which becomes an empty string.
    const auto author = field(front, "author"), created = field(front, "created"), description = field(front, "description"),
               url = field(front, "url"), cover = field(front, "cover");
    const auto images = extract_image_keys_from_markdown(body);
    diagnostic("article metadata - author: " + shown(author) + ", published_at: " + shown(created) +
               ", description: " + shown(description, true) + ", cover: " + shown(cover, true) +
               ", images: " + std::to_string(images.size()));
    domain::NewArticleCapture capture;
    capture.title = packet.title;
    capture.author_string = author;
    capture.source_url = source;
    // The address in the front matter takes precedence over the packet's source address.
    capture.canonical_url = url ? url : std::optional(source);
    capture.site_name = packet.source_label;
    capture.published_at = created;
    capture.summary = description.value_or("");
    capture.markdown_key = key;
    capture.image_keys = images;
    capture.cover_image_url = cover;
    // The link needs the new article's id, so it is made only after creation succeeded. If the
    // creation fails, the file stays in the workspace without an article.
    auto article = domain::create_local_article_capture(store::Database(db), capture);
    if (!article) {
      diagnostic("failed to create article: " + article.error());
    } else {
      diagnostic("linking workspace file to article: file=" + relative + " article_id=" + article->id);
      if (auto linked = domain::link_workspace_file_to_entity(Database(db), workspace->id, relative, "LOCAL_ARTICLE",
                                                              article->id);
          !linked) {
        diagnostic("FAILED to link workspace file to article: " + linked.error());
      }
    }
  }

  // Only the export time changes: a fresh read keeps what other writers did meanwhile.
  auto recorded = update_shell_state([](DesktopShellState& s) { s.storage.last_exported_at = core::current_timestamp(); });
  if (!recorded) return core::fail(recorded.error());

  DesktopNoteExportResult result;
  result.ok = true;
  result.message = "当前内容已保存到工作区 " + workspace->name + "。";
  // A path may hold bytes that are not valid UTF-8, so it is converted to displayable text, which
  // need not match the path on disk byte for byte.
  result.path = text::lossy_utf8(note->string());
  result.target = "current-workspace";
  result.target_label = "当前工作区";
  result.file_id = std::move(file_id);
  return result;
}

}  // namespace vessa::desktop_shell::note_export
