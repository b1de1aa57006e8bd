// The whole-library export as an Obsidian vault (desktop_export_markdown, the command's own road:
// records streamed from the database, notes, indexes, snapshots, one sync, the rename into place),
// beside writing the very same bytes to the same files with plain whole-file writes (and the same
// followed by one syncfs, as ours ends), in the same run;
// and the peak memory of an export of a larger library, measured in a process of its own.
//
//   bench_note_export [RECORDS=10000] [MEMORY_RECORDS=100000]   (0 skips the memory run)
//   VESSA_BENCH_KEEP=1 keeps the seeded folders for `bench_note_export --export-only DIR/home OUT`.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/sqlite.hpp"
#include "desktop_shell/note_export/note_export.hpp"
#include "desktop_shell/base/settings.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/library/annotations.hpp"
#include "viewpoint_store/domain/library/articles.hpp"
#include "viewpoint_store/domain/library/flashcards.hpp"
#include "viewpoint_store/domain/library/publications.hpp"
#include "viewpoint_store/domain/library/viewpoints.hpp"

namespace fs = std::filesystem;
namespace store = vessa::viewpoint_store;
namespace domain = vessa::viewpoint_store::domain;
namespace ne = vessa::desktop_shell::note_export;

namespace {
void check(const vessa::core::Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().c_str());
    std::exit(1);
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// 600 varied records (equal shares of the six kinds) through the library's own writes, then copied
// under new ids inside the database until the library holds `total`.
void seed(const fs::path& db, int total) {
  const std::string text = "Reading is thinking with someone else's head; 读书是用别人的头脑思考。 ";
  std::vector<store::DesktopViewpointRecord> viewpoints;
  std::vector<store::DesktopLocalAnnotationRecord> annotations;
  std::vector<store::DesktopLocalFlashcardRecord> cards;
  std::vector<store::DesktopLocalPaperRecord> papers;
  std::vector<store::DesktopLocalBookRecord> books;
  std::vector<store::DesktopLocalArticleRecord> articles;
  const int base = std::min(total, 600);
  for (int i = 0; i < base; ++i) {
    const std::string id = "01HX" + std::to_string(100000 + i);
    const std::string title = "Record " + std::to_string(i) + " " + text.substr(0, 40);
    const std::string stamp = "2026-01-01T00:" + std::to_string(10 + i % 50) + ":00Z";
    switch (i % 6) {
      case 0: {
        store::DesktopViewpointRecord r;
        r.id = id, r.content = text + text, r.created_at = r.updated_at = stamp, r.sync_status = "SYNCED", r.version_hash = "h";
        store::DesktopLocalRagHitRecord hit;
        hit.kind = "paper", hit.title = title, hit.snippet = text, hit.citation = "C" + id;
        r.citations = {hit};
        viewpoints.push_back(r);
        break;
      }
      case 1: {
        store::DesktopLocalAnnotationRecord r;
        r.id = id, r.target_type = "paper", r.target_id = "p", r.block_id = "b", r.selected_text = text, r.note = title;
        r.created_at = r.updated_at = stamp, r.sync_status = "SYNCED", r.version_hash = "h";
        annotations.push_back(r);
        break;
      }
      case 2: {
        store::DesktopLocalFlashcardRecord r;
        r.id = id, r.front = title, r.back = text, r.source = "manual", r.created_at = r.updated_at = stamp;
        cards.push_back(r);
        break;
      }
      case 3: {
        store::DesktopLocalPaperRecord r;
        r.id = id, r.title = title, r.authors = {"A. Author", "B. Author"}, r.year = 2020, r.source_url = "https://example.com/" + id;
        r.abstract_text = text + text + text, r.created_at = r.updated_at = stamp, r.sync_status = "SYNCED", r.version_hash = "h";
        papers.push_back(r);
        break;
      }
      case 4: {
        store::DesktopLocalBookRecord r;
        r.id = id, r.title = title, r.author_string = "Author", r.source_url = "https://example.com/" + id;
        r.created_at = r.updated_at = stamp, r.sync_status = "SYNCED", r.version_hash = "h";
        books.push_back(r);
        break;
      }
      default: {
        store::DesktopLocalArticleRecord r;
        r.id = id, r.title = title, r.source_url = "https://example.com/" + id, r.summary = text, r.markdown_key = "articles/" + id + ".md";
        r.created_at = r.updated_at = stamp, r.sync_status = "SYNCED", r.version_hash = "h";
        articles.push_back(r);
      }
    }
  }
  check(domain::replace_viewpoints(store::Database(db), viewpoints), "seed viewpoints");
  check(domain::replace_annotations(store::Database(db), annotations), "seed annotations");
  check(domain::replace_flashcards(store::Database(db), cards), "seed flashcards");
  check(domain::replace_local_papers(store::Database(db), papers), "seed papers");
  check(domain::replace_local_books(store::Database(db), books), "seed books");
  check(domain::replace_local_articles(store::Database(db), articles), "seed articles");
  if (total <= base) return;

  auto connection = store::local_connection(db.string());
  check(connection ? vessa::core::Status{} : vessa::core::fail(connection.error()), "open");
  const std::pair<const char*, std::string_view> tables[] = {
      {"viewpoints", store::viewpoint_table().select_list},   {"annotations", store::annotation_table().select_list},
      {"flashcards", store::flashcard_table().select_list},   {"papers", store::paper_table().select_list},
      {"books", store::book_table().select_list},             {"local_article_captures", store::article_table().select_list}};
  auto tx = vessa::core::sqlite::Transaction::begin(*connection);
  check(tx ? vessa::core::Status{} : vessa::core::fail(tx.error()), "begin");
  for (int copy = 1; copy * base < total; ++copy) {
    const int rows = std::min(base, total - copy * base);
    for (const auto& [table, columns] : tables) {
      // Every column list begins with "id": the copy gets "{id}-c{copy}".
      const std::string rest(columns.substr(columns.find(',')));
      const std::string sql = "INSERT INTO " + std::string(table) + " (" + std::string(columns) + ") SELECT id || '-c' || ?1" +
                              rest + " FROM " + table + " WHERE id NOT LIKE '%-c%' AND rowid IN (SELECT rowid FROM " +
                              table + " WHERE id NOT LIKE '%-c%' ORDER BY rowid LIMIT ?2)";
      check(connection->execute(sql, {vessa::core::sqlite::param(std::optional<std::int64_t>(copy)),
                                      vessa::core::sqlite::param(std::optional<std::int64_t>((rows + 5) / 6))})
                ? vessa::core::Status{}
                : vessa::core::fail("copy"),
            table);
    }
  }
  check(tx->commit(), "commit");
}

fs::path export_once(const fs::path& out) {
  auto result = ne::desktop_export_markdown(out.string(), "obsidian-vault");
  if (!result) {
    std::fprintf(stderr, "export failed: %s\n", result.error().c_str());
    std::exit(1);
  }
  return result->path;
}

// In a process of its own, so its peak is the export's alone: the kernel's high-water mark, in MiB.
double export_peak_memory_mib(const char* self, const fs::path& home, const fs::path& out) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(self, self, "--export-only", home.c_str(), out.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(child, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the memory run failed\n");
    std::exit(1);
  }
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

fs::path fresh_home(const fs::path& dir, const char* name) {
  const fs::path home = dir / name;
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  return home;
}

fs::path database() {
  auto state = vessa::desktop_shell::read_shell_state();
  if (!state) {
    std::fprintf(stderr, "settings: %s\n", state.error().c_str());
    std::exit(1);
  }
  return state->storage.db_path;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--export-only") {
    ::setenv("HOME", argv[2], 1);
    export_once(argv[3]);
    return 0;
  }
  const int total = argc > 1 ? std::max(6, std::atoi(argv[1])) : 10000;
  const int memory_total = argc > 2 ? std::atoi(argv[2]) : 100000;
  const fs::path dir = fs::temp_directory_path() / ("vessa-bench-export-" + std::to_string(::getpid()));
  fresh_home(dir, "home");
  seed(database(), total);

  // The files and bytes of one export, read into memory once; the baseline writes them with plain
  // whole-file writes into folders made beforehand.
  const fs::path first = export_once(dir / "probe");
  std::vector<std::pair<fs::path, std::string>> files;
  std::vector<fs::path> folders;
  std::uint64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(first)) {
    const fs::path relative = fs::relative(entry.path(), first);
    if (entry.is_directory()) {
      folders.push_back(relative);
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes += data.size();
    files.emplace_back(relative, std::move(data));
  }

  // Ours and the baseline taken in turns, three rounds (the machine is shared: the best of each).
  double ours = 1e9, baseline = 1e9, baseline_synced = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    export_once(dir / ("out" + std::to_string(round)));
    ours = std::min(ours, seconds_since(start));

    const fs::path base_dir = dir / ("baseline" + std::to_string(round));
    for (const auto& folder : folders) fs::create_directories(base_dir / folder);
    start = std::chrono::steady_clock::now();
    for (const auto& [path, data] : files) {
      std::ofstream out(base_dir / path, std::ios::binary | std::ios::trunc);
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    baseline = std::min(baseline, seconds_since(start));
    // The same writes made durable the way ours are: one sync of the file system.
    const int fd = ::open(base_dir.c_str(), O_RDONLY | O_DIRECTORY);
    ::syncfs(fd);
    ::close(fd);
    baseline_synced = std::min(baseline_synced, seconds_since(start));
  }

  std::printf("records: %d, files: %zu, bytes: %llu\n", total, files.size(), static_cast<unsigned long long>(bytes));
  std::printf("baseline (same bytes, same files, best of 3): %8.3f s\n", baseline);
  std::printf("the same, then one syncfs (best of 3):        %8.3f s\n", baseline_synced);
  std::printf("obsidian vault export (best of 3):           %8.3f s  (%.2fx baseline, target <= 2x; %.2fx the synced one)\n",
              ours, ours / baseline, ours / baseline_synced);

  if (memory_total > 0) {
    const fs::path home = fresh_home(dir, "home-memory");
    seed(database(), memory_total);
    const double peak = export_peak_memory_mib(argv[0], home, dir / "out-memory");
    std::printf("peak memory, export of %d records:      %8.1f MiB\n", memory_total, peak);
  }
  if (std::getenv("VESSA_BENCH_KEEP")) {
    // For profiling: `bench_note_export --export-only DIR/home OUT` exports the seeded library again.
    std::printf("kept: %s\n", dir.c_str());
    return 0;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
