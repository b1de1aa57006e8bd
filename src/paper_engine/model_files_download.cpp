// The model files' download and the job that runs it. Kept apart from the check and the worker's
// environment (model_files.cpp), which the worker program links: this part needs the HTTP client
// and the job runner, which a worker never uses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/files.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "paper_engine/model_files.hpp"
#include "paper_engine/pdf_source.hpp"

namespace vessa::paper_engine::models {
namespace fs = std::filesystem;
using detail::complete;
using detail::fill;
using detail::same_digest;
using detail::verified;

// Success means the partial file holds at least `expected` bytes, not that they are the right
// ones; download checks the digest afterwards. A regular file already at `partial` decides where
// the request begins.
core::Status fetch(const std::string& url, const fs::path& partial, std::uint64_t expected,
                   const std::function<void(std::uint64_t)>& on_chunk, const std::atomic<bool>& cancel,
                   std::chrono::milliseconds stall) {
  std::uint64_t have = 0;
  struct stat info {};
  if (::stat(partial.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    // A partial file longer than expected is counted as exactly full, so it also returns success
    // below without a request, and the digest check in download has to reject it.
    have = std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size), expected);
  }
  if (have >= expected) return {};

  core::http::Request request;
  request.url = url;
  request.connect_timeout = std::chrono::seconds(30);
  // A large file may take as long as it needs while data keeps coming; the stall limit bounds the
  // wait instead.
  request.timeout = std::chrono::milliseconds(0);
  request.headers.emplace_back("User-Agent", std::string(jobs::kUserAgent));
  // Offsets count from zero, so the number of bytes on disk is also the offset of the first
  // missing one: with 3000 of 10000 present the header reads "bytes=3000-".
  if (have > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(have) + "-");

  core::files::UniqueFd fd;
  std::uint64_t written = 0;
  std::string buffer;
  std::optional<std::string> own_error;
  auto refuse = [&](std::string text) -> core::Status {
    own_error = text;
    return core::fail(std::move(text));
  };
  // A write may take fewer bytes than it was offered, so the loop continues with the rest, and the
  // buffer is cleared only when all of it is out.
  auto flush = [&]() -> core::Status {
    std::string_view rest = buffer;
    while (!rest.empty()) {
      ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return core::fail(core::files::os_error_text(errno));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    buffer.clear();
    return {};
  };
  core::http::StreamHandlers handlers;
  handlers.stall = stall;
  handlers.stall_text = "下载中断：60 秒没有收到数据";
  handlers.on_head = [&](const core::http::Response& head) -> core::Status {
    if (head.status >= 400 && head.status <= 599) return refuse(jobs::status_error_text(head.status));
    // A 200 answer to a range request carries the file from byte 0. The partial file is then
    // truncated and the count restarts at 0; appending would put the 3000 old bytes in front of a
    // full copy.
    const bool append = have > 0 && head.status == 206;
    fd.reset(::open(partial.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666));
    if (!fd) return refuse(core::files::os_error_text(errno));
    written = append ? have : 0;
    return {};
  };
  handlers.on_chunk = [&](std::string_view chunk) -> core::Status {
    if (cancel.load()) return refuse(std::string(jobs::kCancelledText));
    buffer.append(chunk);
    if (buffer.size() >= 8192) {
      if (auto done = flush(); !done) return refuse(done.error());
    }
    // Counts bytes as received, including those still in the buffer, which is why the last flush
    // and the close are checked before this figure is compared with `expected`.
    written += chunk.size();
    if (on_chunk) on_chunk(chunk.size());
    return {};
  };
  auto streamed = core::http::stream(request, handlers);
  // What arrived stays in the partial file for the next attempt to resume.
  core::Status flushed = fd ? flush() : core::Status{};
  // A failed close can mean the last bytes never reached the disk.
  core::Status closed = fd.close();
  // The order puts the cause first: a broken stream or a failed write also tends to leave the file
  // short, and would otherwise be reported as merely incomplete.
  if (!streamed) return core::fail(streamed.error());
  if (!flushed) return flushed;
  if (!closed) return closed;
  if (written != expected) {
    return core::fail(fill("下载不完整（{} / {} 字节），请重试", {std::to_string(written), std::to_string(expected)}));
  }
  return {};
}

// Walks the table in order and stops at the first failure. Files already renamed into place stay,
// so a later call skips them and resumes the one that was interrupted.
core::Status download(const fs::path& root, const std::function<void(std::uint64_t, std::uint64_t)>& progress,
                      const std::atomic<bool>& cancel, std::chrono::milliseconds stall) {
  const fs::path dir = model_dir(root);
  std::error_code ec;
  fs::create_directories(dir / "tableformer", ec);
  if (ec) return core::fail(core::files::os_error_text(ec.value()));
  // A copy, so the list being walked stays the same even if use_catalog replaces the table
  // meanwhile.
  const Catalog table = catalog();
  const std::uint64_t total = total_bytes();
  std::uint64_t done = models::status(root).downloaded_bytes;
  if (progress) progress(done, total);
  // A file kept from earlier is not hashed here; then only the check that follows may vouch for it.
  bool skipped_any = false;
  for (const auto& file : table.files) {
    if (cancel.load()) return core::fail(std::string(jobs::kCancelledText));
    const fs::path final_path = dir / file.relative_path;
    if (complete(final_path, file.size)) {
      skipped_any = true;
      continue;
    }
    const std::uint64_t before = done;
    const fs::path partial = partial_path(final_path);
    fs::create_directories(partial.parent_path(), ec);
    const std::string url = table.release_base + "/" + std::string(kModelTag) + "/" + file.asset_name;
    auto fetched = fetch(url, partial, file.size, [&](std::uint64_t bytes) {
      // The cap keeps the reported figure from passing the total.
      done = std::min(done + bytes, total);
      if (progress) progress(done, total);
    }, cancel, stall);
    if (!fetched) return fetched;
    auto digest = digest_of(partial);
    if (!digest) return core::fail(digest.error());
    if (!same_digest(*digest, file.sha256)) {
      // A rejected file must go: at full length it would make the next fetch return at once and
      // fail the same check again. The progress falls back to where this file began.
      fs::remove(partial, ec);
      done = before;
      if (progress) progress(before, total);
      return core::fail(fill("{} 下载后校验不通过，请重试", {file.relative_path}));
    }
    // The partial file lies in the same folder as the final one, so the rename puts the whole,
    // checked file in place in one step.
    if (::rename(partial.c_str(), final_path.c_str()) != 0) return core::fail(core::files::os_error_text(errno));
  }
  // Reached with the flag still false when each file was hashed in this call, and also when the
  // table is empty.
  if (!skipped_any) verified().store(true);
  return {};
}

}  // namespace vessa::paper_engine::models

namespace vessa::paper_engine::jobs {

// The job ends with an empty optional because it produces no paper to show. The check after the
// download covers the files that download skipped without hashing.
core::Result<std::string> prepare_models(Emit emit) {
  return spawn(std::move(emit), [](const Job& job) -> core::Result<std::optional<PaperView>> {
    const auto& root = store::root();
    job.progress("download", 0, 1);
    const std::uint64_t total = models::total_bytes();
    auto downloaded = models::download(root, [&](std::uint64_t done, std::uint64_t) {
      job.progress("download", done, total);
    }, *job.cancel);
    if (!downloaded) return core::fail(downloaded.error());
    job.progress("verify", 0, 1);
    auto checked = models::ensure(root, *job.cancel);
    if (!checked) return core::fail(checked.error());
    return std::optional<PaperView>{};
  });
}

}  // namespace vessa::paper_engine::jobs
