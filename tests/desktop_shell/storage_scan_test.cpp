/*
 * Tests the storage scan at three levels. The sizing helpers are checked alone on a small tree
 * with links, scan_storage_impl is then given an in-memory state and its filled-in copy inspected,
 * and desktop_scan_storage is finally run against a settings file on disk. All tests build their
 * files under the home_ and root() folders of the fixture. In the last test the steps depend on
 * their order: a valid file is written, broken, left alone by a refused scan and then repaired.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/files.hpp"
#include "core/sqlite.hpp"
#include "desktop_shell/base/settings.hpp"
#include "desktop_shell/base/storage_scan.hpp"
#include "settings_home.hpp"

namespace fs = std::filesystem;
using namespace vessa::desktop_shell;

namespace {
// The parent folders come first because opening an ofstream does not create them. The temporary
// stream closes at the end of its statement, so the bytes are in the file before the caller
// measures it.
void write_bytes(const fs::path& path, std::size_t count) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(count, 'x');
}
}  // namespace

class StorageScan : public SettingsHome {
 protected:
  // Overriding SetUp replaces the base version, so the fixture's own preparation happens only
  // through the explicit call.
  void SetUp() override {
    SettingsHome::SetUp();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");  // no keyring: these settings hold no credential
  }
};

TEST_F(StorageScan, SizesFollowLinksToFilesAndSurviveCycles) {
  const fs::path dir = home_ / "measure";
  write_bytes(dir / "a.bin", 1000);
  write_bytes(dir / "sub" / "deeper" / "b.bin", 24);
  // 1000 bytes at the top plus 24 two folders down, so nested folders count.
  EXPECT_EQ(dir_size(dir), 1024u);
  write_bytes(home_ / "outside.bin", 1 << 20);
  fs::create_symlink(home_ / "outside.bin", dir / "link.bin");
  // The link contributes its target's 1048576 bytes although the target lies outside dir, giving
  // 1049600.
  EXPECT_EQ(dir_size(dir), 1024u + (1u << 20));
  // A link back up the tree is walked once, not forever.
  fs::create_directory_symlink(dir, dir / "sub" / "loop");
  EXPECT_EQ(dir_size(dir), 1024u + (1u << 20));
  fs::create_symlink(home_ / "gone", dir / "dangling");
  // A link whose target does not exist adds nothing and does not stop the walk; a missing folder
  // likewise measures 0.
  EXPECT_EQ(dir_size(dir), 1024u + (1u << 20));
  EXPECT_EQ(dir_size(home_ / "missing"), 0u);
  // The full name is needed because a path argument also brings std::filesystem::file_size into
  // the lookup, and that one throws for a missing file where 0 is expected here.
  EXPECT_EQ(vessa::desktop_shell::file_size(home_ / "missing"), 0u);
  EXPECT_EQ(vessa::desktop_shell::file_size(dir / "link.bin"), 1u << 20);
}

TEST_F(StorageScan, ScanCreatesFoldersAndTheDatabaseAndMeasures) {
  auto state = default_shell_state();
  ASSERT_TRUE(state);
  state->storage.cache_path = "~/cache-here";
  state->storage.export_path = "~/exports-nowhere";
  state->storage.last_exported_at = "2025-01-01T00:00:00Z";
  // With the list emptied, the three buckets checked below can only come from the scan itself.
  state->storage.buckets.clear();
  write_bytes(home_ / "cache-here" / "pdf" / "p.pdf", 300);
  write_bytes(root() / "local" / "search-index" / "i.bin", 20);

  auto scanned = scan_storage_impl(*state);
  ASSERT_TRUE(scanned) << scanned.error();
  const auto& s = scanned->storage;
  EXPECT_EQ(s.cache_path, (home_ / "cache-here").string());
  EXPECT_EQ(s.export_path, (home_ / "exports-nowhere").string());
  // The export path is expanded from its tilde form, but its folder is not created.
  EXPECT_FALSE(fs::exists(home_ / "exports-nowhere"));
  EXPECT_EQ(s.last_exported_at, state->storage.last_exported_at);
  ASSERT_EQ(s.buckets.size(), 3u);
  EXPECT_EQ(s.buckets[0].id, "database");
  EXPECT_EQ(s.buckets[0].label, "SQLite 主库");
  EXPECT_EQ(s.buckets[0].accent_class_name, "from-violet-400/90 to-fuchsia-300/70");
  EXPECT_EQ(s.buckets[1].id, "index");
  EXPECT_EQ(s.buckets[1].label, "FTS / 向量索引");
  EXPECT_EQ(s.buckets[1].accent_class_name, "from-cyan-300/90 to-emerald-300/70");
  EXPECT_EQ(s.buckets[2].id, "cache");
  EXPECT_EQ(s.buckets[2].label, "PDF / 媒体缓存");
  EXPECT_EQ(s.buckets[2].accent_class_name, "from-emerald-300/90 to-lime-300/70");
  // The size of a fresh database depends on its schema, so it is read from disk instead of being
  // written as a number. The 320 below is the 20 index bytes plus the 300 cache bytes.
  EXPECT_EQ(s.buckets[0].bytes, fs::file_size(root() / "local" / "knowledge.sqlite"));
  EXPECT_EQ(s.buckets[1].bytes, 20u);
  EXPECT_EQ(s.buckets[2].bytes, 300u);
  EXPECT_EQ(s.used_bytes, s.buckets[0].bytes + 320u);
  EXPECT_EQ(s.available_bytes, kStorageBudgetBytes - s.used_bytes);
  ASSERT_TRUE(s.last_scanned_at);
  EXPECT_TRUE(s.last_scanned_at->ends_with("Z"));

  // The database was prepared with the schema, not just touched.
  auto db = vessa::core::sqlite::Connection::open(root() / "local" / "knowledge.sqlite");
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->table_exists("viewpoints"));
}

TEST_F(StorageScan, BudgetNeverGoesNegative) {
  auto state = default_shell_state();
  ASSERT_TRUE(state);
  const fs::path cache = home_ / "sparse-cache";
  fs::create_directories(cache);
  {
    // The inner scope creates an empty file and closes it, since resize_file needs a file that
    // already exists.
    std::ofstream big(cache / "huge.bin", std::ios::binary);
  }
  fs::resize_file(cache / "huge.bin", 600ULL << 30);  // sparse: counts its length, takes no disk
  state->storage.cache_path = cache.string();
  auto scanned = scan_storage_impl(*state);
  ASSERT_TRUE(scanned) << scanned.error();
  EXPECT_GT(scanned->storage.used_bytes, kStorageBudgetBytes);
  // Used bytes exceed the budget here, so plain subtraction would fall below zero; the result must
  // stop at 0.
  EXPECT_EQ(scanned->storage.available_bytes, 0u);
}

TEST_F(StorageScan, CommandStoresNewPathsEvenWhenTheOldOnesNoLongerScan) {
  ASSERT_TRUE(write_shell_state(*default_shell_state()));
  // The stored cache path becomes a plain file: every settings read now fails...
  auto broken = read_shell_state();
  ASSERT_TRUE(broken);
  write_bytes(home_ / "plain-file", 3);
  broken->storage.cache_path = (home_ / "plain-file").string();
  auto text = vessa::core::json::write_pretty(to_json(*broken));
  // The JSON goes straight into the settings file instead of through write_shell_state, and text
  // is kept to prove later that the refused scan left the file identical.
  ASSERT_TRUE(vessa::core::files::write_file_atomic(root() / "desktop-shell.json", text));
  ASSERT_FALSE(read_shell_state());

  // ...and a scan with a bad new path is refused without touching the file...
  auto refused = desktop_scan_storage((home_ / "db" / "k.sqlite").string(), (home_ / "plain-file").string(),
                                      (home_ / "ex").string());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("os error"), std::string::npos) << refused.error();
  EXPECT_EQ(*vessa::core::files::read_file(root() / "desktop-shell.json"), text);

  // ...but good new paths repair it.
  auto storage = desktop_scan_storage((home_ / "db" / "k.sqlite").string(), "~/new-cache", "~/ex");
  ASSERT_TRUE(storage) << storage.error();
  EXPECT_EQ(storage->db_path, (home_ / "db" / "k.sqlite").string());
  EXPECT_EQ(storage->cache_path, (home_ / "new-cache").string());
  EXPECT_EQ(storage->export_path, (home_ / "ex").string());
  EXPECT_TRUE(fs::exists(home_ / "db" / "k.sqlite"));
  // Reading succeeds again and returns the expanded paths, so what the command returned is also
  // what it stored.
  auto reread = read_shell_state();
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_EQ(reread->storage.db_path, storage->db_path);
  EXPECT_EQ(reread->storage.cache_path, storage->cache_path);
  EXPECT_EQ(reread->storage.export_path, storage->export_path);
}
