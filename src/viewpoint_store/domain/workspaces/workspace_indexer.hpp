#pragma once
// The file indexer behind upsert_workspace_file and the scan.
//
// It writes each file's row at once and queues the file's search row; flush() replaces the queued
// search rows in one statement, found by their file ids, then writes the new ones. For a scan
// it preloads the workspace's stored rows and search rows, so a file whose bytes, metadata and
// statuses are unchanged and whose search row still holds what the indexer wrote is left as it is,
// and it groups its writes into short transactions instead of one commit per statement. A failure
// still keeps everything written before it. A file whose search text is longer than one piece is
// written outside the batches: its old rows out and its pieces in, one transaction each, and its note
// last, so an indexing that stopped midway leaves the file to be indexed again.
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "viewpoint_store/rag/index.hpp"
#include "viewpoint_store/domain/workspaces/workspaces.hpp"

namespace vessa::viewpoint_store::domain {

using rag::kWorkspaceSearchPieceBytes;
using rag::kWorkspaceSearchPieceOverlap;
using rag::workspace_search_text_in_pieces;

// The pieces of a long text, as (offset, length): cut at a line end near each piece's size where there
// is one, never inside a UTF-8 sequence, each after the first starting kWorkspaceSearchPieceOverlap
// bytes (or a little more) before the previous one's end.
std::vector<std::pair<std::size_t, std::size_t>> workspace_search_pieces(std::string_view text);

// A file's search row as another writer (the reader blocks) replaced it after the scan.
struct SearchedFileRow {
  std::string file_id;
  std::int64_t rowid = 0;
  std::string content;  // as stored
};
// Records those rows as the files' current search rows, so the next scan that finds a file unchanged
// keeps its row instead of indexing the file again. Call only with rows made from the same reading
// of the file as its stored row.
core::Status adopt_workspace_search_rows(const core::sqlite::Connection& connection,
                                         const std::vector<SearchedFileRow>& rows);
// The relative paths of the dossier files the program wrote into the workspace: they carry no
// `vessa_id`, and are not flagged for it.
core::Result<std::unordered_set<std::string>> workspace_dossier_paths(const core::sqlite::Connection& connection,
                                                                      const std::string& workspace_id);
// Removes the search rows (and the indexer's notes of them) of files that are gone.
core::Status remove_workspace_search_rows(const core::sqlite::Connection& connection,
                                          const std::vector<std::string>& file_ids);

// A regular file the scan's walk found, with its metadata as read beside the walk (links followed,
// as a read of the file follows them).
struct CollectedFile {
  std::string path;    // the root's text, then the names below it joined with '/'
  int stat_error = 0;  // errno of the metadata read; 0 when `info` holds it
  struct stat info {};
  timespec read_at{};  // the clock just before the metadata was read
};
// The walk behind collect_workspace_files (same order, same rules, same names passed by), reading
// each folder through its descriptor and each file's metadata relative to it.
core::Result<std::vector<CollectedFile>> collect_workspace_entries(const std::filesystem::path& root,
                                                                   std::vector<std::string>* skipped);

// Where the last scan in this process spent its time: its own pass (the walk, the reading and the
// rows) and the syncs after it; for measuring.
struct WorkspaceScanTimes {
  double pass_seconds = 0;
  double syncs_seconds = 0;
};
WorkspaceScanTimes last_workspace_scan_times();

class WorkspaceIndexer {
 public:
  // A stored row as far as indexing compares it, with what its search row was built from.
  struct Stored {
    std::string id;
    std::string absolute_path;
    std::string file_name;
    std::optional<std::string> extension, mime_type;
    std::string file_kind;
    std::int64_t size = 0;
    std::optional<std::string> mtime, content_hash, front_matter_json, title, source_url, vessa_id;
    std::string index_status;
    std::optional<std::string> conflict_status;
    std::optional<std::int64_t> fts_rowid;
    std::optional<std::string> source_key, search_hash, text_status;
    std::string stat_key, written_status;
  };
  // The workspace's stored rows and piece notes as the indexer holds them, which a scan can keep for
  // the next scan while nothing changes them in the file.
  struct Rows {
    std::unordered_map<std::string, Stored> stored;                // by relative path
    std::unordered_map<std::string, std::vector<std::int64_t>> pieces;  // file id: its pieces' rowids, in order
  };

  enum class Mode {
    Single,  // one file: every statement commits by itself, the row is always rewritten
    Scan,    // many files: preloaded rows, unchanged files skipped, batched writes
  };
  WorkspaceIndexer(const core::sqlite::Connection& connection, const DesktopWorkspaceRecord& workspace,
                   bool detect_external_change, Mode mode);
  ~WorkspaceIndexer();
  WorkspaceIndexer(const WorkspaceIndexer&) = delete;
  WorkspaceIndexer& operator=(const WorkspaceIndexer&) = delete;

  // Loads the stored rows (Scan mode); call once before index_collected(). `search_rows_as_noted`:
  // the caller knows no one wrote since the last scan and its syncs, so the search rows are those the
  // indexer's notes name and need not be read to be checked. `kept`: the rows as stored now, which
  // are then not read again.
  core::Status preload(bool search_rows_as_noted = false, std::optional<Rows> kept = std::nullopt);
  // After finish(): the rows as the indexer holds them; those of touched_ids() may differ from the
  // stored ones (see reload_workspace_rows()).
  Rows take_rows();
  // The rows as the indexer holds them now (Scan mode): those loaded, with its own writes.
  const std::unordered_map<std::string, Stored>& stored_rows() const { return stored_; }
  // The ids of the rows whose file row, note or pieces this indexer wrote or removed.
  const std::unordered_set<std::string>& touched_ids() const { return touched_; }
  // The row as stored afterwards.
  core::Result<std::optional<DesktopWorkspaceFileRecord>> index(const std::filesystem::path& file_path);
  // For the scan: the relative path is already known; answers whether the file has a stored row.
  core::Result<bool> index_collected(const CollectedFile& file, const std::string& relative_path);
  // Scan mode: starts reading, hashing and decoding these files (in the order they will be indexed)
  // on other threads, so that index_collected() finds each one's bytes read when it comes to them.
  // Files that need no reading, or are large, are left to index_collected(). The files must stay
  // as they are until finish().
  void read_ahead(std::vector<const CollectedFile*> files);
  // The same for a file whose metadata is read here.
  core::Result<bool> index_collected(const std::filesystem::path& file_path, const std::string& relative_path);
  // Why the last file index_collected() passed by could not be read (Scan mode: an unreadable file is
  // skipped, not a failure of the scan); none when it was indexed.
  const std::optional<std::string>& unreadable() const { return unreadable_; }
  // Writes the queued search rows and commits an open batch.
  core::Status finish();
  // Opens a batch transaction (Scan mode) for writes that the caller makes on the same connection.
  core::Status begin_write();
  // How many file rows this indexer wrote (a new reading of an unchanged file's stamps not counted):
  // none means the rows the syncs read are as the last scan left them.
  std::size_t rows_written() const { return rows_written_; }
  // The ids of those rows.
  const std::unordered_set<std::string>& written_ids() const { return written_ids_; }

 private:
  struct PendingSearchRow {
    std::string file_id;
    std::string content;       // NFC, as stored; empty: no search row
    std::string content_hash;  // of `content`
    std::optional<std::string> title;
    std::string relative_path;
    std::string updated_at;
    std::string source_key;
    std::string text_status;
    std::string stat_key;
    std::string written_status;
    bool replaces_existing = false;
  };
  // `collected`: the walk's metadata of the file (Scan mode); none reads it here.
  // Whether the file has a row afterwards.
  core::Result<bool> write_file(const std::string& native, const std::string& relative,
                                const CollectedFile* collected);
  struct ReadAhead;
  std::unique_ptr<ReadAhead> read_ahead_;
  core::Result<const Stored*> stored_row(const std::string& relative);
  bool search_row_intact(const Stored& stored);
  struct MoveCandidate {
    std::string id, relative_path, absolute_path;
  };
  core::Result<std::vector<MoveCandidate>> move_candidate(const std::string& vessa_id);
  core::Status note_reading(const std::string& file_id, const std::string& stat_key, const std::string& written_status);
  core::Status flush();
  // A pieced file's rows: the old ones out and the new ones in, a piece a transaction, then its note.
  core::Status write_pieces(const PendingSearchRow& row);
  // Removes, a piece a transaction, the pieces of files that are deleted or gone (Scan mode).
  core::Status sweep_pieces();
  bool pieces_intact(const Stored& stored);
  core::Status commit_batch();
  core::Status end_file();
  core::Result<core::sqlite::Statement*> statement(int slot, std::string_view sql);

  const core::sqlite::Connection& connection_;
  const DesktopWorkspaceRecord& workspace_;
  bool detect_external_change_;
  Mode mode_;
  bool preloaded_ = false;
  bool search_rows_as_noted_ = false;
  std::unordered_map<std::string, Stored> stored_;  // by relative path (Scan mode)
  std::optional<Stored> single_;                    // the row of the last lookup (Single mode)
  std::optional<std::string> unreadable_;           // see unreadable()
  std::optional<std::unordered_set<std::string>> own_dossiers_;  // relative paths, read on first use
  // Whether the file at `relative` is a dossier the program wrote (no `vessa_id` of its own).
  bool own_dossier(const std::string& relative);
  // vessa_id: relative paths, made from stored_ on first use and kept in step with it after.
  std::unordered_map<std::string, std::unordered_set<std::string>> by_vessa_;
  bool by_vessa_made_ = false;
  std::unordered_set<std::string> touched_;  // see touched_ids()
  std::unordered_map<std::int64_t, std::pair<std::string, std::string>> search_rows_;  // rowid: file id, hash
  std::unordered_map<std::string, std::vector<std::int64_t>> pieces_;  // file id: its pieces' rowids, in order
  std::unordered_set<std::int64_t> piece_rows_;  // the noted pieces' rowids the search table holds
  std::optional<core::sqlite::Transaction> transaction_;
  std::chrono::steady_clock::time_point batch_started_;
  std::vector<PendingSearchRow> pending_;
  std::size_t rows_written_ = 0;
  std::unordered_set<std::string> written_ids_;
  bool large_written_ = false;  // the last file was large: its batch ends with it
  std::size_t pending_bytes_ = 0;
  std::vector<std::optional<core::sqlite::Statement>> statements_;
};

// The workspace's stored rows and piece notes, as WorkspaceIndexer::preload() reads them.
core::Result<WorkspaceIndexer::Rows> load_workspace_rows(const core::sqlite::Connection& connection,
                                                         const std::string& workspace_id);
// Reads again, into `rows`, the stored rows and piece notes of the given file ids (a row that is gone
// leaves), so that rows an indexer took after its writes are as stored.
core::Status reload_workspace_rows(const core::sqlite::Connection& connection, const std::string& workspace_id,
                                   const std::unordered_set<std::string>& file_ids, WorkspaceIndexer::Rows& rows);
// A count the file raises on every change of a workspace file row's indexed fields, of the indexer's
// note of a file or of its pieces; none when the file has no such count.
std::optional<std::int64_t> workspace_rows_generation(const core::sqlite::Connection& connection);

}  // namespace vessa::viewpoint_store::domain
