// Pages per second of our PDF converter, beside poppler's plain text extraction of the same files
// (what pdftotext does) measured in the same run.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <poppler-document.h>
#include <poppler-page.h>

#include <fstream>
#include <sstream>
#include <unistd.h>
#include "../tests/paper_engine/pdf_maker.hpp"
#include "paper_engine/converter/converter.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t plain_text(const std::string& bytes) {
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  std::size_t chars = 0;
  for (int i = 0; doc && i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    chars += page->text(poppler::rectf(), poppler::page::physical_layout).to_utf8().size();
  }
  return chars;
}

struct Figure {
  double ours, baseline;
};

Figure measure(const std::vector<std::string>& files, std::size_t pages, int rounds) {
  auto t0 = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (const auto& f : files) {
      auto out = vessa::paper_engine::converter::convert(f, {}, nullptr);
      if (!out) std::fprintf(stderr, "conversion failed: %s\n", out.error().c_str());
    }
  }
  auto t1 = Clock::now();
  std::size_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& f : files) sink += plain_text(f);
  }
  auto t2 = Clock::now();
  if (sink == 0) std::fprintf(stderr, "baseline read no text\n");
  const double total = static_cast<double>(pages) * rounds;
  return Figure{total / std::chrono::duration<double>(t1 - t0).count(), total / std::chrono::duration<double>(t2 - t1).count()};
}

}  // namespace

int main() {
  const fs::path generated = fs::temp_directory_path() / ("bench_paper_" + std::to_string(::getpid()) + ".pdf");
  paper_test::make_paper(generated.string(), 20);
  const std::string bytes = slurp(generated);
  fs::remove(generated);
  auto f = measure({bytes}, 20, 10);
  std::printf("generated 20-page paper: ours %.1f pages/s, poppler plain text %.1f pages/s (target >= 20)\n", f.ours, f.baseline);

  fs::path root = fs::path(VESSA_BINARY_DIR) / ".." / ".." / "shared" / "fixtures" / "papers";
  if (!fs::is_directory(root)) root = fs::path(VESSA_BINARY_DIR) / ".." / ".." / ".." / "shared" / "fixtures" / "papers";
  if (!fs::is_directory(root)) {
    std::printf("real papers: skipped, no fixture folder at %s\n", root.c_str());
    return 0;
  }
  std::vector<std::string> files;
  std::size_t pages = 0;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path().extension() != ".pdf") continue;
    files.push_back(slurp(entry.path()));
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(files.back().data(), static_cast<int>(files.back().size())));
    pages += doc ? static_cast<std::size_t>(doc->pages()) : 0;
  }
  auto real = measure(files, pages, 10);
  std::printf("real papers (%zu files, %zu pages): ours %.1f pages/s, poppler plain text %.1f pages/s\n", files.size(), pages, real.ours,
              real.baseline);
  return 0;
}
