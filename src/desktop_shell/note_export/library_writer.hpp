#pragma once
// The two library layouts (Markdown directory, Obsidian vault) written record by record, so that a
// library export can stream its records from the database without holding them all.
#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "desktop_shell/restore.hpp"

namespace vessa::desktop_shell::note_export {

// Whole files written by a few threads of their own (submit and finish from one thread only), so that making the files overlaps reading and
// building them; each file's write-back to disk is started as soon as it is written. Holds at most a
// few MiB of queued files. The first failure is kept and reported by every later call.
class ParallelFileWriter {
 public:
  explicit ParallelFileWriter(unsigned threads = 3);
  ~ParallelFileWriter();
  ParallelFileWriter(const ParallelFileWriter&) = delete;
  ParallelFileWriter& operator=(const ParallelFileWriter&) = delete;
  core::Status submit(std::filesystem::path path, std::string data);
  // The file's text is made by `make` on a writer thread.
  core::Status submit_made(std::filesystem::path path, std::function<std::string()> make);
  // Runs `task` on a writer thread, always (also after a failure), soon after this call.
  core::Status submit_task(std::function<void()> task);
  // Waits until every submitted file is written.
  core::Status finish();

 private:
  core::Status hand_over();
  struct State;
  std::unique_ptr<State> state_;
};

// How the files of a layout reach the disk. Atomic: each file through a temporary, a sync and a
// rename (a folder others may be reading). Plain: one write each, no sync, through `writer` when
// given; for a folder nobody sees until the caller has synced it once and renamed it into place.
struct ExportFiles {
  bool atomic = true;
  ParallelFileWriter* writer = nullptr;
  core::Status write(const std::filesystem::path& path, std::string_view data) const;
  // As write, with the text made by `make` (on a writer thread when there is one).
  core::Status write_made(const std::filesystem::path& path, std::function<std::string()> make) const;
  // `task` on a writer thread when there is one, else at once.
  core::Status run(std::function<void()> task) const;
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
