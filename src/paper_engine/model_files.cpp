#include "paper_engine/model_files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "paper_engine/pdf_source.hpp"

namespace vessa::paper_engine::models {
namespace {

namespace fs = std::filesystem;

std::mutex& catalog_lock() {
  static std::mutex m;
  return m;
}
Catalog& current() {
  static Catalog value{{}, "https://github.com/vessamark/paper-models/releases/download"};
  return value;
}
std::atomic<bool>& verified() {
  static std::atomic<bool> value{false};
  return value;
}

bool complete(const fs::path& path, std::uint64_t size) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) == size;
}

bool same_digest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && core::text::ascii_lower(a) == core::text::ascii_lower(b);
}

std::string fill(std::string text, std::initializer_list<std::string> values) {
  for (const auto& value : values) {
    auto at = text.find("{}");
    if (at == std::string::npos) break;
    text.replace(at, 2, value);
  }
  return text;
}

}  // namespace

const Catalog& catalog() {
  std::lock_guard guard(catalog_lock());
  return current();
}

void use_catalog(Catalog replacement) {
  std::lock_guard guard(catalog_lock());
  current() = std::move(replacement);
  verified().store(false);
}

std::uint64_t total_bytes() {
  std::uint64_t total = 0;
  for (const auto& file : catalog().files) total += file.size;
  return total;
}

fs::path model_dir(const fs::path& root) { return root / "models" / std::string(kModelTag); }

fs::path partial_path(const fs::path& final_path) {
  fs::path out = final_path;
  out.replace_extension("part");
  return out;
}

Status status(const fs::path& root) {
  Status out;
  const fs::path dir = model_dir(root);
  for (const auto& file : catalog().files) {
    if (complete(dir / file.relative_path, file.size)) {
      out.downloaded_bytes += file.size;
    } else {
      out.missing.push_back(file.relative_path);
    }
  }
  return out;
}

core::Status ensure(const fs::path& root, const std::atomic<bool>& cancel) {
  auto now = models::status(root);
  if (!now.missing.empty()) {
    return core::fail(fill("解析模型还没有下载完整（缺 {} 个文件）", {std::to_string(now.missing.size())}));
  }
  if (verified().load(std::memory_order_acquire)) return {};
  const fs::path dir = model_dir(root);
  for (const auto& file : catalog().files) {
    if (cancel.load()) return core::fail(std::string(jobs::kCancelledText));
    auto digest = digest_of(dir / file.relative_path);
    if (!digest) return core::fail(digest.error());
    if (!same_digest(*digest, file.sha256)) {
      std::error_code ignored;
      fs::remove(dir / file.relative_path, ignored);
      return core::fail(fill("模型文件 {} 校验不通过，已删除，请重新下载", {file.relative_path}));
    }
  }
  verified().store(true);
  return {};
}

core::Status fetch(const std::string& url, const fs::path& partial, std::uint64_t expected,
                   const std::function<void(std::uint64_t)>& on_chunk, const std::atomic<bool>& cancel,
                   std::chrono::milliseconds stall) {
  std::uint64_t have = 0;
  struct stat info {};
  if (::stat(partial.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    have = std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size), expected);
  }
  if (have >= expected) return {};

  core::http::Request request;
  request.url = url;
  request.connect_timeout = std::chrono::seconds(30);
  request.timeout = std::chrono::milliseconds(0);
  request.headers.emplace_back("User-Agent", std::string(jobs::kUserAgent));
  if (have > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(have) + "-");

  core::files::UniqueFd fd;
  std::uint64_t written = 0;
  std::string buffer;
  std::optional<std::string> own_error;
  auto refuse = [&](std::string text) -> core::Status {
    own_error = text;
    return core::fail(std::move(text));
  };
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
    written += chunk.size();
    if (on_chunk) on_chunk(chunk.size());
    return {};
  };
  auto streamed = core::http::stream(request, handlers);
  // What arrived stays in the partial file for the next attempt to resume.
  core::Status flushed = fd ? flush() : core::Status{};
  // A failed close can mean the last bytes never reached the disk.
  core::Status closed = fd.close();
  if (!streamed) return core::fail(streamed.error());
  if (!flushed) return flushed;
  if (!closed) return closed;
  if (written != expected) {
    return core::fail(fill("下载不完整（{} / {} 字节），请重试", {std::to_string(written), std::to_string(expected)}));
  }
  return {};
}

core::Status download(const fs::path& root, const std::function<void(std::uint64_t, std::uint64_t)>& progress,
                      const std::atomic<bool>& cancel, std::chrono::milliseconds stall) {
  const fs::path dir = model_dir(root);
  std::error_code ec;
  fs::create_directories(dir / "tableformer", ec);
  if (ec) return core::fail(core::files::os_error_text(ec.value()));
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
      done = std::min(done + bytes, total);
      if (progress) progress(done, total);
    }, cancel, stall);
    if (!fetched) return fetched;
    auto digest = digest_of(partial);
    if (!digest) return core::fail(digest.error());
    if (!same_digest(*digest, file.sha256)) {
      fs::remove(partial, ec);
      done = before;
      if (progress) progress(before, total);
      return core::fail(fill("{} 下载后校验不通过，请重试", {file.relative_path}));
    }
    if (::rename(partial.c_str(), final_path.c_str()) != 0) return core::fail(core::files::os_error_text(errno));
  }
  if (!skipped_any) verified().store(true);
  return {};
}

core::Result<std::string> digest_of(const fs::path& path) {
  const core::files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return core::fail(core::text::path_text(path) + ": " + core::files::os_error_text(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::string block(1048576, '\0');
  while (true) {
    ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail(core::files::os_error_text(errno));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return core::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

void configure(const fs::path& root, std::uint64_t threads) {
  const fs::path dir = model_dir(root);
  const std::pair<const char*, const char*> variables[] = {
      {"DOCLING_LAYOUT_ONNX", "layout_heron_int8.onnx"},
      {"DOCLING_TABLEFORMER_ENCODER", "tableformer/encoder_fp16.onnx"},
      {"DOCLING_TABLEFORMER_DECODER", "tableformer/decoder_int8.onnx"},
      {"DOCLING_TABLEFORMER_BBOX", "tableformer/bbox.onnx"},
      {"DOCLING_OCR_REC_ONNX", "ocr_rec_v6.onnx"},
      {"DOCLING_OCR_DICT", "ocr_rec_v6_dict.txt"},
      {"DOCLING_OCR_DET_ONNX", "ocr_det.onnx"},
      {"DOCLING_OCR_TEXTLINE_ORI_ONNX", "ocr_textline_ori.onnx"},
  };
  for (const auto& [name, file] : variables) ::setenv(name, (fs::absolute(dir) / file).c_str(), 1);
  std::uint64_t clamped = std::clamp<std::uint64_t>(threads, 1, 32);
  ::setenv("DOCLING_RS_PDF_THREADS", std::to_string(clamped).c_str(), 1);
}

}  // namespace vessa::paper_engine::models

namespace vessa::paper_engine::jobs {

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
