// Golden trees of the note-export writers: one record of each kind in both library layouts, an empty
// library's vault, and a packet in the Markdown and Obsidian targets. Regenerate with
// VESSA_NOTE_EXPORT_WRITE_GOLDEN=1 and review the difference before committing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "desktop_shell/note_export/markdown.hpp"
#include "desktop_shell/note_export/obsidian.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace shell = vessa::desktop_shell;
namespace ne = vessa::desktop_shell::note_export;
namespace store = vessa::viewpoint_store;
using vessa::testing::read_text;
using vessa::testing::TempDir;
using vessa::testing::write_text;

namespace {
// VESSA_SOURCE_DIR has to come from the build as a string, so the fixtures are found whatever the
// working directory is.
const fs::path kGolden = fs::path(VESSA_SOURCE_DIR) / "tests/fixtures/note_export";

// Maps each file's path relative to the root to its full text, so trees in different places
// compare directly. Directories are skipped, so an empty one goes unnoticed by the comparison.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = read_text(entry.path());
  return files;
}

// Compares a written tree with its stored counterpart in both directions: first for absent or
// changed files, then for extra ones. In regeneration mode it replaces the stored tree and checks
// nothing.
void expect_golden(const fs::path& written, const std::string& name) {
  const fs::path golden = kGolden / name;
  // The variable's presence is what counts, so setting it to 0 regenerates too.
  if (std::getenv("VESSA_NOTE_EXPORT_WRITE_GOLDEN")) {
    // Removing the old tree first gets rid of files that the writers no longer produce; copying
    // over it would keep them as expected files.
    fs::remove_all(golden);
    fs::create_directories(golden);
    fs::copy(written, golden, fs::copy_options::recursive);
    return;
  }
  auto want = tree(golden);
  auto got = tree(written);
  // A fatal assertion returns from this helper only, so the calling test still goes on to its next
  // tree.
  ASSERT_FALSE(want.empty()) << "no golden tree " << golden;
  for (const auto& [file, text] : want) {
    auto it = got.find(file);
    if (it == got.end()) {
      // A non-fatal failure lets one run list every difference in the tree.
      ADD_FAILURE() << name << ": missing " << file;
      continue;
    }
    EXPECT_EQ(it->second, text) << name << ": " << file;
  }
  for (const auto& [file, text] : got) EXPECT_TRUE(want.count(file)) << name << ": unexpected " << file;
}

store::DesktopLocalRagHitRecord hit(std::string citation, std::string title) {
  store::DesktopLocalRagHitRecord h;
  // The id is built before citation is moved from further down; the other order would read a
  // moved-from string.
  h.id = "hit-" + citation;
  h.kind = "paper";
  h.title = std::move(title);
  // The double space and the line break show in the golden text how whitespace in a snippet is
  // treated.
  h.snippet = "a  snippet\nover lines";
  h.citation = std::move(citation);
  h.source_type = "PAPER";
  h.source_id = "p-1";
  h.block_id = "b-9";
  h.updated_at = "2026-01-01T00:00:00Z";
  return h;
}

// Builds one record per kind, with awkward values spread among ordinary ones. Times and ids are
// fixed, because the output is compared byte for byte.
shell::DesktopExportSnapshot one_of_each() {
  shell::DesktopExportSnapshot s;
  store::DesktopViewpointRecord v;
  v.id = "vp-1";
  v.content = "Reading is thinking with\nsomeone else's head.";
  // Blank but not empty, so a writer that tests only for emptiness would print the spaces. The
  // blank title of the second citation does the same for citations.
  v.source_type = "  ";
  v.citations = {hit("Schopenhauer 1851", "Parerga"), hit("Essay", "   ")};
  v.created_at = v.updated_at = "2026-01-02T03:04:05Z";
  v.sync_status = "PENDING_PUSH";
  v.version_hash = "h";
  s.viewpoints.push_back(v);
  store::DesktopLocalAnnotationRecord a;
  a.id = "an/../1";  // not a plain file name: encoded
  a.target_type = "paper";
  a.target_id = "p-1";
  a.block_id = "b-3";
  a.selected_text = "  selected words  ";
  // The note is present but empty, next to selected text padded with spaces.
  a.note = "";
  a.source_type = "PAPER";
  a.source_id = "p-1";
  a.type = "highlight";
  a.author = "me";
  a.created_at = a.updated_at = "2026-01-02T03:04:05Z";
  a.sync_status = "SYNCED";
  a.version_hash = "h";
  s.annotations.push_back(a);
  store::DesktopLocalFlashcardRecord f;
  f.id = "fc-1";
  f.front = "What is \"SM-2\"?";
  f.back = "A spaced-repetition schedule.";
  f.source = "manual";
  f.level = 2;
  f.days_until_review = 3;
  f.review_count = 4;
  f.last_reviewed_at = "2026-01-01T00:00:00Z";
  f.created_at = f.updated_at = "2026-01-02T03:04:05Z";
  s.flashcards.push_back(f);
  store::DesktopLocalPaperRecord p;
  p.id = "pa-1";
  p.title = "Attention Is All You Need";
  p.authors = {"Vaswani", "Shazeer"};
  p.year = 2017;
  p.arxiv_id = "1706.03762";
  // An empty DOI beside a filled arXiv id shows how a writer treats a value that is set but has no
  // content.
  p.doi = "";
  p.source_url = "https://arxiv.org/abs/1706.03762";
  p.abstract_text = "The dominant sequence transduction models...";
  p.created_at = p.updated_at = "2026-01-02T03:04:05Z";
  p.sync_status = "SYNCED";
  p.version_hash = "h";
  s.papers.push_back(p);
  store::DesktopLocalBookRecord b;
  b.id = "bk-1";
  // Title and author are not ASCII, which puts UTF-8 through both the file name and the text.
  b.title = "《论读书》";
  b.author_string = "叔本华";
  b.source_url = "https://example.com/book";
  b.created_at = b.updated_at = "2026-01-02T03:04:05Z";
  b.sync_status = "SYNCED";
  b.version_hash = "h";
  s.books.push_back(b);
  store::DesktopLocalArticleRecord r;
  r.id = "ar-1";
  // Has no letter or digit to build a file name from, so the name has to rest on other parts such
  // as the id.
  r.title = "!!!";
  r.source_url = "https://example.com/a";
  r.canonical_url = "https://example.com/a?c";
  r.site_name = "Example";
  r.summary = "Short summary.";
  r.markdown_key = "articles/ar-1.md";
  r.created_at = r.updated_at = "2026-01-02T03:04:05Z";
  r.sync_status = "PENDING_PUSH";
  r.version_hash = "h";
  s.articles.push_back(r);
  return s;
}

// Makes a packet whose Markdown already starts with front matter that disagrees with the packet's
// own title, address and tags. The golden files record which side wins in each target.
shell::DesktopNotePacketExportPayload packet() {
  shell::DesktopNotePacketExportPayload p;
  p.packet_kind = "clip";
  p.title = "Weekly Report: Q1";
  p.markdown = "---\ntitle: \"Old: title\"\nurl: https://example.com/other\ntags: [a, b]\ndescription: line\n---\n"
               "# Body\n\nText with ![img](https://example.com/i.png).\n";
  p.vessa_id = "vx-1";
  // The slash must not create a directory: the expected file name has a hyphen in its place.
  p.file_name = "Weekly Report: Q1/Q2";
  p.image_handling = "original";
  p.source_url = "https://example.com/page";
  p.source_label = "Example";
  p.tags = {"reading", "q1"};
  p.canonical_url = "https://example.com/page?canonical";
  // The outer slashes must be dropped, or the path would count as absolute and leave the export
  // folder when joined.
  p.target_subdir = "/notes/2024/";
  p.created_at = "2026-01-02T03:04:05Z";
  p.updated_at = "2026-01-03T03:04:05Z";
  shell::DesktopNotePacketAssetSettings assets;
  shell::DesktopImageHostProviderSetting provider;
  provider.type = "s3";
  provider.access_key_id = "AKID";
  // A recognisable value, easy to search for in the golden trees whenever they are regenerated.
  provider.secret_access_key = "never-written";
  assets.provider = provider;
  p.asset_settings = assets;
  return p;
}
}  // namespace

TEST(NoteExportGolden, LibraryLayouts) {
  TempDir markdown, vault, empty_vault;
  ASSERT_TRUE(ne::write_markdown_directory_export(markdown.path(), one_of_each()));
  expect_golden(markdown.path(), "library-markdown");
  // The vault writer takes its export time as an argument; a clock reading would make the tree
  // differ on each run.
  ASSERT_TRUE(ne::write_obsidian_vault_export(vault.path(), "2026-01-04T00:00:00Z", one_of_each()));
  expect_golden(vault.path(), "library-vault");
  // Empty braces give a snapshot without records, so this tree shows what the vault holds before
  // there is any content.
  ASSERT_TRUE(ne::write_obsidian_vault_export(empty_vault.path(), "2026-01-04T00:00:00Z", {}));
  expect_golden(empty_vault.path(), "empty-vault");
}

TEST(NoteExportGolden, PacketTargets) {
  TempDir markdown, vault;
  auto note = ne::write_note_packet_markdown_export(markdown.path(), packet());
  ASSERT_TRUE(note) << note.error();
  // The returned path is that of the note itself, not of the export folder.
  EXPECT_EQ(*note, markdown / "notes/2024/Weekly-Report-Q1-Q2.md");
  expect_golden(markdown.path(), "packet-markdown");
  shell::DesktopNoteExportSettings settings;
  // Outer and doubled slashes test how the configured inbox folder is normalised before it becomes
  // a path.
  settings.obsidian_inbox_folder = "/Notes//Clips/";
  ASSERT_TRUE(ne::write_note_packet_obsidian_export(vault.path(), packet(), settings));
  expect_golden(vault.path(), "packet-obsidian");
}

TEST(NoteExportPacket, WorkspaceRoadKeepsTheUsersFiles) {
  TempDir workspace;
  // Both files exist before the export, one with the name of a companion file and one with the
  // name the note itself would get.
  write_text(workspace / "README.md", "the user's readme");
  write_text(workspace / "notes/2024/Weekly-Report-Q1-Q2.md", "the user's note");
  // With inside_user_folder set, the export adds only to what is there: a taken note name gets the
  // suffix "-2", and neither README.md nor packet.json is written.
  auto note = ne::write_note_packet_markdown_export(workspace.path(), packet(), {.inside_user_folder = true});
  ASSERT_TRUE(note) << note.error();
  EXPECT_EQ(*note, workspace / "notes/2024/Weekly-Report-Q1-Q2-2.md");
  EXPECT_EQ(read_text(workspace / "README.md"), "the user's readme");
  EXPECT_EQ(read_text(workspace / "notes/2024/Weekly-Report-Q1-Q2.md"), "the user's note");
  EXPECT_FALSE(fs::exists(workspace / "packet.json"));
}
