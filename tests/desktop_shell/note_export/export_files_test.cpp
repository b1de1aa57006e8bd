// The files the exports write: names that fit and stay unique on Linux, macOS and Windows, pages that
// show their values, a whole-library export in a new folder each time whose snapshots match the
// library byte for byte, and that a kill at any moment never leaves torn.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "core/json.hpp"
#include "core/text.hpp"
#include "desktop_shell/note_export/helpers.hpp"
#include "desktop_shell/note_export/markdown.hpp"
#include "desktop_shell/note_export/note_export.hpp"
#include "desktop_shell/note_export/obsidian.hpp"
#include "desktop_shell/restore.hpp"
#include "desktop_shell/settings_home.hpp"
#include "support/temp_dir.hpp"
#include "viewpoint_store/domain/library/publications.hpp"
#include "viewpoint_store/domain/library/viewpoints.hpp"

namespace fs = std::filesystem;
namespace shell = vessa::desktop_shell;
namespace ne = vessa::desktop_shell::note_export;
namespace store = vessa::viewpoint_store;
namespace domain = vessa::viewpoint_store::domain;
using vessa::testing::read_text;
using vessa::testing::TempDir;

namespace {
// Composes the name to NFC before folding case, so "café" written with one code point or with a
// combining accent gives one result, as do "Abc" and "abc". Comparing raw bytes would miss both
// clashes.
std::string folded(const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(name);
  text = icu::Normalizer2::getNFCInstance(status)->normalize(text, status);
  text.foldCase();
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Valid on the three systems, and no two alike as macOS and Windows compare names.
void expect_portable_and_unique(const fs::path& folder, std::size_t expected) {
  std::set<std::string> seen;
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    ++n;
    // The length is counted in UTF-8 bytes, the way Linux file systems limit a name, so a Chinese
    // character costs three.
    EXPECT_LE(name.size(), 255u) << name;
    EXPECT_EQ(name.find_first_of("<>:\"/\\|?*"), std::string::npos) << name;
    // The loop variable is unsigned because bytes above 0x7f would be negative in a signed char
    // and fail the comparison.
    for (unsigned char c : name) EXPECT_GE(c, 0x20) << name;
    // Windows reserves device names whatever extension follows, so only the part before the first
    // dot is compared: "CON.md" is checked as "con". Without a dot, find gives npos and the whole
    // name is taken.
    const std::string base = vessa::core::text::ascii_lower(name.substr(0, name.find('.')));
    for (const char* device : {"con", "prn", "aux", "nul", "com1", "lpt1"}) EXPECT_NE(base, device) << name;
    EXPECT_TRUE(seen.insert(folded(name)).second) << "two names land on one file: " << name;
  }
  // The count catches what the set cannot: if two records were written to the very same path, only
  // one entry would remain and no duplicate would be seen, but the total would be one short.
  EXPECT_EQ(n, expected) << folder;
}

// Everything but the id and content is constant, so differences between two exported pages come
// from those two alone.
store::DesktopViewpointRecord viewpoint(std::string id, std::string content = "content") {
  store::DesktopViewpointRecord v;
  v.id = std::move(id);
  v.content = std::move(content);
  v.created_at = v.updated_at = "2026-01-01T00:00:00Z";
  v.sync_status = "SYNCED";
  v.version_hash = "h";
  return v;
}

store::DesktopLocalPaperRecord paper(std::string id, std::string title) {
  store::DesktopLocalPaperRecord p;
  p.id = std::move(id);
  p.title = std::move(title);
  // The asterisks here, and the underscore and "#" in the address below, are markup characters
  // that the page test looks for again: escaped in the author, untouched in the address.
  p.authors = {"A. *Author*"};
  p.year = 2020;
  p.source_url = "https://example.com/a_b#frag";
  p.abstract_text = "abstract";
  p.created_at = p.updated_at = "2026-01-01T00:00:00Z";
  p.sync_status = "SYNCED";
  p.version_hash = "h";
  return p;
}

// The text a CommonMark reader shows for an escaped inline value.
std::string unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Skips a backslash only when ASCII punctuation follows, so "\#" gives "#" while "\n" spelled
    // as two characters stays as it is. The length test keeps a backslash at the very end. The
    // cast is needed because std::ispunct is undefined for negative values.
    if (text[i] == '\\' && i + 1 < text.size() && std::ispunct(static_cast<unsigned char>(text[i + 1]))) ++i;
    out += text[i];
  }
  return out;
}
}  // namespace

TEST(ExportFileNames, IdsThatCollideOrAreInvalidElsewhereGetNamesOfTheirOwn) {
  // The ids come in groups that a simple scheme would merge: "a/b" would become "a%2Fb" if slashes
  // were percent-encoded, "Abc" and "abc" differ by case, and the two accented words differ by
  // composition. The last two are 300 and 301 bytes long and differ only in the final byte, so
  // cutting them to 255 would make them equal.
  const std::vector<std::string> ids = {"a/b", "a%2Fb", "Abc", "abc", "CON", "con", "a:b", "a%3Ab", "caf\xc3\xa9",
                                        "cafe\xcc\x81", "x|y", "why?", "dot.", std::string(300, 'L'),
                                        std::string(300, 'L') + "2"};
  shell::DesktopExportSnapshot s;
  // Each content names its id, so no two pages can have the same text, and the number of distinct
  // bodies tells how many records survived.
  for (const auto& id : ids) s.viewpoints.push_back(viewpoint(id, "page of " + id));
  TempDir markdown, vault;
  ASSERT_TRUE(ne::write_markdown_directory_export(markdown.path(), s));
  expect_portable_and_unique(markdown / "viewpoints", ids.size());
  // Nothing overwritten: every record's page is there.
  std::set<std::string> bodies;
  for (const auto& entry : fs::directory_iterator(markdown / "viewpoints")) bodies.insert(read_text(entry.path()));
  EXPECT_EQ(bodies.size(), ids.size());

  ASSERT_TRUE(ne::write_obsidian_vault_export(vault.path(), "2026-01-01T00:00:00Z", s));
  expect_portable_and_unique(vault / "01 Viewpoints", ids.size() + 1);  // and "_index.md"
  // Every link of the index names a note that exists.
  const std::string index = read_text(vault / "01 Viewpoints/_index.md");
  std::size_t links = 0;
  // Wiki links first. Moving on by 2 steps over "[[", so the target runs from the folder name up
  // to the "|" before the label, and the next search starts past this match. These links leave out
  // the extension, which is why ".md" is added for the lookup.
  for (std::size_t at = 0; (at = index.find("[[01 Viewpoints/", at)) != std::string::npos; ++links) {
    at += 2;
    const std::string target = index.substr(at, index.find('|', at) - at);
    EXPECT_TRUE(fs::exists(vault / (target + ".md"))) << target;
  }
  // Then the Markdown form, used where a wiki link cannot carry the text. Moving on by 3 steps
  // over "](<", and the target up to ">)" already has its extension.
  for (std::size_t at = 0; (at = index.find("](<01 Viewpoints/", at)) != std::string::npos; ++links) {
    at += 3;
    const std::string target = index.substr(at, index.find(">)", at) - at);
    EXPECT_TRUE(fs::exists(vault / target)) << target;
  }
  // The two forms are counted together, because a record may be linked by either one but must be
  // linked once.
  EXPECT_EQ(links, ids.size());
}

TEST(ExportFileNames, PacketNoteNeverGivesWayToThePacketsOwnFiles) {
  // Each name is either one of the packet's own files, a variant that would clash with one when
  // case is ignored, or a Windows device name. "readme" is the subtle one, since it meets
  // README.md once an extension is added.
  for (const char* name : {"README.md", "readme", "CON", "packet.json"}) {
    TempDir folder;
    shell::DesktopNotePacketExportPayload p;
    p.packet_kind = "clip";
    p.title = "t";
    p.markdown = "the note itself\n";
    p.file_name = name;
    auto note = ne::write_note_packet_markdown_export(folder.path(), p);
    ASSERT_TRUE(note) << note.error();
    // Reading both files shows which one gave way: had the note and the README shared a path, one
    // of these two texts would be gone.
    EXPECT_NE(read_text(*note).find("the note itself"), std::string::npos) << name;
    EXPECT_NE(read_text(folder / "README.md").find("vessamark Extension Export"), std::string::npos) << name;
    // Three entries are expected: the note, README.md and one further file of the packet's own.
    expect_portable_and_unique(folder.path(), 3);
  }
}

TEST(ExportPages, ValuesShowAsThemselvesAndStayOnTheirLine) {
  // The title mixes line breaks with markup, and ends in "#" because a heading may close with that
  // sign, which a reader would then hide.
  const std::string title = "Line one\n- item\n# heading *b* _i_ `c` [l](u) <b> &amp; ~~s~~ $x$ ==h== Issue #";
  const auto page = ne::paper_page(paper("p-1", title));
  // One heading, no list item or heading made by the title's own lines.
  EXPECT_TRUE(page.starts_with("# Line one - item \\# heading "));
  // Takes the first line without its leading "# ". Undoing the escapes must give the title back,
  // with each line break turned into a space.
  const std::string heading = page.substr(2, page.find('\n') - 2);
  EXPECT_EQ(unescaped(heading), "Line one - item # heading *b* _i_ `c` [l](u) <b> &amp; ~~s~~ $x$ ==h== Issue #");
  EXPECT_TRUE(heading.ends_with("Issue \\#")) << heading;  // not a closing sequence
  EXPECT_EQ(page.find("\n- item"), std::string::npos);
  EXPECT_NE(page.find("- 作者：A. \\*Author\\*\n"), std::string::npos) << page;
  // The address is printed bare, so an added backslash would become part of it and break the link.
  EXPECT_NE(page.find("- 来源：https://example.com/a_b#frag\n"), std::string::npos) << page;

  // A wiki link cannot carry these: the vault links such notes with a Markdown link.
  TempDir vault;
  shell::DesktopExportSnapshot s;
  s.papers = {paper("p-2", "a ]] b | c # d ^e"), paper("p-3", "plain title")};
  ASSERT_TRUE(ne::write_obsidian_vault_export(vault.path(), "t", s));
  const std::string index = read_text(vault / "04 Papers/_index.md");
  // Inside the label the signs are escaped, while the file name reduces each run of signs and
  // spaces to one hyphen and ends with the id: "a ]] b | c # d ^e" with p-2 gives
  // a-b-c-d-e-p-2.md.
  EXPECT_NE(index.find("- [a \\]\\] b | c \\# d \\^e](<04 Papers/a-b-c-d-e-p-2.md>)\n"), std::string::npos) << index;
  EXPECT_NE(index.find("- [[04 Papers/plain-title-p-3|plain title]]\n"), std::string::npos) << index;
  EXPECT_TRUE(fs::exists(vault / "04 Papers/a-b-c-d-e-p-2.md"));
}

class LibraryExportFolder : public SettingsHome {
 protected:
  void SetUp() override {
    SettingsHome::SetUp();
    auto state = shell::read_shell_state();
    ASSERT_TRUE(state) << state.error();
    db_ = state->storage.db_path;
  }
  // Returns hidden names too, because the tests look for leftovers that start with a dot. Sorting
  // is needed for a stable order, as a directory iterator promises none.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out_.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path db_;
  TempDir out_;
};

TEST_F(LibraryExportFolder, ANewFolderEachTimeWithSnapshotsByteForByte) {
  std::vector<store::DesktopViewpointRecord> viewpoints;
  for (int i = 0; i < 30; ++i) viewpoints.push_back(viewpoint("vp-" + std::to_string(i), "text " + std::to_string(i)));
  ASSERT_TRUE(domain::replace_viewpoints(store::Database(db_), viewpoints));
  ASSERT_TRUE(domain::replace_local_papers(store::Database(db_), {paper("p-1", "T"), paper("p-2", "U")}));

  for (const char* target : {"obsidian-vault", "markdown-files"}) {
    // The two exports run back to back, so a folder name built only from a time in seconds would
    // be the same for both.
    auto first = ne::desktop_export_markdown(out_.path().string(), target);
    auto second = ne::desktop_export_markdown(out_.path().string(), target);
    ASSERT_TRUE(first && second) << (first ? second.error() : first.error());
    EXPECT_NE(first->path, second->path) << target;  // even within one second
    for (const auto& folder : {first->path, second->path}) EXPECT_TRUE(fs::exists(fs::path(folder) / "manifest.json"));
  }
  // Nothing half-written or hidden is left beside them.
  for (const auto& name : entries()) EXPECT_FALSE(name.starts_with(".")) << name;
  // Two targets with two exports each make four folders.
  EXPECT_EQ(entries().size(), 4u);

  // The streamed snapshot files are the library's JSON forms, as whole values would be written.
  auto state = shell::read_shell_state();
  ASSERT_TRUE(state);
  // The library is read here the way the export is expected to store it, with credentials taken
  // out of the preferences. Nothing changes the records before the next export, so the files can
  // be compared exactly.
  auto snapshot = shell::read_library_snapshot(db_, shell::preferences_without_credentials(state->preferences));
  ASSERT_TRUE(snapshot) << snapshot.error();
  auto last = ne::desktop_export_markdown(out_.path().string(), "obsidian-vault");
  ASSERT_TRUE(last);
  const fs::path snaps = fs::path(last->path) / "snapshots";
  EXPECT_EQ(read_text(snaps / "export-bundle.json"), vessa::core::json::write_pretty(shell::to_json(*snapshot)));
  EXPECT_EQ(read_text(snaps / "viewpoints.json"), vessa::core::json::write_pretty(store::to_json(snapshot->viewpoints)));
  EXPECT_EQ(read_text(snaps / "papers.json"), vessa::core::json::write_pretty(store::to_json(snapshot->papers)));
  // No books were stored, and an empty collection must still give a valid JSON array, not an empty
  // or absent file.
  EXPECT_EQ(read_text(snaps / "books.json"), "[]");
}

TEST_F(LibraryExportFolder, AKillAtAnyPointLeavesNoExportOrAWholeOne) {
  std::vector<store::DesktopViewpointRecord> viewpoints;
  // 400 records of about 500 bytes give the export enough work for the kills to land in the
  // middle. The marker closes each content, so a page that contains it was written through to the
  // end of its text.
  for (int i = 0; i < 400; ++i)
    viewpoints.push_back(viewpoint("vp-" + std::to_string(i), std::string(500, 'a' + i % 26) + "\nEND-OF-RECORD"));
  ASSERT_TRUE(domain::replace_viewpoints(store::Database(db_), viewpoints));
  const std::string out = out_.path().string();
  std::size_t whole = 0;

  // The last round (-1) waits until an export is whole, however slow the disk is, and kills the next.
  for (int delay_us : {0, 500, 2000, 6000, 15000, 40000, 90000, 200000, 400000, -1}) {
    SCOPED_TRACE(delay_us);
    // The child sends one byte through this pipe when it is about to export, so the delay is
    // counted from there and not from the fork. The parent closes its copy of the write end,
    // otherwise its read would wait forever if the child died early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      char one = 1;
      (void)!::write(ready[1], &one, 1);
      // The loop has no exit, so the child can never return into the test runner and report
      // results a second time. It alternates the targets, giving both kinds a chance to be cut
      // short.
      for (int round = 0;; ++round) (void)ne::desktop_export_markdown(out, round % 2 ? "obsidian-vault" : "markdown-files");
    }
    ::close(ready[1]);
    char one = 0;
    (void)!::read(ready[0], &one, 1);
    ::close(ready[0]);
    if (delay_us >= 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    } else {
      // The limit of 60 seconds keeps the test from hanging when no export ever completes; the
      // check on the count after the loop then fails.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      auto finished = [&] {
        // A name without a leading dot marks a completed export, because unfinished ones stay
        // hidden until they are whole.
        for (const auto& name : entries())
          if (!name.starts_with(".")) return true;
        return false;
      };
      while (!finished() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(child, SIGKILL);
    // Waiting for the child makes sure it is gone before the folders are examined, so nothing can
    // still change under the checks, and it leaves no zombie process.
    int status = 0;
    ::waitpid(child, &status, 0);

    for (const auto& name : entries()) {
      if (name.starts_with(".")) continue;  // a folder the kill cut short, never shown
      // The output folder is not emptied between rounds, so a completed export is examined again
      // in each later round. This counts examinations, not distinct folders.
      ++whole;
      const fs::path folder = out_ / name;
      auto manifest = vessa::core::json::parse(read_text(folder / "manifest.json"));
      ASSERT_TRUE(manifest) << name;
      // The manifest's count is compared with the number stored, and the note files are then
      // counted on their own, so a manifest that promised more pages than were written would be
      // noticed.
      EXPECT_EQ((*manifest)["counts"]["viewpoints"], 400) << name;
      const bool vault = name.starts_with("obsidian-vault");
      std::size_t notes = 0;
      for (const auto& entry : fs::directory_iterator(folder / (vault ? "01 Viewpoints" : "viewpoints"))) {
        if (entry.path().filename() == "_index.md") continue;
        ++notes;
        EXPECT_NE(read_text(entry.path()).find("END-OF-RECORD"), std::string::npos) << entry.path();
      }
      EXPECT_EQ(notes, 400u) << name;
      // A truncated array or object does not parse, so parsing alone shows that these files are
      // complete.
      for (const char* file : {"snapshots/export-bundle.json", "snapshots/viewpoints.json"})
        EXPECT_TRUE(vessa::core::json::parse(read_text(folder / file))) << name << "/" << file;
    }
  }
  EXPECT_GT(whole, 0u);  // some exports finished between the kills
  // The next export clears what the killed ones left.
  ASSERT_TRUE(ne::desktop_export_markdown(out, std::nullopt));
  for (const auto& name : entries()) EXPECT_FALSE(name.starts_with(".")) << name;
}

// A name near the file system's limit once failed the whole export ("File name too long").
TEST_F(LibraryExportFolder, LongNamesNeverFailAPacket) {
  // Each of these characters takes 3 bytes, so 84 make 252, and the three bytes of the extension
  // bring the name to exactly 255.
  std::string cjk;
  for (int i = 0; i < 84; ++i) cjk += "读";  // 252 bytes with ".md" added
  shell::DesktopNotePacketExportPayload p;
  // The kind and the last part of the subfolder are 300 bytes each, beyond what one path component
  // may hold, so they have to be shortened wherever they become part of a name.
  p.packet_kind = std::string(300, 'k');
  p.title = "t";
  p.markdown = "body\n";
  p.target_subdir = "notes/" + std::string(300, 's');
  for (const char* target : {"markdown-files", "obsidian-vault"}) {
    // Only the Markdown target gets the long file name; the vault export has to find a name by
    // itself.
    p.file_name = std::string(target) == "markdown-files" ? std::optional<std::string>(cjk) : std::nullopt;
    auto result = ne::export_note_packet(out_.path().string(), target, p);
    ASSERT_TRUE(result) << target << ": " << result.error();
  }
}
