#include "paper_engine/pdf_source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/files.hpp"
#include "core/http.hpp"

namespace vessa::paper_engine::jobs {
namespace {

// An 8 KiB buffered writer on a file descriptor.
class BufferedFile {
 public:
  explicit BufferedFile(int fd) : fd_(fd) {}
  // Only a download that already failed ends here unfinished: its error is the answer, and what is
  // left of the buffer goes out as far as it can.
  ~BufferedFile() { (void)flush(); }
  // The rest of the buffer written and the file closed; the download is whole only when both succeeded.
  core::Status finish() {
    if (auto flushed = flush(); !flushed) return flushed;
    return fd_.close();
  }
  core::Status write(std::string_view data) {
    if (buffer_.size() + data.size() > kSize) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
    if (data.size() >= kSize) return write_all(data);
    buffer_.append(data);
    return {};
  }
  core::Status flush() {
    auto done = write_all(buffer_);
    buffer_.clear();
    return done;
  }

 private:
  static constexpr std::size_t kSize = 8192;
  core::Status write_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return core::fail(core::files::os_error_text(errno));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  core::files::UniqueFd fd_;
  std::string buffer_;
};

}  // namespace

std::string status_error_text(long status) {
  std::string kind = status >= 500 ? "server error" : "client error";
  return "HTTP status " + kind + " (" + core::http::status_text(status) + ")";
}

core::Status download(std::string_view url, const std::filesystem::path& destination, const Job& job,
                      const DownloadLimits& limits) {
  core::http::Request request;
  request.url = std::string(url);
  request.headers.emplace_back("User-Agent", std::string(kUserAgent));
  request.connect_timeout = std::chrono::seconds(30);
  request.timeout = std::chrono::milliseconds(0);  // no limit for the whole transfer; the stall rule holds

  std::optional<BufferedFile> file;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::optional<std::string> own_error;  // our own texts pass through unchanged
  core::http::StreamHandlers handlers;
  handlers.stall = limits.stall;
  handlers.stall_text = "下载 PDF 中断：60 秒没有收到数据";
  auto refuse = [&](std::string text) -> core::Status {
    own_error = text;
    return core::fail(std::move(text));
  };
  handlers.on_head = [&](const core::http::Response& head) -> core::Status {
    if (head.status >= 400 && head.status <= 599) return refuse("下载 PDF 失败：" + status_error_text(head.status));
    if (auto length = head.header("content-length")) total = std::strtoull(length->c_str(), nullptr, 10);
    int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return refuse(core::files::os_error_text(errno));
    file.emplace(fd);
    return {};
  };
  handlers.on_chunk = [&](std::string_view chunk) -> core::Status {
    if (job.cancelled()) return refuse(std::string(kCancelledText));
    received += chunk.size();
    if (received > limits.max_bytes) return refuse("这份 PDF 超过 150 MB 的上限");
    if (auto written = file->write(chunk); !written) return refuse(written.error());
    job.progress("download", received, total);
    return {};
  };
  auto streamed = core::http::stream(request, handlers);
  if (!streamed) {
    const std::string& text = streamed.error();
    // Transport and body failures get the download's prefix; the texts chosen here stand as they are.
    if (own_error || streamed.error().is(core::ErrorKind::Stalled)) return core::fail(text);
    return core::fail("下载 PDF 失败：" + text);
  }
  if (file) return file->finish();
  return {};
}

}  // namespace vessa::paper_engine::jobs
