/*
 * Exercises note packet export from the outside: a packet goes in, and the checks look at the
 * returned result, the files on disk and the articles stored in the database. The fixture takes
 * the database path from the shell state, so the tests and the exporter work on one store. One
 * test covers input checks, target choice and folder names under an output folder. The other
 * exports into an active workspace, where the order of calls matters: the errors for an absent
 * workspace come first, then each export builds on the notes and articles the earlier ones left.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop_shell/note_export/note_export.hpp"
#include "desktop_shell/base/settings.hpp"
#include "desktop_shell/settings_home.hpp"
#include "support/temp_dir.hpp"
#include "viewpoint_store/domain/library/articles.hpp"
#include "viewpoint_store/domain/workspaces/workspaces.hpp"

namespace fs = std::filesystem;
namespace shell = vessa::desktop_shell;
namespace ne = vessa::desktop_shell::note_export;
namespace domain = vessa::viewpoint_store::domain;
using vessa::testing::read_text;
using vessa::testing::write_text;
using vessa::viewpoint_store::Database;

namespace {
// The author exists only inside the markdown's front matter, not as a payload field, so a test
// that finds "Ann" later proves the front matter was read.
shell::DesktopNotePacketExportPayload packet(std::string title = "Hello: World") {
  shell::DesktopNotePacketExportPayload p;
  p.packet_kind = "clip";
  p.title = std::move(title);
  p.markdown = "---\nauthor: Ann\ndescription: 一段很长的中文描述，用来检查截断是否落在字符边界上而不会拆开任何一个字。\n---\n# Note\n\n![i](https://example.com/i.png)\n";
  p.source_url = "https://example.com/page";
  p.source_label = "Example";
  return p;
}
}  // namespace

class NoteDispatch : public SettingsHome {
 protected:
  void SetUp() override {
    // The base SetUp has to run before the state is read. A failed ASSERT here also keeps the test
    // body from running with an empty db_.
    SettingsHome::SetUp();
    auto state = shell::read_shell_state();
    ASSERT_TRUE(state) << state.error();
    db_ = state->storage.db_path;
  }
  std::string db_;
  vessa::testing::TempDir out_, root_;
};

TEST_F(NoteDispatch, ChecksThePacketAndPicksTheTarget) {
  // A title of one space counts as no title, and a body of a newline and a space counts as no
  // body. Each call spoils just one field, so each message is tied to its own check.
  EXPECT_EQ(ne::export_note_packet(out_.path().string(), {}, packet(" ")).error(), "note packet title is required");
  auto blank_body = packet();
  blank_body.markdown = "\n ";
  EXPECT_EQ(ne::export_note_packet(out_.path().string(), {}, blank_body).error(), "note packet markdown is required");

  // No target and the short form "markdown" both resolve to markdown-files, and spaces around a
  // target are dropped before it is matched.
  struct Case {
    std::optional<std::string> target;
    const char* id;
    const char* prefix;
  } cases[] = {{std::nullopt, "markdown-files", "extension-markdown-"},
               {"markdown", "markdown-files", "extension-markdown-"},
               {" obsidian-vault ", "obsidian-vault", "extension-obsidian-"}};
  for (const auto& c : cases) {
    // "!!!" leaves nothing usable for a name, so the folder name has to end in the fallback
    // "-note".
    auto result = ne::export_note_packet(out_.path().string(), c.target, packet("!!!"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->target, c.id);
    const std::string name = fs::path(result->path).filename().string();
    EXPECT_TRUE(name.starts_with(c.prefix) && name.ends_with("-note")) << name;
  }
  EXPECT_TRUE(shell::read_shell_state()->storage.last_exported_at);

  // With title-only naming the folder name is fully predictable, so it can be compared whole:
  // "Hello: World" becomes hello-world after the target's prefix.
  ASSERT_TRUE(shell::update_shell_state([](auto& s) { s.preferences.note_export.folder_naming_mode = "title-only"; }));
  auto named = ne::export_note_packet(out_.path().string(), {}, packet());
  ASSERT_TRUE(named);
  EXPECT_EQ(fs::path(named->path).filename(), "extension-markdown-hello-world");
  EXPECT_EQ(named->message, "当前内容已分发到 Markdown 文件。");
}

TEST_F(NoteDispatch, CurrentWorkspaceWritesIndexesAndRegistersOnce) {
  // The output folder is empty on purpose: this target writes under the workspace root and needs
  // no folder from the caller.
  EXPECT_EQ(ne::export_note_packet("", "current-workspace", packet()).error(),
            "NO_ACTIVE_WORKSPACE: 请先在桌面端配置并激活工作区");
  auto unknown = packet();
  unknown.workspace_id = " ws-x ";
  // The id is quoted in the message as it was given, so the spaces of " ws-x " add to those of the
  // sentence.
  EXPECT_EQ(ne::export_note_packet("", "current-workspace", unknown).error(),
            "WORKSPACE_NOT_FOUND: 找不到原工作区  ws-x ，队列项已保留");

  auto workspace = domain::create_workspace(Database(db_), {"Research", root_.path().string(), {}, "Clips", "Assets"});
  ASSERT_TRUE(workspace) << workspace.error();
  ASSERT_TRUE(domain::activate_workspace(Database(db_), workspace->id));
  // A README.md that is already in the workspace must survive the export, unlike in a packet
  // folder, which gets a README of its own.
  write_text(root_ / "README.md", "mine");

  auto first = ne::export_note_packet("", "current-workspace", packet());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->message, "当前内容已保存到工作区 Research。");
  // The packet kind picks the subfolder: clip goes to highlights and, further down, ai-draft goes
  // to ai. The title does not reach the file name, since "Hello: World" and "Other" both give
  // note.md.
  EXPECT_EQ(fs::path(first->path), root_ / "Clips/highlights/note.md");
  EXPECT_TRUE(first->file_id);
  EXPECT_EQ(read_text(root_ / "README.md"), "mine");
  EXPECT_FALSE(fs::exists(root_ / "packet.json"));

  auto articles = domain::list_local_articles(vessa::viewpoint_store::Database(db_), 50);
  ASSERT_TRUE(articles);
  ASSERT_EQ(articles->size(), 1u);
  EXPECT_EQ((*articles)[0].author_string, "Ann");
  // The key is "articles/" followed by the note's path relative to the workspace root.
  EXPECT_EQ((*articles)[0].markdown_key, "articles/Clips/highlights/note.md");
  EXPECT_EQ((*articles)[0].image_keys, std::vector<std::string>{"https://example.com/i.png"});

  // The same page again: a second note beside the first, but no second article.
  auto second = ne::export_note_packet("", "current-workspace", packet());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(fs::path(second->path), root_ / "Clips/highlights/note-2.md");
  EXPECT_EQ(domain::list_local_articles(vessa::viewpoint_store::Database(db_), 50)->size(), 1u);

  // Without a source address the key alone decides; an empty address never matches other keyless ones.
  auto keyless = packet("Other");
  // With no address to match, the new key articles/Clips/ai/note.md differs from the stored one,
  // so a second article is expected.
  keyless.source_url.reset();
  keyless.packet_kind = "ai-draft";
  auto third = ne::export_note_packet("", "current-workspace", keyless);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(fs::path(third->path), root_ / "Clips/ai/note.md");
  EXPECT_EQ(domain::list_local_articles(vessa::viewpoint_store::Database(db_), 50)->size(), 2u);
}
