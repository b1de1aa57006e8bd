#pragma once
// Reader blocks of workspace files (paragraphs, second-level headings, quoted lines) and the reader
// document built from them.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_records.hpp"

namespace vessa::viewpoint_store::domain {

inline constexpr std::size_t kMaxBlocksPerFile = 500;

// (block type, text) pairs in reading order: "p", "h2" or "quote".
std::vector<std::pair<std::string, std::string>> split_reader_blocks(std::string_view text);
// The same, stopping once `limit` blocks with text (not blank) are made: the first blocks of a
// long text without splitting all of it.
std::vector<std::pair<std::string, std::string>> split_reader_blocks(std::string_view text, std::size_t limit);

// The text a file's blocks and full-text row are made from: Markdown without its front matter, the
// extracted text of PDF and EPUB files, the whole of a text file, else a metadata text.
core::Result<std::string> reader_text_of(const DesktopWorkspaceFileRecord& file);

// A file's reader text split into its blocks (kind, text), ready to write.
struct Prepared {
  std::string body;
  std::vector<std::pair<std::string, std::string>> pairs;
  // The file's block source key (block_source_key) when the bytes read are those its row's content
  // hash names; none when that is not known.
  std::optional<std::string> source_key;
};
// Reads and splits the file; no database work, so callers can do it before taking the write lock.
core::Result<Prepared> prepare(const DesktopWorkspaceFileRecord& file);

// What a file's blocks and full-text row are made of, as its row says: its content hash, kind, path
// and names. None for a kind whose text is not read straight from the file's bytes.
std::optional<std::string> block_source_key(const DesktopWorkspaceFileRecord& file);
// Records, inside the caller's transaction, what the blocks just written for the file were made of
// (`key`), or that it is not known (none).
core::Status note_block_source(const core::sqlite::Connection& connection, const std::string& file_id,
                               const std::optional<std::string>& key);
// Whether the file's stored blocks were made from what its row says now, so they need not be made
// again even though the row is newer than they are.
core::Result<bool> blocks_made_from_row(const core::sqlite::Connection& connection,
                                        const DesktopWorkspaceFileRecord& file);

// The file's blocks in reading order; rebuilt first when it has none, or when the file's row is
// newer than its newest block and the blocks are not known to be made from what the row says. A rebuild replaces the blocks and the file's full-text row together.
core::Result<std::vector<DesktopWorkspaceFileBlock>> ensure_blocks_for_file(const core::sqlite::Connection& connection,
                                                                            const DesktopWorkspaceFileRecord& file);
// The same, rebuilding whatever the stamps say.
core::Result<std::vector<DesktopWorkspaceFileBlock>> rebuild_blocks_for_file(const core::sqlite::Connection& connection,
                                                                             const DesktopWorkspaceFileRecord& file);

// Brings the blocks of many files up to date at once: the stale files' texts are read first, then
// written in a few transactions instead of one commit per row. A file that cannot be read or written
// is skipped; only a transaction that could not begin or commit (nothing stored) is answered.
core::Status refresh_blocks_for_files(const core::sqlite::Connection& connection,
                                      const std::vector<const DesktopWorkspaceFileRecord*>& files);

core::Result<std::vector<DesktopWorkspaceFileBlock>> desktop_list_workspace_file_blocks(
    const Database& db, const std::string& workspace_file_id);

// Fails with "file does not belong to workspace" for a file of another workspace.
core::Result<DesktopWorkspaceReaderDocument> desktop_read_workspace_reader_document(const Database& db,
                                                                                    const std::string& workspace_id,
                                                                                    const std::string& file_id);

// Whole minutes at 350 words a minute, at least 1, followed by " min".
std::string reading_time(const std::vector<DesktopWorkspaceFileBlock>& blocks);

}  // namespace vessa::viewpoint_store::domain
