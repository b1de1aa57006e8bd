#pragma once
// The two library layouts (Markdown directory, Obsidian vault) written record by record, so that a
// library export can stream its records from the database without holding them all.
#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "desktop_shell/restore.hpp"

namespace vessa::desktop_shell::note_export {

// How the files of a layout reach the disk. Atomic: each file through a temporary, a sync and a
// rename (a folder others may be reading). Plain: one write each, no sync; for a folder nobody sees
// until the caller has synced it once and renamed it into place.
struct ExportFiles {
  bool atomic = true;
  core::Status write(const std::filesystem::path& path, std::string_view data) const;
};

// A file written piece by piece: collected and written whole at the end when atomic, else streamed.
class StreamedFile {
 public:
  StreamedFile() = default;
  StreamedFile(const StreamedFile&) = delete;
  StreamedFile& operator=(const StreamedFile&) = delete;
  StreamedFile(StreamedFile&& other) noexcept;
  StreamedFile& operator=(StreamedFile&& other) noexcept;
  ~StreamedFile();
  static core::Result<StreamedFile> open(const std::filesystem::path& path, const ExportFiles& files);
  core::Status append(std::string_view data);
  core::Status close();

 private:
  core::Status flush();
  std::filesystem::path path_;
  bool atomic_ = true;
  int fd_ = -1;
  std::string buffer_;
};

// The number of records of each kind: viewpoints, annotations, flashcards, papers, books, articles.
using LibraryCounts = std::array<std::size_t, 6>;

// Records must come kind by kind in that order; `finish` after the last.
class LibraryWriter {
 public:
  virtual ~LibraryWriter() = default;
  virtual core::Status begin(const LibraryCounts& counts) = 0;
  virtual core::Status add(const viewpoint_store::DesktopViewpointRecord& record) = 0;
  virtual core::Status add(const viewpoint_store::DesktopLocalAnnotationRecord& record) = 0;
  virtual core::Status add(const viewpoint_store::DesktopLocalFlashcardRecord& record) = 0;
  virtual core::Status add(const viewpoint_store::DesktopLocalPaperRecord& record) = 0;
  virtual core::Status add(const viewpoint_store::DesktopLocalBookRecord& record) = 0;
  virtual core::Status add(const viewpoint_store::DesktopLocalArticleRecord& record) = 0;
  virtual core::Status finish() = 0;
};

std::unique_ptr<LibraryWriter> markdown_directory_writer(std::filesystem::path folder, ExportFiles files);
std::unique_ptr<LibraryWriter> obsidian_vault_writer(std::filesystem::path folder, std::string exported_at,
                                                     ExportFiles files);
// Every record of the snapshot through the writer.
core::Status write_snapshot(LibraryWriter& writer, const DesktopExportSnapshot& snapshot);

}  // namespace vessa::desktop_shell::note_export
