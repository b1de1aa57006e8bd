/*
 * Turns a PDF into a stored paper as a background job. The request is checked first, and the job
 * then gathers everything in a staging folder: the PDF, then the conversion by the local worker or
 * by the remote service and the worker's mapping step. Only a finished conversion is renamed into
 * the paper's place, so a failure before that point leaves an earlier result untouched. The source
 * text is added to the stored metadata after the swap, and the staging folder is removed whatever
 * the outcome.
 */
#include "paper_engine/parse_job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/ulid.hpp"
#include "desktop_shell/base/model_assets.hpp"
#include "paper_engine/engine_settings.hpp"
#include "paper_engine/model_files.hpp"
#include "paper_engine/pdf_source.hpp"

namespace vessa::paper_engine::jobs {
namespace {

namespace fs = std::filesystem;

std::string sys_error(const std::error_code& ec) { return core::files::os_error_text(ec.value()); }

// Brings the PDF into staging from either kind of source. A local file is copied, so the user's
// own file is not touched by the later steps.
core::Status fetch_source(const Job& job, const PdfSource& source, const fs::path& target) {
  if (source.kind == PdfSource::Kind::Url) return download(source.text, target, job);
  struct stat info {};
  if (::stat(source.text.c_str(), &info) != 0) return core::fail(source.text + ": " + core::files::os_error_text(errno));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // Checked before the copy, so an oversized file costs no disk space. Exactly 157286400 bytes
  // still passes; the message rounds down, so 200000000 bytes reads as 190 MB.
  if (size > kLocalPdfLimit) {
    return core::fail("这份 PDF 太大（" + std::to_string(size / 1048576) + " MB），超过 150 MB 的上限");
  }
  std::error_code ec;
  fs::copy_file(source.text, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return core::fail(source.text + ": " + sys_error(ec));
  job.progress("download", size, size);
  return {};
}

// Catches content that arrived without an error but is something else, such as a web page served
// in place of the paper.
core::Status check_pdf(const fs::path& file) {
  core::files::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return core::fail(core::files::os_error_text(errno));
  std::string head(1024, '\0');
  ssize_t n;
  do {
    n = ::read(fd.get(), head.data(), head.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return core::fail(core::files::os_error_text(errno));
  fd.reset();
  // Cut to what was read, so a short file is searched only over its own bytes; an empty one fails
  // the search.
  head.resize(static_cast<std::size_t>(n));
  // The marker may follow some leading bytes, but must lie wholly within the first 1024: offset
  // 1020 is found, 1021 is not.
  if (head.find("%PDF") == std::string::npos) return core::fail("拿到的内容不是 PDF（文件已损坏，或者下载地址已失效）");
  return {};
}

core::Status run_builtin(const Job& job, const fs::path& staging) {
  // Looked up before the model check, so a missing library is reported without waiting for that
  // check.
  auto runtime = desktop_shell::detect_ort_runtime_dylib_path();
  if (!runtime) {
    return core::fail(
        "没有找到 ONNX Runtime 运行库，本机解析用不了。请把 libonnxruntime 放进应用的资源目录，或者用环境变量 "
        "VESSA_ORT_DYLIB_PATH 指向它");
  }
  job.progress("verify", 0, 1);
  if (auto ready = models::ensure(store::root(), *job.cancel); !ready) return ready;
  unsigned threads = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown. The result stays between 1 and 4:
  // 2 cores give 2 threads, 16 give 4.
  if (threads == 0) threads = 4;
  threads = std::min(threads, 4u);
  const std::string dir = core::text::path_text(staging);
  // The worker receives these by position, so their order must match what it expects.
  return worker(job, {"parse", dir + "/original.pdf", dir, core::text::path_text(store::root()), std::to_string(threads),
                      "en", core::text::path_text(*runtime)});
}

// The service's answer goes to a file in staging because the worker takes paths; its mapping step
// is given the original PDF as well.
core::Status run_remote(const Job& job, const fs::path& staging, const remote::Endpoint& endpoint) {
  auto pdf = core::files::read_file(staging / "original.pdf");
  if (!pdf) return core::fail(pdf.error());
  job.progress("remote", 0, 0);
  // Passes the cancel check along, so that the conversion can ask whether the job is still wanted.
  auto document = endpoint.convert(*pdf, [&] { return job.cancelled(); });
  if (!document) return core::fail(document.error());
  if (auto written = core::files::write_file_atomic(staging / "docling.json", *document); !written) {
    return core::fail(written.error());
  }
  const std::string dir = core::text::path_text(staging);
  return worker(job, {"map", dir + "/docling.json", dir, "docling-serve", dir + "/original.pdf"});
}

// The staging folder takes the paper folder's place; an earlier conversion waits aside and comes back
// when the move fails.
core::Status swap_in(const fs::path& staging, const fs::path& paper) {
  // A sibling of the paper folder, so both renames stay within one parent directory; the fresh
  // identifier keeps it from meeting another backup.
  const fs::path backup = paper.parent_path() / (".previous-" + core::new_ulid());
  bool moved_aside = false;
  // The old folder has to move first, since rename cannot replace a directory that has contents.
  // ENOENT just means there was no earlier result.
  if (::rename(paper.c_str(), backup.c_str()) == 0) {
    moved_aside = true;
  } else if (errno != ENOENT) {
    return core::fail("无法替换已有的解析结果：" + core::files::os_error_text(errno));
  }
  if (::rename(staging.c_str(), paper.c_str()) != 0) {
    // Saved before the rollback, whose own rename could overwrite errno.
    int error = errno;
    if (moved_aside) ::rename(backup.c_str(), paper.c_str());
    return core::fail("无法保存解析结果：" + core::files::os_error_text(error));
  }
  std::error_code ignored;
  // The new result is already in place, so a failure to delete the old one does not fail the job.
  if (moved_aside) fs::remove_all(backup, ignored);
  return {};
}

// Nothing before swap_in touches the stored paper. The metadata is loaded after it because only
// then does the key lead to the new conversion.
core::Result<PaperView> parse_steps(const Job& job, const std::string& key, const PdfSource& source,
                                    const std::optional<remote::Endpoint>& endpoint, const fs::path& staging) {
  const fs::path pdf = staging / "original.pdf";
  if (auto fetched = fetch_source(job, source, pdf); !fetched) return core::fail(fetched.error());
  if (auto checked = check_pdf(pdf); !checked) return core::fail(checked.error());
  auto converted = endpoint ? run_remote(job, staging, *endpoint) : run_builtin(job, staging);
  if (!converted) return core::fail(converted.error());
  auto dir = store::paper_dir(key);
  if (!dir) return core::fail(dir.error());
  if (auto swapped = swap_in(staging, *dir); !swapped) return core::fail(swapped.error());
  auto loaded = store::load(key);
  if (!loaded) return core::fail(loaded.error());
  if (!*loaded) return core::fail("解析结果没有保存下来");
  store::PaperMeta meta = (*loaded)->meta;
  meta.source = source.text;
  if (auto saved = store::save_meta(key, meta); !saved) return core::fail(saved.error());
  return view(key);
}

core::Result<PaperView> parse_job(const Job& job, const std::string& key, const PdfSource& source,
                                  const std::optional<remote::Endpoint>& endpoint) {
  const fs::path staging = staging_dir(job);
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return core::fail(sys_error(ec));
  auto answer = parse_steps(job, key, source, endpoint, staging);
  // Runs for success and failure alike, since the steps return here. After a successful swap the
  // folder has been renamed away, and removing a path that does not exist is no error.
  fs::remove_all(staging, ec);
  return answer;
}

}  // namespace

// Hashes the text exactly as given, so two spellings of the same path yield different keys.
std::string source_key(std::string_view text) {
  return "lpdf_" + core::sha256_hex(text).substr(0, 16);
}

core::Result<std::optional<std::string>> parse(Emit emit, std::string_view key_text, const PdfSource& source,
                                               bool force) {
  auto key = store::paper_key(key_text);
  if (!key) return core::fail(key.error());
  if (!force) {
    auto loaded = store::load(*key);
    if (!loaded) return core::fail(loaded.error());
    if (*loaded) return std::optional<std::string>{};
  }
  // Left empty, this selects the built-in engine. It is settled before the job starts, so a later
  // change of settings does not affect a running job.
  std::optional<remote::Endpoint> endpoint;
  auto loaded_settings = settings::load();
  if (loaded_settings.engine == "docling-serve") {
    auto built = remote::Endpoint::from_settings(loaded_settings);
    if (!built) return core::fail(built.error());
    endpoint = std::move(*built);
  }
  // Captured by value, so the job does not depend on the caller's source or on this function's
  // locals.
  auto started = spawn(std::move(emit), [key = *key, source, endpoint](const Job& job)
                                            -> core::Result<std::optional<PaperView>> {
    auto done = parse_job(job, key, source, endpoint);
    if (!done) return core::fail(done.error());
    return std::optional<PaperView>(std::move(*done));
  });
  if (!started) return core::fail(started.error());
  return std::optional<std::string>(*started);
}

}  // namespace vessa::paper_engine::jobs
