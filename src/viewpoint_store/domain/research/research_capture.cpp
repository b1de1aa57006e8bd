// What the browser extension brings into a workspace: page contexts, research sessions with their
// items, sessions exported as dossier files, and evidence appended to dossiers.
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "viewpoint_store/domain/research/research_support.hpp"
#include "viewpoint_store/domain/workspaces/workspace_paths.hpp"
#include "viewpoint_store/domain/workspaces/workspace_watcher.hpp"

namespace vessa::viewpoint_store::domain::workspace_research {
namespace fs = std::filesystem;
using namespace detail;

namespace {

// The trailing space lets callers append their WHERE clause directly. The columns are what
// dossier_from_row is given to read, so the two must change together.
constexpr const char* kDossierColumns =
    "SELECT id, workspace_id, title, query, markdown, relative_path, source_file_ids_json, created_at, updated_at\n"
    "       FROM research_dossiers ";

// An absent value becomes an explicit null, so the key stays present in the stored metadata.
Json opt_json(const OptText& value) { return value ? Json(*value) : Json(nullptr); }

// A value that is no object, a missing key and a non-string entry all give nullopt. This makes it
// the counterpart of opt_json: a null written there reads back as absent here.
OptText json_text(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The first `n` characters with every line feed turned into a space.
std::string excerpt(std::string_view text, std::size_t n) {
  // The limit counts characters, not bytes, so a multi-byte character is not cut in half.
  std::string out = core::text::take_chars(text, n);
  // Excerpts are placed in Markdown list entries, where a line feed would end the line and let the
  // rest of the text start new blocks.
  for (char& c : out) {
    if (c == '\n') c = ' ';
  }
  return out;
}

// Whether an exported dossier may take this relative path: no dossier of the workspace names it and no
// file lies there.
core::Result<bool> dossier_path_free(const Connection& connection, const std::string& workspace_id,
                                     const fs::path& root, const std::string& relative) {
  // The table is asked as well as the disk, because a dossier row can name a file that is no
  // longer there, and a later write to that dossier would use the same path.
  auto taken = connection.query_row(
      "SELECT 1 FROM research_dossiers WHERE workspace_id = ?1 AND relative_path = ?2 LIMIT 1",
      {workspace_id, relative}, [](const Statement&) -> core::Result<bool> { return true; });
  if (taken) return false;
  // NotFound means no row holds the path; other errors must not be taken for a free name.
  if (!taken.error().is(core::ErrorKind::NotFound)) return core::fail(taken.error());
  std::error_code ec;
  return !fs::exists(root / relative, ec);
}

}  // namespace

// Turns a title into an ASCII file stem in two passes: each character outside letters, digits, '_'
// and '-' becomes a dash, then runs of dashes shrink to one and dashes at both ends are dropped.
// "Research Session · AI & Law" first becomes "Research-Session---AI---Law" and then
// "Research-Session-AI-Law". A title without a usable character gives an empty string, so the
// caller has to supply a fallback.
std::string safe_extension_dossier_filename(std::string_view title) {
  std::string mapped;
  // Decoding first makes a multi-byte character count as one, and the range checks then apply to
  // whole code points, so the cast to char below sees ASCII alone.
  for (char32_t c : core::text::decode_utf8(title)) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    mapped.push_back(keep ? static_cast<char>(c) : '-');
  }
  std::string joined;
  std::size_t start = 0;
  // Splits at dashes and joins the non-empty pieces. With <= the loop also runs for an empty
  // string, finds no piece and ends, since start moves one past the end each time the last piece
  // is done.
  while (start <= mapped.size()) {
    std::size_t end = mapped.find('-', start);
    if (end == std::string::npos) end = mapped.size();
    if (end > start) {
      if (!joined.empty()) joined.push_back('-');
      joined.append(mapped, start, end - start);
    }
    start = end + 1;
  }
  return joined.substr(0, std::min<std::size_t>(joined.size(), 96));  // ASCII only: bytes are characters
}

// Stores the page first, then its inbox row, then the graph node and the log entry. An error in
// the first two fails the call; the last two are best effort. The record is the stored row as read
// back, and the later steps take their id, title and URL from it.
core::Result<ExtensionPageContextRecord> create_extension_page_context(const Database& db, const OptText& workspace_id,
                                                                       ExtensionPageContextRequest request) {
  VESSA_TRY(auto workspace, resolve_workspace_id(db, workspace_id));
  VESSA_TRY(auto connection, db.connect());
  const auto& page = request.snapshot;
  // An unrecognised destination falls back to the inbox. The value is also stored as the row's
  // status, which is part of the conflict key below.
  const std::string destination =
      request.destination == "session" ? "session" : request.destination == "reader" ? "reader" : "inbox";
  const std::string title = if_empty(core::text::trim(page.title), "Untitled page");
  // The first field that is present is hashed, in the order content text, Markdown, selection,
  // URL. Presence decides, not length: an empty content text is still chosen over a filled
  // Markdown.
  const std::string hash = text_hash(page.content_text  ? *page.content_text
                                     : page.markdown    ? *page.markdown
                                     : page.selected_text ? *page.selected_text
                                                          : page.url);
  // Fields without a column of their own are kept here. The content text itself is not stored,
  // just its length in bytes, so a text of three two-byte characters counts as 6.
  Json metadata{{"author", opt_json(page.author)},
                {"contentTextLength", page.content_text ? page.content_text->size() : 0},
                {"description", opt_json(page.description)},
                {"extractedAt", page.extracted_at},
                {"imageUrls", page.image_urls},
                {"selectedText", opt_json(page.selected_text)},
                {"sessionId", opt_json(request.session_id)},
                {"source", "extension"}};
  const std::string now = core::current_timestamp();
  // Workspace, URL and status together identify a saved page. Saving it again for the same
  // destination refreshes the row, while the same URL sent to both inbox and reader gives two
  // rows. On a conflict the old id and created_at stay, as the update list leaves them out.
  VESSA_CHECK(connection.execute(
      "INSERT INTO extension_page_contexts (id, workspace_id, url, canonical_url, title, site_name, page_kind, "
      "extractor, metadata_json, markdown, text_hash, status, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
      "ON CONFLICT(workspace_id, url, status) DO UPDATE SET canonical_url = excluded.canonical_url, "
      "title = excluded.title, site_name = excluded.site_name, page_kind = excluded.page_kind, "
      "extractor = excluded.extractor, metadata_json = excluded.metadata_json, markdown = excluded.markdown, "
      "text_hash = excluded.text_hash, updated_at = excluded.updated_at",
      {new_id("epage_"), workspace, page.url, core::sqlite::param(page.canonical_url), title,
       core::sqlite::param(page.site_name), page.page_kind, page.extractor, compact(metadata),
       core::sqlite::param(page.markdown), hash, destination, now, now}));
  // The read-back goes by the conflict key, not by the id generated above, because after an update
  // the row still has its earlier id.
  VESSA_TRY(auto record, connection.query_row(
                           "SELECT * FROM extension_page_contexts WHERE workspace_id = ?1 AND url = ?2 AND status = ?3",
                           {workspace, page.url, destination}, extension_page_context_from_row));
  const OptText description = json_text(record.metadata, "description");
  // Pages captured for a session get no inbox row.
  if (destination != "session") {
    const bool reader = destination == "reader";
    const std::string stamp = core::current_timestamp();
    // The page context's id goes into workspace_file_id, which makes the conflict key one row per
    // page context and kind. The status is not in the update list, so an item the user has already
    // dealt with does not turn back to 'new' when the page is saved again.
    VESSA_CHECK(connection.execute(
        "INSERT INTO workspace_inbox_items (id, workspace_id, workspace_file_id, kind, status, title, summary, reason, "
        "relative_path, source_url, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'new', ?5, ?6, ?7, ?8, ?9, ?10, "
        "?10) ON CONFLICT(workspace_id, workspace_file_id, kind) DO UPDATE SET title = excluded.title, "
        "summary = excluded.summary, reason = excluded.reason, relative_path = excluded.relative_path, "
        "source_url = excluded.source_url, updated_at = excluded.updated_at",
        {new_id("winbox_"), record.workspace_id, record.id,
         std::string(reader ? "extension-page-reader" : "extension-page"), record.title,
         description.value_or("Extension page context"),
         std::string(reader ? "Open in Desktop Reader" : "Saved from extension Scoutwell"), record.url, record.url,
         stamp}));
  }
  // The page is saved either way; the graph only links to it, and saving the page again puts its node
  // back. Nor may the activity log's entry fail the save.
  (void)upsert_graph_node(connection, record.workspace_id, "extension_page", record.id, 0.7, record.title, description,
                          Json{{"canonicalUrl", opt_json(record.canonical_url)},
                               {"pageKind", record.page_kind},
                               {"siteName", opt_json(record.site_name)},
                               {"source", "extension_page_context"},
                               {"url", record.url}});
  (void)log_workspace_activity(connection, {record.workspace_id, "extension", "extension_page_context_saved",
                                            "extension_page_context", record.id, "Extension page context saved.",
                                            Json{{"destination", destination}, {"url", record.url}}});
  return record;
}

// Creates the session under the given id or a new one, or replaces its fields, then appends the
// items. Items are added on each call without a check for duplicates, so a client should send just
// the new ones.
core::Result<ExtensionResearchSessionRecord> upsert_extension_research_session(const Database& db,
                                                                               const OptText& workspace_id,
                                                                               ExtensionResearchSessionInput input) {
  VESSA_TRY(auto workspace, resolve_workspace_id(db, workspace_id));
  VESSA_TRY(auto connection, db.connect());
  // The id is fixed before the insert because the read-back and the item rows need it too.
  const std::string id = input.id ? *input.id : new_id("ersession_");
  const std::string now = core::current_timestamp();
  // A session id of another workspace is left alone: the update applies only within the same workspace,
  // and the read-back below then finds no row, before any item is added.
  VESSA_CHECK(connection.execute(
      "INSERT INTO extension_research_sessions (id, workspace_id, title, status, summary, metadata_json, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(id) DO UPDATE SET title = excluded.title, "
      "status = excluded.status, summary = excluded.summary, metadata_json = excluded.metadata_json, "
      "updated_at = excluded.updated_at WHERE extension_research_sessions.workspace_id = excluded.workspace_id",
      {id, workspace, input.title, input.status.value_or("active"), core::sqlite::param(input.summary),
       compact(input.metadata.value_or(Json::object())), now, now}));
  VESSA_TRY(auto record, connection.query_row("SELECT * FROM extension_research_sessions WHERE id = ?1 AND "
                                            "workspace_id = ?2",
                                            {id, workspace}, extension_research_session_from_row));
  for (const auto& item : input.items) {
    VESSA_CHECK(connection.execute(
        "INSERT INTO extension_research_session_items (id, session_id, page_context_id, item_kind, title, "
        "payload_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        {new_id("ersitem_"), id, core::sqlite::param(item.page_context_id), item.item_kind, item.title,
         compact(item.payload), now, now}));
  }
  return record;
}

// Builds the Markdown from the session and its items, finds a file name nobody holds, then commits
// row, session status and file through commit_with_file. Exporting the same session again makes
// another dossier with its own id and file, because the status is not checked here.
core::Result<DesktopResearchDossier> export_extension_research_session_to_dossier(const Database& db,
                                                                                  const OptText& workspace_id,
                                                                                  const std::string& session_id) {
  VESSA_TRY(auto workspace, resolve_workspace_id(db, workspace_id));
  VESSA_TRY(auto connection, db.connect());
  // The lookup includes the workspace, so a session of another workspace cannot be exported
  // through this one. The status update further down relies on this check and matches by id alone.
  VESSA_TRY(auto session, connection.query_row("SELECT * FROM extension_research_sessions WHERE id = ?1 AND "
                                             "workspace_id = ?2",
                                             {session_id, workspace}, extension_research_session_from_row));
  struct Item {
    std::string title;
    Json payload;
  };
  // Items sent in one upsert share a time stamp; the row order keeps them as they were sent.
  VESSA_TRY(auto items, connection.query_all(
                          "SELECT title, payload_json FROM extension_research_session_items WHERE session_id = ?1 "
                          "ORDER BY " + stamp_order_key("created_at") + " ASC, rowid ASC",
                          {session_id}, [](const Statement& row) -> core::Result<Item> {
                            VESSA_TRY(auto title_at, row.column_index("title"));
                            VESSA_TRY(auto payload_at, row.column_index("payload_json"));
                            VESSA_TRY(auto title, row.get_text(title_at));
                            VESSA_TRY(auto payload, row.get_text(payload_at));
                            // A payload that cannot be parsed becomes an empty object; the item
                            // then appears in the dossier by its title, without link or excerpt.
                            return Item{std::move(title), parse_or(payload, Json::object())};
                          }));
  const std::string title = "Research Session \u00b7 " + session.title;
  std::string markdown = "# " + title + "\n\n";
  if (session.summary && !core::text::is_blank(*session.summary)) {
    markdown += "## Summary\n\n" + std::string(core::text::trim(*session.summary)) + "\n\n";
  }
  markdown += "## Session Sources\n\n";
  for (const auto& item : items) {
    const OptText url = json_text(item.payload, "url");
    // An item without a URL is listed as plain text, since an empty link target would lead
    // nowhere.
    if (url && !url->empty()) {
      markdown += "- [" + item.title + "](" + *url + ")\n";
    } else {
      markdown += "- " + item.title + "\n";
    }
    if (const OptText selected = json_text(item.payload, "selectedText")) {
      markdown += "  - " + excerpt(*selected, 360) + "\n";
    }
  }
  // This heading is the text append_extension_dossier_evidence looks for, so the two spellings
  // have to match; otherwise the first capture would add a second section.
  markdown += "\n## Evidence Inbox\n\n";

  VESSA_TRY(auto root, workspace_root_path(db, workspace));
  // A `dossiers` link that leaves the workspace is refused: nothing of ours is written outside it.
  const fs::path folder = root / "dossiers";
  VESSA_CHECK(create_workspace_folder(root, folder));

  // Every title in a script other than Latin reduces to the same stem: a name another dossier (or any
  // file) already holds gets a suffix from the new dossier's id, so no export replaces another's file.
  const std::string id = new_id("wdossier_");
  const std::string stem = if_empty(safe_extension_dossier_filename(title), "extension-research-session");
  fs::path file = folder / (stem + ".md");
  VESSA_TRY(auto free, dossier_path_free(connection, workspace, root, relative_to_root(file, root)));
  // Tries up to three names. If "Research-Session.md" is taken and the id ends in 7K3M9QRT, the
  // next is "Research-Session-7k3m9qrt.md"; if that is taken as well, the whole id part is used.
  // The lower case keeps the suffix uniform in file names.
  if (!free) {
    const std::string ulid = id.substr(std::string("wdossier_").size());
    file = folder / (stem + "-" + core::text::ascii_lower(ulid.substr(ulid.size() - 8)) + ".md");
    VESSA_TRY(auto still_free, dossier_path_free(connection, workspace, root, relative_to_root(file, root)));
    if (!still_free) file = folder / (stem + "-" + core::text::ascii_lower(ulid) + ".md");
  }
  // The target is settled before the transaction begins, so a refused path ends the export with
  // nothing stored.
  VESSA_TRY(auto target, workspace_write_target(root, file));
  // Must follow the choice of name above, since this is the path the row will hold. Later appends
  // join it to the workspace root to find the file again.
  const std::string relative = relative_to_root(file, root);

  // The row, the session's status and the file are stored together or not at all.
  const std::string now = core::current_timestamp();
  // The folder and name lookups are done by now, which keeps the time the transaction is open
  // short.
  VESSA_TRY(auto transaction, core::sqlite::Transaction::begin(connection));
  VESSA_CHECK(connection.execute(
      "INSERT INTO research_dossiers (id, workspace_id, title, query, markdown, relative_path, source_file_ids_json, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, '[]', ?7, ?8)",
      {id, workspace, title, session.title, markdown, relative, now, now}));
  VESSA_CHECK(connection.execute(
      "UPDATE extension_research_sessions SET status = 'exported', updated_at = ?2 WHERE id = ?1", {session_id, now}));
  // The result has two levels: the first check covers a failed commit, the second a failed file
  // write. Leaving out the second would report success for a dossier that was not written.
  VESSA_TRY(auto written, commit_with_file(transaction, target, markdown));
  VESSA_CHECK(written);
  // Committed: the activity log is a best-effort note whose failure must not fail the export.
  (void)log_workspace_activity(connection,
                               {workspace, "extension", "research_session_exported", "research_dossier", id,
                                "Extension research session exported to dossier.", Json{{"sessionId", session.id}}});
  // The answer is read from the database, so the caller gets the dossier as it was committed.
  return domain::dossier_by_id(connection, id);
}

// Takes the dossier's present text, adds the entry at its end and stores the result in both row
// and file. The dossier must belong to the resolved workspace, otherwise the lookup fails and
// nothing is written.
core::Result<DesktopResearchDossier> append_extension_dossier_evidence(const Database& db, const OptText& workspace_id,
                                                                       ExtensionDossierEvidenceRequest request) {
  VESSA_TRY(auto workspace, resolve_workspace_id(db, workspace_id));
  VESSA_TRY(auto connection, db.connect());
  // The read, the append and the write-back hold the write lock together, so a concurrent change of
  // the same dossier (a task completion, another capture) is not lost.
  VESSA_TRY(auto locked, core::sqlite::Transaction::begin(connection));
  VESSA_TRY(auto dossier, connection.query_row(std::string(kDossierColumns) + "WHERE id = ?1 AND workspace_id = ?2",
                                             {request.dossier_id, workspace}, dossier_from_row));
  // Stays empty for a dossier without a path, or when the workspace root cannot be looked up; the
  // evidence then goes to the database row alone. A path that workspace_write_target refuses fails
  // the call instead.
  std::optional<fs::path> file;
  if (dossier.relative_path) {
    if (auto root = workspace_root_path(db, dossier.workspace_id)) {
      VESSA_TRY(auto target, workspace_write_target(*root, *root / *dossier.relative_path));
      file = std::move(target);
    }
  }
  // Starts from the file when it can be read, so changes made to it in an editor survive the
  // append and reach the row as well.
  std::string markdown = dossier_base_text(file, dossier.markdown);
  // The search just decides whether a heading is needed first; the entry itself goes to the end of
  // the text in both cases.
  if (markdown.find("## Evidence Inbox") == std::string::npos) markdown += "\n## Evidence Inbox\n\n";
  markdown += "- **" + request.title + "** \u00b7 " + request.url + "\n";
  markdown += "  - Captured: " + core::current_timestamp() + "\n";
  // The selection is preferred to the page's Markdown, and by presence: a selection that is given
  // but blank trims to nothing and leaves out the evidence line, even if Markdown is there.
  const std::string evidence(core::text::trim(request.selected_text ? *request.selected_text
                                              : request.markdown    ? *request.markdown
                                                                    : std::string()));
  if (!evidence.empty()) markdown += "  - Evidence: " + excerpt(evidence, 800) + "\n";
  if (request.note && !core::text::is_blank(*request.note)) {
    markdown += "  - Note: " + std::string(core::text::trim(*request.note)) + "\n";
  }
  if (request.selector && !core::text::is_blank(*request.selector)) {
    markdown += "  - Selector: `" + std::string(core::text::trim(*request.selector)) + "`\n";
  }
  // The blank line separates this entry from the next capture, which is appended directly after
  // it.
  markdown += "\n";
  VESSA_CHECK(connection.execute("UPDATE research_dossiers SET markdown = ?2, updated_at = ?3 WHERE id = ?1",
                                    {dossier.id, markdown, core::current_timestamp()}));
  // The row update above is still uncommitted here; commit_with_file writes the file and then
  // commits through the same transaction.
  VESSA_TRY(auto written, commit_with_file(locked, file, markdown));
  VESSA_CHECK(written);
  // Committed: the activity log is a best-effort note whose failure must not fail the evidence.
  (void)log_workspace_activity(
      connection, {workspace, "extension", "dossier_evidence_added", "research_dossier", dossier.id,
                   "Extension evidence added to dossier.", Json{{"title", request.title}, {"url", request.url}}});
  return domain::dossier_by_id(connection, dossier.id);
}

}  // namespace vessa::viewpoint_store::domain::workspace_research
