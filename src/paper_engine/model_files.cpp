/*
 * Checks that the catalogued model files are on disk with the right size and digest, and passes
 * their paths on through environment variables. The catalog is shared by the whole process, as is
 * a flag that remembers a successful digest check; replacing the catalog clears that flag. ensure
 * compares sizes first and hashes the files afterwards, while configure sets paths without looking
 * at the disk, so a caller that needs checked files runs ensure before it.
 */
#include "paper_engine/model_files.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/files.hpp"
#include "core/text.hpp"

namespace vessa::paper_engine::models {
namespace fs = std::filesystem;

namespace {

std::mutex& catalog_lock() {
  static std::mutex m;
  return m;
}
Catalog& current() {
  static Catalog value{{}, "https://github.com/vessamark/paper-models/releases/download"};
  return value;
}

}  // namespace

namespace detail {

std::atomic<bool>& verified() {
  static std::atomic<bool> value{false};
  return value;
}

// Compares the size and not the content, so it is cheap enough to repeat. A truncated file, a
// directory or a failed stat counts as incomplete.
bool complete(const fs::path& path, std::uint64_t size) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) == size;
}

bool same_digest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && core::text::ascii_lower(a) == core::text::ascii_lower(b);
}

// Values fill the placeholders from left to right: "{} of {}" with 2 and 5 gives "2 of 5". Surplus
// values are ignored. The search restarts at the beginning, so a value followed by others must not
// contain "{}" itself.
std::string fill(std::string text, std::initializer_list<std::string> values) {
  for (const auto& value : values) {
    auto at = text.find("{}");
    if (at == std::string::npos) break;
    text.replace(at, 2, value);
  }
  return text;
}

}  // namespace detail

using detail::complete;
using detail::fill;
using detail::same_digest;
using detail::verified;

const Catalog& catalog() {
  std::lock_guard guard(catalog_lock());
  return current();
}

void use_catalog(Catalog replacement) {
  std::lock_guard guard(catalog_lock());
  current() = std::move(replacement);
  // The new files have not been hashed yet, so the next ensure must do it.
  verified().store(false);
}

std::uint64_t total_bytes() {
  std::uint64_t total = 0;
  for (const auto& file : catalog().files) total += file.size;
  return total;
}

fs::path model_dir(const fs::path& root) { return root / "models" / std::string(kModelTag); }

// The extension is replaced, not appended: "ocr_det.onnx" becomes "ocr_det.part". Files in one
// directory therefore need names that differ before the last dot.
fs::path partial_path(const fs::path& final_path) {
  fs::path out = final_path;
  out.replace_extension("part");
  return out;
}

// A file of the wrong size adds nothing to the byte count and is listed as missing.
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
  // Sizes are checked before the flag is read, so a file removed after a successful check is still
  // noticed.
  if (!now.missing.empty()) {
    return core::fail(fill("解析模型还没有下载完整（缺 {} 个文件）", {std::to_string(now.missing.size())}));
  }
  if (verified().load(std::memory_order_acquire)) return {};
  const fs::path dir = model_dir(root);
  for (const auto& file : catalog().files) {
    // Cancelling takes effect between files, not while one is being hashed.
    if (cancel.load()) return core::fail(std::string(jobs::kCancelledText));
    auto digest = digest_of(dir / file.relative_path);
    if (!digest) return core::fail(digest.error());
    // The size was right, so status would go on counting this file as present; removing it makes
    // it missing.
    if (!same_digest(*digest, file.sha256)) {
      std::error_code ignored;
      fs::remove(dir / file.relative_path, ignored);
      return core::fail(fill("模型文件 {} 校验不通过，已删除，请重新下载", {file.relative_path}));
    }
  }
  verified().store(true);
  return {};
}

core::Result<std::string> digest_of(const fs::path& path) {
  const core::files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return core::fail(core::text::path_text(path) + ": " + core::files::os_error_text(errno));
  // GLib's digest, not OpenSSL's: the library is loaded anyway (the PDF reading needs it), and the
  // worker, which starts for every paper, does not load OpenSSL for a check of a few files.
  std::unique_ptr<GChecksum, decltype(&g_checksum_free)> sum(g_checksum_new(G_CHECKSUM_SHA256), g_checksum_free);
  std::string block(1048576, '\0');
  while (true) {
    ssize_t n = ::read(fd.get(), block.data(), block.size());
    // A read interrupted by a signal is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail(core::files::os_error_text(errno));
    if (n == 0) break;
    g_checksum_update(sum.get(), reinterpret_cast<const guchar*>(block.data()), n);
  }
  // The string belongs to the checksum object, so it is copied before that is freed.
  return std::string(g_checksum_get_string(sum.get()));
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
  // Absolute paths stay right if the working directory changes, and existing values are
  // overwritten.
  for (const auto& [name, file] : variables) ::setenv(name, (fs::absolute(dir) / file).c_str(), 1);
  // 0 becomes 1 and 100 becomes 32.
  std::uint64_t clamped = std::clamp<std::uint64_t>(threads, 1, 32);
  ::setenv("DOCLING_RS_PDF_THREADS", std::to_string(clamped).c_str(), 1);
}

}  // namespace vessa::paper_engine::models
