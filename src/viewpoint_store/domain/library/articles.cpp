/*
 * Stores captured web articles in local_article_captures and finds the Markdown text that belongs
 * to a key. The functions open a connection from the Database they are given and hand failures
 * back as a core::Result or core::Status. Reading Markdown tries its sources in a fixed order: a
 * file in the folder beside the database, the summary column, then files under the workspace
 * roots. The key's text is checked before the disk is touched, and try_candidate then checks where
 * the file it found really lies. Writes run inside write_together or an explicit transaction.
 */
#include "viewpoint_store/domain/library/articles.hpp"

#include <cstdio>
#include <iostream>
#include <system_error>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/library/library_common.hpp"
#include "viewpoint_store/lookups.hpp"
#include "viewpoint_store/rag/index.hpp"

namespace vessa::viewpoint_store::domain {
namespace sql = core::sqlite;
namespace fs = std::filesystem;

namespace {

// Required at the start of a Markdown key and cut off before the key is joined to a folder:
// "articles/a/b.md" leaves the remainder "a/b.md".
constexpr std::string_view kArticlesPrefix = "articles/";

std::string shown(const std::optional<std::string>& value) { return value ? *value : std::string("(none)"); }

void diag(const std::string& line) { std::cerr << "[read_local_article_markdown] " << line << '\n'; }

// The key's remainder after "articles/" must stay below the folder it is joined to.
bool remainder_is_contained(std::string_view remainder) {
  // This check works on the text alone and never touches the disk; links on the disk are the
  // business of lies_inside.
  fs::path relative{std::string(remainder)};
  // Joining an absolute path with operator/ drops the left side, so a remainder such as
  // "/tmp/x.md" would replace the root instead of extending it.
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) return false;
  // Whole path components are compared, so "a..b.md" passes while "a/../b.md" is refused.
  for (const auto& part : relative) {
    if (part == "..") return false;
  }
  return true;
}

// Resolves links and dots on both paths, then asks whether the root's components are a prefix of
// the file's. Both paths must exist; a path that cannot be resolved counts as not inside.
bool lies_inside(const fs::path& file, const fs::path& root) {
  std::error_code ec;
  fs::path real_file = fs::canonical(file, ec);
  if (ec) return false;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return false;
  auto f = real_file.begin();
  // Comparing component by component keeps "/data/articles-old/x.md" out of "/data/articles",
  // which a plain string prefix test would let in. A file path that runs out before the root does
  // is outside too.
  for (auto r = real_root.begin(); r != real_root.end(); ++r, ++f) {
    if (f == real_file.end() || *f != *r) return false;
  }
  return true;
}


// One candidate file under one root: missing (try the next), or the whole read's outcome.
std::optional<core::Result<std::string>> try_candidate(const fs::path& root, std::string_view remainder) {
  fs::path candidate = root / std::string(remainder);
  diag("checking file: " + candidate.string());
  std::error_code ec;
  // The system would see a name with a NUL byte cut short there, i.e. some other file.
  const bool names_a_file = remainder.find('\0') == std::string_view::npos;
  // A file that exists but resolves to a place outside the root is treated exactly like a missing
  // one, so the caller moves on to its next source.
  if (!names_a_file || !fs::exists(candidate, ec) || !lies_inside(candidate, root)) {
    diag("file does not exist");
    return std::nullopt;
  }
  diag("file exists, reading content...");
  auto content = core::files::read_file(candidate);
  // A read failure is returned as a filled optional that holds an error. The caller therefore
  // stops there, where nullopt would have sent it to the next source.
  if (!content) return core::Result<std::string>(core::fail("failed to read markdown file " + candidate.string() + ": " + content.error()));
  // Not text we can hand on: the next source (the summary, a workspace copy) may still answer.
  if (!core::text::is_valid_utf8(*content)) {
    diag("file is not valid UTF-8");
    return std::nullopt;
  }
  return core::Result<std::string>(std::move(*content));
}

}  // namespace

core::Result<std::vector<DesktopLocalArticleRecord>> list_local_articles(const Database& db, std::uint64_t limit,
                                                                         std::uint64_t cap) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  // rowid settles the order of rows with equal created_at, the earlier row first, so ties at the
  // limit are cut the same way on repeated calls.
  std::string query = "SELECT " + std::string(article_table().select_list) +
                      " FROM local_article_captures ORDER BY " + core::timestamp_order_sql("created_at") + " DESC, rowid ASC LIMIT ?1";
  return connection->query_all(query, {clamp_limit(limit, cap)}, row_to_article);
}

core::Result<std::optional<DuplicateArticleMatch>> find_duplicate_article(
    const Database& db, const std::optional<std::string>& source_url, const std::optional<std::string>& markdown_key) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  // Keeps three outcomes apart: an error when the query fails, an empty optional when no row
  // matches, and the id of the first row otherwise.
  auto first_id = [&](std::string_view query, const std::string& value) -> core::Result<std::optional<std::string>> {
    auto rows = connection->query_all(query, {value}, [](const sql::Statement& row) { return row.get_text(0); });
    if (!rows) return core::fail(rows.error());
    if (rows->empty()) return std::optional<std::string>();
    return std::optional<std::string>(rows->front());
  };
  // A URL match returns before the key is looked at. If the URL belongs to article A and the key
  // to article B, the answer is A, marked SourceUrl.
  if (source_url) {
    auto found = first_id("SELECT id FROM local_article_captures WHERE source_url = ?1 LIMIT 1", *source_url);
    if (!found) return core::fail(found.error());
    // The outer layer of found is the query's success and the inner one the match, hence the two
    // dereferences to reach the id.
    if (*found) return DuplicateArticleMatch{DuplicateArticleMatch::By::SourceUrl, **found};
  }
  if (markdown_key) {
    auto found = first_id("SELECT id FROM local_article_captures WHERE markdown_key = ?1 LIMIT 1", *markdown_key);
    if (!found) return core::fail(found.error());
    if (*found) return DuplicateArticleMatch{DuplicateArticleMatch::By::MarkdownKey, **found};
  }
  return std::optional<DuplicateArticleMatch>();
}

core::Result<DesktopLocalArticleRecord> create_local_article_capture(const Database& db,
                                                                     const NewArticleCapture& capture) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());

  DesktopLocalArticleRecord record;
  record.id = core::new_ulid();
  record.title = capture.title;
  record.author_string = capture.author_string;
  record.source_url = capture.source_url;
  record.canonical_url = capture.canonical_url;
  record.site_name = capture.site_name;
  record.published_at = capture.published_at;
  record.summary = capture.summary;
  record.markdown_key = capture.markdown_key;
  record.image_keys = capture.image_keys;
  record.cover_image_url = capture.cover_image_url;
  record.created_at = core::current_timestamp();
  // Copied rather than read from the clock again, so a new row has two equal stamps.
  record.updated_at = record.created_at;
  record.sync_status = "PENDING_PUSH";
  // A fresh ULID, not a digest of the content: capturing the same page twice gives two different
  // values.
  record.version_hash = "article-" + core::new_ulid();

  const auto& table = article_table();
  // The values and the insert clause come from the same table description, which keeps columns and
  // parameters in step. A record that cannot be bound fails here, before the write begins.
  auto values = table.bound_values(record);
  if (!values) return core::fail(values.error());
  const std::string insert = "INSERT INTO local_article_captures " + table.insert_clause;
  return write_together(*connection, [&]() -> core::Result<DesktopLocalArticleRecord> {
    // Article captures have no full-text rows or vectors of their own.
    if (auto inserted = connection->execute(insert, *values); !inserted)
      return core::fail(inserted.error());
    return record;
  });
}

core::Status replace_local_articles(const Database& db, const std::vector<DesktopLocalArticleRecord>& records) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  {
    // An early return below leaves the transaction uncommitted, which undoes the DELETE, so a
    // failure halfway keeps the old articles. An empty list of records is valid and clears the
    // table.
    auto transaction = sql::Transaction::begin(*connection);
    if (!transaction) return core::fail(transaction.error());
    auto cleared = connection->execute("DELETE FROM local_article_captures");
    if (!cleared) return core::fail(cleared.error());
    const auto& table = article_table();
    // If two received records clash on a unique key, the later one takes the place of the earlier
    // instead of failing the whole replacement.
    const std::string insert = "INSERT OR REPLACE INTO local_article_captures " + table.insert_clause;
    for (const auto& record : records) {
      auto values = table.bound_values(record);
      if (!values) return core::fail(values.error());
      auto written = connection->execute(insert, *values);
      if (!written) return core::fail(written.error());
    }
    // The index is rebuilt inside the same transaction: the rows and their index commit together.
    if (auto indexed = rag::refresh_local_rag_indexes(*connection); !indexed) return indexed;
    return transaction->commit();
  }
}

core::Result<std::string> read_local_article_markdown(const Database& db, const std::string& markdown_key) {
  diag("RAW ARGS - markdown_key: " + markdown_key + ", db_path: " + shown(db.given()));
  const std::string& key = markdown_key;
  // The plain text tests miss two forms that remainder_is_contained catches: "articles/.." has no
  // "../" in it, and "articles//x.md" leaves the absolute remainder "/x.md".
  if (key.empty() || key.starts_with("/") || key.starts_with("..") || key.find("../") != std::string::npos ||
      (key.starts_with(kArticlesPrefix) && !remainder_is_contained(std::string_view(key).substr(kArticlesPrefix.size())))) {
    std::string error = "invalid markdown key: " + key;
    diag("validation failed: " + error);
    return core::fail(error);
  }
  // Runs second, so the message tells the cases apart: an empty key is an "invalid markdown key",
  // while "notes/a.md" is an "invalid markdown key format".
  if (!key.starts_with(kArticlesPrefix) || !key.ends_with(".md")) {
    std::string error = "invalid markdown key format: " + key;
    diag("format check failed: " + error);
    return core::fail(error);
  }
  // A view into the caller's string, which outlives this call.
  const std::string_view remainder = std::string_view(key).substr(kArticlesPrefix.size());

  auto path = db.path();
  if (!path) return core::fail(path.error());
  diag("db_path: " + path->string());

  // The bridge keeps the captured Markdown itself in "articles" next to the database.
  fs::path captured_root = path->parent_path() / "articles";
  // A filled result ends the search, whether it holds the text or a read error; nullopt goes on to
  // the database.
  if (auto found = try_candidate(captured_root, remainder)) return std::move(*found);

  // Opened only now, so a hit in the captured folder needs no connection. It uses the path
  // resolved above, the same one the folder was derived from.
  auto connection = Database(*path).connect();
  if (!connection) return core::fail(connection.error());

  diag("querying local_article_captures for key: " + key);
  auto summary = connection->query_all("SELECT summary FROM local_article_captures WHERE markdown_key = ?1", {key},
                                       [](const sql::Statement& row) { return row.get_opt_text(0); });
  // A failed query, no matching row and a null summary all take the else branch and go on to the
  // workspaces. With several matching rows, the first one decides.
  if (summary && !summary->empty() && summary->front().has_value()) {
    const std::string& text = *summary->front();
    diag("found article, content length: " + std::to_string(text.size()));
    // Blankness is only tested here; a summary that passes is returned untrimmed.
    if (!core::text::is_blank(text)) {
      diag("returning content from summary field");
      return text;
    }
    diag("content is empty in summary field");
  } else {
    diag("no article found with markdown_key: " + key);
  }

  diag("checking workspace directories...");
  auto statement = connection->prepare("SELECT root_path FROM workspaces WHERE root_path IS NOT NULL");
  if (!statement) return core::fail(statement.error());
  std::vector<std::string> roots;
  while (true) {
    auto more = statement->step();
    // A failing step ends the loop just as the last row does, and the roots gathered so far are
    // still tried.
    if (!more || !*more) break;
    auto root = statement->get_text(0);
    if (root) roots.push_back(std::move(*root));
  }
  diag("found " + std::to_string(roots.size()) + " workspaces");
  for (const auto& root : roots) {
    // The root is joined with the remainder, without "articles/": for "articles/a/b.md" and the
    // root "/w" the file is "/w/a/b.md". The first workspace that yields a result wins.
    if (auto found = try_candidate(fs::path(root), remainder)) return std::move(*found);
  }
  std::string error = "markdown content not found for key: " + key + " (no local file and no summary in database)";
  diag("ERROR: " + error);
  return core::fail(error);
}

core::Result<DesktopLocalArticleRecord> update_local_article_ingest_result(const Database& db,
                                                                           const std::string& article_id,
                                                                           const ArticleIngestResult& result) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  const std::string now = core::current_timestamp();
  // The answer is the row this update left, not one another writer changed in between.
  return write_together(*connection, [&]() -> core::Result<DesktopLocalArticleRecord> {
    // ?6 is bound once and used twice, so remote_updated_at and updated_at get the same instant.
    // Fields absent from the result overwrite earlier values with null, so an old remote message
    // does not linger.
    auto updated = connection->execute(
        "UPDATE local_article_captures SET latest_ingest_id = ?1, remote_entity_type = ?2, remote_entity_id = ?3, "
        "remote_status = ?4, remote_message = ?5, remote_updated_at = ?6, updated_at = ?6 WHERE id = ?7",
        {sql::param(result.latest_ingest_id), sql::param(result.remote_entity_type),
         sql::param(result.remote_entity_id), sql::param(result.remote_status), sql::param(result.remote_message), now,
         article_id});
    if (!updated) return core::fail(updated.error());
    // An UPDATE for an unknown id succeeds without changing a row, so the outcome for such an id
    // is left to this lookup.
    return article_lookup(*connection, article_id);
  });
}

}  // namespace vessa::viewpoint_store::domain
