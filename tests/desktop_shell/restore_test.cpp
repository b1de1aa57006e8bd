/*
 * Restores exported folders into a private settings home and checks which database rows and
 * preferences come out. The fixture first stores one old viewpoint and one old book, so a test can
 * tell a replaced table from an untouched one. Exports come in two forms, a single bundle or a
 * manifest with one snapshot per kind, and both go through the same restore call. Refused imports
 * are made by damaging a complete export, after which the old rows must still be there. The last
 * test needs no store and looks only at what an export leaves out of the preferences.
 */
#include "desktop_shell/restore.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/json.hpp"
#include "desktop_shell/base/settings.hpp"
#include "desktop_shell/settings_home.hpp"
#include "support/temp_dir.hpp"
#include "viewpoint_store/domain/library/annotations.hpp"
#include "viewpoint_store/domain/library/articles.hpp"
#include "viewpoint_store/domain/library/flashcards.hpp"
#include "viewpoint_store/domain/library/publications.hpp"
#include "viewpoint_store/domain/library/viewpoints.hpp"

namespace fs = std::filesystem;
namespace shell = vessa::desktop_shell;
namespace store = vessa::viewpoint_store;
namespace domain = vessa::viewpoint_store::domain;
namespace json = vessa::core::json;
using vessa::testing::write_text;

namespace {
store::DesktopViewpointRecord viewpoint(std::string id) {
  store::DesktopViewpointRecord v;
  v.id = std::move(id);
  // Reads the id back from the record, since the parameter has already been moved from.
  v.content = "content of " + v.id;
  v.created_at = v.updated_at = "2026-01-01T00:00:00Z";
  v.sync_status = "SYNCED";
  v.version_hash = "h";
  return v;
}
store::DesktopLocalBookRecord book(std::string id) {
  store::DesktopLocalBookRecord b;
  b.id = std::move(id);
  b.title = "Book " + b.id;
  b.source_url = "https://example.com/" + b.id;
  b.created_at = b.updated_at = "2026-01-01T00:00:00Z";
  b.sync_status = "SYNCED";
  b.version_hash = "h";
  return b;
}
store::DesktopLocalFlashcardRecord flashcard(std::string id) {
  store::DesktopLocalFlashcardRecord f;
  f.id = std::move(id);
  f.front = "front";
  f.back = "back";
  f.source = "manual";
  f.created_at = f.updated_at = "2026-01-01T00:00:00Z";
  return f;
}
}  // namespace

class Restore : public SettingsHome {
 protected:
  void SetUp() override {
    SettingsHome::SetUp();
    // Reading the state yields the database path under the private HOME, so the base SetUp has to
    // run first; otherwise the rows below would go into the database of whoever runs the tests.
    auto state = shell::read_shell_state();
    ASSERT_TRUE(state) << state.error();
    db_ = state->storage.db_path;
    ASSERT_TRUE(domain::replace_viewpoints(store::Database(db_), {viewpoint("old-viewpoint")}));
    ASSERT_TRUE(domain::replace_local_books(store::Database(db_), {book("old-book")}));
  }
  // A failed listing gives an empty list, which then differs from the ids a test expects and shows
  // up as an ordinary mismatch.
  std::vector<std::string> viewpoint_ids() {
    auto all = domain::list_viewpoints(store::Database(db_));
    std::vector<std::string> ids;
    if (all)
      for (auto& v : *all) ids.push_back(v.id);
    return ids;
  }
  std::vector<std::string> book_ids() {
    auto all = domain::list_local_books(store::Database(db_), 50);
    std::vector<std::string> ids;
    if (all)
      for (auto& b : *all) ids.push_back(b.id);
    return ids;
  }
  // Writes a complete export in the form without a bundle: one viewpoint, two books and empty
  // lists for the other kinds. There is no articles.json, the one snapshot a restore can do
  // without.
  void write_per_kind(const fs::path& folder) {
    write_text(folder / "manifest.json", R"({"preferences":{"language":"en-US"}})");
    write_text(folder / "snapshots/viewpoints.json", json::write_pretty(store::to_json(std::vector{viewpoint("v1")})));
    write_text(folder / "snapshots/annotations.json", "[]");
    write_text(folder / "snapshots/flashcards.json", "[]");
    write_text(folder / "snapshots/papers.json", "[]");
    write_text(folder / "snapshots/books.json", json::write_pretty(store::to_json(std::vector{book("b1"), book("b2")})));
  }
  fs::path db_;
  vessa::testing::TempDir dir_;
};

TEST_F(Restore, BundleReplacesEveryKindAndThePreferences) {
  shell::DesktopExportSnapshot snapshot;
  snapshot.preferences.language = "en-US";
  snapshot.viewpoints = {viewpoint("v1"), viewpoint("v2")};
  snapshot.books = {book("b1")};
  // A large number of cards checks that the restore does not stop at some smaller batch; all 150
  // must be counted in the answer and found in the table.
  for (int i = 0; i < 150; ++i) snapshot.flashcards.push_back(flashcard("f" + std::to_string(i)));
  write_text(dir_ / "snapshots/export-bundle.json", json::write_pretty(shell::to_json(snapshot)));
  write_text(dir_ / "manifest.json", "{ broken");  // beside a bundle it is never read

  // The blanks around the path must be trimmed, and the answer below gives the path back without
  // them.
  auto result = shell::desktop_restore_markdown("  " + dir_.path().string() + "\t");
  ASSERT_TRUE(result) << result.error();
  // Comparing the whole text fixes the order of the keys as well as the counts.
  EXPECT_EQ(json::write_compact(shell::to_json(*result)),
            R"({"ok":true,"message":"本地资料已从导出包恢复。","path":")" + dir_.path().string() +
                R"(","restored":{"viewpoints":2,"annotations":0,"flashcards":150,"papers":0,"books":1,"articles":0}})");
  EXPECT_EQ(viewpoint_ids().size(), 2u);
  // The old book is gone although the bundle never mentions it: a restore replaces the table and
  // does not merge into it.
  EXPECT_EQ(book_ids(), std::vector<std::string>{"b1"});
  auto cards = domain::list_flashcards(store::Database(db_), 1000, 1000);
  ASSERT_TRUE(cards);
  EXPECT_EQ(cards->size(), 150u);
  auto state = shell::read_shell_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->preferences.language, "en-US");
}

TEST_F(Restore, PerKindFormWithoutArticlesLeavesTheirTable) {
  write_per_kind(dir_.path());
  auto result = shell::desktop_restore_markdown(dir_.path().string());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(viewpoint_ids(), std::vector<std::string>{"v1"});
  EXPECT_EQ(book_ids(), (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(result->restored.books, 2u);
  // A missing articles snapshot counts as zero articles restored, whereas a missing books or
  // viewpoints snapshot fails the import, as the cases in the next test show.
  EXPECT_EQ(result->restored.articles, 0u);
  EXPECT_EQ(shell::read_shell_state()->preferences.language, "en-US");
}

TEST_F(Restore, UnreadableSnapshotsFailBeforeAnyTableIsTouched) {
  struct Case {
    const char* what;
    // Turns the complete export in the given folder into the faulty one the case is about.
    std::function<void(const fs::path&)> damage;
    const char* error_part;
  } cases[] = {
      {"bundle with a key twice",
       [](const fs::path& f) { write_text(f / "snapshots/export-bundle.json", R"({"books":[],"books":[]})"); },
       "duplicate field `books`"},
      {"no manifest", [](const fs::path& f) { fs::remove(f / "manifest.json"); }, "No such file"},
      {"manifest preferences null", [](const fs::path& f) { write_text(f / "manifest.json", R"({"preferences":null})"); },
       "invalid type"},
      {"books not parsable", [](const fs::path& f) { write_text(f / "snapshots/books.json", "[{]"); }, "line 1"},
      {"articles not parsable", [](const fs::path& f) { write_text(f / "snapshots/articles.json", "{}"); },
       "invalid type"},
      {"books missing", [](const fs::path& f) { fs::remove(f / "snapshots/books.json"); }, "No such file"},
      {"viewpoints missing", [](const fs::path& f) { fs::remove(f / "snapshots/viewpoints.json"); }, "No such file"},
      {"bundle holding nothing", [](const fs::path& f) { write_text(f / "snapshots/export-bundle.json", "{}"); },
       "导出包中没有任何资料"},
      {"bundle holding preferences only",
       [](const fs::path& f) { write_text(f / "snapshots/export-bundle.json", R"({"preferences":{}})"); },
       "导出包中没有任何资料"},
      {"newer export, per kind",
       [](const fs::path& f) { write_text(f / "manifest.json", R"({"version":3,"preferences":{}})"); },
       "来自更新版本的 vessamark（导出格式 3）"},
      {"newer export beside a bundle",
       [](const fs::path& f) {
         // The 3 in the expected message stands only in the manifest, so its version is looked at
         // even though a bundle is present. The version decides before the bundle's content does.
         write_text(f / "manifest.json", R"({"version":3})");
         write_text(f / "snapshots/export-bundle.json", R"({"books":[],"notebooks":[]})");
       },
       "导出格式 3"},
      {"books is a folder",
       [](const fs::path& f) {
         // The file has to go first so that a folder can take its name.
         fs::remove(f / "snapshots/books.json");
         fs::create_directories(f / "snapshots/books.json");
       },
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a numbered folder of its own, so damage from one cannot reach the next. The
    // database is shared by them all, which is why the old rows are checked after every case.
    const fs::path folder = dir_ / std::to_string(n++);
    write_per_kind(folder);
    c.damage(folder);
    auto result = shell::desktop_restore_markdown(folder.string());
    ASSERT_FALSE(result) << c.what;
    // An empty error_part is found at position 0 of whatever message there is, so such a case asks
    // only that the import fails.
    EXPECT_NE(result.error().find(c.error_part), std::string::npos) << c.what << ": " << result.error();
    EXPECT_EQ(viewpoint_ids(), std::vector<std::string>{"old-viewpoint"}) << c.what;
    EXPECT_EQ(book_ids(), std::vector<std::string>{"old-book"}) << c.what;
  }
}

TEST_F(Restore, ArgumentTexts) {
  // A path of blanks alone is trimmed to nothing and counts as not given, which has a different
  // message from a folder that does not exist.
  EXPECT_EQ(shell::desktop_restore_markdown(" \n ").error(), "import_path is required");
  EXPECT_EQ(shell::desktop_restore_markdown((dir_ / "nowhere").string()).error(), "指定的导出目录不存在。");
}

TEST(RestoreSnapshot, ExportedPreferencesCarryNoCredentials) {
  shell::DesktopPreferences preferences;
  preferences.note_export.joplin.token = "jt";
  preferences.note_export.notion.token = "nt";
  preferences.note_export.flomo.webhook_url = "https://flomo/secret";
  preferences.note_export.feishu.webhook_url = "https://feishu/secret";
  // The address of the local service is a setting and not a credential, so it must still be in the
  // output, while the webhook addresses are removed like the tokens.
  preferences.note_export.joplin.base_url = "http://127.0.0.1:1";
  auto out = json::write_compact(shell::to_json(shell::preferences_without_credentials(preferences)));
  // The tokens are searched for with their quotes, so two letters inside some longer word cannot
  // match; "secret" covers both webhook addresses.
  for (const char* secret : {"\"jt\"", "\"nt\"", "secret"}) EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  EXPECT_NE(out.find("http://127.0.0.1:1"), std::string::npos);
}
