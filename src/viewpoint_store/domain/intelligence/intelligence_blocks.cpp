#include "viewpoint_store/domain/intelligence/intelligence_blocks.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/workspaces/workspace_indexer.hpp"
#include "viewpoint_store/domain/workspaces/workspace_text.hpp"
#include "viewpoint_store/rag/unicode.hpp"
#include "viewpoint_store/domain/workspaces/workspace_paths.hpp"

namespace vessa::viewpoint_store::domain {
namespace sql = core::sqlite;
namespace text = core::text;

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// `bytes_hash`: given the content hash of the bytes read.
core::Result<std::string> read_utf8(const std::string& path, std::string* bytes_hash = nullptr) {
  auto bytes = read_regular_file(path);
  if (!bytes) return core::fail(bytes.error());
  if (bytes_hash) *bytes_hash = hash_content(*bytes);
  // The text the indexer reads from the same bytes (UTF-16 decoded, NUL bytes as spaces).
  auto decoded = text_file_content(*bytes);
  if (!decoded) return core::fail("stream did not contain valid UTF-8");
  return std::move(*decoded);
}

// Markdown body: only an opening "---" + LF counts, and the body starts right after the next
// LF + "---"; an unclosed block keeps the whole text.
std::string without_front_matter(std::string text) {
  if (!starts_with(text, "---\n")) return text;
  const auto close = text.find("\n---", 4);
  if (close == std::string::npos) return text;
  return text.substr(close + 4);
}

std::string metadata_text(const DesktopWorkspaceFileRecord& file) {
  return file_title(file) + "\n" + file.relative_path + "\n" + file.source_url.value_or("");
}

core::Result<std::vector<DesktopWorkspaceFileBlock>> stored_blocks(const sql::Connection& connection,
                                                                   const std::string& file_id) {
  return connection.query_all("SELECT * FROM workspace_file_blocks WHERE workspace_file_id = ?1 ORDER BY ordinal ASC",
                              {file_id}, block_from_row);
}

// The reader text of `file`; `bytes_hash` as in read_utf8, for the kinds read straight from the bytes.
core::Result<std::string> reader_text(const DesktopWorkspaceFileRecord& file, std::string* bytes_hash);

core::Status delete_blocks(const sql::Connection& connection, const std::string& file_id) {
  auto done = connection.execute("DELETE FROM workspace_file_blocks WHERE workspace_file_id = ?1", {file_id});
  if (!done) return core::fail(done.error());
  return {};
}


// The full-text rows of every file, by file id. The table's file_id column has no index, so a delete
// or count by file id reads the whole table: this reads it once for all the files written in one
// transaction. Taken again when another connection has committed since; this connection's own
// writes are noted as they are made.
class SearchRows {
 public:
  explicit SearchRows(const sql::Connection& connection) : connection_(connection) {}

  // False when the table cannot be read; the caller then works by file id.
  bool load() {
    auto version = connection_.query_row("PRAGMA data_version", {},
                                         [](const sql::Statement& row) { return row.get_i64(0); });
    if (version && loaded_ == *version) return true;
    auto rows = connection_.query_all(
        "SELECT rowid, file_id FROM rag_workspace_files_fts", {},
        [](const sql::Statement& row) -> core::Result<std::pair<std::int64_t, std::optional<std::string>>> {
          auto rowid = row.get_i64(0);
          if (!rowid) return core::fail(rowid.error());
          auto id = row.get_opt_text(1);
          if (!id) return std::pair{*rowid, std::optional<std::string>()};  // not a text id: no file's row
          return std::pair{*rowid, std::move(*id)};
        });
    loaded_.reset();
    by_file_.clear();
    if (!rows) return false;
    for (auto& [rowid, id] : *rows) {
      if (id) by_file_[std::move(*id)].push_back(rowid);
    }
    if (version) loaded_ = *version;
    return true;
  }
  void forget() { loaded_.reset(); }
  std::vector<std::int64_t>& of(const std::string& file_id) { return by_file_[file_id]; }

 private:
  const sql::Connection& connection_;
  std::optional<std::int64_t> loaded_;  // data_version the map was read at
  std::unordered_map<std::string, std::vector<std::int64_t>> by_file_;
};

// The file's full-text row replaced by one made from `prepared`; failures do not undo the blocks.
void replace_search_row(const sql::Connection& connection, const DesktopWorkspaceFileRecord& file,
                        const Prepared& prepared, const std::string& stamp, SearchRows& search) {
  const bool mapped = search.load();
  // A file with no text of its own keeps the row the indexer wrote (title, path and extraction
  // note): replacing it with an empty or bare-metadata row would make the file harder to find.
  if (text::is_blank(prepared.body) || prepared.body == metadata_text(file)) {
    bool existing = false;
    if (mapped) {
      existing = !search.of(file.id).empty();
    } else {
      auto count = connection.query_row("SELECT COUNT(*) FROM rag_workspace_files_fts WHERE file_id = ?1", {file.id},
                                        [](const sql::Statement& row) { return row.get_i64(0); });
      existing = count && *count > 0;
    }
    if (existing) return;
  }
  std::string content = rag::unicode::to_nfc(prepared.body);
  // A text too long for one short write is the indexer's to store, in pieces.
  if (workspace_search_text_in_pieces(content.size())) return;
  if (mapped) {
    auto& rowids = search.of(file.id);
    bool removed = true;
    for (auto rowid : rowids) {
      removed = connection.execute("DELETE FROM rag_workspace_files_fts WHERE rowid = ?1 AND file_id = ?2",
                                   {rowid, file.id})
                    .has_value() &&
                removed;
    }
    if (removed) {
      rowids.clear();
    } else {
      search.forget();
    }
  } else {
    (void)connection.execute("DELETE FROM rag_workspace_files_fts WHERE file_id = ?1", {file.id});
  }
  auto inserted = connection.execute(
      "INSERT INTO rag_workspace_files_fts (content, file_id, workspace_id, title, relative_path, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      {std::move(content), file.id, file.workspace_id, file_title(file), file.relative_path, stamp});
  if (inserted && mapped) search.of(file.id).push_back(connection.last_insert_rowid());
}

// Old blocks out, new blocks in, full-text row replaced, inside the caller's transaction.
core::Status write_blocks(const sql::Connection& connection, const DesktopWorkspaceFileRecord& file,
                          const Prepared& prepared, SearchRows& search) {
  const std::string stamp = core::current_timestamp();
  if (auto deleted = delete_blocks(connection, file.id); !deleted) return deleted;
  auto insert = connection.prepare(
      "INSERT OR REPLACE INTO workspace_file_blocks " + block_table().insert_clause);
  if (!insert) return core::fail(insert.error());
  const auto& pairs = prepared.pairs;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (auto reset = insert->reset(); !reset) return reset;
    auto bound = insert->bind_all({"wblock_" + core::new_ulid(), file.workspace_id, file.id,
                                   "w" + std::to_string(i + 1), pairs[i].first, pairs[i].second,
                                   static_cast<std::int64_t>(i), nullptr, stamp, stamp});
    if (!bound) return bound;
    auto stepped = insert->step();
    if (!stepped) return core::fail(stepped.error());
  }
  if (auto noted = note_block_source(connection, file.id, prepared.source_key); !noted) return noted;
  replace_search_row(connection, file, prepared, stamp, search);
  return {};
}

// One transaction per rebuild: a failed insert rolls back, so the earlier blocks stay instead of a
// truncated list carrying a fresh stamp.
core::Status rebuild(const sql::Connection& connection, const DesktopWorkspaceFileRecord& file) {
  auto prepared = prepare(file);
  if (!prepared) {
    // The file cannot be read now: drop its blocks so every later call tries again.
    (void)delete_blocks(connection, file.id);
    return core::fail(prepared.error());
  }
  auto transaction = sql::Transaction::begin(connection);
  if (!transaction) return core::fail(transaction.error());
  SearchRows search(connection);
  if (auto written = write_blocks(connection, file, *prepared, search); !written) return written;
  return transaction->commit();
}

bool blocks_fresh(const sql::Connection& connection, const DesktopWorkspaceFileRecord& file) {
  auto newest = connection.query_row(
      "SELECT MAX(updated_at) FROM workspace_file_blocks WHERE workspace_file_id = ?1", {file.id},
      [](const sql::Statement& row) { return row.get_opt_text(0); });
  if (!newest || !*newest) return false;
  if (core::timestamp_at_or_after(**newest, file.updated_at)) return true;
  auto made = blocks_made_from_row(connection, file);
  return made && *made;
}

std::optional<std::string> front_matter_author(const DesktopWorkspaceFileRecord& file) {
  if (!file.front_matter || !file.front_matter->is_object()) return std::nullopt;
  const auto& fm = *file.front_matter;
  auto found = fm.find("author");
  if (found == fm.end()) found = fm.find("authors");
  if (found == fm.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

core::Result<Prepared> prepare(const DesktopWorkspaceFileRecord& file) {
  std::string bytes_hash;
  auto body = reader_text(file, &bytes_hash);
  if (!body) return core::fail(body.error());
  Prepared out{std::move(*body), {}, std::nullopt};
  // The key names the row's content hash: it stands for these blocks only when that is what was read.
  if (!bytes_hash.empty() && file.content_hash && *file.content_hash == bytes_hash) {
    out.source_key = block_source_key(file);
  }
  for (auto& pair : split_reader_blocks(out.body, kMaxBlocksPerFile)) {
    if (text::is_blank(pair.second)) continue;
    out.pairs.push_back(std::move(pair));
    if (out.pairs.size() == kMaxBlocksPerFile) break;
  }
  if (out.pairs.empty()) out.pairs.emplace_back("p", file_title(file) + "\n" + file.relative_path);
  return out;
}

std::vector<std::pair<std::string, std::string>> split_reader_blocks(std::string_view input) {
  return split_reader_blocks(input, std::numeric_limits<std::size_t>::max());
}

std::vector<std::pair<std::string, std::string>> split_reader_blocks(std::string_view input, std::size_t limit) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t made = 0;  // blocks with text
  auto add = [&](const char* kind, std::string text) {
    if (!text::is_blank(text)) ++made;
    out.emplace_back(kind, std::move(text));
  };
  std::vector<std::string_view> pending;
  auto flush = [&] {
    if (pending.empty()) return;
    std::string joined;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (i) joined += ' ';
      joined += pending[i];
    }
    add("p", std::move(joined));
    pending.clear();
  };
  std::size_t start = 0;
  while (start < input.size() && made < limit) {
    auto end = input.find('\n', start);
    std::string_view line = input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? input.size() : end + 1;
    if (!line.empty() && line.back() == '\r' && end != std::string_view::npos) line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty()) {
      flush();
    } else if (line.size() >= 3 && starts_with(line, "## ")) {
      flush();
      add("h2", std::string(text::trim(line.substr(3))));
    } else if (starts_with(line, "> ")) {
      flush();
      add("quote", std::string(text::trim(line.substr(2))));
    } else if (line.front() == '#') {
      // Other headings and tags are not blocks, and do not end the paragraph around them.
    } else {
      pending.push_back(line);
    }
  }
  flush();
  return out;
}

std::optional<std::string> block_source_key(const DesktopWorkspaceFileRecord& file) {
  if (!file.content_hash || (file.file_kind != "text" && file.file_kind != "markdown")) return std::nullopt;
  // Framed, so that no two value lists give the same text: every value the blocks and the full-text
  // row are made of besides the bytes.
  std::string framed;
  for (const std::string& value : {*file.content_hash, file.file_kind, file.absolute_path, file.relative_path,
                                   file_title(file), file.source_url.value_or("")}) {
    framed += std::to_string(value.size()) + ":" + value;
  }
  framed += file.source_url ? "+" : "-";
  return hash_content(framed);
}

core::Status note_block_source(const sql::Connection& connection, const std::string& file_id,
                               const std::optional<std::string>& key) {
  auto done = key ? connection.execute(
                        "INSERT INTO workspace_file_block_sources (file_id, source_key) VALUES (?1, ?2) "
                        "ON CONFLICT(file_id) DO UPDATE SET source_key = excluded.source_key",
                        {file_id, *key})
                  : connection.execute("DELETE FROM workspace_file_block_sources WHERE file_id = ?1", {file_id});
  if (!done) return core::fail(done.error());
  return {};
}

core::Result<bool> blocks_made_from_row(const sql::Connection& connection, const DesktopWorkspaceFileRecord& file) {
  const auto key = block_source_key(file);
  if (!key) return false;
  auto stored = connection.query_all("SELECT source_key FROM workspace_file_block_sources WHERE file_id = ?1",
                                     {file.id}, [](const sql::Statement& row) { return row.get_text(0); });
  if (!stored) return core::fail(stored.error());
  return !stored->empty() && stored->front() == *key;
}

core::Result<std::string> reader_text_of(const DesktopWorkspaceFileRecord& file) { return reader_text(file, nullptr); }

namespace {

core::Result<std::string> reader_text(const DesktopWorkspaceFileRecord& file, std::string* bytes_hash) {
  if (file.file_kind == "text") return read_utf8(file.absolute_path, bytes_hash);
  if (file.file_kind == "markdown") {
    auto body = read_utf8(file.absolute_path, bytes_hash);
    if (!body) return body;
    return without_front_matter(std::move(*body));
  }
  if (file.file_kind == "pdf") return extract_pdf_text(file.absolute_path);
  if (file.file_kind == "ebook" && file.extension && *file.extension == "epub") {
    return extract_epub_text(file.absolute_path);
  }
  return metadata_text(file);
}

}  // namespace

core::Result<std::vector<DesktopWorkspaceFileBlock>> ensure_blocks_for_file(const sql::Connection& connection,
                                                                            const DesktopWorkspaceFileRecord& file) {
  if (!blocks_fresh(connection, file)) {
    if (auto rebuilt = rebuild(connection, file); !rebuilt) return core::fail(rebuilt.error());
  }
  return stored_blocks(connection, file.id);
}

core::Result<std::vector<DesktopWorkspaceFileBlock>> rebuild_blocks_for_file(const sql::Connection& connection,
                                                                             const DesktopWorkspaceFileRecord& file) {
  if (auto rebuilt = rebuild(connection, file); !rebuilt) return core::fail(rebuilt.error());
  return stored_blocks(connection, file.id);
}

core::Status refresh_blocks_for_files(const sql::Connection& connection,
                                      const std::vector<const DesktopWorkspaceFileRecord*>& files) {
  std::vector<const DesktopWorkspaceFileRecord*> stale;
  for (const auto* file : files) {
    if (!blocks_fresh(connection, *file)) stale.push_back(file);
  }
  // Chunks bound the texts held at once; each chunk is read first and written in one transaction,
  // one savepoint per file so a failing file keeps its earlier blocks.
  constexpr std::size_t kChunk = 64;
  SearchRows search(connection);
  for (std::size_t from = 0; from < stale.size(); from += kChunk) {
    const std::size_t to = std::min(stale.size(), from + kChunk);
    std::vector<core::Result<Prepared>> prepared;
    for (std::size_t i = from; i < to; ++i) prepared.push_back(prepare(*stale[i]));
    auto transaction = sql::Transaction::begin(connection);
    if (!transaction) return core::fail(transaction.error());
    for (std::size_t i = from; i < to; ++i) {
      const auto& file = *stale[i];
      const auto& ready = prepared[i - from];
      if (!ready) {
        (void)delete_blocks(connection, file.id);
        continue;
      }
      // A guard inside the chunk's transaction is a savepoint: a failing file rolls back alone.
      auto file_guard = sql::Transaction::begin(connection);
      if (!file_guard) continue;
      if (!write_blocks(connection, file, *ready, search) || !file_guard->commit()) search.forget();
    }
    if (auto committed = transaction->commit(); !committed) return committed;
  }
  return {};
}

core::Result<std::vector<DesktopWorkspaceFileBlock>> desktop_list_workspace_file_blocks(
    const Database& db, const std::string& workspace_file_id) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  auto file = workspace_file_by_id(*connection, workspace_file_id);
  if (!file) return core::fail(file.error());
  return ensure_blocks_for_file(*connection, *file);
}

std::string reading_time(const std::vector<DesktopWorkspaceFileBlock>& blocks) {
  std::size_t words = 0;
  for (const auto& block : blocks) {
    bool in_word = false;
    for (char32_t c : text::decode_utf8(block.text)) {
      const bool space = text::is_white_space(c);
      if (!space && !in_word) ++words;
      in_word = !space;
    }
  }
  const std::size_t minutes = std::max<std::size_t>(1, words / 350);
  return std::to_string(minutes) + " min";
}

core::Result<DesktopWorkspaceReaderDocument> desktop_read_workspace_reader_document(const Database& db,
                                                                                    const std::string& workspace_id,
                                                                                    const std::string& file_id) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  auto file = workspace_file_by_id(*connection, file_id);
  if (!file) return core::fail(file.error());
  if (file->workspace_id != workspace_id) return core::fail("file does not belong to workspace");
  auto blocks = ensure_blocks_for_file(*connection, *file);
  if (!blocks) return core::fail(blocks.error());
  DesktopWorkspaceReaderDocument doc;
  doc.workspace_id = workspace_id;
  doc.title = file_title(*file);
  doc.author = front_matter_author(*file);
  doc.source = file->relative_path;
  doc.source_url = file->source_url;
  doc.read_time = reading_time(*blocks);
  doc.blocks = std::move(*blocks);
  doc.workspace_file = std::move(*file);
  return doc;
}

}  // namespace vessa::viewpoint_store::domain
