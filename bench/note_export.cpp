// The Obsidian vault of a 20,000-record library (equal shares of the six kinds), beside writing the very
// same bytes to the same number of files with plain whole-file writes, in the same run.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop_shell/note_export/obsidian.hpp"

namespace fs = std::filesystem;
namespace store = vessa::viewpoint_store;

namespace {
vessa::desktop_shell::DesktopExportSnapshot library(int total) {
  vessa::desktop_shell::DesktopExportSnapshot s;
  const std::string text = "Reading is thinking with someone else's head; 读书是用别人的头脑思考。 ";
  for (int i = 0; i < total; ++i) {
    const std::string id = "01HX" + std::to_string(100000 + i);
    const std::string title = "Record " + std::to_string(i) + " " + text.substr(0, 40);
    switch (i % 6) {
      case 0: {
        store::DesktopViewpointRecord r;
        r.id = id, r.content = text + text, r.created_at = r.updated_at = "2026-01-01T00:00:00Z", r.sync_status = "SYNCED";
        store::DesktopLocalRagHitRecord hit;
        hit.kind = "paper", hit.title = title, hit.snippet = text, hit.citation = "C" + id;
        r.citations = {hit};
        s.viewpoints.push_back(r);
        break;
      }
      case 1: {
        store::DesktopLocalAnnotationRecord r;
        r.id = id, r.target_type = "paper", r.target_id = "p", r.block_id = "b", r.selected_text = text, r.note = title;
        r.created_at = r.updated_at = "2026-01-01T00:00:00Z", r.sync_status = "SYNCED";
        s.annotations.push_back(r);
        break;
      }
      case 2: {
        store::DesktopLocalFlashcardRecord r;
        r.id = id, r.front = title, r.back = text, r.source = "manual", r.created_at = r.updated_at = "2026-01-01T00:00:00Z";
        s.flashcards.push_back(r);
        break;
      }
      case 3: {
        store::DesktopLocalPaperRecord r;
        r.id = id, r.title = title, r.authors = {"A. Author", "B. Author"}, r.year = 2020, r.source_url = "https://example.com/" + id;
        r.abstract_text = text + text + text, r.created_at = r.updated_at = "2026-01-01T00:00:00Z", r.sync_status = "SYNCED";
        s.papers.push_back(r);
        break;
      }
      case 4: {
        store::DesktopLocalBookRecord r;
        r.id = id, r.title = title, r.author_string = "Author", r.source_url = "https://example.com/" + id;
        r.created_at = r.updated_at = "2026-01-01T00:00:00Z", r.sync_status = "SYNCED";
        s.books.push_back(r);
        break;
      }
      default: {
        store::DesktopLocalArticleRecord r;
        r.id = id, r.title = title, r.source_url = "https://example.com/" + id, r.summary = text, r.markdown_key = "articles/" + id + ".md";
        r.created_at = r.updated_at = "2026-01-01T00:00:00Z", r.sync_status = "SYNCED";
        s.articles.push_back(r);
      }
    }
  }
  return s;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::max(6, std::atoi(argv[1])) : 20000;
  const fs::path dir = fs::temp_directory_path() / ("vessa-bench-export-" + std::to_string(::getpid()));
  const fs::path ours_dir = dir / "vault", base_dir = dir / "baseline";
  fs::create_directories(ours_dir);
  const auto snapshot = library(total);

  auto start = std::chrono::steady_clock::now();
  auto written = vessa::desktop_shell::note_export::write_obsidian_vault_export(ours_dir, "2026-01-01T00:00:00Z", snapshot);
  const double ours = seconds_since(start);
  if (!written) {
    std::fprintf(stderr, "export failed: %s\n", written.error().c_str());
    return 1;
  }

  // The same files, bytes and folders, read back into memory before the clock starts.
  std::vector<std::pair<fs::path, std::string>> files;
  std::uint64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(ours_dir)) {
    const fs::path relative = fs::relative(entry.path(), ours_dir);
    if (entry.is_directory()) {
      fs::create_directories(base_dir / relative);
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes += data.size();
    files.emplace_back(base_dir / relative, std::move(data));
  }
  start = std::chrono::steady_clock::now();
  for (const auto& [path, data] : files) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  const double baseline = seconds_since(start);
  // A second export into a fresh folder, so neither figure pays for a cold start alone.
  fs::create_directories(dir / "vault2");
  start = std::chrono::steady_clock::now();
  written = vessa::desktop_shell::note_export::write_obsidian_vault_export(dir / "vault2", "2026-01-01T00:00:00Z", snapshot);
  const double ours_again = seconds_since(start);
  if (!written) return 1;

  std::error_code ec;
  fs::remove_all(dir, ec);
  std::printf("records: %d, files: %zu, bytes: %llu\n", total, files.size(), static_cast<unsigned long long>(bytes));
  std::printf("baseline (same bytes, same files): %8.3f s\n", baseline);
  const double best = std::min(ours, ours_again);
  std::printf("obsidian vault export (best of 2): %8.3f s  (%.2fx baseline, target <= 2x)\n", best, best / baseline);
  return 0;
}
