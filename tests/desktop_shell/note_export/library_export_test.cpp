/*
 * Exports a real local library to a folder and checks both what is written and that a restore
 * brings the same rows back. The fixture first sets up the settings home, then takes the database
 * path from the shell state, so the store calls in the tests and the export commands work on one
 * database. The other tests check how the layout is chosen, what the manifest and the saved state
 * hold after an export, and that masked settings give away no credentials.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/json.hpp"
#include "desktop_shell/note_export/note_export.hpp"
#include "desktop_shell/restore.hpp"
#include "desktop_shell/settings_home.hpp"
#include "support/temp_dir.hpp"
#include "viewpoint_store/domain/library/flashcards.hpp"
#include "viewpoint_store/domain/library/publications.hpp"

namespace fs = std::filesystem;
namespace shell = vessa::desktop_shell;
namespace ne = vessa::desktop_shell::note_export;
namespace store = vessa::viewpoint_store;
namespace domain = vessa::viewpoint_store::domain;
using vessa::testing::read_text;

class LibraryExport : public SettingsHome {
 protected:
  void SetUp() override {
    // This override replaces the base version, so the base must be called explicitly, and before
    // the shell state is read.
    SettingsHome::SetUp();
    auto state = shell::read_shell_state();
    ASSERT_TRUE(state) << state.error();
    db_ = state->storage.db_path;
  }
  fs::path db_;
  vessa::testing::TempDir out_;
};

TEST_F(LibraryExport, EveryRowSurvivesExportAndRestore) {
  std::vector<store::DesktopLocalFlashcardRecord> cards;
  // With a thousand cards, a page limit or a name collision anywhere on the way would show up as
  // lost rows.
  for (int i = 0; i < 1000; ++i) {
    store::DesktopLocalFlashcardRecord f;
    f.id = "fc-" + std::to_string(i);
    f.front = "front " + std::to_string(i);
    f.back = "back";
    f.source = "manual";
    // The seconds run from 10 to 59 and then repeat, so they are always two digits: card 49 gets
    // 59 and card 50 gets 10 again. Many cards therefore share a time, and time alone cannot order
    // them.
    f.created_at = f.updated_at = "2026-01-01T00:00:" + std::to_string(10 + i % 50) + "Z";
    cards.push_back(f);
  }
  std::vector<store::DesktopLocalPaperRecord> papers;
  for (int i = 0; i < 600; ++i) {
    store::DesktopLocalPaperRecord p;
    p.id = "pa-" + std::to_string(i);
    p.title = "Paper " + std::to_string(i);
    p.authors = {"A"};
    p.year = 2000 + i % 20;
    p.source_url = "https://example.com/" + p.id;
    p.created_at = p.updated_at = "2026-01-01T00:00:00Z";
    p.sync_status = "SYNCED";
    p.version_hash = "h";
    papers.push_back(p);
  }
  ASSERT_TRUE(domain::replace_flashcards(store::Database(db_), cards));
  ASSERT_TRUE(domain::replace_local_papers(store::Database(db_), papers));

  auto exported = ne::desktop_export_markdown(out_.path().string(), std::nullopt);
  ASSERT_TRUE(exported) << exported.error();
  const fs::path folder = exported->path;
  // Counts directory entries, which proves one file per card: two ids mapped to one name would
  // give fewer.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder / "flashcards"), fs::directory_iterator()), 1000);
  // The two counts, flashcards and then papers, must stand on neighbouring lines.
  EXPECT_NE(read_text(folder / "README.md").find("- 闪卡：1000\n- 论文：600\n"), std::string::npos);

  // Both tables are emptied first, so the rows found later can only come from the exported folder.
  ASSERT_TRUE(domain::replace_flashcards(store::Database(db_), {}));
  ASSERT_TRUE(domain::replace_local_papers(store::Database(db_), {}));
  auto restored = shell::desktop_restore_markdown(folder.string());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->restored.flashcards, 1000u);
  EXPECT_EQ(restored->restored.papers, 600u);

  auto cards_back = domain::list_flashcards(store::Database(db_), 5000, 5000);
  auto papers_back = domain::list_local_papers(store::Database(db_), 5000, 5000);
  ASSERT_TRUE(cards_back && papers_back);
  // Takes its list by value, so sorting leaves the caller's order alone. Ids compare as text, with
  // "fc-10" before "fc-2", which is fine because both sides are sorted alike.
  auto by_id = [](auto list) {
    std::sort(list.begin(), list.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
    return list;
  };
  // Compares whole records, so a field changed or dropped on the way fails as well as a lost row.
  EXPECT_EQ(by_id(*cards_back), by_id(cards));
  EXPECT_EQ(by_id(*papers_back), by_id(papers));
}

TEST_F(LibraryExport, LayoutChoiceAndSettings) {
  // The target is trimmed but matched with case, so "Obsidian-Vault" is unknown. Unknown, empty
  // and absent targets fall back to plain Markdown files instead of failing.
  struct Case {
    std::optional<std::string> target;
    const char* layout;
  } cases[] = {{" obsidian-vault\t", "obsidian-vault"}, {"Obsidian-Vault", "markdown-files"},
               {"markdown-files", "markdown-files"},    {"", "markdown-files"},
               {std::nullopt, "markdown-files"}};
  for (const auto& c : cases) {
    auto result = ne::desktop_export_markdown(out_.path().string(), c.target);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->target, c.layout);
    const bool vault = result->target == "obsidian-vault";
    EXPECT_EQ(fs::exists(fs::path(result->path) / "00 Home.md"), vault);
    EXPECT_EQ(fs::is_directory(fs::path(result->path) / "viewpoints"), !vault);
    // Both layouts carry the snapshots, and an empty table is written as an empty array, not left
    // out.
    EXPECT_EQ(read_text(fs::path(result->path) / "snapshots/papers.json"), "[]");
  }
  // The empty braces stand for an absent target, so this is the default layout.
  auto manifest = vessa::core::OrderedJson::parse(read_text(fs::path(ne::desktop_export_markdown(out_.path().string(), {})->path) / "manifest.json"));
  std::vector<std::string> keys;
  for (auto it = manifest.begin(); it != manifest.end(); ++it) keys.push_back(it.key());
  // Comparing vectors pins the order in which the keys are iterated as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"counts", "dbPath", "exportedAt", "preferences", "snapshots", "target", "version"}));
  EXPECT_EQ(manifest["target"]["format"], "markdown-directory");
  auto state = shell::read_shell_state();
  // A finished export is remembered: the state, read afresh, holds the chosen parent folder, not
  // the export folder created inside it, and a time.
  EXPECT_EQ(state->storage.export_path, out_.path().string());
  EXPECT_TRUE(state->storage.last_exported_at);
}

TEST(NoteExportSettings, MaskedSettingsHideEverySecret) {
  shell::DesktopNoteExportSettings settings;
  // All four values contain the word "secret", so one search of the serialized settings covers
  // them together.
  settings.joplin.token = "joplin-secret";
  settings.notion.token = "notion-secret";
  settings.flomo.webhook_url = "https://flomoapp.com/secret";
  settings.feishu.webhook_url = "https://open.feishu.cn/secret";
  const std::string out = vessa::core::json::write_compact(shell::to_json(ne::masked_note_export_settings(settings)));
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  // An unset token stays empty, so masking does not make it look as if one were stored.
  EXPECT_EQ(ne::masked_note_export_settings({}).joplin.token, "");
}
