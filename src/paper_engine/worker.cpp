#include "paper_engine/worker.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/result.hpp"
#include "core/text.hpp"
#include "paper_engine/builtin.hpp"
#include "paper_engine/model_files.hpp"
#include "paper_engine/store.hpp"

namespace vessa::paper_engine {
namespace {

constexpr const char* kUsage =
    "用法：--paper-engine-worker parse <pdf> <输出目录> <模型目录> <线程数> <识别语言> <ONNX Runtime> | map "
    "<docling.json> <输出目录> <引擎名> [<pdf>|-]";

std::mutex& stdout_lock() {
  static std::mutex m;
  return m;
}

// Each line goes out as one unit and is flushed at once, so the parent never sees a split line.
void write_line(std::FILE* stream, const std::string& line) {
  std::lock_guard<std::mutex> guard(stdout_lock());
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stream);
  std::fflush(stream);
}

core::Result<std::string> read_named(const std::string& path) {
  auto bytes = core::files::read_file(path);
  if (!bytes) return core::fail(path + ": " + bytes.error());
  return bytes;
}

core::Status map_step(const std::vector<std::string>& args) {
  const std::string& doc_path = args[3];
  const std::string& out_dir = args[4];
  const std::string& engine = args[5];
  const std::string& pdf_path = args[6];
  auto doc = read_named(doc_path);
  if (!doc) return core::fail(doc.error());
  std::optional<std::string> pdf;
  if (pdf_path != "-") {
    auto bytes = read_named(pdf_path);
    if (!bytes) return core::fail(bytes.error());
    pdf = std::move(*bytes);
  }
  auto mapped = builtin::map(*doc, pdf);
  if (!mapped) return core::fail(mapped.error());
  store::PaperMeta meta;
  meta.title = mapped->contract.title;
  meta.pages = mapped->contract.pages;
  meta.language = mapped->language;
  meta.engine = engine;
  meta.warnings = mapped->contract.warnings;
  return store::write_outputs(out_dir, mapped->contract, meta, *doc);
}

// "+8" -> 8; anything that is not a plain unsigned decimal (or overflows) gives the default 4.
std::uint64_t thread_count(const std::string& text) { return core::text::parse_u64(text).value_or(4); }

core::Status parse_step(const std::vector<std::string>& args) {
  // A page's renders, megabytes each, are made and let go page after page on every thread: held
  // in the heap rather than mapped and handed back each time, their memory is not faulted in anew.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
  const std::string& pdf_path = args[3];
  const std::string& out_dir = args[4];
  const std::uint64_t threads = std::clamp<std::uint64_t>(thread_count(args[6]), 1, 32);
  models::configure(args[5], threads);
  if (!args[8].empty()) ::setenv("ORT_DYLIB_PATH", args[8].c_str(), 1);
  // A worker is a fresh process: its model files are checked anew before it converts anything.
  static const std::atomic<bool> never_cancelled{false};
  if (auto checked = models::ensure(args[5], never_cancelled); !checked) return checked;
  auto pdf = read_named(pdf_path);
  if (!pdf) return core::fail(pdf.error());
  // Progress covers the whole job and is reported on the scale of the page count, which the job's
  // listeners show as pages, so the count reaches its total only when the files are written; a
  // value is reported once, when it is reached.
  std::uint64_t reported = 0;
  const std::string window_language = args.size() > 9 ? args[9].substr(kWindowLanguage.size()) : std::string();
  return convert_paper(
      *pdf, args[7], out_dir,
      [&](std::uint64_t step, std::uint64_t pages) {
        const std::uint64_t steps = 2 * pages + 1;
        const std::uint64_t done = std::min(step, steps) * pages / steps;
        if (done <= reported) return;
        reported = done;
        write_line(stdout, "P " + std::to_string(done) + " " + std::to_string(pages));
      },
      window_language, static_cast<unsigned>(threads));
}

core::Status step(const std::vector<std::string>& args) {
  if (args.size() == 2 || (args[2] != "parse" && args[2] != "map")) return core::fail(kUsage);
  if (args[2] == "map") {
    if (args.size() != 7) return core::fail("map 的参数不全");
    return map_step(args);
  }
  // The job that starts the worker names the window's language after the positional arguments.
  const bool named_language = args.size() == 10 && std::string_view(args[9]).starts_with(kWindowLanguage);
  if (args.size() != 9 && !named_language) return core::fail("parse 的参数不全");
  return parse_step(args);
}

}  // namespace

core::Status convert_paper(const std::string& pdf_bytes, std::string_view ocr_language, const std::filesystem::path& out_dir,
                           const ConvertSteps& steps, std::string_view window_language, unsigned threads) {
  std::uint64_t pages = 1;
  std::mutex progress_lock;  // the converter may report from its own threads
  auto at = [&](std::uint64_t step) {
    if (steps) steps(step, pages);
  };
  std::vector<std::string> warnings;
  auto converted = builtin::convert(
      pdf_bytes, ocr_language,
      [&](std::uint64_t done, std::uint64_t total) {
        std::lock_guard<std::mutex> guard(progress_lock);
        pages = std::max<std::uint64_t>(1, total);
        at(done);
      },
      &warnings, window_language, [&](std::uint32_t page) { at(pages + std::min<std::uint64_t>(page, pages) - 1); }, threads);
  if (!converted) return core::fail(converted.error());
  const std::string& json = converted->json;
  auto& mapped = converted->mapped;
  at(2 * pages);
  store::PaperMeta meta;
  meta.title = mapped.contract.title;
  meta.pages = mapped.contract.pages;
  meta.language = mapped.language;
  meta.engine = "builtin";
  meta.warnings = std::move(warnings);
  meta.warnings.insert(meta.warnings.end(), mapped.contract.warnings.begin(), mapped.contract.warnings.end());
  auto written = store::write_outputs(out_dir, mapped.contract, meta, json);
  if (!written) return written;
  at(2 * pages + 1);
  return written;
}

std::optional<int> run_if_requested(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1] != "--paper-engine-worker") return std::nullopt;
  auto done = step(args);
  if (!done) {
    write_line(stderr, done.error());
    return 1;
  }
  write_line(stdout, "D");
  return 0;
}

}  // namespace vessa::paper_engine
