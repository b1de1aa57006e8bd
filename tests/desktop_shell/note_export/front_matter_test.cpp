// Front matter read back by real YAML parsers: every note of a library holding hostile values, and the
// Markdown-packet and Joplin front matter of packets holding them, parsed with PyYAML (YAML 1.1) and
// ruamel.yaml (YAML 1.2), must give back exactly the stored texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "core/json.hpp"
#include "core/process.hpp"
#include "desktop_shell/note_export/helpers.hpp"
#include "desktop_shell/note_export/markdown.hpp"
#include "desktop_shell/note_export/note_export.hpp"
#include "desktop_shell/note_export/services.hpp"
#include "desktop_shell/settings_home.hpp"
#include "support/temp_dir.hpp"
#include "viewpoint_store/domain/library/annotations.hpp"
#include "viewpoint_store/domain/library/articles.hpp"
#include "viewpoint_store/domain/library/flashcards.hpp"
#include "viewpoint_store/domain/library/publications.hpp"
#include "viewpoint_store/domain/library/viewpoints.hpp"

namespace fs = std::filesystem;
namespace shell = vessa::desktop_shell;
namespace ne = vessa::desktop_shell::note_export;
namespace store = vessa::viewpoint_store;
namespace domain = vessa::viewpoint_store::domain;
using vessa::core::Json;
using vessa::testing::read_text;
using vessa::testing::TempDir;
using vessa::testing::write_text;

namespace {
// Each of these broke the front matter, changed its type or lost characters.
const std::vector<std::string> kHostile = {
    "-leading dash", "@at", "`tick", "*star", "&anchor", "!tag", "|pipe", ">fold", "%percent", "?question",
    "tab\there", "yes", "No", "null", "~", "123", "1.5", "0x1F", "1:20", ".inf", "2024-01-02", "<<", "=",
    "  padded  ", "vm: #tag", "#hash", "x #comment", "trailing:", "a: b", "[a, b]", "{a: 1}", "quote\"d",
    "apo'strophe", "back\\slash", "two\nlines", "cr\rhere", "del\x7f", "c1 \xc2\x80\xc2\x9f", "nel\xc2\x85x",
    "fffe \xef\xbf\xbe", "ffff \xef\xbf\xbf", "bom\xef\xbb\xbfx", "ls\xe2\x80\xa8ps\xe2\x80\xa9", "bell\x07",
    "中文：标题", "emoji 😀", "",
};

// file -> {"pyyaml": ..., "ruamel": ...}
Json read_with_parsers(const std::vector<fs::path>& files, const TempDir& scratch) {
  // Hands the paths over in a JSON file, which avoids limits on command line length and any
  // quoting. A failed run is recorded without stopping, since ASSERT cannot be used in a function
  // that returns a value. The empty object returned then makes expect_both fail for each file.
  Json list = Json::array();
  for (const auto& file : files) list.push_back(file.string());
  const fs::path list_file = scratch / "files.json";
  write_text(list_file, list.dump());
  // The script is found from the source directory, so the test does not depend on where it is
  // started.
  const fs::path script = fs::path(VESSA_SOURCE_DIR) / "tests/desktop_shell/note_export/read_front_matter.py";
  auto run = vessa::core::process::run({"/usr/bin/python3", script.string(), list_file.string()});
  if (!run || run->exit_code != 0) {
    ADD_FAILURE() << "parser run failed: " << (run ? run->err : run.error());
    return Json::object();
  }
  auto parsed = vessa::core::json::parse(run->out);
  if (!parsed) ADD_FAILURE() << parsed.error();
  return parsed ? *parsed : Json::object();
}

void expect_both(const Json& results, const fs::path& file, const Json& want) {
  // Checked first, so that a file the parsers did not report is named as such. The ASSERT leaves
  // only this function, and the caller goes on with the next file.
  ASSERT_TRUE(results.contains(file.string())) << file;
  for (const char* parser : {"pyyaml", "ruamel"}) {
    // The values are compared as JSON, so the type counts as well: a text "123" that a parser
    // returns as a number is a failure, though it looks the same when printed.
    const Json& got = results[file.string()][parser];
    EXPECT_EQ(got, want) << parser << " on " << file << "\n" << read_text(file).substr(0, 2000);
  }
}

// The meaning the vault front matter is written with: each line's value is a JSON literal.
Json json_meaning(const fs::path& file) {
  const std::string text = read_text(file);
  Json out = Json::object();
  // The search starts at index 3, the newline that ends the opening "---", so front matter without
  // fields is found too: in "---\n---\n" the end is 3, the first line would start at 4, and the
  // loop does not run.
  const std::size_t end = text.find("\n---\n", 3);
  std::size_t at = 4;
  while (at < end) {
    const std::size_t eol = text.find('\n', at);
    const std::string line = text.substr(at, eol - at);
    // Splits at the first ": " only, so a value that contains one stays whole: title: "a: b" gives
    // the key title and the text a: b.
    const std::size_t colon = line.find(": ");
    auto value = vessa::core::json::parse(line.substr(colon + 2));
    EXPECT_TRUE(value) << line;
    if (value) out[line.substr(0, colon)] = *value;
    at = eol + 1;
  }
  return out;
}

// Wraps around the end of the list, so callers can add an offset to the index freely. Different
// offsets put different hostile values into the fields of one record.
std::string at(std::size_t i) { return kHostile[i % kHostile.size()]; }
}  // namespace

class FrontMatter : public SettingsHome {
 protected:
  void SetUp() override {
    SettingsHome::SetUp();
    auto state = shell::read_shell_state();
    ASSERT_TRUE(state) << state.error();
    db_ = state->storage.db_path;
  }
  fs::path db_;
  TempDir out_;
};

TEST_F(FrontMatter, EveryVaultNoteReadsBackInYaml11And12) {
  std::vector<store::DesktopViewpointRecord> viewpoints;
  std::vector<store::DesktopLocalAnnotationRecord> annotations;
  std::vector<store::DesktopLocalFlashcardRecord> cards;
  std::vector<store::DesktopLocalPaperRecord> papers;
  std::vector<store::DesktopLocalBookRecord> books;
  std::vector<store::DesktopLocalArticleRecord> articles;
  // Each round adds one record of every type, so each hostile value passes through the main text
  // fields of all six.
  for (std::size_t i = 0; i < kHostile.size(); ++i) {
    const std::string n = std::to_string(i), h = at(i);
    store::DesktopViewpointRecord v;
    // The number in front keeps the ids distinct whatever the hostile part turns into when it
    // becomes a file name.
    v.id = "vp-" + n + at(i + 7);  // hostile ids too: they also name the files
    v.content = h;
    v.source_type = h;
    v.source_id = at(i + 1);
    v.created_at = v.updated_at = "2026-01-01T00:00:00Z";
    v.sync_status = "SYNCED";
    v.version_hash = "h";
    viewpoints.push_back(v);
    store::DesktopLocalAnnotationRecord a;
    a.id = "an-" + n;
    a.target_type = h;
    a.target_id = at(i + 2);
    a.block_id = at(i + 3);
    a.note = h;
    a.selected_text = h;
    a.created_at = a.updated_at = "2026-01-01T00:00:00Z";
    a.sync_status = "SYNCED";
    a.version_hash = "h";
    annotations.push_back(a);
    store::DesktopLocalFlashcardRecord f;
    f.id = "fc-" + n;
    f.front = h;
    f.back = h;
    f.source = h;
    f.last_reviewed_at = at(i + 4);
    f.created_at = f.updated_at = "2026-01-01T00:00:00Z";
    cards.push_back(f);
    store::DesktopLocalPaperRecord p;
    p.id = "pa-" + n;
    p.title = h;
    // The authors test values inside a list, where commas, brackets and quotes could split or
    // merge the elements.
    p.authors = {h, at(i + 5)};
    p.year = 2020;
    p.arxiv_id = h;
    p.doi = at(i + 6);
    p.source_url = h;
    p.created_at = p.updated_at = "2026-01-01T00:00:00Z";
    p.sync_status = "SYNCED";
    p.version_hash = "h";
    papers.push_back(p);
    store::DesktopLocalBookRecord b;
    b.id = "bk-" + n;
    b.title = h;
    b.author_string = h;
    b.isbn = at(i + 1);
    b.source_url = h;
    b.created_at = b.updated_at = "2026-01-01T00:00:00Z";
    b.sync_status = "SYNCED";
    b.version_hash = "h";
    books.push_back(b);
    store::DesktopLocalArticleRecord r;
    r.id = "ar-" + n;
    r.title = h;
    r.author_string = h;
    r.source_url = at(i + 2);
    r.canonical_url = at(i + 3);
    r.site_name = at(i + 4);
    r.summary = h;
    r.markdown_key = at(i + 5);
    r.created_at = r.updated_at = "2026-01-01T00:00:00Z";
    r.sync_status = "SYNCED";
    r.version_hash = "h";
    articles.push_back(r);
  }
  ASSERT_TRUE(domain::replace_viewpoints(store::Database(db_), viewpoints));
  ASSERT_TRUE(domain::replace_annotations(store::Database(db_), annotations));
  ASSERT_TRUE(domain::replace_flashcards(store::Database(db_), cards));
  ASSERT_TRUE(domain::replace_local_papers(store::Database(db_), papers));
  ASSERT_TRUE(domain::replace_local_books(store::Database(db_), books));
  ASSERT_TRUE(domain::replace_local_articles(store::Database(db_), articles));

  auto exported = ne::desktop_export_markdown(out_.path().string(), "obsidian-vault");
  ASSERT_TRUE(exported) << exported.error();
  // Collects only the notes made from records. Index pages, files at the top of the vault and the
  // "90 Meta" folder are left out, as they belong to no single record.
  std::vector<fs::path> notes;
  for (const auto& entry : fs::recursive_directory_iterator(exported->path))
    if (entry.is_regular_file() && entry.path().extension() == ".md" && entry.path().filename() != "_index.md" &&
        entry.path().parent_path() != fs::path(exported->path) && entry.path().parent_path().filename() != "90 Meta")
      notes.push_back(entry.path());
  // Six record types with one record per hostile value. A note lost to a name clash would make
  // this fall short before any parsing starts.
  ASSERT_EQ(notes.size(), 6 * kHostile.size());
  // All notes go through one run of the script, instead of starting Python once per note.
  const Json results = read_with_parsers(notes, out_);

  std::map<std::string, std::string> stored_source_type;
  // Keeps the texts as they were before storage. The expected values for the parsers come from the
  // note itself, so a text damaged before it was written would agree with itself; comparing with
  // this map closes that gap for viewpoints.
  for (const auto& v : viewpoints) stored_source_type[v.id] = *v.source_type;
  std::size_t checked = 0;
  for (const auto& note : notes) {
    const Json meaning = json_meaning(note);
    expect_both(results, note, meaning);
    if (meaning["vessaType"] == "viewpoint") {
      // The stored text itself, not only what the line means as JSON.
      EXPECT_EQ(meaning["sourceType"], stored_source_type.at(meaning["vessaId"].get<std::string>()));
      ++checked;
    }
  }
  // Without this count the comparison above could be skipped entirely, for instance if vessaType
  // changed, and the test would still pass.
  EXPECT_EQ(checked, kHostile.size());
}

TEST_F(FrontMatter, PacketNotesAndJoplinFrontMatterReadBack) {
  std::vector<fs::path> files;
  std::vector<Json> wanted;
  for (std::size_t i = 0; i < kHostile.size(); ++i) {
    const std::string h = at(i);
    shell::DesktopNotePacketExportPayload p;
    // The kind is the one field here that avoids the empty value, falling back to "clip".
    p.packet_kind = h.empty() ? "clip" : h;
    p.title = "note " + std::to_string(i);
    // The old front matter's values come one per line: no line breaks in them.
    const bool one_line = h.find_first_of("\r\n") == std::string::npos && h.find("\xe2\x80\xa8") == std::string::npos &&
                          h.find("\xc2\x85") == std::string::npos;
    // A value such as "two\nlines" written raw would start a new line and no longer be the value
    // of its key, so such texts are left out of the old front matter. They are still tested
    // through the payload fields below.
    const std::string old = one_line ? h : "plain";
    // The values go in raw and unquoted, so the exporter has to read loosely written front matter
    // and write it again in a form that strict parsers accept.
    p.markdown = "---\ntitle: " + old + "\nauthor: " + old + "\ntags: " + (one_line ? h : "x") + "\n---\nbody\n";
    p.vessa_id = h;
    p.workspace_id = at(i + 1);
    p.source_url = at(i + 2);
    p.canonical_url = "canonical " + h;
    p.created_at = at(i + 3);
    p.updated_at = at(i + 4);
    p.file_name = "n" + std::to_string(i);
    // Each packet gets a folder of its own, so the files that accompany one note cannot meet those
    // of another.
    const fs::path folder = out_ / ("packet-" + std::to_string(i));
    fs::create_directories(folder);
    auto note = ne::write_note_packet_markdown_export(folder, p);
    ASSERT_TRUE(note) << note.error();
    files.push_back(*note);

    // The expected title, author and tags are what the exporter's own reader finds in the old
    // front matter. The test therefore checks that they are written faithfully, not how that
    // reader treats spaces or quotes.
    const auto fields = ne::parse_frontmatter_fields(ne::parse_frontmatter(p.markdown).first);
    Json want = Json::object();
    want["vessa_id"] = h;
    want["workspace_id"] = at(i + 1);
    want["source_url"] = at(i + 2);
    want["created"] = at(i + 3);
    want["updated"] = at(i + 4);
    // An empty title or author is left out of the new front matter, and the comparison is exact,
    // so the key must be absent from the expected object as well.
    if (!fields.at("title").empty()) want["title"] = fields.at("title");
    if (!fields.at("author").empty()) want["author"] = fields.at("author");
    const std::string tags = fields.at("tags");
    // Empty tags and an empty list both lead to no tags key at all.
    if (!tags.empty() && tags != "[]") {
      // A well-formed inline list stays a list; any other value is its text.
      if (tags == "[a, b]")
        want["tags"] = Json::array({"a", "b"});
      else
        want["tags"] = tags;
    }
    want["packet_kind"] = p.packet_kind;
    want["canonical_url"] = "canonical " + h;
    wanted.push_back(want);

    for (const char* mode : {"rich", "minimal"}) {
      const fs::path joplin = folder / (std::string("joplin-") + mode + ".md");
      write_text(joplin, ne::joplin_note_body(p, mode, at(i + 5)));
      files.push_back(joplin);
      // The modes carry different fields: rich has the kind, address and label, with the label
      // empty because the packet sets none, while minimal has only the title. Tags appear in both.
      Json j = Json::object();
      if (std::string(mode) == "rich") {
        j["packetKind"] = p.packet_kind;
        j["sourceUrl"] = at(i + 2);
        j["sourceLabel"] = "";
      } else {
        j["title"] = p.title;
      }
      // Here the tags stay one text even when they look like a list, unlike in the packet note:
      // "[a, b]" must come back as that string and not as two elements.
      j["tags"] = at(i + 5);
      wanted.push_back(j);
    }
  }
  const Json results = read_with_parsers(files, out_);
  // files and wanted were filled in step, three entries per packet (the note, then rich, then
  // minimal), so one index pairs each file with its expectation. Adding to one list without the
  // other would shift all later pairs.
  for (std::size_t k = 0; k < files.size(); ++k) expect_both(results, files[k], wanted[k]);
}
