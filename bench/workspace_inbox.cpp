// What listing a workspace's inbox costs, since every listing first re-derives the inbox from the
// file rows and refreshes the reader blocks of text files.
//   cold: the first listing (an item and the blocks of every file are written), beside one
//         transaction that reads the same files and inserts the same item and block rows;
//   warm: a listing when nothing changed (one upsert and one freshness query per file), beside the
//         bare SELECT of the listed rows.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/sqlite.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_blocks.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_inbox.hpp"

namespace fs = std::filesystem;
namespace sql = vessa::core::sqlite;
using namespace vessa::viewpoint_store;

namespace {

// Times one call of `body` in milliseconds. The bodies report trouble through the captured
// `failed`, which is looked at only after all four measurements.
template <class F>
double millis(F&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
  return spent.count();
}

struct Seeded {
  fs::path dir;
  std::string db;
  std::vector<std::string> paths;
};

// Adds one workspace to the database at `s.db` and writes its notes to disk, since the measured
// work reads the files themselves as well as their rows. Returns false at the first database step
// that fails.
bool seed(Seeded& s, const std::string& workspace, int files) {
  auto connection = local_connection(s.db);
  if (!connection) return false;
  const fs::path root = s.dir / workspace;
  const auto now = vessa::core::current_timestamp();
  // ?1 serves as both id and name and ?3 as both timestamps. This row is written before the
  // transaction below begins.
  if (!connection->execute("INSERT INTO workspaces (id, name, root_path, is_active, created_at, updated_at) "
                           "VALUES (?1, ?1, ?2, 0, ?3, ?3)",
                           {workspace, root.string(), now}))
    return false;
  // Declared after `connection`, so it is destroyed first and never outlives the connection it
  // works on.
  auto tx = sql::Transaction::begin(*connection);
  if (!tx) return false;
  for (int i = 0; i < files; ++i) {
    const std::string rel = "notes/n" + std::to_string(i) + ".md";
    const fs::path abs = root / rel;
    // `ofstream` does not create missing directories, so `notes` has to exist before the first
    // file; for later files this changes nothing.
    fs::create_directories(abs.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // The text mixes front matter, a heading, paragraphs and a quote to give the block splitter
    // varied input.
    std::ofstream(abs) << "---\ntitle: Note " << i << "\n---\n## Part " << i
                       << "\n\nThe okapi lives in the forest and eats leaves.\n\n> quoted line\n\nMore text here.\n";
    // Both workspaces use the same relative paths, such as `notes/n3.md`; the fresh ULID keeps
    // their row ids distinct.
    if (!connection->execute(
            "INSERT INTO workspace_files (id, workspace_id, relative_path, absolute_path, file_name, extension, "
            "file_kind, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'md', 'markdown', ?6, ?7, ?7)",
            {"wfile_" + vessa::core::new_ulid(), workspace, rel, abs.string(), abs.filename().string(),
             "Note " + std::to_string(i), now}))
      return false;
    s.paths.push_back(abs.string());
  }
  // The commit's own result decides the return value, so rows that were inserted but not committed
  // count as a failure.
  return tx->commit().has_value();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  // Each argument is a vault size to run in turn, raised to at least 1; `500 2000` gives the same
  // runs as no arguments.
  for (int i = 1; i < argc; ++i) sizes.push_back(std::max(1, std::atoi(argv[i])));
  if (sizes.empty()) sizes = {500, 2000};
  for (int n : sizes) {
    // Every size gets its own directory and database, so the cold listing never meets items left
    // by a smaller run.
    Seeded s;
    s.dir = fs::temp_directory_path() / ("vessa-bench-inbox-" + std::to_string(::getpid()) + "-" + std::to_string(n));
    fs::create_directories(s.dir);
    s.db = (s.dir / "knowledge.sqlite").string();
    // Two workspaces share the database: `ws_bench` is kept for the real listing, while the
    // baseline writes its rows under `ws_base`. Baseline rows under `ws_bench` would leave the
    // first listing no longer cold.
    if (!seed(s, "ws_bench", n) || !seed(s, "ws_base", n)) {
      std::fprintf(stderr, "seeding failed\n");
      return 1;
    }

    bool failed = false;
    // Opening the connection is part of this time, as it is in the warm baseline.
    const double baseline_cold = millis([&] {
      auto connection = local_connection(s.db);
      if (!connection) {
        failed = true;
        return;
      }
      auto tx = sql::Transaction::begin(*connection);
      const auto now = vessa::core::current_timestamp();
      for (const auto& path : s.paths) {
        auto text = vessa::core::files::read_file(path);
        // An unreadable file marks the whole run as failed, but the loop goes on with empty text
        // in its place.
        if (!text) failed = true;
        // A made-up id that ties this inbox item to its blocks; it matches no row in
        // `workspace_files`.
        const std::string file_id = "base_" + vessa::core::new_ulid();
        (void)connection->execute(
            "INSERT INTO workspace_inbox_items (id, workspace_id, workspace_file_id, kind, title, relative_path, "
            "created_at, updated_at) VALUES (?1, 'ws_base', ?2, 'import', 't', 'p', ?3, ?3)",
            {"winbox_" + vessa::core::new_ulid(), file_id, now});
        int ordinal = 0;
        // Block ids count from 1 and ordinals from 0, so the first block is `w1` with ordinal 0
        // and the third `w3` with ordinal 2.
        for (const auto& [type, block] : domain::split_reader_blocks(text ? *text : "")) {
          (void)connection->execute(
              "INSERT INTO workspace_file_blocks (id, workspace_id, workspace_file_id, block_id, block_type, text, "
              "ordinal, created_at, updated_at) VALUES (?1, 'ws_base', ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
              {"wblock_" + vessa::core::new_ulid(), file_id, "w" + std::to_string(ordinal + 1), type, block,
               static_cast<std::int64_t>(ordinal), now});
          ++ordinal;
        }
      }
      if (tx) (void)tx->commit();
    });
    // Has to be the first listing of `ws_bench` in this database: it writes the items that both
    // warm measurements below rely on.
    const double ours_cold = millis([&] {
      if (!domain::list_workspace_inbox(Database(s.db), std::string("ws_bench"), std::nullopt, std::nullopt))
        failed = true;
    });
    // Reads back what the cold listing stored. The LIMIT caps the result at 200 rows, so 500 and
    // 2000 files return equally many at most, though the query still has to find the newest among
    // all of them.
    const double baseline_warm = millis([&] {
      auto connection = local_connection(s.db);
      if (!connection) failed = true;
      auto rows = connection->query_all(
          "SELECT * FROM workspace_inbox_items WHERE workspace_id = ?1 ORDER BY updated_at DESC LIMIT 200",
          {std::string("ws_bench")}, domain::inbox_from_row);
      if (!rows) failed = true;
    });
    // Neither files nor rows of `ws_bench` were touched since the cold listing, so this is the
    // cost of finding that nothing changed.
    const double ours_warm = millis([&] {
      if (!domain::list_workspace_inbox(Database(s.db), std::string("ws_bench"), std::nullopt, std::nullopt))
        failed = true;
    });

    std::error_code ec;
    fs::remove_all(s.dir, ec);
    // Checked after the directory is gone, so a failed run leaves no vault behind and prints no
    // ratios from steps cut short.
    if (failed) {
      std::fprintf(stderr, "a step failed\n");
      return 1;
    }
    std::printf("files: %d\n", n);
    // The ratio is ours over baseline: 40 ms beside 20 ms prints 2.0x.
    std::printf("  cold listing  baseline %9.1f ms   ours %9.1f ms  (%.1fx)\n", baseline_cold, ours_cold,
                ours_cold / baseline_cold);
    std::printf("  warm listing  baseline %9.1f ms   ours %9.1f ms  (%.1fx)\n", baseline_warm, ours_warm,
                ours_warm / baseline_warm);
  }
  return 0;
}
