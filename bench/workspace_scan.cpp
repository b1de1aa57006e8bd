// Workspace scan on a generated vault (10,000 Markdown notes with front matter and links, plus a few
// hundred KB of PDFs and EPUBs): the first scan into an empty database, the first rescan, a rescan
// with nothing changed and one after a note was edited, beside a baseline measured in the same run
// that walks the same tree, reads every file and hashes it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "../tests/support/workspace_fixtures.hpp"
#include "core/sqlite.hpp"
#include "core/files.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_sync.hpp"
#include "viewpoint_store/domain/research/research_sync.hpp"
#include "viewpoint_store/domain/workspaces/workspace_indexer.hpp"
#include "viewpoint_store/domain/workspaces/workspace_text.hpp"
#include "viewpoint_store/domain/workspaces/workspaces.hpp"

namespace fs = std::filesystem;
namespace domain = vessa::viewpoint_store::domain;
using vessa::viewpoint_store::Database;

namespace {

double seconds_of(const std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::size_t make_vault(const fs::path& root, int notes) {
  std::size_t bytes = 0;
  for (int i = 0; i < notes; ++i) {
    std::string body = "---\ntitle: Note " + std::to_string(i) + "\nvessa_id: note-" + std::to_string(i) +
                       "\ntags: [reading, research]\nsource_url: https://example.org/n/" + std::to_string(i) +
                       "\n---\n# Note " + std::to_string(i) + "\n\n";
    for (int p = 0; p < 6; ++p) {
      body += "Paragraph " + std::to_string(p) + " links [[note-" + std::to_string((i * 7 + p) % notes) +
              "]] and talks about attention, retrieval and the structure of long documents in note " +
              std::to_string(i) + ".\n\n";
    }
    fs::path path = root / ("topic-" + std::to_string(i % 100)) / ("note-" + std::to_string(i) + ".md");
    vessa::testing::write_bytes(path, body);
    bytes += body.size();
  }
  for (int i = 0; i < 20; ++i) {
    std::vector<std::string> lines;
    for (int l = 0; l < 45; ++l) lines.push_back("Paper " + std::to_string(i) + " line " + std::to_string(l) + " about sparse retrieval models");
    std::string pdf = vessa::testing::make_pdf(lines);
    vessa::testing::write_bytes(root / "papers" / ("paper-" + std::to_string(i) + ".pdf"), pdf);
    bytes += pdf.size();
  }
  for (int i = 0; i < 10; ++i) {
    std::vector<vessa::testing::ZipEntry> entries{{"mimetype", "application/epub+zip"},
                                                  {"OEBPS/", ""},
                                                  {"OEBPS/style.css", "p { margin: 0 }"}};
    for (int c = 0; c < 8; ++c) {
      std::string text;
      for (int w = 0; w < 200; ++w) text += "word" + std::to_string((w * 31 + c) % 997) + " ";
      entries.push_back({"OEBPS/ch" + std::to_string(c) + ".xhtml", vessa::testing::xhtml_chapter("Chapter " + std::to_string(c), text)});
    }
    fs::path path = root / "books" / ("book-" + std::to_string(i) + ".epub");
    fs::create_directories(path.parent_path());
    vessa::testing::write_zip(path, entries);
    bytes += fs::file_size(path);
  }
  return bytes;
}

double baseline_walk(const fs::path& root, std::size_t& files) {
  auto start = std::chrono::steady_clock::now();
  files = 0;
  std::string sink;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    auto bytes = vessa::core::files::read_file(entry.path());
    if (!bytes) continue;
    sink = domain::hash_content(*bytes);
    ++files;
  }
  return seconds_of(start);
}

// What an unchanged rescan cannot go below: the same walk with one metadata read per file.
double baseline_stat_walk(const fs::path& root) {
  auto start = std::chrono::steady_clock::now();
  std::size_t seen = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat info {};
    if (::stat(entry.path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) ++seen;
  }
  if (seen == 0) std::fprintf(stderr, "empty vault\n");
  return seconds_of(start);
}

// For reference only: what putting the same texts into a trigram full-text table costs by itself,
// in one transaction on a fresh file.
double fts_reference(const fs::path& root, const fs::path& db) {
  auto connection = vessa::core::sqlite::Connection::open(db);
  if (!connection) return -1;
  if (!connection->exec_batch("CREATE VIRTUAL TABLE t USING fts5(content, file_id UNINDEXED, tokenize='trigram')")) return -1;
  auto start = std::chrono::steady_clock::now();
  if (!connection->exec_batch("BEGIN")) return -1;
  auto insert = connection->prepare("INSERT INTO t (content, file_id) VALUES (?1, ?2)");
  if (!insert) return -1;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".md") continue;
    auto bytes = vessa::core::files::read_file(entry.path());
    if (!bytes) continue;
    (void)insert->reset();
    (void)insert->bind_all({*bytes, entry.path().string()});
    (void)insert->step();
  }
  if (!connection->exec_batch("COMMIT")) return -1;
  return seconds_of(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int notes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const fs::path dir = fs::temp_directory_path() / ("vessa-bench-ws-" + std::to_string(::getpid()));
  const fs::path vault = dir / "vault";
  ::setenv("HOME", dir.c_str(), 1);
  std::size_t bytes = make_vault(vault, notes);
  // A vault is older than the last couple of seconds: past the window in which a reading cannot
  // yet prove that a file stays unchanged.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const std::string db = (dir / "knowledge.sqlite").string();

  auto workspace = domain::create_workspace(Database(db), {"Bench", vault.string(), {}, {}, {}});
  if (!workspace) {
    std::fprintf(stderr, "create failed: %s\n", workspace.error().c_str());
    return 1;
  }

  std::size_t files = 0;
  double baseline = baseline_walk(vault, files);
  baseline = std::min(baseline, baseline_walk(vault, files));

  auto start = std::chrono::steady_clock::now();
  auto first = domain::scan_workspace(Database(db), workspace->id);
  double first_scan = seconds_of(start);
  const auto first_times = domain::last_workspace_scan_times();
  if (!first) {
    std::fprintf(stderr, "scan failed: %s\n", first.error().c_str());
    return 1;
  }
  // The first rescan apart: it is the one that still finds work left by the first scan (the tasks
  // the first scan's sync added after building the graph).
  double first_rescan = 0;
  double rescan = 1e9;
  std::uint64_t rescanned = 0;
  for (int round = 0; round < 4; ++round) {
    start = std::chrono::steady_clock::now();
    auto again = domain::scan_workspace(Database(db), workspace->id);
    if (round == 0) {
      first_rescan = seconds_of(start);
    } else {
      rescan = std::min(rescan, seconds_of(start));
    }
    if (!again) {
      std::fprintf(stderr, "rescan failed: %s\n", again.error().c_str());
      return 1;
    }
    rescanned = again->indexed;
  }
  // The two syncs a scan ends with, run apart over every file of the same unchanged vault: what they
  // cost when nothing can be skipped, not a share of the rescan (which skips them).
  double syncs = 1e9;
  for (int round = 0; round < 3; ++round) {
    start = std::chrono::steady_clock::now();
    (void)domain::sync_workspace_intelligence(Database(db), workspace->id);
    (void)domain::sync_workspace_research(Database(db), workspace->id);
    syncs = std::min(syncs, seconds_of(start));
  }
  // The syncs run apart leave the state of a rescan that found work: one more rescan settles it, as
  // a user's earlier rescan would have.
  if (auto settled = domain::scan_workspace(Database(db), workspace->id); !settled) {
    std::fprintf(stderr, "rescan failed: %s\n", settled.error().c_str());
    return 1;
  }
  // One note edited: a rescan that indexes one file, and whose graph sync then finds its inputs
  // changed and goes over the whole graph.
  vessa::testing::write_bytes(vault / "topic-0" / "note-0.md", "---\ntitle: Note 0, edited\n---\nOne edited paragraph.\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  start = std::chrono::steady_clock::now();
  auto edited = domain::scan_workspace(Database(db), workspace->id);
  const double edited_rescan = seconds_of(start);
  const auto edited_times = domain::last_workspace_scan_times();
  if (!edited) {
    std::fprintf(stderr, "rescan failed: %s\n", edited.error().c_str());
    return 1;
  }
  double baseline_after = 1e9;
  for (int round = 0; round < 2; ++round) baseline_after = std::min(baseline_after, baseline_walk(vault, files));
  baseline = std::min(baseline, baseline_after);

  double stat_walk = 1e9;
  for (int round = 0; round < 3; ++round) stat_walk = std::min(stat_walk, baseline_stat_walk(vault));

  double fts_alone = fts_reference(vault, dir / "reference.sqlite");
  const double first_target = baseline + fts_alone;
  std::printf("vault: %zu files, %.1f MB (%d notes, 20 PDFs, 10 EPUBs)\n", files, bytes / 1e6, notes);
  std::printf("baseline walk+read+hash: %8.3f s\n", baseline);
  std::printf("baseline walk+stat:      %8.3f s\n", stat_walk);
  std::printf("reference, the notes' texts into a trigram FTS5 table alone: %.3f s\n", fts_alone);
  std::printf("first scan:              %8.3f s  (%.2fx walk+read+hash + FTS5 reference; %llu indexed)\n", first_scan,
              first_scan / first_target, static_cast<unsigned long long>(first->indexed));
  std::printf("  scan pass:             %8.3f s  (%.2fx walk+read+hash + FTS5 reference)\n", first_times.pass_seconds,
              first_times.pass_seconds / first_target);
  std::printf("  syncs:                 %8.3f s\n", first_times.syncs_seconds);
  std::printf("first rescan:            %8.3f s  (%.2fx walk+stat)\n", first_rescan, first_rescan / stat_walk);
  std::printf("unchanged rescan:        %8.3f s  (%.2fx walk+stat; %llu indexed)\n", rescan, rescan / stat_walk,
              static_cast<unsigned long long>(rescanned));
  std::printf("rescan, one note edited: %8.3f s  (%.2fx walk+stat)\n", edited_rescan, edited_rescan / stat_walk);
  std::printf("  scan pass:             %8.3f s  (%.2fx walk+stat)\n", edited_times.pass_seconds,
              edited_times.pass_seconds / stat_walk);
  std::printf("  syncs:                 %8.3f s\n", edited_times.syncs_seconds);
  std::printf("the two syncs run apart over the whole workspace: %.3f s\n", syncs);
  std::error_code ec;
  if (std::getenv("VESSA_BENCH_KEEP") == nullptr) fs::remove_all(dir, ec);
  return 0;
}
