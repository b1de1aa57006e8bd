/*
 * Runs workspace scans on a temporary vault folder with its own SQLite file, then reads the tables
 * back to check what each scan stored. The usual path is to write files, scan, and compare file
 * rows, search rows, blocks, inbox items or graph rows, often after an edit and a second scan. Two
 * kinds of state carry over between the steps of a test: the files on disk and the database, which
 * each helper opens anew. Several tests depend on time, as a file written moments before a scan
 * cannot yet be proved unchanged by its time stamps. Others run scans on several threads, in a
 * forked child, or beside a competing writer.
 */
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../../support/temp_dir.hpp"
#include "../../../support/workspace_fixtures.hpp"
#include "viewpoint_store/database.hpp"
#include "core/sqlite.hpp"
#include "viewpoint_store/domain/library/annotations.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_blocks.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_dossiers.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_inbox.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_sync.hpp"
#include "viewpoint_store/domain/research/research.hpp"
#include "viewpoint_store/domain/research/research_sync.hpp"
#include "viewpoint_store/domain/intelligence/workspace_qa.hpp"
#include "viewpoint_store/domain/workspaces/workspaces.hpp"
#include "viewpoint_store/domain/workspaces/workspace_text.hpp"
#include "viewpoint_store/rag/index.hpp"

namespace fs = std::filesystem;
namespace domain = vessa::viewpoint_store::domain;
using domain::DesktopWorkspaceFileRecord;
using vessa::testing::TempDir;
using vessa::testing::write_bytes;
using vessa::viewpoint_store::Database;

namespace {

// Each test gets a new fixture, so a new vault and database. The helpers pass nothing between them
// except through the files and tables, which lets a test change either one directly and have the
// next scan meet it as another program's work.
class Scan : public ::testing::Test {
 protected:
  // The folder has to exist before the workspace is created on it, and both live under the
  // temporary directory. The vault is a subfolder, so a test can put files beside it that are
  // outside the workspace but still within the test's own space.
  void SetUp() override {
    db_ = (dir_ / "knowledge.sqlite").string();
    root_ = dir_ / "vault";
    fs::create_directories(root_);
    auto created = domain::create_workspace(Database(db_), {"Vault", root_.string(), {}, {}, {}});
    ASSERT_TRUE(created) << created.error();
    workspace_ = *created;
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed scan is
  // therefore recorded and the test goes on with a default result. Tests that want a scan to fail
  // call domain::scan_workspace themselves.
  domain::DesktopWorkspaceScanResult scan() {
    auto result = domain::scan_workspace(Database(db_), workspace_.id);
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result ? *result : domain::DesktopWorkspaceScanResult{};
  }
  // An empty result means that no row has this relative path; a failed query gives the same empty
  // result but is also recorded as a test failure. The path is matched as stored, relative to the
  // root and with forward slashes.
  std::optional<DesktopWorkspaceFileRecord> row(const std::string& relative) {
    auto connection = vessa::viewpoint_store::local_connection(db_);
    auto found = domain::get_workspace_file(*connection, workspace_.id, relative);
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
  }
  // Every search row of a file id, content first.
  std::vector<std::string> search_rows(const std::string& file_id) {
    // Gives back all rows instead of the first, so comparing with a one-element vector also
    // catches a second search row left behind for the same file.
    auto connection = vessa::viewpoint_store::local_connection(db_);
    auto rows = connection->query_all("SELECT content FROM rag_workspace_files_fts WHERE file_id = ?1", {file_id},
                                      [](const auto& r) { return r.get_text(0); });
    return rows ? *rows : std::vector<std::string>{};
  }
  // The vessa_id line is written even when the id is empty, which is how tests make a note whose
  // key is present but blank. The title is the relative path, so titles differ between files, and
  // the body gets a closing newline that shows up in the expected search text.
  void md(const std::string& relative, const std::string& vessa_id, const std::string& body = "body text") {
    write_bytes(root_ / relative, "---\ntitle: " + relative + "\nvessa_id: " + vessa_id + "\n---\n" + body + "\n");
  }
  // An ASSERT in a helper leaves the helper alone, not the test that called it, so a failing
  // statement is reported and the test continues. The statement commits through a connection of
  // its own, as another writer's would.
  void sql(const std::string& statement) {
    auto connection = vessa::viewpoint_store::local_connection(db_);
    ASSERT_TRUE(connection->execute(statement));
  }

  TempDir dir_;
  std::string db_;
  fs::path root_;
  // The record as it was at creation. Scans do not refresh it, so later status and error values
  // are taken from a scan's result or read again with get_workspace_by_id.
  domain::DesktopWorkspaceRecord workspace_;
};

}  // namespace

TEST_F(Scan, EachKindGetsItsFieldsAndStatus) {
  write_bytes(root_ / "Notes.MD", "# Heading\ntext");
  write_bytes(root_ / "photo.JPEG", "jpeg");
  write_bytes(root_ / "book.mobi", "mobi");
  // A trailing dot and a leading dot are different cases: "notes." has an extension that is the
  // empty string, while ".env" has none and keeps its whole name as title.
  write_bytes(root_ / "notes.", "dot");
  write_bytes(root_ / ".env", "A=1");
  write_bytes(root_ / "plain.txt", "plain words");
  write_bytes(root_ / "paper.pdf", vessa::testing::make_pdf({"Sparse retrieval of passages"}));
  write_bytes(root_ / "scan.pdf", vessa::testing::make_pdf({}));
  vessa::testing::write_zip(root_ / "novel.epub", {{"c1.xhtml", vessa::testing::xhtml_chapter("Ch", "Whale hunt")}});
  // These two bytes are a UTF-16 little-endian mark with nothing after it and are not valid UTF-8
  // either. The file is still indexed and hashed, but as it yields no words its search row falls
  // back to title and path.
  write_bytes(root_ / "bad.txt", "\xff\xfe");

  auto result = scan();
  // Counts files that got a row, whatever their status: the ten include the note in conflict and
  // the two files, book.mobi and scan.pdf, whose text could not be extracted.
  EXPECT_EQ(result.indexed, 10u);
  EXPECT_EQ(result.workspace.status, "available");
  EXPECT_TRUE(result.workspace.last_scan_at);

  // The optional fields keep "no value" apart from an empty one, which matters for the extension.
  // `hashed` records whether a content hash is expected at all: the image and the two files of
  // unknown kind go without one.
  struct Expect {
    const char* path;
    const char* kind;
    std::optional<std::string> extension, mime;
    const char* index_status;
    std::optional<std::string> conflict, title;
    bool hashed;
  };
  const std::vector<Expect> expected{
      {"Notes.MD", "markdown", "md", "text/markdown", "conflict", "frontmatter_missing_vessa_id", "Heading", true},
      {"photo.JPEG", "image", "jpeg", "image/jpeg", "indexed", std::nullopt, "photo", false},
      {"book.mobi", "ebook", "mobi", std::nullopt, "unsupportedTextExtraction", std::nullopt, "book", true},
      {"notes.", "unknown", "", std::nullopt, "indexed", std::nullopt, "notes", false},
      {".env", "unknown", std::nullopt, std::nullopt, "indexed", std::nullopt, ".env", false},
      {"plain.txt", "text", "txt", "text/plain", "indexed", std::nullopt, "plain", true},
      {"paper.pdf", "pdf", "pdf", "application/pdf", "indexed", std::nullopt, "paper", true},
      {"scan.pdf", "pdf", "pdf", "application/pdf", "unsupportedTextExtraction", std::nullopt, "scan", true},
      {"novel.epub", "ebook", "epub", "application/epub+zip", "indexed", std::nullopt, "novel", true},
      {"bad.txt", "text", "txt", "text/plain", "indexed", std::nullopt, "bad", true},
  };
  for (const auto& e : expected) {
    auto r = row(e.path);
    ASSERT_TRUE(r) << e.path;
    EXPECT_EQ(r->file_kind, e.kind) << e.path;
    EXPECT_EQ(r->extension, e.extension) << e.path;
    EXPECT_EQ(r->mime_type, e.mime) << e.path;
    EXPECT_EQ(r->index_status, e.index_status) << e.path;
    EXPECT_EQ(r->conflict_status, e.conflict) << e.path;
    EXPECT_EQ(r->title, e.title) << e.path;
    EXPECT_EQ(r->content_hash.has_value(), e.hashed) << e.path;
    EXPECT_TRUE(r->id.starts_with("wfile_")) << e.path;
    EXPECT_EQ(r->absolute_path, (root_ / e.path).string());
    // A first indexing writes one stamp into all three columns. On later scans created_at stays
    // while the others may move, so this equality holds for new rows and not in general.
    EXPECT_EQ(r->last_indexed_at, r->updated_at);
    EXPECT_EQ(r->created_at, r->updated_at);
  }
  EXPECT_EQ(row("plain.txt")->content_hash, domain::hash_content("plain words"));

  // Search rows: the text itself, else the metadata lines and the extraction note.
  EXPECT_EQ(search_rows(row("plain.txt")->id), std::vector<std::string>{"plain words"});
  auto pdf = search_rows(row("paper.pdf")->id);
  ASSERT_EQ(pdf.size(), 1u);
  EXPECT_NE(pdf[0].find("Sparse retrieval of passages"), std::string::npos);
  // Without text the search row is built from lines: the title "scan", the path "scan.pdf", then
  // the reason the extraction gave. The file can so still be found by name, and the same form is
  // used for the ebook kind that is not supported.
  EXPECT_EQ(search_rows(row("scan.pdf")->id),
            std::vector<std::string>{"scan\nscan.pdf\nPDF text extraction returned empty content"});
  EXPECT_EQ(search_rows(row("book.mobi")->id),
            std::vector<std::string>{"book\nbook.mobi\nMOBI/AZW3 text extraction is not supported yet"});
  EXPECT_EQ(search_rows(row("novel.epub")->id), std::vector<std::string>{"# Ch\nWhale hunt"});
  EXPECT_EQ(search_rows(row("bad.txt")->id), std::vector<std::string>{"bad\nbad.txt"});
}

TEST_F(Scan, CollectsInComponentOrderAndSkipsWhatIsNotTheUsers) {
  write_bytes(root_ / "a" / "b.md", "x");
  write_bytes(root_ / "a-b.md", "x");
  write_bytes(root_ / ".git" / "config", "x");
  // Here .git is a plain file and not a folder, as in a linked checkout. It has to be skipped as
  // well, and since it is the sole entry of "sub", nothing from that folder is expected.
  write_bytes(root_ / "sub" / ".git", "gitdir: elsewhere");
  write_bytes(root_ / "node_modules" / "m.js", "x");
  // The skipped folder name is matched with its case: node_modules is left out with all it holds,
  // while Node_Modules counts as the user's own folder and its file is collected.
  write_bytes(root_ / "Node_Modules" / "kept.js", "x");
  write_bytes(root_ / ".DS_Store", "x");
  // Links are neither followed nor listed. Following this one would bring a/b.md in a second time
  // as link-to-a/b.md, and the file link below would add a second entry for a-b.md.
  fs::create_symlink(root_ / "a", root_ / "link-to-a");
  fs::create_symlink(root_ / "a-b.md", root_ / "link.md");

  auto files = domain::collect_workspace_files(root_);
  ASSERT_TRUE(files) << files.error();
  std::vector<std::string> relative;
  for (const auto& f : *files) relative.push_back(*domain::workspace_relative_path(root_, f));
  // The order compares path components and not whole strings. As strings "a-b.md" would come
  // before "a/b.md", since '-' sorts before '/'; by component "a" is a prefix of "a-b.md", so the
  // folder's file comes first.
  EXPECT_EQ(relative, (std::vector<std::string>{".DS_Store", "Node_Modules/kept.js", "a/b.md", "a-b.md"}));

  EXPECT_FALSE(domain::collect_workspace_files(dir_ / "absent"));
  EXPECT_EQ(domain::workspace_relative_path(root_, dir_ / "elsewhere.md").error(), "prefix not found");
  auto connection = vessa::viewpoint_store::local_connection(db_);
  // The upsert has to place the file under the root before it can store a row, so a path outside
  // fails with the same error as the path helper, passed on unchanged.
  EXPECT_EQ(domain::upsert_workspace_file(*connection, workspace_, dir_ / "elsewhere.md", false).error(),
            "prefix not found");
}

TEST_F(Scan, UnavailableRootsAreRecordedWithoutTouchingFiles) {
  md("keep.md", "k1");
  scan();
  fs::rename(root_, dir_ / "moved-away");
  // A root that is gone is a state and not a failure: the scan succeeds, reports "missing" and
  // stores that on the workspace. The error return is kept for a root of the wrong type and for an
  // unknown workspace id, both checked at the end.
  auto missing = scan();
  EXPECT_EQ(missing.workspace.status, "missing");
  EXPECT_EQ(missing.workspace.last_error, "workspace is not available");
  EXPECT_EQ(missing.indexed + missing.removed + missing.conflicts, 0u);
  // A missing root must not be read as every file having been deleted. The row keeps its status,
  // so a vault on a drive that is away for a while comes back with its rows intact.
  EXPECT_EQ(row("keep.md")->index_status, "indexed");
  auto stored = *domain::get_workspace_by_id(Database(db_), workspace_.id);
  EXPECT_EQ(stored->status, "missing");
  EXPECT_EQ(stored->last_scan_at, missing.workspace.last_scan_at);

  // Back again: available on the next scan, the error cleared.
  fs::rename(dir_ / "moved-away", root_);
  auto back = scan();
  EXPECT_EQ(back.workspace.status, "available");
  EXPECT_FALSE(back.workspace.last_error);

  // A directory standing where the scan tries its write makes that attempt fail. Unlike taking
  // away permission bits, this also works when the tests run as root, who passes permission
  // checks.
  fs::create_directories(root_ / ".vessa" / ".write-check");
  EXPECT_EQ(scan().workspace.status, "notWritable");
  fs::remove_all(root_ / ".vessa" / ".write-check");

  fs::remove_all(root_);
  write_bytes(root_, "now a file");
  auto rejected = domain::scan_workspace(Database(db_), workspace_.id);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), "workspace root must be a directory");
  EXPECT_EQ(domain::scan_workspace(Database(db_), "workspace_nope").error(), "workspace not found");
}

TEST_F(Scan, ConflictsDuplicatesMovesAndDeletions) {
  md("a.md", "shared");
  md("b.md", "shared");
  // Two notes with a blank id are each reported as missing an id. They are not duplicates of each
  // other, so an empty value has to be sorted out before ids are compared.
  md("empty-id-1.md", "");
  md("empty-id-2.md", "");
  // The blank vessa_id decides here: the filled vessaId spelling beside it does not step in, and
  // the note is reported as having no id.
  write_bytes(root_ / "both.md", "---\nvessa_id:\nvessaId: v\n---\n");
  md("solo.md", "solo");
  auto first = scan();
  EXPECT_EQ(row("a.md")->conflict_status, "duplicate_vessa_id");
  EXPECT_EQ(row("b.md")->index_status, "conflict");
  EXPECT_EQ(row("empty-id-1.md")->conflict_status, "frontmatter_missing_vessa_id");
  EXPECT_EQ(row("both.md")->conflict_status, "frontmatter_missing_vessa_id");
  EXPECT_FALSE(row("solo.md")->conflict_status);
  // The five are a.md and b.md for their shared id, the two blank ids, and both.md. solo.md has an
  // id of its own and is not counted.
  EXPECT_EQ(first.conflicts, 5u);

  // A move keeps the row's id; the next indexing clears the mark.
  std::string solo_id = row("solo.md")->id;
  fs::rename(root_ / "solo.md", root_ / "moved.md");
  auto moved = scan();
  // The old path has no file any more, but as its row was carried over to the new path it must not
  // be counted as removed as well. Keeping the row's id is what keeps everything that refers to
  // the file valid.
  EXPECT_EQ(moved.removed, 0u);
  EXPECT_FALSE(row("solo.md"));
  EXPECT_EQ(row("moved.md")->id, solo_id);
  EXPECT_EQ(row("moved.md")->conflict_status, "path_moved");
  EXPECT_EQ(search_rows(solo_id).size(), 1u);
  scan();
  EXPECT_EQ(row("moved.md")->index_status, "indexed");
  EXPECT_FALSE(row("moved.md")->conflict_status);

  // A copy while the original exists is a new row, and both become duplicates.
  fs::copy_file(root_ / "moved.md", root_ / "copy.md");
  scan();
  // The copy has the same id in its front matter as moved.md, yet it cannot take over that row
  // because the original file is still there. This is what separates a copy from a move.
  EXPECT_NE(row("copy.md")->id, solo_id);
  EXPECT_EQ(row("copy.md")->conflict_status, "duplicate_vessa_id");
  EXPECT_EQ(row("moved.md")->conflict_status, "duplicate_vessa_id");

  // A deleted file is counted on every scan; a deleted twin still counts as a duplicate.
  fs::remove(root_ / "b.md");
  fs::remove(root_ / "empty-id-2.md");
  auto once = scan();
  auto twice = scan();
  EXPECT_EQ(once.removed, 2u);
  // Deleted files keep their rows, and the count covers all such rows and not just those newly
  // found gone. Hence the second scan, with nothing changed between, gives 2 again.
  EXPECT_EQ(twice.removed, 2u);
  EXPECT_EQ(row("empty-id-2.md")->index_status, "deleted");
  EXPECT_EQ(row("empty-id-2.md")->conflict_status, "deleted");
  // The duplicate mark outranks the deleted one: b.md is gone, but its row still holds the shared
  // id, so both rows show the duplicate. empty-id-2.md has no id to share and gets the plain
  // "deleted" mark.
  EXPECT_EQ(row("b.md")->conflict_status, "duplicate_vessa_id");
  EXPECT_EQ(row("a.md")->conflict_status, "duplicate_vessa_id");
  // A deleted file leaves the search results, whose hit could not be opened.
  EXPECT_TRUE(search_rows(row("empty-id-2.md")->id).empty());
  EXPECT_TRUE(search_rows(row("b.md")->id).empty());
  EXPECT_FALSE(search_rows(row("a.md")->id).empty());

  auto listed = domain::desktop_list_workspace_conflicts(Database(db_), workspace_.id, std::nullopt);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), twice.conflicts);
  // A limit of 0 asks for no rows and is distinct from giving no limit at all, which the call
  // above does.
  EXPECT_TRUE(domain::desktop_list_workspace_conflicts(Database(db_), workspace_.id, 0)->empty());
  EXPECT_EQ(domain::desktop_list_workspace_conflicts(Database(db_), "  ", 2)->size(), 2u);  // blank: the active one
}

TEST_F(Scan, ExternalChangesAreMarkedOnlyWhenTheScanFindsThem) {
  write_bytes(root_ / "notes.txt", "first version");
  write_bytes(root_ / "pic.png", "one");
  md("keyed.md", "k");
  scan();
  std::string created = row("notes.txt")->created_at;
  // Set on every row at once. Indexing a changed file rewrites most of its row, and the checks
  // below show that a link made by another part of the program survives that.
  sql("UPDATE workspace_files SET linked_entity_type = 'viewpoint', linked_entity_id = 'v1'");

  // Same size, same second: the scan still sees the new bytes.
  write_bytes(root_ / "notes.txt", "second version");
  write_bytes(root_ / "pic.png", "two");
  md("keyed.md", "k", "changed body");
  scan();
  auto changed = *row("notes.txt");
  EXPECT_EQ(changed.conflict_status, "external_modified");
  EXPECT_EQ(changed.created_at, created);
  EXPECT_EQ(changed.linked_entity_id, "v1");
  EXPECT_EQ(search_rows(changed.id), std::vector<std::string>{"second version"});
  // An image gets no content hash, so there is no earlier hash to hold the new bytes against, and
  // a changed picture is not marked the way the text file and the note are.
  EXPECT_FALSE(row("pic.png")->conflict_status);
  EXPECT_EQ(row("keyed.md")->conflict_status, "external_modified");

  // Indexed again with nothing new, the mark goes; the program's own rewrite never sets it.
  scan();
  EXPECT_FALSE(row("notes.txt")->conflict_status);
  write_bytes(root_ / "notes.txt", "written by the program");
  // The order is write first, then index: the call reads the file as it now stands and stores that
  // as the known state. The bytes differ from the last scan just as in the outside edit above;
  // what keeps the mark away is coming in through this function.
  auto after_write = domain::index_workspace_file_after_write(Database(db_), workspace_.id, root_ / "notes.txt");
  // Two layers are checked: the outer one holds an error if the call failed, the inner one is
  // empty if there is no row to give back.
  ASSERT_TRUE(after_write && *after_write);
  EXPECT_FALSE((*after_write)->conflict_status);
  EXPECT_EQ((*after_write)->linked_entity_type, "viewpoint");
  EXPECT_EQ(domain::index_workspace_file_after_write(Database(db_), "workspace_nope", root_ / "notes.txt").error(),
            "workspace not found");
}

TEST_F(Scan, RescansKeepOneSearchRowAndRestoreExtractedText) {
  write_bytes(root_ / "paper.pdf", vessa::testing::make_pdf({"Quantum error correction"}));
  vessa::testing::write_zip(root_ / "book.epub", {{"c.xhtml", vessa::testing::xhtml_chapter("C", "Moby whale")}});
  md("note.md", "n1", "Plain markdown body");
  scan();
  std::string pdf_id = row("paper.pdf")->id;
  // Search rows have no natural uniqueness per file, so each indexing has to replace the old row
  // and not add one. Four scans in all must still leave a single row.
  for (int i = 0; i < 3; ++i) scan();
  EXPECT_EQ(search_rows(pdf_id).size(), 1u);

  // A full rebuild of the search index puts metadata in place of extracted text; the next scan
  // brings the text back.
  {
    auto connection = vessa::viewpoint_store::local_connection(db_);
    ASSERT_TRUE(connection->execute("DELETE FROM rag_workspace_files_fts"));
    // The rebuild works from what the tables hold, and the text of a PDF or an EPUB is not among
    // that. After it the file has a search row again, but one without the words of the document.
    ASSERT_TRUE(vessa::viewpoint_store::rag::rebuild_workspace_file_fts(*connection));
  }
  ASSERT_EQ(search_rows(pdf_id).size(), 1u);
  EXPECT_EQ(search_rows(pdf_id)[0].find("Quantum"), std::string::npos);
  // The files on disk have not changed, so time stamps and hash alone would let the scan skip
  // them. That the text comes back means the check for "unchanged" takes the search row into
  // account too.
  scan();
  auto restored = search_rows(pdf_id);
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_NE(restored[0].find("Quantum error correction"), std::string::npos);
  EXPECT_EQ(search_rows(row("book.epub")->id), std::vector<std::string>{"# C\nMoby whale"});
  EXPECT_EQ(search_rows(row("note.md")->id).size(), 1u);
}

TEST_F(Scan, ConcurrentScansLeaveNoOrphanSearchRows) {
  for (int i = 0; i < 120; ++i) md("n" + std::to_string(i) + ".md", "id-" + std::to_string(i));
  std::vector<std::thread> threads;
  std::vector<char> ok(3, 0);  // not vector<bool>: its elements share bytes, so threads writing them race
  for (int t = 0; t < 3; ++t) {
    // Each thread opens its own Database and writes just its own element of `ok`. The index is
    // captured by value, since the loop variable moves on while the thread runs. The elements are
    // read after the joins, so no further locking is needed.
    threads.emplace_back([&, t] { ok[t] = domain::scan_workspace(Database(db_), workspace_.id).has_value(); });
  }
  for (auto& thread : threads) thread.join();
  for (char b : ok) EXPECT_TRUE(b);
  auto connection = vessa::viewpoint_store::local_connection(db_);
  auto count = [&](const std::string& q) {
    return *connection->query_row(q, {}, [](const auto& r) { return r.get_i64(0); });
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_files"), 120);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_workspace_files_fts"), 120);
  // An orphan would arise if two scans gave the same new file different ids, one file row won and
  // the loser's search row stayed. The two counts of 120, not 360, rule out plain repeats; this
  // one rules out rows whose file id leads nowhere.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_workspace_files_fts WHERE file_id NOT IN (SELECT id FROM workspace_files)"), 0);
}

TEST_F(Scan, ListsAndReadsFiles) {
  write_bytes(root_ / "doc.pdf", vessa::testing::make_pdf({"x"}));
  write_bytes(root_ / "dir" / "note.txt", "hello");
  write_bytes(root_ / "bin.txt", "\xff");
  write_bytes(dir_ / "secret.txt", "outside");
  fs::create_symlink(dir_ / "secret.txt", root_ / "escape.txt");  // never indexed, never read
  scan();

  // No filter, "all" with or without blanks around it, and the empty string each mean every kind.
  // Any other value is compared exactly, so "PDF" and " pdf" match nothing. The three files are
  // doc.pdf, dir/note.txt and bin.txt, the link not being one of them.
  const std::vector<std::pair<std::optional<std::string>, std::size_t>> kinds{
      {std::nullopt, 3}, {"all", 3}, {" all ", 3}, {"", 3}, {"pdf", 1}, {"PDF", 0}, {" pdf", 0}};
  for (const auto& [kind, count] : kinds) {
    auto listed = domain::desktop_list_workspace_files(Database(db_), workspace_.id, kind, std::nullopt);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), count) << kind.value_or("<none>");
  }
  EXPECT_TRUE(domain::desktop_list_workspace_files(Database(db_), workspace_.id, std::nullopt, 0)->empty());
  // Without a workspace id the listing falls back to the active workspace, here the one the
  // fixture made. A limit far above the number of rows is accepted and gives them all.
  EXPECT_EQ(domain::desktop_list_workspace_files(Database(db_), std::nullopt, std::nullopt, 5000)->size(), 3u);
  // Listing an unknown workspace gives an empty list, whereas reading a file from one is an error,
  // as checked further down. Callers cannot tell a wrong id from an empty workspace by the
  // listing.
  EXPECT_TRUE(
      domain::desktop_list_workspace_files(Database(db_), "workspace_nope", std::nullopt, std::nullopt)->empty());

  EXPECT_EQ(*domain::desktop_read_workspace_file(Database(db_), workspace_.id, "/dir/note.txt/"), "hello");
  // Three ways out of the root: straight up, up through a folder that exists, and a link inside
  // the vault whose target is outside. The last has no ".." in it, so it is caught only if the
  // path is resolved before it is compared with the root.
  const std::vector<std::string> escapes{"../secret.txt", "dir/../../secret.txt", "escape.txt"};
  for (const auto& path : escapes) {
    auto read = domain::desktop_read_workspace_file(Database(db_), workspace_.id, path);
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(read.error(), "path escapes workspace") << path;
  }
  EXPECT_FALSE(domain::desktop_read_workspace_file(Database(db_), workspace_.id, "bin.txt"));
  EXPECT_FALSE(domain::desktop_read_workspace_file(Database(db_), workspace_.id, "absent.txt"));
  EXPECT_EQ(domain::desktop_read_workspace_file(Database(db_), "workspace_nope", "dir/note.txt").error(),
            "workspace not found");

  // Linking: the named row only, and a path without a row is no error.
  ASSERT_TRUE(domain::link_workspace_file_to_entity(Database(db_), workspace_.id, "dir/note.txt", "flashcard", "f1"));
  ASSERT_TRUE(domain::link_workspace_file_to_entity(Database(db_), workspace_.id, "nothing.md", "flashcard", "f2"));
  EXPECT_EQ(row("dir/note.txt")->linked_entity_id, "f1");
  EXPECT_FALSE(row("doc.pdf")->linked_entity_id);
}

TEST_F(Scan, OpensPathsThroughTheDesktopOpener) {
  // A recording stand-in for xdg-open, first on PATH.
  fs::path bin = dir_ / "bin";
  fs::path log = dir_ / "opened.log";
  // Writes one line per argument, so an extra or split argument would show up as a line of its
  // own. It uses printf with a fixed format because echo would take "-n" as an option and print
  // nothing for it.
  write_bytes(bin / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() + "'; done\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

  // The program is handed the bare name from inside the vault, but the opener must get the full
  // path, or it would read "-n" as an option. The result still reports the path as the caller gave
  // it.
  write_bytes(root_ / "-n", "a file whose name reads like an option");
  fs::path previous = fs::current_path();
  fs::current_path(root_);
  auto opened = domain::desktop_open_workspace_path("-n");
  auto folder = domain::desktop_open_workspace_path(root_.string());
  // The working directory and PATH belong to the whole process, so both are put back before the
  // first ASSERT. An early return with them still changed would disturb the tests that run after
  // this one.
  fs::current_path(previous);
  auto missing = domain::desktop_open_workspace_path((dir_ / "absent").string());
  ::setenv("PATH", old_path.c_str(), 1);

  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->ok);
  EXPECT_EQ(opened->message, "path opened");
  EXPECT_EQ(opened->path, "-n");
  ASSERT_TRUE(folder);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "path does not exist");

  std::set<std::string> lines;
  // The opener runs as a process of its own and may not have written its line when the call
  // returns, so the log is polled for up to 100 times 20 ms, about 2 s. Only lines ended by a
  // newline are taken, which leaves out one still being written. A set is used as the two openers
  // may finish in either order.
  for (int i = 0; i < 100 && lines.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lines.clear();
    std::string text = vessa::testing::read_text(log);
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.insert(text.substr(start, end - start));
    }
  }
  EXPECT_EQ(lines, (std::set<std::string>{(root_ / "-n").string(), root_.string()}));
}

TEST_F(Scan, SettledFilesAreSkippedUntilTheyChange) {
  write_bytes(root_ / "stable.txt", "same bytes");
  write_bytes(root_ / "edited.txt", "old text!!");
  md("note.md", "n1");
  scan();
  // Past the window in which a change could share the reading's time stamps.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  // The first scan read the files too soon after they were written to vouch for them. This one
  // reads them outside that window, so its stamps are the baseline that the following scan must
  // leave alone.
  scan();
  auto settled = *row("stable.txt");
  auto edited_before = *row("edited.txt");
  scan();
  EXPECT_EQ(row("stable.txt")->updated_at, settled.updated_at);  // nothing new: the row is left as it is
  EXPECT_EQ(search_rows(settled.id), std::vector<std::string>{"same bytes"});

  // Same size, new bytes: the change of times and the hash still find it.
  write_bytes(root_ / "edited.txt", "new text!!");
  scan();
  auto edited = *row("edited.txt");
  EXPECT_EQ(edited.conflict_status, "external_modified");
  EXPECT_NE(edited.content_hash, edited_before.content_hash);
  EXPECT_EQ(search_rows(edited.id), std::vector<std::string>{"new text!!"});
  // A row another writer changed is indexed again, not skipped.
  sql("UPDATE workspace_files SET index_status = 'deleted', conflict_status = 'deleted' WHERE relative_path = 'note.md'");
  scan();
  EXPECT_EQ(row("note.md")->index_status, "indexed");
}

// After a scan, the syncs replace a readable file's search row with its reader text. A later scan
// that finds the file unchanged keeps that row, the file's row and its blocks as they are, instead
// of indexing the file again and rebuilding its blocks under new ids; a changed file still gets all
// three anew.
TEST_F(Scan, UnchangedRescanKeepsTheSyncedRowsAndBlocks) {
  md("a.md", "a1", "First body\n\n## Part\n\nMore words");
  md("b.md", "b1", "Second body");
  write_bytes(root_ / "plain.txt", "plain words");
  write_bytes(root_ / "paper.pdf", vessa::testing::make_pdf({"Sparse retrieval of passages"}));
  // The wait comes before the first scan here, so that one scan is enough to settle the files and
  // the rescans below may skip them at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  scan();
  auto connection = vessa::viewpoint_store::local_connection(db_);
  auto texts = [&](const std::string& q) {
    auto rows = connection->query_all(q, {}, [](const auto& r) { return r.get_text(0); });
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<std::string>{};
  };
  const std::string state_q =
      "SELECT relative_path || '|' || updated_at FROM workspace_files UNION ALL "
      "SELECT id || '|' || workspace_file_id || '|' || text FROM workspace_file_blocks UNION ALL "
      "SELECT rowid || '|' || file_id || '|' || content FROM rag_workspace_files_fts ORDER BY 1";
  auto a = *row("a.md");
  // The reader text is what follows the closing "---" of the front matter, and that includes the
  // line break right after it. This is why the expected text begins with a newline although the
  // body does not.
  EXPECT_EQ(search_rows(a.id), std::vector<std::string>{"\nFirst body\n\n## Part\n\nMore words\n"});
  EXPECT_EQ(search_rows(row("plain.txt")->id), std::vector<std::string>{"plain words"});
  auto before = texts(state_q);
  // The state holds the search rows' rowids and the blocks' ids, so deleting a row and writing it
  // again with the same text would count as a difference. Equal content alone is not enough here.
  scan();
  scan();
  EXPECT_EQ(texts(state_q), before);

  md("a.md", "a1", "Rewritten body");
  scan();
  EXPECT_EQ(search_rows(a.id), std::vector<std::string>{"\nRewritten body\n"});
  // The old body gave several blocks and the new one gives one, so the exact comparison also shows
  // that the earlier blocks of this file were dropped and not just added to.
  EXPECT_EQ(texts("SELECT text FROM workspace_file_blocks WHERE workspace_file_id = '" + a.id + "'"),
            std::vector<std::string>{"Rewritten body"});
  auto b = *row("b.md");
  EXPECT_EQ(search_rows(b.id), std::vector<std::string>{"\nSecond body\n"});
  // The untouched files' rows did not move.
  auto after = texts(state_q);
  for (const auto& line : before) {
    // Lines about a.md are left out in two ways, because the parts of the query name the file
    // differently: block and search rows carry its id, while the file row's line starts with its
    // path.
    if (line.find(a.id) == std::string::npos && !line.starts_with("a.md|")) {
      EXPECT_NE(std::find(after.begin(), after.end(), line), after.end()) << line;
    }
  }
}

// The scan's intelligence sync writes the inbox rows, blocks and search rows the intelligence
// modules themselves write for the same files (ids and stamps aside).
TEST_F(Scan, TheSyncWritesWhatTheIntelligenceModulesWrite) {
  md("note.md", "n1", "Body words\n\n## Part\n\n> quoted");
  write_bytes(root_ / "bare.md", "---\ntitle: Bare\n---\n");
  write_bytes(root_ / "clips" / "clip.md", "---\nvessa_id: c1\nsource_url: https://example.org/c\n---\nClip text");
  write_bytes(root_ / "loose.md", "No front matter at all");
  write_bytes(root_ / "plain.txt", "plain words");
  write_bytes(root_ / "binary.txt", "\xff\xfe");
  write_bytes(root_ / "paper.pdf", vessa::testing::make_pdf({"Sparse retrieval of passages"}));
  write_bytes(root_ / "scan.pdf", vessa::testing::make_pdf({}));
  write_bytes(root_ / "photo.png", "png");
  scan();
  auto connection = vessa::viewpoint_store::local_connection(db_);
  auto snapshot = [&] {
    auto rows = connection->query_all(
        "SELECT 'inbox|' || workspace_file_id || '|' || kind || '|' || status || '|' || title || '|' || "
        "IFNULL(summary, '') || '|' || IFNULL(reason, '') || '|' || relative_path || '|' || IFNULL(source_url, '') "
        "FROM workspace_inbox_items UNION ALL "
        "SELECT 'block|' || workspace_file_id || '|' || block_id || '|' || block_type || '|' || text || '|' || ordinal "
        "FROM workspace_file_blocks UNION ALL "
        "SELECT 'search|' || file_id || '|' || content || '|' || IFNULL(title, '') || '|' || relative_path "
        "FROM rag_workspace_files_fts ORDER BY 1",
        {}, [](const auto& r) { return r.get_text(0); });
    EXPECT_TRUE(rows) << rows.error();
    return rows ? *rows : std::vector<std::string>{};
  };
  auto ours = snapshot();
  // The modules are run over the state the scan left. If they would write anything else for the
  // same files, the second snapshot differs from the first, so the comparison holds two separate
  // writers of the same tables to one form.
  ASSERT_TRUE(domain::sync_inbox_for_workspace(*connection, workspace_.id));
  auto files = domain::list_workspace_files(*connection, workspace_.id);
  ASSERT_TRUE(files);
  for (const auto& file : *files) {
    // Whether a rebuild reports an error is not looked at, since the files include some without
    // readable text. What counts is the state it leaves, compared below.
    if (file.file_kind != "image") (void)domain::rebuild_blocks_for_file(*connection, file);
  }
  EXPECT_EQ(snapshot(), ours);
  // Guards against an empty success: two snapshots with next to nothing in them would also be
  // equal.
  EXPECT_GT(ours.size(), 20u);
}

TEST_F(Scan, ADeeplyNestedEpubIsMarkedAndTheScanGoesOn) {
  // A few hundred bytes on disk; rendering the chapter recursively overflowed the stack.
  vessa::testing::write_zip(root_ / "deep.epub", {{"c.xhtml", vessa::testing::nested_html(16000, "<ul><li>")}});
  // Confirms that the file really is small on disk: 16000 repeats of the same tags compress to
  // under 1 KiB, so a limit on file size would not stop such a book. The depth has to be limited
  // while the chapter is rendered.
  ASSERT_LT(fs::file_size(root_ / "deep.epub"), 1024u);
  // One chapter beyond the depth limit must not cost the whole book: the other chapter's text is
  // still indexed and the file counts as readable. A book with no other chapter gets the
  // extraction status and the reason in its search row, as deep.epub does.
  vessa::testing::write_zip(root_ / "mixed.epub", {{"a.xhtml", vessa::testing::nested_html(16000, "<div><b>")},
                                                   {"b.xhtml", vessa::testing::xhtml_chapter("B", "Whale")}});
  write_bytes(root_ / "note.md", "# Note\n");
  auto result = scan();
  EXPECT_EQ(result.indexed, 3u);
  auto deep = row("deep.epub");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->index_status, "unsupportedTextExtraction");
  auto rows = search_rows(deep->id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].find("EPUB chapter c.xhtml nests deeper than 1024 elements"), std::string::npos) << rows[0];
  auto mixed = row("mixed.epub");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->index_status, "indexed");
  EXPECT_EQ(search_rows(mixed->id), std::vector<std::string>{"# B\nWhale"});
}

TEST_F(Scan, TheGraphOfAnEditedNoteHoldsItsCurrentBlocksOnly) {
  // A failed query gives -1, which no COUNT can return, so it cannot pass for an expected number.
  auto count = [&](const std::string& sql) {
    auto connection = vessa::viewpoint_store::local_connection(db_);
    return connection->query_row(sql, {}, [](const auto& r) { return r.get_i64(0); }).value_or(-1);
  };
  // Every round changes the text of all five paragraphs, so the blocks of one round do not live on
  // into the next. Graph nodes that were not cleared with their blocks would pile up over the ten
  // rounds and break the counts below.
  for (int edit = 0; edit < 10; ++edit) {
    std::string body = "# Note\n\n";
    for (int p = 0; p < 5; ++p) body += "Paragraph " + std::to_string(p) + " of edit " + std::to_string(edit) + ".\n\n";
    write_bytes(root_ / "note.md", body);
    scan();
  }
  const auto blocks = count("SELECT COUNT(*) FROM workspace_file_blocks");
  ASSERT_GT(blocks, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_graph_nodes WHERE node_kind = 'block'"), blocks);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_graph_edges WHERE edge_kind = 'contains'"), blocks);
  // Equal counts could hide a stale node standing in for a missing one, so this looks for block
  // nodes whose entity id belongs to no block that still exists.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_graph_nodes n WHERE node_kind = 'block' AND NOT EXISTS "
                  "(SELECT 1 FROM workspace_file_blocks b WHERE b.id = n.entity_id)"),
            0);
}

TEST_F(Scan, OverlappingScansOfOneWorkspaceDoTheirWorkOnce) {
  for (int i = 0; i < 30; ++i) write_bytes(root_ / ("inbox/n" + std::to_string(i) + ".md"), "# N\n");
  std::vector<std::thread> scans;
  std::atomic<int> failed{0};
  for (int i = 0; i < 4; ++i) {
    scans.emplace_back([&] {
      if (!domain::scan_workspace(Database(db_), workspace_.id)) ++failed;
    });
  }
  for (auto& t : scans) t.join();
  EXPECT_EQ(failed.load(), 0);
  auto count = [&](const std::string& sql) {
    auto connection = vessa::viewpoint_store::local_connection(db_);
    return connection->query_row(sql, {}, [](const auto& r) { return r.get_i64(0); }).value_or(-1);
  };
  // One triage task per file although four scans ran over the same 30 files. Had each scan seen
  // the missing tasks and added its own, there would be up to 120; the automation rules below are
  // held to the same standard.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_research_tasks WHERE task_kind = 'triage'"), 30);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_automation_rules"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_files"), 30);
}

TEST_F(Scan, TextAroundANulAndUtf16TextAreIndexed) {
  // Writes the byte order mark and then each 16-bit unit with its bytes in the order asked for. A
  // character past U+FFFF is already two units in the u16string: U+1F600 is D83D DE00, which goes
  // out in little-endian order as 3D D8 00 DE.
  auto utf16 = [](const std::u16string& text, bool big_endian) {
    std::string out = big_endian ? std::string("\xfe\xff") : std::string("\xff\xfe");
    for (char16_t c : text) {
      const char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xff);
      out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
  };
  // The length is given outright because a string made from the bare literal would end at the NUL,
  // and the part after it, which the test is about, would be lost.
  write_bytes(root_ / "nul.md", std::string("---\nvessa_id: n1\n---\nbefore the byte\0after the byte\n", 50));
  write_bytes(root_ / "le.txt", utf16(u"little \u77e5\u8bc6 \U0001F600 end", false));
  write_bytes(root_ / "be.md", utf16(u"# Big\n\nbig endian words", true));
  // The literal is split in two because a hex escape takes in all hex digits that follow: written
  // as one piece, the 'a' would be read as part of the escape.
  write_bytes(root_ / "odd.txt", std::string("\xff\xfe" "a", 3));  // not whole UTF-16 units: not text
  scan();
  auto connection = vessa::viewpoint_store::local_connection(db_);
  auto hits = [&](const std::string& word) {
    auto rows = connection->query_all(
        "SELECT relative_path FROM rag_workspace_files_fts WHERE rag_workspace_files_fts MATCH ?1 ORDER BY 1",
        {"\"" + word + "\""}, [](const auto& r) { return r.get_text(0); });
    EXPECT_TRUE(rows) << rows.error();
    return rows.value_or(std::vector<std::string>{});
  };
  EXPECT_EQ(hits("before the"), std::vector<std::string>{"nul.md"});
  EXPECT_EQ(hits("after the"), std::vector<std::string>{"nul.md"});
  EXPECT_EQ(hits("\u77e5\u8bc6 \U0001F600"), std::vector<std::string>{"le.txt"});
  EXPECT_EQ(hits("endian words"), std::vector<std::string>{"be.md"});
  EXPECT_EQ(row("be.md")->title, "Big");
  EXPECT_EQ(row("nul.md")->vessa_id, "n1");
  // The hash is taken over the bytes as they are on disk, with the mark and the UTF-16 units, and
  // not over the decoded text that goes into the search row.
  EXPECT_EQ(row("le.txt")->content_hash, domain::hash_content(utf16(u"little \u77e5\u8bc6 \U0001F600 end", false)));
}

namespace {
// Runs `work` in a child process without the power to pass permission checks (root's override
// dropped), so an unreadable file stays unreadable under any user; true when it returned true.
bool in_child_without_override(const std::function<bool()>& work) {
  // What the child checks with test macros would be lost along with it, so the work reports
  // through its bool and the exit code. Changes it commits to the database do last and can be read
  // by the parent afterwards.
  const pid_t child = ::fork();
  if (child == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    // Leaves with _exit so that the child does not run the parent's exit handlers or flush output
    // buffers it inherited, which would repeat the parent's output. Code 2 stands for capabilities
    // that could not be changed and 1 for work that returned false; the caller gets false for
    // both.
    if (::syscall(SYS_capget, &header, data) != 0) ::_exit(2);
    // The kernel takes the capability set as 32-bit words, so the number is split into word and
    // bit: CAP_DAC_OVERRIDE is 1, giving word 0 and mask 1 << 1. Clearing the effective set is
    // enough, as that is the one permission checks use.
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(2);
    ::_exit(work() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
}  // namespace

TEST_F(Scan, UnreadableEntriesAndUnstorableNamesArePassedByAndNamed) {
  write_bytes(root_ / "note.md", "# Note\n");
  write_bytes(root_ / "secret.md", "# Secret\n");
  write_bytes(root_ / "private" / "inside.md", "# Inside\n");
  write_bytes(root_ / "bad\xff.md", "# Bad name\n");
  write_bytes(root_ / "back\\slash.md", "# Backslash\n");
  scan();  // all readable: the secret note gets a row first
  ASSERT_TRUE(row("secret.md"));
  fs::permissions(root_ / "secret.md", fs::perms::none);
  fs::permissions(root_ / "private", fs::perms::none);
  std::optional<std::string> last_error;
  ASSERT_TRUE(in_child_without_override([&] {
    auto result = domain::scan_workspace(Database(db_), workspace_.id);
    // Just note.md can be indexed: the folder and the secret note cannot be read, and the other
    // two names cannot be stored. The scan as a whole must still succeed and leave its remark in
    // last_error.
    return result && result->indexed == 1 && result->workspace.last_error;
  }));
  // The folder is opened again right away, so that later steps and the removal of the temporary
  // directory can get into it.
  fs::permissions(root_ / "private", fs::perms::owner_all);
  auto reloaded = domain::get_workspace_by_id(Database(db_), workspace_.id);
  ASSERT_TRUE(reloaded && *reloaded);
  const std::string note = (*reloaded)->last_error.value_or("");
  EXPECT_TRUE(note.starts_with("skipped 4 entries: ")) << note;
  // The first three named in collection order, the unreadable secret note among the rest.
  for (const char* named : {"private: Permission denied (os error 13)", "back\\slash.md: name holds a backslash",
                            "bad\xef\xbf\xbd.md: name is not UTF-8"}) {
    // The byte that is not UTF-8 appears in the message as U+FFFD, the bytes EF BF BD, which keeps
    // the stored text itself valid UTF-8.
    EXPECT_NE(note.find(named), std::string::npos) << named << " in " << note;
  }
  EXPECT_NE(note.find("and 1 more"), std::string::npos) << note;
  // The unreadable note keeps its row; names that could not be stored get none.
  EXPECT_EQ(row("secret.md")->index_status, "conflict");
  // Storing the name with its backslash turned into a slash would give it the path of a file in a
  // folder "back" that does not exist, so this path is the one looked up.
  EXPECT_FALSE(row("back/slash.md"));
  // Readable again: a clean scan clears the note.
  fs::permissions(root_ / "secret.md", fs::perms::owner_read | fs::perms::owner_write);
  // Making the secret note readable is not enough to clear the remark: the two names that cannot
  // be stored would be skipped again on every scan while the files are there.
  fs::remove(root_ / "bad\xff.md");
  fs::remove(root_ / "back\\slash.md");
  EXPECT_FALSE(scan().workspace.last_error);
}

TEST_F(Scan, TheProgramsOwnDossiersAreNotFlagged) {
  write_bytes(root_ / "note.md", "# Note without an id\n");
  scan();
  auto dossier = domain::generate_research_dossier(Database(db_), {.workspace_id = workspace_.id, .title = "Mine"});
  ASSERT_TRUE(dossier) << dossier.error();
  scan();
  auto mine = row(*dossier->relative_path);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->conflict_status, std::nullopt);
  EXPECT_EQ(mine->index_status, "indexed");
  // The user's own note without an id is still flagged in the same scan, so the dossier's clean
  // status does not come from the check being off altogether.
  EXPECT_EQ(row("note.md")->conflict_status, "frontmatter_missing_vessa_id");
  auto qa = domain::run_workspace_qa(Database(db_), workspace_.id);
  ASSERT_TRUE(qa) << qa.error();
  auto issues = domain::list_workspace_qa_issues(Database(db_), workspace_.id, std::nullopt, std::nullopt);
  ASSERT_TRUE(issues);
  for (const auto& issue : *issues) {
    EXPECT_FALSE(issue.issue_kind == "frontmatter_missing_vessa_id" && issue.relative_path == *dossier->relative_path);
  }
}

namespace {

// Takes the write lock again and again from a connection of its own, in turn with the program's
// other writers, and keeps the longest stretch in which it could not get it: how long any other
// writer would have waited.
class WriteLockWatch {
 public:
  // The path is copied into the thread's function, as the constructor's argument may be gone while
  // the thread still runs. If the database cannot be opened the thread ends at once and taken()
  // stays 0, which the test checks so that a watch that never ran does not pass.
  explicit WriteLockWatch(const std::string& db) {
    thread_ = std::thread([this, db] {
      auto connection = vessa::core::sqlite::Connection::open(db);
      // With no timeout an attempt on a held lock fails immediately instead of waiting inside
      // SQLite, so the loop itself sees how long the lock was out of reach.
      if (!connection || !connection->execute("PRAGMA busy_timeout = 0")) return;
      auto last = std::chrono::steady_clock::now();
      while (!stop_) {
        const auto now = std::chrono::steady_clock::now();
        if (auto turn = vessa::core::sqlite::Transaction::begin(*connection)) {
          (void)turn->commit();
          // `last` moves only when the lock was got, so failed attempts add up to one stretch.
          // With the lock got at 0 ms, refused from 2 ms on and got again at 50 ms, the stretch is
          // 0.05 s. Only this thread writes the value, so reading it and storing the larger one
          // needs no compare-and-swap.
          longest_ = std::max(longest_.load(), std::chrono::duration<double>(now - last).count());
          last = now;
          ++taken_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~WriteLockWatch() { stop(); }
  // May be called more than once: the test calls it before it reads the figures and the destructor
  // calls it again, when the thread is no longer joinable.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  double longest() const { return longest_; }
  int taken() const { return taken_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> longest_{0};
  std::atomic<int> taken_{0};
  std::thread thread_;
};

}  // namespace

// A vault with one large note: neither the first scan nor the rescan after one line was appended to
// that note keeps another writer out for long, and both leave every row and search row in step.
TEST_F(Scan, AScanNeverHoldsTheWriteLockLong) {
  for (int i = 0; i < 300; ++i) {
    // Each note links to the next and the last one, 299, back to 0, so the syncs after the scan
    // have links to work on for every note and not just rows to insert.
    md("notes/n" + std::to_string(i) + ".md", "n-" + std::to_string(i),
       "Paragraph about retrieval [[n-" + std::to_string((i + 1) % 300) + "]].\n\nAnother paragraph " +
           std::to_string(i) + ".");
  }
  std::string large = "---\ntitle: Large\nvessa_id: large\n---\n";
  // Large enough to be read apart from any batch; a single search row still costs its tokenizing.
  for (int p = 0; large.size() < 1536u * 1024; ++p) {
    large += "Paragraph " + std::to_string(p) + " of a long note about attention, retrieval and memory. ";
    large += "It goes on for a while so that the note grows large quickly.\n\n";
  }
  write_bytes(root_ / "large.md", large);

  const auto watched_scan = [&] {
    WriteLockWatch watch(db_);
    auto result = scan();
    // The thread is stopped before the figures are read, so no stretch can be added between the
    // check and the return.
    watch.stop();
    EXPECT_GT(watch.taken(), 0);
    return watch.longest();
  };
  const double first = watched_scan();
  // Inside the 5 s busy timeout, past which another writer's change would fail; with room for a
  // machine whose disk is shared by many tests syncing at once (commits there took over 2.5 s).
  EXPECT_LT(first, 4.0) << "first scan held the write lock " << first << " s";
  write_bytes(root_ / "large.md", large + "One more line.\n");
  const double again = watched_scan();
  EXPECT_LT(again, 4.0) << "rescan held the write lock " << again << " s";

  auto large_row = row("large.md");
  ASSERT_TRUE(large_row);
  const auto rows = search_rows(large_row->id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows.front().ends_with("One more line.\n"));
  EXPECT_EQ(large_row->content_hash, domain::hash_content(large + "One more line.\n"));
}

// After a scan the search index needs no rebuild, and the first annotation of a new library is
// indexed by itself: the workspace files' search rows stay as the scan wrote them.
TEST_F(Scan, TheIndexIsInStepAfterAScanAndAnAnnotationRebuildsNoFileRows) {
  for (int i = 0; i < 20; ++i) md("n" + std::to_string(i) + ".md", "id-" + std::to_string(i), "text " + std::to_string(i));
  scan();
  auto connection = vessa::viewpoint_store::local_connection(db_);
  auto file_rows = [&] {
    auto rows = connection->query_all(
        "SELECT rowid || ':' || file_id FROM rag_workspace_files_fts ORDER BY rowid", {},
        [](const auto& r) { return r.get_text(0); });
    return rows ? *rows : std::vector<std::string>{};
  };
  const auto before = file_rows();
  ASSERT_EQ(before.size(), 20u);
  auto rebuilt = vessa::viewpoint_store::rag::ensure_rag_index_ready_rebuilt(*connection);
  ASSERT_TRUE(rebuilt);
  // False means that nothing had to be rebuilt: the scan left the index together with the
  // bookkeeping that says it is current.
  EXPECT_FALSE(*rebuilt);

  auto made = domain::create_annotation(vessa::viewpoint_store::Database(db_), {"paper", "p1", "b1", "selected", "a note", std::nullopt, std::nullopt,
                                        std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(made) << made.error();
  // The rowids are compared and not just the files, since a rebuild would put the same files back
  // and a plain count would not show it.
  EXPECT_EQ(file_rows(), before);
  auto in_step = vessa::viewpoint_store::rag::rag_index_in_step(*connection);
  ASSERT_TRUE(in_step);
  EXPECT_TRUE(*in_step);
  auto again = vessa::viewpoint_store::rag::ensure_rag_index_ready_rebuilt(*connection);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // The index's status still counts the files among its sources.
  auto count = connection->query_row("SELECT value FROM rag_index_meta WHERE key = 'source_count'", {},
                                     [](const auto& r) { return r.get_text(0); });
  ASSERT_TRUE(count);
  // The 20 files and the one annotation. The value is kept as text in the meta table, hence the
  // comparison with a string.
  EXPECT_EQ(*count, "21");
}

// The quality check's own fix is the program's write: the next scan takes the note as it now is,
// not as changed outside the program.
TEST_F(Scan, TheQualityFixIsNotTakenForAnOutsideChange) {
  write_bytes(root_ / "plain.md", "---\ntitle: Plain\n---\nbody\n");
  scan();
  ASSERT_EQ(row("plain.md")->conflict_status, "frontmatter_missing_vessa_id");
  ASSERT_TRUE(domain::run_workspace_qa(Database(db_), workspace_.id));
  auto issues = domain::list_workspace_qa_issues(Database(db_), workspace_.id, std::nullopt, std::nullopt);
  ASSERT_TRUE(issues);
  auto fix = std::find_if(issues->begin(), issues->end(),
                          [](const auto& issue) { return issue.issue_kind == "frontmatter_missing_vessa_id"; });
  ASSERT_NE(fix, issues->end());
  ASSERT_TRUE(domain::desktop_apply_workspace_qa_fix(Database(db_), fix->id));
  // The first round shows that the bytes the fix wrote are already known to the program and so are
  // not marked as modified outside. The second shows that the state holds and that no mark turns
  // up a scan later.
  for (int round = 0; round < 2; ++round) {
    scan();
    auto fixed = row("plain.md");
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->conflict_status, std::nullopt) << round;
    EXPECT_EQ(fixed->index_status, "indexed") << round;
    EXPECT_TRUE(fixed->vessa_id) << round;
  }
}

namespace {

// What the syncs derive from the files, ids and stamps left out: the same after a rescan as after
// the syncs run once more on the same data.
const char* const kDerivedState =
    "SELECT 'inbox|' || workspace_file_id || '|' || kind || '|' || status || '|' || title || '|' || summary || '|' || "
    "reason || '|' || relative_path || '|' || IFNULL(source_url, '') FROM workspace_inbox_items UNION ALL "
    "SELECT 'block|' || workspace_file_id || '|' || block_id || '|' || block_type || '|' || text || '|' || ordinal "
    "FROM workspace_file_blocks UNION ALL "
    "SELECT 'node|' || node_kind || '|' || entity_id || '|' || title || '|' || IFNULL(summary, '') || '|' || "
    "metadata_json || '|' || weight FROM workspace_graph_nodes UNION ALL "
    "SELECT 'edge|' || s.node_kind || ':' || s.entity_id || '|' || t.node_kind || ':' || t.entity_id || '|' || "
    "e.edge_kind || '|' || e.confidence || '|' || e.evidence_json || '|' || e.status FROM workspace_graph_edges e "
    "JOIN workspace_graph_nodes s ON s.id = e.source_node_id JOIN workspace_graph_nodes t ON t.id = e.target_node_id "
    "UNION ALL SELECT 'task|' || task_kind || '|' || status || '|' || title || '|' || IFNULL(detail, '') || '|' || "
    "IFNULL(workspace_file_id, '') FROM workspace_research_tasks UNION ALL "
    "SELECT 'fts|' || file_id || '|' || IFNULL(title, '') || '|' || relative_path || '|' || content "
    "FROM rag_workspace_files_fts ORDER BY 1";

}  // namespace

// A rescan runs the syncs only when something they read changed, in the files or through another
// writer; whatever it did, running them once more on the same data changes nothing.
TEST_F(Scan, RescansSyncOnlyWhatChangedAndLeaveWhatAFullSyncLeaves) {
  md("a.md", "a1", "Alpha links to [[b]] and [[c]]");
  md("b.md", "b1", "Beta body\n\n## Part\n\nMore words");
  md("c.md", "c1", "Gamma body");
  write_bytes(root_ / "plain.txt", "plain words");
  scan();
  auto connection = vessa::viewpoint_store::local_connection(db_);
  auto lines = [&](const std::string& q) {
    auto rows = connection->query_all(q, {}, [](const auto& r) { return r.get_text(0); });
    EXPECT_TRUE(rows) << q;
    return rows ? *rows : std::vector<std::string>{};
  };
  // Everything a sync writes, stamps and ids included.
  const std::string written =
      "SELECT id || '|' || updated_at FROM workspace_inbox_items UNION ALL "
      "SELECT id || '|' || updated_at FROM workspace_file_blocks UNION ALL "
      "SELECT id || '|' || updated_at FROM workspace_graph_nodes UNION ALL "
      "SELECT id || '|' || updated_at FROM workspace_graph_edges UNION ALL "
      "SELECT id || '|' || updated_at FROM workspace_research_tasks UNION ALL "
      "SELECT id || '|' || updated_at FROM workspace_organization_suggestions UNION ALL "
      "SELECT id || '|' || updated_at FROM workspace_merge_conflicts UNION ALL "
      "SELECT id FROM workspace_activity_log UNION ALL "
      "SELECT rowid || '|' || file_id FROM rag_workspace_files_fts ORDER BY 1";
  // The first rescan finds nothing left over from the first scan, and neither does the next.
  for (int round = 0; round < 2; ++round) {
    auto before = lines(written);
    // Nothing changed since the last scan, so no row may get a new id or stamp, and the activity
    // log may not grow by an entry either.
    scan();
    EXPECT_EQ(lines(written), before) << "round " << round;
  }

  // The cases run one after another on the same vault and database, each starting from what the
  // one before left. The link to [[d]] in the second, for example, finds the note the first one
  // added, so their order matters.
  const struct {
    const char* name;
    std::function<void()> edit;
  } cases[] = {
      {"add", [&] { md("d.md", "d1", "Delta links to [[a]]"); }},
      {"modify a note with links", [&] { md("a.md", "a1", "Alpha now links to [[d]] only"); }},
      {"delete", [&] { fs::remove(root_ / "c.md"); }},
      {"rename", [&] { fs::rename(root_ / "b.md", root_ / "moved-b.md"); }},
      {"another writer's task",
       [&] {
         // Goes into the table past the program's own functions while no file changes. The rescan
         // can learn of it only from the database, so watching the files alone would miss it.
         sql("INSERT INTO workspace_research_tasks (id, workspace_id, task_kind, status, priority, title, created_at, "
             "updated_at) VALUES ('t_outside', '" + workspace_.id + "', 'manual', 'todo', 2, 'Outside task', "
             "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
       }},
      {"another writer's blocks gone", [&] { sql("DELETE FROM workspace_file_blocks"); }},
      {"another writer's graph row gone", [&] { sql("DELETE FROM workspace_graph_nodes WHERE node_kind = 'file'"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.edit();
    scan();
    auto derived = lines(kDerivedState);
    // Both syncs are run directly, intelligence first and then research, without regard to whether
    // anything changed. If the rescan had wrongly left out some work, these calls would do it now
    // and the derived state would differ.
    ASSERT_TRUE(domain::sync_workspace_intelligence(Database(db_), workspace_.id));
    ASSERT_TRUE(domain::sync_workspace_research(Database(db_), workspace_.id));
    EXPECT_EQ(lines(kDerivedState), derived);
    // The graph, worked out on a snapshot and written as a difference, is what a rebuild in one
    // write batch makes of the same data.
    ASSERT_TRUE(domain::workspace_research::rebuild_workspace_graph(Database(db_), workspace_.id));
    EXPECT_EQ(lines(kDerivedState), derived);
    // Settled again: the next rescan writes nothing.
    scan();
    auto before = lines(written);
    scan();
    EXPECT_EQ(lines(written), before);
  }

  // Search rows another writer removed are found missing and made again, though no file changed.
  const std::string search = "SELECT file_id || '|' || IFNULL(title, '') || '|' || content FROM rag_workspace_files_fts ORDER BY 1";
  auto searched = lines(search);
  sql("DELETE FROM rag_workspace_files_fts");
  scan();
  // Compares file id, title and content but not the rowid, since rows that are made again may well
  // get new ones. What must come back is the text people search in.
  EXPECT_EQ(lines(search), searched);
}

// A first scan reads many new files on other threads ahead of its writer; a scan that finds only a
// few new files reads them itself. Both must store the same rows and search rows for every file,
// whatever its kind, including files that share an id or whose bytes are no text.
TEST_F(Scan, ManyNewFilesAtOnceGetTheRowsAFewAtATimeGet) {
  const fs::path vault = dir_ / "source";
  std::vector<std::string> names;
  auto put = [&](const std::string& relative, const std::string& bytes) {
    write_bytes(vault / relative, bytes);
    names.push_back(relative);
  };
  // Six kinds of file in turn over seven folders, 50 of each kind. As 6 and 7 share no factor,
  // each folder gets every kind. A note links to the next of its own kind: note-6 in folder f6
  // names note-12, which lies in f5.
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    const std::string folder = "f" + std::to_string(i % 7) + "/";
    switch (i % 6) {
      case 0:
        put(folder + "note-" + n + ".md", "---\ntitle: Note " + n + "\nvessa_id: v" + n +
                                              "\nsource_url: https://example.org/" + n + "\n---\nBody of note " + n +
                                              " about [[note-" + std::to_string(i + 6) + "]].\n");
        break;
      case 1: put(folder + "plain-" + n + ".md", "# Heading " + n + "\n\nno id in note " + n + "\n"); break;
      case 2: put(folder + "text-" + n + ".txt", "plain text file " + n + "\n"); break;
      // The ten bytes are the mark and "wide" in UTF-16, and the number follows as single bytes.
      // File 3 thus has 11 bytes and ends in half a unit, while file 15 has 12 and divides evenly,
      // so both whole and broken UTF-16 are covered.
      case 3: put(folder + "wide-" + n + ".txt", std::string("\xff\xfe" "w\0i\0d\0e\0", 10) + n); break;
      // C3 opens a two-byte UTF-8 sequence, but 28 cannot continue one, so the file is no valid
      // text in spite of its .md name.
      case 4: put(folder + "binary-" + n + ".md", std::string("\xc3\x28 not text ") + n); break;
      case 5: put(folder + "empty-" + n + ".md", ""); break;
    }
  }
  put("shared-a.md", "---\nvessa_id: shared\n---\nfirst\n");
  put("shared-b.md", "---\nvessa_id: shared\n---\nsecond\n");
  // Texts stored in NFC, a note whose body is empty and one whose body is only its metadata (both
  // searched by other text than their body).
  put("nfc.md", "---\ntitle: Cafe\xcc\x81\nvessa_id: nfc\n---\nCafe\xcc\x81 au lait, re\xcc\x81sume\xcc\x81\n");
  put("nfc.txt", "e\xcc\x81te\xcc\x81\n");
  put("front-only.md", "---\ntitle: Only\nvessa_id: only\n---\n");
  put("meta.md", "---\nx: y\n---meta\nmeta.md\n");
  put("paper.pdf", vessa::testing::make_pdf({"A paper line about retrieval"}));
  put("image.png", "png bytes");
  std::sort(names.begin(), names.end());

  const std::string rows =
      "SELECT w.relative_path || '|' || w.file_kind || '|' || w.size || '|' || IFNULL(w.content_hash, '') || '|' || "
      "IFNULL(w.front_matter_json, '') || '|' || IFNULL(w.title, '') || '|' || IFNULL(w.source_url, '') || '|' || "
      "IFNULL(w.vessa_id, '') || '|' || w.index_status || '|' || IFNULL(w.conflict_status, '') || '|' || "
      "IFNULL((SELECT group_concat(s.content, '~') FROM rag_workspace_files_fts s WHERE s.file_id = w.id), '') || "
      "'|' || IFNULL((SELECT n.search_hash FROM workspace_file_index_state n WHERE n.file_id = w.id), '') "
      "FROM workspace_files w WHERE w.workspace_id = ?1 ORDER BY w.relative_path";
  // The query leaves out ids and times, which differ between the two databases. Search texts of
  // one file are joined with '~', so a file with two search rows would give a different line and
  // not go unnoticed.
  auto stored = [&](const std::string& db, const std::string& workspace_id) {
    auto connection = vessa::viewpoint_store::local_connection(db);
    auto listed = connection->query_all(rows, {workspace_id}, [](const auto& r) { return r.get_text(0); });
    EXPECT_TRUE(listed) << listed.error();
    return listed.value_or(std::vector<std::string>{});
  };

  // All at once.
  fs::copy(vault, root_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  EXPECT_EQ(scan().indexed, names.size());
  const auto at_once = stored(db_, workspace_.id);
  ASSERT_EQ(at_once.size(), names.size());
  {
    // The scan wrote each search row as the sync after it would, so the sync replaced none (a
    // replaced row has a rowid past the scan's).
    auto connection = vessa::viewpoint_store::local_connection(db_);
    auto replaced = connection->query_all(
        "SELECT relative_path FROM rag_workspace_files_fts WHERE rowid > (SELECT COUNT(*) FROM workspace_files)", {},
        [](const auto& r) { return r.get_text(0); });
    ASSERT_TRUE(replaced) << replaced.error();
    for (const auto& path : *replaced) ADD_FAILURE() << "search row replaced: " << path;
  }

  // The same files in another workspace, a few at a time.
  const std::string other_db = (dir_ / "other.sqlite").string();
  const fs::path other_root = dir_ / "other";
  fs::create_directories(other_root);
  auto other = domain::create_workspace(Database(other_db), {"Other", other_root.string(), {}, {}, {}});
  ASSERT_TRUE(other) << other.error();
  for (std::size_t i = 0; i < names.size(); ++i) {
    fs::create_directories((other_root / names[i]).parent_path());
    fs::copy_file(vault / names[i], other_root / names[i]);
    // Scans after every 20 files and once more after the last. With 308 names that makes 15 scans
    // of 20 new files and a final one of 8, each meeting the files of the earlier scans as already
    // known.
    if (i % 20 == 19 || i + 1 == names.size()) {
      ASSERT_TRUE(domain::scan_workspace(Database(other_db), other->id));
    }
  }
  // The list made in one go is the yardstick for the one made in steps. That includes the shared
  // ids, where a note may have been stored before its twin was there and must end with the same
  // mark all the same.
  EXPECT_EQ(stored(other_db, other->id), at_once);
}
