/*
 * Puts export files on disk, either atomically one at a time or as plain writes that can be spread
 * over a few threads. Submitted files gather in a batch owned by the submitting thread; a full
 * batch moves under the mutex into a queue, where a writer thread takes it and writes its files in
 * turn. The first failure is kept in the shared state and comes back from later hand-overs. Files
 * in the open batch reach the queue only with a hand-over, so finish has to follow the last
 * submit. Text written in pieces goes a separate way, buffered and written on the caller's thread.
 */
#include "desktop_shell/note_export/library_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/files.hpp"

namespace vessa::desktop_shell::note_export {
namespace fs = std::filesystem;

namespace {
constexpr std::size_t kStreamBuffer = 1 << 16;

// The system may take less than asked: if 60 of 100 bytes are accepted, the loop goes on with the
// last 40. A call interrupted by a signal is repeated with the same bytes. Empty data succeeds
// without any call.
core::Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::files::os_error_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Empties a file that already exists. The parent folder must exist, as opening doesn't make it.
// The caller owns the returned descriptor.
core::Result<int> create(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return core::fail(core::files::os_error_text(errno));
  return fd;
}
}  // namespace

// One write, then the file's write-back is started (not waited for), so the one sync at the end of an
// export finds little left to do.
core::Status write_plain(const fs::path& path, std::string_view data) {
  auto fd = create(path);
  if (!fd) return core::fail(fd.error());
  auto written = write_all(*fd, data);
  // Only starts the write-back early, so that the export's final sync waits less; no durability rests on it.
  if (written) (void)::sync_file_range(*fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  // Also reached after a failed write, so the descriptor doesn't leak; the write error is then
  // reported ahead of one from closing.
  const int closed = ::close(*fd);
  if (!written) return written;
  if (closed != 0) return core::fail(core::files::os_error_text(errno));
  return {};
}

struct ParallelFileWriter::State {
  // Checked before a batch is added, so the queue can pass it by one batch. A batch that a thread
  // has taken no longer counts.
  static constexpr std::size_t kMaxQueued = 8u << 20;
  // Files are handed over in batches, so that the threads are woken once per batch, not per file.
  static constexpr std::size_t kBatchBytes = 256u << 10;
  static constexpr std::size_t kBatchFiles = 64;
  struct Item {
    fs::path path;
    std::string data;
    std::function<std::string()> make;  // when set, makes `data` on the writer thread
    std::function<void()> task;         // when set, the whole item: run even after a failure
  };
  // The real size isn't known before `make` runs. 64 such files count as 128 KiB, below
  // kBatchBytes, so a batch of them alone is handed over by file count.
  static constexpr std::size_t kMadeBytes = 2048;  // what a file still to be made counts for
  // batch and batch_bytes belong to the submitting thread and are filled without the mutex; queue,
  // queued_bytes, busy, closing and error are guarded by it.
  std::vector<Item> batch;
  std::size_t batch_bytes = 0;
  std::mutex mutex;
  std::condition_variable work, room, idle;
  std::deque<std::pair<std::vector<Item>, std::size_t>> queue;
  std::size_t queued_bytes = 0;
  unsigned busy = 0;
  bool closing = false;
  std::optional<std::string> error;
  std::vector<std::thread> threads;

  void run() {
    std::unique_lock lock(mutex);
    while (true) {
      work.wait(lock, [&] { return closing || !queue.empty(); });
      // Leaves only when the queue is empty, so batches queued before closing are still worked
      // off.
      if (queue.empty()) return;
      auto [files, bytes] = std::move(queue.front());
      queue.pop_front();
      queued_bytes -= bytes;
      // Raised under the same lock as the pop, so finish can't see an empty queue and no busy
      // thread while this batch is in hand.
      ++busy;
      room.notify_one();
      // Read once per batch: a failure on another thread stops the files of batches taken later,
      // not of this one.
      const bool failed = error.has_value();
      lock.unlock();
      core::Status written;
      for (auto& file : files) {
        if (file.task) {
          file.task();
          continue;
        }
        // Skips the file without calling `make`, but the loop goes on, since a task may follow in
        // the same batch.
        if (failed || !written) continue;
        if (file.make) file.data = file.make();
        written = write_plain(file.path, file.data);
      }
      // Frees the texts and callables outside the lock and before busy drops, so they are gone by
      // the time finish sees the writer idle.
      files.clear();
      lock.lock();
      --busy;
      if (!written && !error) error = written.error();
      if (queue.empty() && busy == 0) idle.notify_all();
    }
  }
};

ParallelFileWriter::ParallelFileWriter(unsigned threads) : state_(std::make_unique<State>()) {
  // A request for zero threads still gets one, or nothing would empty the queue. The bare state
  // pointer stays valid because the destructor joins the threads before state_ is released.
  for (unsigned i = 0; i < std::max(1u, threads); ++i) state_->threads.emplace_back([s = state_.get()] { s->run(); });
}

ParallelFileWriter::~ParallelFileWriter() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->work.notify_all();
  for (auto& thread : state_->threads) thread.join();
}

core::Status ParallelFileWriter::submit(fs::path path, std::string data) {
  State& s = *state_;
  s.batch_bytes += data.size();
  s.batch.push_back({std::move(path), std::move(data), {}});
  if (s.batch_bytes < State::kBatchBytes && s.batch.size() < State::kBatchFiles) return {};
  return hand_over();
}

core::Status ParallelFileWriter::submit_made(fs::path path, std::function<std::string()> make) {
  State& s = *state_;
  s.batch_bytes += State::kMadeBytes;
  s.batch.push_back({std::move(path), {}, std::move(make)});
  if (s.batch_bytes < State::kBatchBytes && s.batch.size() < State::kBatchFiles) return {};
  return hand_over();
}

core::Status ParallelFileWriter::submit_task(std::function<void()> task) {
  State& s = *state_;
  // Goes behind the files gathered so far, which the same thread handles first; earlier batches
  // may still be running on other threads.
  s.batch.push_back({{}, {}, {}, std::move(task)});
  return hand_over();
}

// Waits while the queue is full, unless an error is stored. Even then the batch is queued before
// the error is returned, because it may hold tasks that must run. The batch can be empty when
// finish calls.
core::Status ParallelFileWriter::hand_over() {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.room.wait(lock, [&] { return s.queued_bytes < State::kMaxQueued || s.error; });
  if (s.batch.empty()) return s.error ? core::Status(core::fail(*s.error)) : core::Status{};
  s.queued_bytes += s.batch_bytes;
  s.queue.emplace_back(std::move(s.batch), s.batch_bytes);
  s.batch = {};
  s.batch_bytes = 0;
  s.work.notify_one();
  if (s.error) return core::fail(*s.error);
  return {};
}

core::Status ParallelFileWriter::finish() {
  if (auto handed = hand_over(); !handed) return handed;
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [&] { return state_->queue.empty() && state_->busy == 0; });
  if (state_->error) return core::fail(*state_->error);
  return {};
}

core::Status ExportFiles::write_made(const fs::path& path, std::function<std::string()> make) const {
  if (!atomic && writer) return writer->submit_made(path, std::move(make));
  return write(path, make());
}

core::Status ExportFiles::run(std::function<void()> task) const {
  if (!atomic && writer) return writer->submit_task(std::move(task));
  task();
  return {};
}

core::Status ExportFiles::write(const fs::path& path, std::string_view data) const {
  if (atomic) return core::files::write_file_atomic(path, data);
  // The batch outlives this call, so it needs its own copy of the viewed text.
  if (writer) return writer->submit(path, std::string(data));
  return write_plain(path, data);
}

// The source is left with -1, so its destructor doesn't close the descriptor that now belongs
// here.
StreamedFile::StreamedFile(StreamedFile&& other) noexcept
    : path_(std::move(other.path_)), atomic_(other.atomic_), fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)) {}

StreamedFile& StreamedFile::operator=(StreamedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    atomic_ = other.atomic_;
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

// Closes without flushing: text still in buffer_ is kept only if close ran first.
StreamedFile::~StreamedFile() {
  if (fd_ >= 0) ::close(fd_);
}

// In atomic mode nothing touches the disk before close, so a bad path is reported there and not
// here.
core::Result<StreamedFile> StreamedFile::open(const fs::path& path, const ExportFiles& files) {
  StreamedFile file;
  file.path_ = path;
  file.atomic_ = files.atomic;
  if (!files.atomic) {
    auto fd = create(path);
    if (!fd) return core::fail(fd.error());
    file.fd_ = *fd;
  }
  return file;
}

core::Status StreamedFile::flush() {
  auto written = write_all(fd_, buffer_);
  // Cleared after a failure too, as part of it may already be in the file and would be repeated.
  buffer_.clear();
  return written;
}

core::Status StreamedFile::append(std::string_view data) {
  buffer_.append(data);
  // With 60,000 bytes held, an append of 10,000 is taken whole and all 70,000 are written, being
  // past 65,536. In atomic mode the buffer grows until close.
  if (!atomic_ && buffer_.size() >= kStreamBuffer) return flush();
  return {};
}

core::Status StreamedFile::close() {
  if (atomic_) {
    auto written = core::files::write_file_atomic(path_, buffer_);
    buffer_.clear();
    return written;
  }
  if (fd_ < 0) return {};
  auto flushed = flush();
  // fd_ is reset before the results are looked at, so the destructor won't close the descriptor
  // again on any path.
  const int closed = ::close(std::exchange(fd_, -1));
  if (!flushed) return flushed;
  if (closed != 0) return core::fail(core::files::os_error_text(errno));
  return {};
}

// The counts and the calls below both follow the order of LibraryCounts. The first failure ends
// the export without calling the writer's finish.
core::Status write_snapshot(LibraryWriter& writer, const DesktopExportSnapshot& s) {
  if (auto b = writer.begin({s.viewpoints.size(), s.annotations.size(), s.flashcards.size(), s.papers.size(),
                             s.books.size(), s.articles.size()});
      !b)
    return b;
  auto all = [&](const auto& records) -> core::Status {
    for (const auto& record : records)
      if (auto added = writer.add(record); !added) return added;
    return {};
  };
  if (auto r = all(s.viewpoints); !r) return r;
  if (auto r = all(s.annotations); !r) return r;
  if (auto r = all(s.flashcards); !r) return r;
  if (auto r = all(s.papers); !r) return r;
  if (auto r = all(s.books); !r) return r;
  if (auto r = all(s.articles); !r) return r;
  return writer.finish();
}

}  // namespace vessa::desktop_shell::note_export
