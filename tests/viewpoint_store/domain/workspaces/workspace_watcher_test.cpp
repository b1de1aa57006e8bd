#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "../../../support/temp_dir.hpp"
#include "core/json.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/workspaces/workspace_watcher.hpp"
#include "viewpoint_store/domain/workspaces/workspaces.hpp"

// The watcher is a process-wide single instance: every case here runs in a process of its own.
namespace fs = std::filesystem;
namespace domain = vessa::viewpoint_store::domain;
using vessa::viewpoint_store::Database;
using namespace std::chrono_literals;
using vessa::testing::TempDir;

namespace {

class Watcher : public ::testing::Test {
 protected:
  void SetUp() override { db_ = (dir_ / "knowledge.sqlite").string(); }
  // The watcher outlives the case and its rescans open (so recreate) the database: a pass running
  // while the folder goes would leave it behind. Take the watched folders away first and let the
  // last pass end, so that removing the rest starts none.
  void TearDown() override {
    auto status = domain::desktop_workspace_watcher_status(Database());
    if (!status || !status->running) return;
    std::error_code ec;
    for (fs::directory_iterator it(dir_.path(), ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory(ec)) fs::remove_all(it->path(), ec);
    auto stamp = [] {
      auto s = domain::desktop_workspace_watcher_status(Database());
      return s ? s->last_event_at : std::nullopt;
    };
    const auto quiet = 3 * std::chrono::milliseconds(domain::kWorkspaceWatcherDebounceMs);
    auto seen = stamp();
    for (auto since = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - since < quiet;) {
      std::this_thread::sleep_for(50ms);
      if (auto now = stamp(); now != seen) {
        seen = now;
        since = std::chrono::steady_clock::now();
      }
    }
  }

  domain::DesktopWorkspaceRecord add(const std::string& name) {
    fs::create_directories(dir_ / name);
    auto created = domain::create_workspace(Database(db_), {name, (dir_ / name).string(), {}, {}, {}});
    EXPECT_TRUE(created) << (created ? "" : created.error());
    return created ? *created : domain::DesktopWorkspaceRecord{};
  }
  std::optional<std::string> last_scan(const std::string& id) {
    auto w = domain::get_workspace_by_id(Database(db_), id);
    return w && *w ? (*w)->last_scan_at : std::nullopt;
  }
  std::optional<domain::DesktopWorkspaceFileRecord> row(const std::string& id, const std::string& relative) {
    auto connection = vessa::viewpoint_store::local_connection(db_);
    auto found = domain::get_workspace_file(*connection, id, relative);
    return found ? *found : std::nullopt;
  }
  // Polls (bounded) until `done` holds.
  template <class F>
  bool eventually(F&& done, std::chrono::milliseconds limit = 5000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(25ms);
    }
    return done();
  }
  // The distinct scan stamps seen while sampling for `span`.
  std::set<std::string> passes_during(const std::string& id, std::chrono::milliseconds span) {
    std::set<std::string> seen;
    auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      if (auto stamp = last_scan(id)) seen.insert(*stamp);
      std::this_thread::sleep_for(20ms);
    }
    return seen;
  }

  TempDir dir_;
  std::string db_;
};

}  // namespace

TEST(WatcherStatus, TextCarriesEveryValueInItsPlace) {
  domain::DesktopWorkspaceWatcherStatus status;
  status.running = true;
  status.watched_workspace_count = 2;
  status.watched_paths = {"/a", "/b \"c\""};
  status.last_event_at = "2026-01-02T03:04:05Z";
  status.last_error = "watch failed";
  EXPECT_EQ(vessa::core::json::write_compact(domain::to_json(status)),
            R"({"running":true,"watchedWorkspaceCount":2,"watchedPaths":["/a","/b \"c\""],)"
            R"("lastEventAt":"2026-01-02T03:04:05Z","lastError":"watch failed","debounceMs":650})");
}

TEST_F(Watcher, StatusBeforeAnyStart) {
  auto status = domain::desktop_workspace_watcher_status(Database());
  ASSERT_TRUE(status);
  EXPECT_EQ(vessa::core::json::write_compact(domain::to_json(*status)),
            R"({"running":false,"watchedWorkspaceCount":0,"watchedPaths":[],"lastEventAt":null,"lastError":null,"debounceMs":650})");
  domain::refresh_workspace_watcher_paths(Database(db_));  // before a start: watches nothing, changes nothing
  EXPECT_FALSE(domain::desktop_workspace_watcher_status(Database(db_))->running);
}

TEST_F(Watcher, WatchesAvailableRootsAndRescansAfterChanges) {
  auto vault = add("vault");
  auto gone = add("gone");
  fs::remove_all(dir_ / "gone");
  ASSERT_TRUE(domain::update_workspace(Database(db_), gone.id, {}));  // now stored as "missing"

  auto started = domain::start_workspace_watcher(Database(db_));
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->running);
  EXPECT_EQ(started->watched_paths, std::vector<std::string>{vault.root_path});
  EXPECT_EQ(started->watched_workspace_count, 1u);
  EXPECT_FALSE(started->last_event_at);

  // A second start answers the status and makes nothing new.
  auto again = domain::start_workspace_watcher(Database(db_));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->watched_paths, started->watched_paths);

  // Adding, editing and removing files lead to a rescan within about a second.
  auto begun = std::chrono::steady_clock::now();
  vessa::testing::write_text(dir_ / "vault" / "sub" / "new.md", "---\nvessa_id: n\n---\n# New\n");
  ASSERT_TRUE(eventually([&] { return row(vault.id, "sub/new.md").has_value(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 4000ms);  // room for a loaded machine
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 600ms);  // not before the quiet period
  vessa::testing::write_text(dir_ / "vault" / "sub" / "new.md", "---\nvessa_id: n\n---\n# Renamed\n");
  ASSERT_TRUE(eventually([&] {
    auto r = row(vault.id, "sub/new.md");
    return r && r->title == "Renamed";
  }));
  fs::remove(dir_ / "vault" / "sub" / "new.md");
  ASSERT_TRUE(eventually([&] {
    auto r = row(vault.id, "sub/new.md");
    return r && r->index_status == "deleted";
  }));
  auto status = domain::desktop_workspace_watcher_status(Database());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->last_event_at);
  EXPECT_FALSE(status->last_error);

  // A workspace made while running is watched from then on.
  auto later = add("later");
  EXPECT_EQ(domain::desktop_workspace_watcher_status(Database())->watched_paths.size(), 2u);
  vessa::testing::write_text(dir_ / "later" / "x.txt", "x");
  ASSERT_TRUE(eventually([&] { return row(later.id, "x.txt").has_value(); }));
  // Deleting it drops it from the list at the next refresh; its folder stays observed.
  ASSERT_TRUE(domain::desktop_delete_workspace(Database(db_), later.id));
  domain::refresh_workspace_watcher_paths(Database(db_));
  EXPECT_EQ(domain::desktop_workspace_watcher_status(Database())->watched_paths,
            std::vector<std::string>{vault.root_path});
}

TEST_F(Watcher, BurstsMakeOnePassAndTheProgramsOwnWritesNone) {
  auto vault = add("vault");
  ASSERT_TRUE(domain::start_workspace_watcher(Database(db_)));

  for (int i = 0; i < 10; ++i) {
    vessa::testing::write_text(dir_ / "vault" / ("n" + std::to_string(i) + ".txt"), "x");
    std::this_thread::sleep_for(8ms);
  }
  ASSERT_TRUE(eventually([&] { return row(vault.id, "n9.txt").has_value(); }));
  // Quiet afterwards: the pass's own probe under ".vessa" and its database writes start no other.
  auto after = passes_during(vault.id, 2000ms);
  EXPECT_EQ(after.size(), 1u);

  // Files the program announces it writes do not wake the rescan either, nor do ".git" changes.
  domain::note_workspace_self_write(dir_ / "vault" / "dossier.md");
  vessa::testing::write_text(dir_ / "vault" / "dossier.md", "written by the program");
  vessa::testing::write_text(dir_ / "vault" / ".git" / "index", "x");
  auto quiet = passes_during(vault.id, 1500ms);
  EXPECT_EQ(quiet, after);
  EXPECT_FALSE(row(vault.id, "dossier.md"));
}

TEST_F(Watcher, DatabaseInsideAWatchedRootDoesNotLoop) {
  fs::create_directories(dir_ / "home");
  db_ = (dir_ / "home" / "local" / "knowledge.sqlite").string();
  auto home = domain::create_workspace(Database(db_), {"Home", (dir_ / "home").string(), {}, {}, {}});
  ASSERT_TRUE(home);
  ASSERT_TRUE(domain::start_workspace_watcher(Database(db_)));
  vessa::testing::write_text(dir_ / "home" / "note.txt", "x");
  ASSERT_TRUE(eventually([&] { return row(home->id, "note.txt").has_value(); }));
  // The scan writes the database (inside the root) and the syncs may too: still one pass only.
  EXPECT_EQ(passes_during(home->id, 2000ms).size(), 1u);
}

TEST_F(Watcher, StartWithoutAvailableRootsCountsExistingFolders) {
  auto a = add("a");
  fs::create_directories(dir_ / "a" / ".vessa" / ".write-check");
  ASSERT_TRUE(domain::update_workspace(Database(db_), a.id, {}));  // "notWritable", folder still there
  auto started = domain::start_workspace_watcher(Database(db_));
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->running);
  EXPECT_TRUE(started->watched_paths.empty());
  EXPECT_EQ(started->watched_workspace_count, 1u);
}
