#include "viewpoint_store/domain/intelligence/intelligence_sync.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <map>
#include <memory>
#include <unordered_set>
#include <chrono>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_blocks.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_inbox.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_suggestions.hpp"
#include "viewpoint_store/domain/workspaces/workspace_indexer.hpp"
#include "viewpoint_store/domain/workspaces/workspace_text.hpp"
#include "viewpoint_store/rag/unicode.hpp"

namespace vessa::viewpoint_store::domain {

namespace sql = core::sqlite;

namespace {

bool text_like(const std::string& kind) {
  return kind == "pdf" || kind == "text" || kind == "ebook" || kind == "markdown";
}

std::string metadata_text(const DesktopWorkspaceFileRecord& file) {
  return file_title(file) + "\n" + file.relative_path + "\n" + file.source_url.value_or("");
}

// The newest block stamp of each of a few files, through the blocks' index by file.
core::Result<std::unordered_map<std::string, std::string>> newest_block_stamps_of(
    const sql::Connection& connection, const std::vector<DesktopWorkspaceFileRecord>& files) {
  auto newest = connection.prepare("SELECT MAX(updated_at) FROM workspace_file_blocks WHERE workspace_file_id = ?1");
  if (!newest) return core::fail(newest.error());
  std::unordered_map<std::string, std::string> out;
  for (const auto& file : files) {
    if (auto reset = newest->reset(); !reset) return core::fail(reset.error());
    if (auto bound = newest->bind(1, file.id); !bound) return core::fail(bound.error());
    auto row = newest->step();
    if (!row) return core::fail(row.error());
    if (!*row) continue;
    auto stamp = newest->get_opt_text(0);
    if (!stamp) return core::fail(stamp.error());
    if (*stamp) out.emplace(file.id, std::move(**stamp));
  }
  return out;
}

// The newest block stamp of every file of the workspace, in one pass instead of one query per file.
core::Result<std::unordered_map<std::string, std::string>> newest_block_stamps(const sql::Connection& connection,
                                                                               const std::string& workspace_id) {
  auto rows = connection.query_all(
      "SELECT workspace_file_id, MAX(updated_at) FROM workspace_file_blocks WHERE workspace_id = ?1 "
      "GROUP BY workspace_file_id",
      {workspace_id}, [](const sql::Statement& row) -> core::Result<std::pair<std::string, std::optional<std::string>>> {
        auto id = row.get_text(0);
        if (!id) return core::fail(id.error());
        auto stamp = row.get_opt_text(1);
        if (!stamp) return core::fail(stamp.error());
        return std::pair{std::move(*id), std::move(*stamp)};
      });
  if (!rows) return core::fail(rows.error());
  std::unordered_map<std::string, std::string> out;
  out.reserve(rows->size() * 2);
  for (auto& [id, stamp] : *rows) {
    if (stamp) out.emplace(std::move(id), std::move(*stamp));
  }
  return out;
}

bool fresh(const std::string& blocks_at, const std::string& file_at) {
  return core::timestamp_at_or_after(blocks_at, file_at);
}


// Rebuilds the blocks and full-text rows of the scanned workspace's stale files, as the blocks
// module does file by file, but batched for a whole scan: the full-text rows are found through one
// map of the table's rowids (its file_id column has no index, so a delete by file id reads the
// whole table), and each chunk writes its blocks first and its full-text rows after them, so the
// per-file savepoints do not make the full-text table flush a segment per file.
// `population`: the workspace's file count, when `files` are only some of them.
core::Status refresh_stale_blocks(const sql::Connection& connection, const std::string& workspace_id,
                                  const std::vector<DesktopWorkspaceFileRecord>& files, std::size_t population) {
  auto data_version = [&]() -> std::optional<std::int64_t> {
    auto version = connection.query_row("PRAGMA data_version", {}, [](const sql::Statement& row) { return row.get_i64(0); });
    if (!version) return std::nullopt;
    return *version;
  };
  // A file found without blocks here has none to delete, as long as nobody else committed since.
  const auto stamps_version = data_version();
  auto newest = files.size() * 8 < population ? newest_block_stamps_of(connection, files)
                                               : newest_block_stamps(connection, workspace_id);
  if (!newest) return core::fail(newest.error());
  std::vector<const DesktopWorkspaceFileRecord*> stale;
  for (const auto& file : files) {
    if (file.index_status == "deleted" || !text_like(file.file_kind)) continue;
    auto found = newest->find(file.id);
    if (found != newest->end() && fresh(found->second, file.updated_at)) continue;
    // A row that changed in nothing the blocks are made of (its status, say) keeps them: the text
    // need not be read and split again.
    if (found != newest->end()) {
      if (auto made = blocks_made_from_row(connection, file); made && *made) continue;
    }
    stale.push_back(&file);
  }
  if (stale.empty()) return {};

  // The full-text rows of the stale files, taken again whenever another connection has committed
  // since, so a concurrent scan's rows are never missed or mistaken for ours. With few stale files
  // each is found through the indexer's note of its row; a note that does not lead to a row of that
  // file (the index was rebuilt since) falls back on one pass over the whole table.
  struct SearchRow {
    std::int64_t rowid;
    std::optional<std::string> title;
    std::string content_hash;
  };
  std::unordered_map<std::string, std::vector<SearchRow>> search_rows;
  std::optional<std::int64_t> mapped_version;
  auto read_search_row = [](const sql::Statement& row) -> core::Result<std::pair<std::string, SearchRow>> {
    auto rowid = row.get_i64(0);
    auto id = row.get_opt_text(1);
    auto title = row.get_opt_text(2);
    auto content = row.get_opt_text(3);
    if (!rowid || !id || !*id) return std::pair{std::string(), SearchRow{-1, {}, {}}};
    return std::pair{std::move(**id), SearchRow{*rowid, title ? std::move(*title) : std::nullopt,
                                                content && *content ? hash_content(**content) : std::string()}};
  };
  auto map_noted_rows = [&]() -> core::Result<bool> {
    if (!connection.table_exists("workspace_file_index_state")) return false;
    auto noted = connection.prepare("SELECT fts_rowid FROM workspace_file_index_state WHERE file_id = ?1");
    auto row_at = connection.prepare("SELECT rowid, file_id, title, content FROM rag_workspace_files_fts WHERE rowid = ?1");
    if (!noted || !row_at) return false;
    std::unordered_map<std::string, std::vector<SearchRow>> found;
    for (const auto* file : stale) {
      if (!noted->reset() || !noted->bind(1, file->id)) return false;
      auto stepped = noted->step();
      if (!stepped) return false;
      if (!*stepped) return false;
      auto rowid = noted->get_opt_i64(0);
      if (!rowid || !*rowid) return false;
      if (**rowid < 0) {
        found[file->id];  // noted as having no row
        continue;
      }
      if (!row_at->reset() || !row_at->bind(1, **rowid)) return false;
      auto at = row_at->step();
      if (!at || !*at) return false;
      auto row = read_search_row(*row_at);
      if (!row || row->first != file->id) return false;
      found[file->id].push_back(std::move(row->second));
    }
    (void)noted->reset();
    (void)row_at->reset();
    search_rows = std::move(found);
    return true;
  };
  auto map_search_rows = [&]() -> core::Status {
    auto version = data_version();
    if (version && mapped_version == version) return {};
    if (stale.size() * 8 < population) {
      auto noted = map_noted_rows();
      if (noted && *noted) {
        mapped_version = version;
        return {};
      }
    }
    auto rows = connection.query_all("SELECT rowid, file_id, title, content FROM rag_workspace_files_fts", {},
                                     read_search_row);
    if (!rows) return core::fail(rows.error());
    search_rows.clear();
    for (auto& [id, row] : *rows) {
      if (row.rowid >= 0) search_rows[std::move(id)].push_back(std::move(row));
    }
    mapped_version = version;
    return {};
  };
  // Mapped before the first write lock; inside it only again when someone committed meanwhile.
  if (auto mapped = map_search_rows(); !mapped) return mapped;

  auto insert_block = connection.prepare(
      "INSERT OR REPLACE INTO workspace_file_blocks " + block_table().insert_clause);
  auto delete_blocks = connection.prepare("DELETE FROM workspace_file_blocks WHERE workspace_file_id = ?1");
  auto delete_search = connection.prepare("DELETE FROM rag_workspace_files_fts WHERE rowid = ?1 AND file_id = ?2");
  auto insert_search = connection.prepare(
      "INSERT INTO rag_workspace_files_fts (content, file_id, workspace_id, title, relative_path, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  // What note_block_source writes, prepared once for all the files.
  auto note_source = connection.prepare(
      "INSERT INTO workspace_file_block_sources (file_id, source_key) VALUES (?1, ?2) "
      "ON CONFLICT(file_id) DO UPDATE SET source_key = excluded.source_key");
  auto forget_source = connection.prepare("DELETE FROM workspace_file_block_sources WHERE file_id = ?1");
  for (const auto* prepared :
       {&insert_block, &delete_blocks, &delete_search, &insert_search, &note_source, &forget_source}) {
    if (!*prepared) return core::fail(prepared->error());
  }
  // Whether the blocks map read above still tells which files have none (true until someone else
  // commits), checked as each transaction begins.
  bool stamps_hold = false;
  auto run = [](sql::Statement& statement, std::initializer_list<sql::Param> params) -> core::Status {
    if (auto reset = statement.reset(); !reset) return reset;
    if (auto bound = statement.bind_all(params); !bound) return bound;
    auto stepped = statement.step();
    if (!stepped) return core::fail(stepped.error());
    return {};
  };
  // `ids`: the blocks' row ids, one per block.
  auto write_blocks = [&](const DesktopWorkspaceFileRecord& file, const Prepared& prepared,
                          const std::vector<std::string>& ids, const std::string& stamp) -> core::Status {
    if (!stamps_hold || newest->contains(file.id)) {
      if (auto deleted = run(*delete_blocks, {file.id}); !deleted) return deleted;
    }
    for (std::size_t i = 0; i < prepared.pairs.size(); ++i) {
      auto inserted = run(*insert_block, {ids[i], file.workspace_id, file.id,
                                          "w" + std::to_string(i + 1), prepared.pairs[i].first,
                                          prepared.pairs[i].second, static_cast<std::int64_t>(i), nullptr, stamp, stamp});
      if (!inserted) return inserted;
    }
    return prepared.source_key ? run(*note_source, {file.id, *prepared.source_key}) : run(*forget_source, {file.id});
  };

  struct SearchWrite {
    const DesktopWorkspaceFileRecord* file;
    std::size_t prepared;
    std::string stamp;
  };
  std::vector<SearchedFileRow> adopted;
  // Chunks bound the texts held at once; each chunk is read and made ready (split, NFC, hashed) on
  // several threads while the chunk before it is written, then written one savepoint per file so a
  // failing file keeps its earlier blocks. A large file makes a chunk of its own. Chunks share a
  // transaction until it has been open for the budget (each commit costs a sync to disk; a user's
  // write waits no longer than that), and one is always committed before a large file is read.
  constexpr std::size_t kChunk = 64;
  constexpr std::size_t kChunkBytes = 4u * 1024 * 1024;
  constexpr std::uint64_t kLargeFile = 1u * 1024 * 1024;
  constexpr auto kBudget = std::chrono::milliseconds(150);
  struct Ready {
    std::string content;  // the body in NFC
    std::string content_hash;
    std::vector<std::string> block_ids;  // made here, on the threads that read the texts
  };
  // A chunk's texts, read and made ready on a few threads.
  struct Batch {
    std::size_t from = 0, to = 0;
    std::uint64_t bytes = 0;
    std::vector<std::optional<core::Result<Prepared>>> prepared;
    std::vector<Ready> ready;
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    ~Batch() {
      for (auto& thread : threads) thread.join();
    }
  };
  auto batch_at = [&](std::size_t from) {
    auto batch = std::make_unique<Batch>();
    batch->from = batch->to = from;
    while (batch->to < stale.size() && batch->to - from < kChunk &&
           (batch->to == from || batch->bytes < kChunkBytes / 2)) {
      batch->bytes += stale[batch->to++]->size;
    }
    batch->prepared.resize(batch->to - from);
    batch->ready.resize(batch->to - from);
    return batch;
  };
  auto make_ready = [&](Batch& batch, std::size_t i) {
    auto& prepared = batch.prepared[i];
    prepared = prepare(*stale[batch.from + i]);
    if (*prepared) {
      Ready& ready = batch.ready[i];
      ready.content = rag::unicode::to_nfc((*prepared)->body);
      ready.content_hash = hash_content(ready.content);
      for (std::size_t b = 0; b < (*prepared)->pairs.size(); ++b) ready.block_ids.push_back("wblock_" + core::new_ulid());
    }
  };
  // Text and Markdown files are read and split side by side; the extractors of other kinds run on
  // this thread alone.
  auto take_texts = [&](Batch& batch) {
    for (std::size_t i; (i = batch.next.fetch_add(1)) < batch.to - batch.from;) {
      const auto& kind = stale[batch.from + i]->file_kind;
      if (kind == "text" || kind == "markdown") make_ready(batch, i);
    }
  };
  auto start_texts = [&](Batch& batch) {
    const std::size_t helpers =
        batch.to - batch.from < 8 ? 0 : std::min<std::size_t>(3, std::thread::hardware_concurrency());
    for (std::size_t t = 0; t < helpers; ++t) batch.threads.emplace_back([&take_texts, &batch] { take_texts(batch); });
  };
  auto finish_texts = [&](Batch& batch) {
    take_texts(batch);
    for (auto& thread : batch.threads) thread.join();
    batch.threads.clear();
    for (std::size_t i = 0; i < batch.to - batch.from; ++i) {
      if (!batch.prepared[i]) make_ready(batch, i);
    }
  };
  std::optional<sql::Transaction> transaction;
  auto opened_at = std::chrono::steady_clock::now();
  // The next chunk's texts, read while this thread writes the chunk before them; never a chunk with
  // a large file, which is read with no transaction open.
  std::unique_ptr<Batch> ahead;
  for (std::size_t from = 0, to = 0; from < stale.size(); from = to) {
    const bool started = ahead != nullptr;
    std::unique_ptr<Batch> batch = started ? std::move(ahead) : batch_at(from);
    to = batch->to;
    const std::uint64_t bytes = batch->bytes;
    if (transaction && (bytes >= kLargeFile || std::chrono::steady_clock::now() - opened_at > kBudget)) {
      auto committed = transaction->commit();
      transaction.reset();
      if (!committed) return committed;
    }
    if (!started) start_texts(*batch);
    finish_texts(*batch);
    if (to < stale.size()) {
      ahead = batch_at(to);
      if (ahead->bytes < kLargeFile) {
        start_texts(*ahead);
      } else {
        ahead.reset();
      }
    }
    auto& prepared = batch->prepared;
    auto& ready_texts = batch->ready;
    if (!transaction) {
      auto begun = sql::Transaction::begin(connection);
      if (!begun) return core::fail(begun.error());
      transaction.emplace(std::move(*begun));
      opened_at = std::chrono::steady_clock::now();
      if (auto mapped = map_search_rows(); !mapped) return mapped;
      const auto version = data_version();
      stamps_hold = version && stamps_version && *version == *stamps_version;
    }
    std::vector<SearchWrite> searches;
    // `own_savepoints`: each file in a savepoint of its own, so a failing file rolls back alone.
    auto write_chunk = [&](bool own_savepoints) -> bool {
      searches.clear();
      for (std::size_t i = from; i < to; ++i) {
        const auto& file = *stale[i];
        const auto& ready = *prepared[i - from];
        if (!ready) {
          (void)run(*delete_blocks, {file.id});
          continue;
        }
        const std::string stamp = core::current_timestamp();
        std::optional<sql::Transaction> file_guard;
        if (own_savepoints) {
          auto begun = sql::Transaction::begin(connection);
          if (!begun) continue;
          file_guard.emplace(std::move(*begun));
        }
        const bool written = write_blocks(file, *ready, ready_texts[i - from].block_ids, stamp) &&
                             (!file_guard || file_guard->commit());
        if (!written && !own_savepoints) return false;
        if (written) searches.push_back(SearchWrite{&file, i - from, stamp});
      }
      return true;
    };
    // Files seldom fail: the chunk is written first under one savepoint, and only when one of its
    // files fails is it rolled back and written again a savepoint per file (two statements each).
    bool chunk_written = false;
    if (auto chunk_guard = sql::Transaction::begin(connection)) {
      chunk_written = write_chunk(false) && chunk_guard->commit();
    }
    if (!chunk_written) (void)write_chunk(true);
    // The search index row follows the blocks; its failures do not undo them. A file with no text of
    // its own keeps the row the indexer wrote.
    for (const auto& search : searches) {
      const auto& file = *search.file;
      const Prepared& ready = **prepared[search.prepared];
      auto& rows = search_rows[file.id];
      if ((core::text::is_blank(ready.body) || ready.body == metadata_text(file)) && !rows.empty()) continue;
      Ready& text = ready_texts[search.prepared];
      // A text too long for one short write is the indexer's to store, in pieces.
      if (workspace_search_text_in_pieces(text.content.size())) continue;
      std::string content = std::move(text.content);
      // The one row there already holds this text (the scan wrote it so): nothing to replace.
      if (rows.size() == 1 && rows.front().title == file_title(file) && rows.front().content_hash == text.content_hash) {
        continue;
      }
      bool removed = true;
      for (const auto& row : rows) removed = run(*delete_search, {row.rowid, file.id}).has_value() && removed;
      if (removed) rows.clear();
      if (!run(*insert_search, {content, file.id, file.workspace_id, file_title(file), file.relative_path,
                                search.stamp})) {
        continue;
      }
      rows.push_back(SearchRow{connection.last_insert_rowid(), file_title(file), text.content_hash});
      if (removed && rows.size() == 1) adopted.push_back(SearchedFileRow{file.id, rows.front().rowid, std::move(content)});
    }
    // The scan's next pass then knows these rows as its own and need not index the files again.
    (void)adopt_workspace_search_rows(connection, adopted);
    adopted.clear();
  }
  if (transaction) return transaction->commit();
  return {};
}

// The inbox upsert of every file that is not deleted, with the statement prepared once and one
// commit for all; what was written before a failure is still committed. `reached` is the number of
// files passed before a failure (all of them without one).
core::Status upsert_inbox_items(const sql::Connection& connection, const std::string& workspace_id,
                                const std::vector<DesktopWorkspaceFileRecord>& files, std::size_t& reached) {
  reached = 0;
  auto upsert = InboxUpsert::prepare(connection);
  if (!upsert) return core::fail(upsert.error());
  core::Status outcome;
  // Short commits: another writer never waits long for the lock.
  constexpr auto kBudget = std::chrono::milliseconds(200);
  std::size_t next = 0;
  while (next < files.size() && outcome) {
    auto transaction = sql::Transaction::begin(connection);
    if (!transaction) return core::fail(transaction.error());
    const auto started = std::chrono::steady_clock::now();
    for (; next < files.size(); ++next) {
      const auto& file = files[next];
      if (file.index_status != "deleted") outcome = upsert->write(workspace_id, file);
      if (!outcome) break;
      ++reached;
      if ((next & 63) == 63 && std::chrono::steady_clock::now() - started > kBudget) {
        ++next;
        break;
      }
    }
    if (auto committed = transaction->commit(); !committed) {
      if (outcome) outcome = committed;
      break;
    }
  }
  return outcome;
}

}  // namespace

namespace {

// The file list's rows but for their front matter, which no step of the sync reads: parsing it was
// a good share of the listing.
core::Result<std::vector<DesktopWorkspaceFileRecord>> list_files_for_sync(const sql::Connection& connection,
                                                                         const std::string& workspace_id) {
  std::string columns = workspace_file_table().select_list;
  constexpr std::string_view kFrontMatter = "front_matter_json";
  const auto at = columns.find(kFrontMatter);
  const auto boundary = [&](std::size_t i) { return i >= columns.size() || columns[i] == ',' || columns[i] == ' '; };
  if (at != std::string::npos && (at == 0 || boundary(at - 1)) && boundary(at + kFrontMatter.size())) {
    columns.replace(at, kFrontMatter.size(), "NULL AS front_matter_json");
  }
  return connection.query_all(
      "SELECT " + columns + " FROM workspace_files WHERE workspace_id = ?1 ORDER BY updated_at DESC", {workspace_id},
      workspace_file_from_row);
}

core::Result<std::size_t> count_files(const sql::Connection& connection, const std::string& workspace_id) {
  auto count = connection.query_row("SELECT COUNT(*) FROM workspace_files WHERE workspace_id = ?1", {workspace_id},
                                    [](const sql::Statement& row) { return row.get_i64(0); });
  if (!count) return core::fail(count.error());
  return static_cast<std::size_t>(std::max<std::int64_t>(0, *count));
}

// The rows of the given files that are in the workspace, in the file list's order (newest first, a
// stamp's files in the list's own order). Found by their ids: the index on the workspace would read
// every file of it.
core::Result<std::vector<DesktopWorkspaceFileRecord>> files_by_id(const sql::Connection& connection,
                                                                  const std::string& workspace_id,
                                                                  const std::unordered_set<std::string>& ids) {
  const std::string listed = core::json::write_compact(core::Json(std::vector<std::string>(ids.begin(), ids.end())));
  return connection.query_all(
      "SELECT * FROM workspace_files WHERE +workspace_id = ?1 AND id IN (SELECT value FROM json_each(?2)) "
      "ORDER BY updated_at DESC, vessa_id, rowid",
      {workspace_id, listed}, workspace_file_from_row);
}

// The organization suggestions generate_organization_suggestions makes, for the groups a few changed
// files are in now or were in when last suggested; every other group's row already holds what it
// would write (the whole pass renews only its stamp). A group's members are found by its key through
// the files' indexes on the keys, whose expressions these are (the planner only takes an index for
// the same expression), and are ordered as the whole pass lists them.

#define VESSA_WHITE_SPACE \
  "char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, " \
  "8202, 8232, 8233, 8239, 8287, 12288)"
constexpr const char* kTitleKey = "lower(trim(coalesce(title, file_name), " VESSA_WHITE_SPACE "))";
constexpr const char* kSourceKey = "lower(trim(source_url, " VESSA_WHITE_SPACE "))";
#undef VESSA_WHITE_SPACE

core::Status refresh_suggestions_for(const sql::Connection& connection, const std::string& workspace_id,
                                     const std::unordered_set<std::string>& changed) {
  struct Listed {
    std::string id, title_key;
    std::optional<std::string> source_key;
  };
  auto read_listed = [](const sql::Statement& row) -> core::Result<Listed> {
    auto id = row.get_text(0);
    if (!id) return core::fail(id.error());
    auto title = row.get_opt_text(1);
    if (!title) return core::fail(title.error());
    auto name = row.get_text(2);
    if (!name) return core::fail(name.error());
    auto source = row.get_opt_text(3);
    if (!source) return core::fail(source.error());
    Listed out{std::move(*id), suggestion_key(*title ? **title : *name), std::nullopt};
    if (*source && !core::text::is_blank(**source)) out.source_key = suggestion_key(**source);
    return out;
  };
  auto ids_json = [](const auto& values) {
    return core::json::write_compact(core::Json(std::vector<std::string>(values.begin(), values.end())));
  };
  auto listed = connection.query_all(
      "SELECT id, title, file_name, source_url FROM workspace_files WHERE +workspace_id = ?1 AND "
      "index_status <> 'deleted' AND id IN (SELECT value FROM json_each(?2))",
      {workspace_id, ids_json(changed)}, read_listed);
  if (!listed) return core::fail(listed.error());
  std::unordered_set<std::string> sources, titles;
  for (const auto& file : *listed) {
    if (!changed.contains(file.id)) continue;
    if (file.source_key) sources.insert(*file.source_key);
    titles.insert(file.title_key);
  }
  auto suggested = connection.query_all(
      "SELECT suggestion_kind, title, file_ids_json FROM workspace_organization_suggestions WHERE workspace_id = ?1 "
      "AND suggestion_kind IN ('duplicate_source', 'similar_title')",
      {workspace_id}, [](const sql::Statement& row) -> core::Result<std::array<std::string, 3>> {
        std::array<std::string, 3> out;
        for (int i = 0; i < 3; ++i) {
          auto value = row.get_text(i);
          if (!value) return core::fail(value.error());
          out[static_cast<std::size_t>(i)] = std::move(*value);
        }
        return out;
      });
  if (!suggested) return core::fail(suggested.error());
  for (const auto& [kind, title, ids_json] : *suggested) {
    auto ids = core::json::parse(ids_json);
    if (!ids || !ids->is_array()) continue;
    const bool touched = std::any_of(ids->begin(), ids->end(), [&](const core::Json& id) {
      return id.is_string() && changed.contains(id.get<std::string>());
    });
    if (!touched) continue;
    const std::string prefix = kind == "duplicate_source" ? kDuplicateSourcePrefix : kSimilarTitlePrefix;
    if (!title.starts_with(prefix)) continue;
    (kind == "duplicate_source" ? sources : titles).insert(title.substr(prefix.size()));
  }
  // The groups' members; the keys are made again here, the indexes only find the rows.
  // Two selects, one per index: the planner takes no index for the two keys' OR.
  const std::string columns = "SELECT id, title, file_name, source_url, updated_at, vessa_id, rowid AS file_rowid "
                              "FROM workspace_files WHERE workspace_id = ?1 AND index_status <> 'deleted' AND ";
  auto members = connection.query_all(
      columns + kTitleKey + " IN (SELECT value FROM json_each(?2)) UNION " + columns +
          "source_url IS NOT NULL AND " + kSourceKey + " IN (SELECT value FROM json_each(?3)) "
          "ORDER BY updated_at DESC, vessa_id, file_rowid",
      {workspace_id, ids_json(titles), ids_json(sources)}, read_listed);
  if (!members) return core::fail(members.error());
  std::map<std::string, std::vector<std::string>> by_source, by_title;
  for (const auto& file : *members) {
    if (file.source_key && sources.contains(*file.source_key)) by_source[*file.source_key].push_back(file.id);
    if (titles.contains(file.title_key)) by_title[file.title_key].push_back(file.id);
  }

  auto transaction = sql::Transaction::begin(connection);
  if (!transaction) return core::fail(transaction.error());
  auto written = write_organization_suggestions(connection, workspace_id, by_source, by_title);
  auto committed = transaction->commit();
  if (!written) return written;
  return committed;
}

// `only`: the files whose rows changed since the last sync, or none to take every file.
core::Status sync_intelligence(const Database& db, const std::string& workspace_id,
                               const std::unordered_set<std::string>* only) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  // The inbox sync of the inbox module, done over one listing of the files: the inbox rows first,
  // then the blocks (and search rows) of the readable files, whose errors are not the sync's. With
  // only a few files to take, just their rows are read.
  auto population = count_files(*connection, workspace_id);
  if (!population) return core::fail(population.error());
  const bool few = only && only->size() * 8 < *population;
  auto files = few ? files_by_id(*connection, workspace_id, *only) : list_files_for_sync(*connection, workspace_id);
  if (!files) return core::fail(files.error());
  if (only) std::erase_if(*files, [&](const DesktopWorkspaceFileRecord& file) { return !only->contains(file.id); });
  std::size_t reached = 0;
  auto synced = upsert_inbox_items(*connection, workspace_id, *files, reached);
  files->resize(reached);
  // A file's block errors are not the sync's; blocks that could not be committed are.
  auto refreshed = refresh_stale_blocks(*connection, workspace_id, *files, *population);
  if (!synced) return synced;
  if (!refreshed) return refreshed;
  if (few) return refresh_suggestions_for(*connection, workspace_id, *only);
  return generate_organization_suggestions(*connection, workspace_id);
}

}  // namespace

core::Status sync_workspace_intelligence(const Database& db, const std::string& workspace_id) {
  return sync_intelligence(db, workspace_id, nullptr);
}

core::Status sync_workspace_intelligence_for_files(const Database& db, const std::string& workspace_id,
                                                   const std::unordered_set<std::string>& file_ids) {
  return sync_intelligence(db, workspace_id, &file_ids);
}

}  // namespace vessa::viewpoint_store::domain
