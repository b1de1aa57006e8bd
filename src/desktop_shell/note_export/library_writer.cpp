#include "desktop_shell/note_export/library_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/files.hpp"

namespace vessa::desktop_shell::note_export {
namespace fs = std::filesystem;

namespace {
constexpr std::size_t kStreamBuffer = 1 << 16;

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

core::Result<int> create(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return core::fail(core::files::os_error_text(errno));
  return fd;
}
}  // namespace

core::Status ExportFiles::write(const fs::path& path, std::string_view data) const {
  if (atomic) return core::files::write_file_atomic(path, data);
  auto fd = create(path);
  if (!fd) return core::fail(fd.error());
  auto written = write_all(*fd, data);
  const int closed = ::close(*fd);
  if (!written) return written;
  if (closed != 0) return core::fail(core::files::os_error_text(errno));
  return {};
}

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

StreamedFile::~StreamedFile() {
  if (fd_ >= 0) ::close(fd_);
}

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
  buffer_.clear();
  return written;
}

core::Status StreamedFile::append(std::string_view data) {
  buffer_.append(data);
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
  const int closed = ::close(std::exchange(fd_, -1));
  if (!flushed) return flushed;
  if (closed != 0) return core::fail(core::files::os_error_text(errno));
  return {};
}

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
