// Workspace intelligence end to end through vessa-invoke: a real folder registered, activated and
// scanned by the workspace commands, then every intelligence command on what the scan stored.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/sqlite.hpp"
#include "support/temp_dir.hpp"
#include "support/pdf_objects.hpp"

namespace fs = std::filesystem;
using vessa::core::Json;

namespace {

// A one-page PDF whose page draws `text` (xref offsets computed, so no repair is needed).
std::string tiny_pdf(const std::string& text) {
  // The text goes into a PDF string unescaped, so callers must avoid backslashes and unbalanced
  // parentheses.
  const std::string stream = "BT /F1 24 Tf 72 720 Td (" + text + ") Tj ET";
  // References such as "4 0 R" count positions in this list from 1, so reordering it means
  // renumbering them.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  return vessa::testing::pdf_of_objects(objects);
}

// The CRC-32 that ZIP headers carry, computed bit by bit without a table. Bytes are read as
// unsigned because a negative char would be sign-extended and disturb the upper 24 bits. Empty
// data gives 0, the complement of the starting value.
std::uint32_t crc32(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    // The subtraction turns the lowest bit into a mask: 1 gives 0xFFFFFFFF and applies the
    // polynomial, 0 gives 0 and leaves just the shift.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Low byte first, as ZIP requires on every platform: 0x0403 is written as 03 04. Bits above 16 are
// dropped.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
// Low half first, so 0x04034b50 becomes 50 4b 03 04, the "PK" mark that starts a local header.
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// An uncompressed ZIP archive of the given entries, in order.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Directory records are gathered apart while the entries are written, because the central
  // directory has to follow the last entry.
  std::string out, central;
  for (const auto& [name, data] : entries) {
    // Taken before the header is appended, since the directory must point at the header and not at
    // the data.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto crc = crc32(data);
    const auto size = static_cast<std::uint32_t>(data.size());
    put32(out, 0x04034b50);
    // Version needed 2.0, then no flags, method 0 (stored), and zero for time and date.
    put16(out, 20), put16(out, 0), put16(out, 0), put16(out, 0), put16(out, 0);
    // Compressed and plain size are the same for stored data, so one value is written twice.
    put32(out, crc), put32(out, size), put32(out, size);
    put16(out, static_cast<std::uint32_t>(name.size())), put16(out, 0);
    out += name + data;
    put32(central, 0x02014b50);
    // Like the local header, but with the version that made the archive in front of the version
    // needed.
    put16(central, 20), put16(central, 20), put16(central, 0), put16(central, 0), put16(central, 0),
        put16(central, 0);
    put32(central, crc), put32(central, size), put32(central, size);
    // Name length, then zero for extra length, comment length, disk number and internal
    // attributes.
    put16(central, static_cast<std::uint32_t>(name.size())), put16(central, 0), put16(central, 0),
        put16(central, 0), put16(central, 0);
    put32(central, 0), put32(central, offset);
    central += name;
  }
  // Measured before the directory is appended; the end record needs this offset to find it.
  const auto central_at = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0), put16(out, 0);
  // The count is written twice, for this disk and for the whole archive. The fields have 16 bits,
  // far more than these fixtures need.
  put16(out, static_cast<std::uint32_t>(entries.size())), put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size())), put32(out, central_at);
  put16(out, 0);
  return out;
}

// The smallest chain a reader can follow: the container names the package file, whose spine points
// to item c1, the chapter. The mimetype entry is first and uncompressed, as EPUB demands, which
// stored_zip ensures by keeping the order and storing everything. The body is inserted as markup,
// so & and < would need escaping.
std::string tiny_epub(const std::string& body) {
  return stored_zip({
      {"mimetype", "application/epub+zip"},
      {"META-INF/container.xml",
       "<?xml version=\"1.0\"?><container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
       "<rootfiles><rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>"
       "</rootfiles></container>"},
      {"OEBPS/content.opf",
       "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\"><manifest>"
       "<item id=\"c1\" href=\"chapter.xhtml\" media-type=\"application/xhtml+xml\"/></manifest>"
       "<spine><itemref idref=\"c1\"/></spine></package>"},
      {"OEBPS/chapter.xhtml",
       "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>Ch</title></head><body><p>" + body +
           "</p></body></html>"},
  });
}

// A code of -1 with a null value means that the process could not be run.
struct Answer {
  int code = -1;
  Json value;
};

// Each command runs in a process of its own, so what one passes to the next lies in the database
// and the workspace folder. A test writes files, calls register_and_scan, and then uses files() to
// turn relative paths into the ids other commands expect. invoke() serves calls that may fail,
// ok() those that must succeed.
class IntelligenceInvoke : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database lies beside the workspace root, not in it, so a scan does not count it as a
    // file. Its folder is not created here.
    db = (tmp / "db" / "knowledge.sqlite").string();
    root = tmp / "workspace";
    fs::create_directories(root);
  }

  // Adds the test database unless the caller names another. Errors are expected as JSON on stdout
  // as well, so a failing command still yields a value to compare; stderr appears only in the
  // failure message.
  Answer invoke(const std::string& command, Json args = Json::object()) {
    if (!args.contains("dbPath")) args["dbPath"] = db;
    vessa::core::process::Options options;
    options.set_env = {{"HOME", tmp.path().string()}, {"DBUS_SESSION_BUS_ADDRESS", ""}};
    options.timeout = std::chrono::seconds(60);
    auto ran = vessa::core::process::run({VESSA_BINARY_DIR "/vessa-invoke", command, args.dump()}, options);
    EXPECT_TRUE(ran.has_value()) << (ran ? "" : ran.error());
    Answer out;
    if (!ran) return out;
    out.code = ran->exit_code;
    auto parsed = vessa::core::json::parse(ran->out);
    EXPECT_TRUE(parsed.has_value()) << command << ": " << ran->out << ran->err;
    if (parsed) out.value = *parsed;
    return out;
  }
  // A non-zero exit code is recorded as a failure but does not stop the test, so callers still get
  // the error value back.
  Json ok(const std::string& command, Json args = Json::object()) {
    auto answer = invoke(command, std::move(args));
    EXPECT_EQ(answer.code, 0) << command << ": " << answer.value.dump();
    return answer.value;
  }
  // Changes the database directly to create states the commands would not leave. It does not
  // compete with a command, as invoke() waits for its process to end.
  void sql(const std::string& statement) {
    auto c = vessa::core::sqlite::Connection::open(db);
    ASSERT_TRUE(c.has_value()) << c.error();
    auto done = c->exec_batch(statement);
    ASSERT_TRUE(done.has_value()) << done.error();
  }
  void write(const std::string& relative, const std::string& content) {
    vessa::testing::write_text(root / relative, content);
  }
  // relative path -> file row, from the workspace file list.
  std::map<std::string, Json> files() {
    std::map<std::string, Json> out;
    // Needs the workspace id, so it gives useful rows only after register_and_scan. The limit of
    // 1000 is far above the number of files written here.
    for (const auto& file : ok("desktop_list_workspace_files", {{"workspaceId", workspace}, {"limit", 1000}})) {
      out[file["relativePath"].get<std::string>()] = file;
    }
    return out;
  }
  // Asks for all statuses, so fixed issues are found too. The result is keyed by kind: of two
  // issues of one kind on the same file, the later one remains.
  Json issues_of(const std::string& file_id) {
    Json out = Json::object();
    for (const auto& issue : ok("desktop_list_workspace_qa_issues", {{"status", "all"}})) {
      if (issue["workspaceFileId"] == file_id) out[issue["issueKind"].get<std::string>()] = issue;
    }
    return out;
  }
  // The order matters: the id comes from creation, and later commands that name no workspace work
  // on the activated one.
  void register_and_scan() {
    auto made = ok("desktop_create_workspace", {{"input", {{"name", "Research"}, {"rootPath", root.string()}}}});
    workspace = made["id"].get<std::string>();
    ok("desktop_activate_workspace", {{"id", workspace}});
    ok("desktop_scan_workspace", {{"id", workspace}});
  }

  vessa::testing::TempDir tmp;
  fs::path root;
  std::string db;
  // Empty until register_and_scan fills it.
  std::string workspace;
};

// No workspace is registered here, and a workspaceId of blanks gets the same answer as having none
// active.
TEST_F(IntelligenceInvoke, NoActiveWorkspace) {
  const std::string want = "NO_ACTIVE_WORKSPACE: 请先配置并激活工作区";
  for (const char* command : {"desktop_list_workspace_inbox", "desktop_list_workspace_review_items",
                              "desktop_list_workspace_qa_issues", "desktop_run_workspace_qa",
                              "desktop_list_workspace_organization_suggestions", "desktop_list_research_dossiers"}) {
    auto answer = invoke(command, {{"workspaceId", "   "}});
    EXPECT_EQ(answer.code, 1) << command;
    EXPECT_EQ(answer.value, want) << command;
  }
  auto dossier = invoke("desktop_generate_research_dossier", {{"input", Json::object()}});
  EXPECT_EQ(dossier.value, want);
  // The missing key is reported although no workspace exists, so arguments are checked before the
  // workspace is looked up.
  auto missing = invoke("desktop_create_workspace_annotation",
                        {{"workspaceId", "w"}, {"fileId", "f"}, {"selectedText", "s"}, {"note", "n"}});
  EXPECT_EQ(missing.value,
            "invalid args `blockId` for command `desktop_create_workspace_annotation`: command "
            "desktop_create_workspace_annotation missing required key blockId");
  // A fractional limit is refused rather than rounded. Only the start of the message is compared.
  auto fractional = invoke("desktop_list_workspace_inbox", {{"limit", 1.5}});
  EXPECT_EQ(fractional.code, 1);
  EXPECT_TRUE(fractional.value.get<std::string>().starts_with("invalid args `limit`")) << fractional.value;
}

// One long scenario whose steps build on each other: the review items feed the dossier, and the
// quality fixes change the note that later scans read. Moving a step can change the counts and
// statuses checked after it.
TEST_F(IntelligenceInvoke, ScannedWorkspace) {
  // This note lacks a vessa_id and points to an image that does not exist, which gives the quality
  // run two issues to find.
  write("notes/alpha.md",
        "---\ntitle: Alpha\nauthor: Ann\nsource_url: https://zoo.test/okapi\n---\n## Okapis\n\nThe okapi is a "
        "giraffid.\n\n> Forest giraffe\n\n![map](img/map.png)\n");
  // Title and source differ from the first note only in letter case and a trailing space, so the
  // suggestions must normalise both before comparing.
  write("notes/beta.md", "---\ntitle: alpha\nvessa_id: v-beta\nsource_url: HTTPS://ZOO.TEST/OKAPI \n---\nBeta body.\n");
  // Shares its vessa_id with other.md to cause a conflict.
  write("clips/page.md", "---\nvessa_id: v-dup\n---\nClipped page.\n");
  write("other.md", "---\nvessa_id: v-dup\n---\nOther.\n");
  // Windows line endings in the front matter; the quality run is expected to call it invalid.
  write("broken.md", "---\r\nvessa_id: v-broken\r\n---\r\nBody.\r\n");
  write("plain.txt", "Plain words here.\n\nSecond paragraph.\n");
  write("paper.pdf", tiny_pdf("Hello PDF world"));
  write("book.epub", tiny_epub("Once upon a time in an EPUB."));
  write("pic.png", "not really a png");
  register_and_scan();
  auto by_path = files();
  ASSERT_EQ(by_path.size(), 9u);
  // Ids come from the first scan and are used after later ones, so the test also relies on rescans
  // keeping them, even for the deleted picture. An unknown path yields a null row and the string
  // conversion throws.
  auto id = [&](const std::string& path) { return by_path[path]["id"].get<std::string>(); };

  // Reader blocks and documents of each readable kind.
  struct Read {
    const char* path;
    const char* first_block;
  };
  // The first block of the Markdown note is its heading, which shows that front matter does not
  // become a block.
  const Read reads[] = {
      {"notes/alpha.md", "Okapis"},
      {"plain.txt", "Plain words here."},
      {"paper.pdf", "Hello PDF world"},
      {"book.epub", "Once upon a time in an EPUB."},
  };
  for (const auto& r : reads) {
    auto blocks = ok("desktop_list_workspace_file_blocks", {{"workspaceFileId", id(r.path)}});
    ASSERT_FALSE(blocks.empty()) << r.path;
    EXPECT_EQ(blocks[0]["text"], r.first_block) << r.path;
    EXPECT_EQ(blocks[0]["blockId"], "w1");
    auto doc = ok("desktop_read_workspace_reader_document", {{"workspaceId", workspace}, {"fileId", id(r.path)}});
    // The reader document must carry exactly the blocks that the block list returns.
    EXPECT_EQ(doc["blocks"], blocks) << r.path;
    EXPECT_EQ(doc["source"], r.path);
    EXPECT_EQ(doc["readTime"], "1 min");
    EXPECT_EQ(doc["workspaceFile"]["id"], id(r.path));
  }
  auto alpha = ok("desktop_read_workspace_reader_document", {{"workspaceId", workspace}, {"fileId", id("notes/alpha.md")}});
  EXPECT_EQ(alpha["title"], "Alpha");
  EXPECT_EQ(alpha["author"], "Ann");
  EXPECT_EQ(alpha["sourceUrl"], "https://zoo.test/okapi");
  std::vector<std::string> types;
  for (const auto& b : alpha["blocks"]) types.push_back(b["blockType"].get<std::string>());
  // The image line counts as the last paragraph. With numbering from w1, the sentence about the
  // okapi is w2, the block annotated below.
  EXPECT_EQ(types, (std::vector<std::string>{"h2", "p", "quote", "p"}));
  // A valid file id is not enough; the workspace given must own the file.
  auto foreign = invoke("desktop_read_workspace_reader_document", {{"workspaceId", "other"}, {"fileId", id("plain.txt")}});
  EXPECT_EQ(foreign.value, "file does not belong to workspace");

  // The inbox: one item per file, by kind; a status set by the user survives a rescan.
  auto inbox = ok("desktop_list_workspace_inbox");
  std::map<std::string, std::string> kinds;
  for (const auto& item : inbox) kinds[item["relativePath"].get<std::string>()] = item["kind"].get<std::string>();
  EXPECT_EQ(kinds.size(), 9u);
  EXPECT_EQ(kinds["plain.txt"], "import");
  EXPECT_EQ(kinds["clips/page.md"], "conflict") << "the shared vessa_id is a conflict first";
  for (const auto& item : inbox) {
    if (item["relativePath"] != "plain.txt") continue;
    EXPECT_EQ(item["summary"], "text · plain.txt");
    auto triaged = ok("desktop_update_workspace_inbox_item", {{"itemId", item["id"]}, {"status", "triaged"}});
    EXPECT_EQ(triaged["status"], "triaged");
  }
  ok("desktop_scan_workspace", {{"id", workspace}});
  EXPECT_EQ(ok("desktop_list_workspace_inbox", {{"status", "triaged"}}).size(), 1u);
  // The item does not exist either, so the status is checked before the item is looked up.
  EXPECT_EQ(invoke("desktop_update_workspace_inbox_item", {{"itemId", "x"}, {"status", "done"}}).value,
            "invalid inbox status");

  // Review items from the three library operations.
  auto annotation = ok("desktop_create_workspace_annotation", {{"workspaceId", workspace},
                                                               {"fileId", id("notes/alpha.md")},
                                                               {"blockId", "w2"},
                                                               {"selectedText", "The okapi is a giraffid."},
                                                               {"note", "check"}});
  // A source id joins file id and block id with a colon, while a citation uses the readable path
  // and a hash.
  EXPECT_EQ(annotation["sourceId"], id("notes/alpha.md") + ":w2");
  EXPECT_EQ(annotation["citations"][0]["citation"], "notes/alpha.md#w2");
  // A null blockId is accepted here, and the flashcard below leaves it out, whereas an annotation
  // must name its block.
  auto viewpoint = ok("desktop_create_workspace_viewpoint",
                      {{"workspaceId", workspace}, {"fileId", id("plain.txt")}, {"blockId", nullptr}, {"content", "Plain is fine"}});
  EXPECT_EQ(viewpoint["isPrivate"], true);
  auto card = ok("desktop_create_workspace_flashcard",
                 {{"workspaceId", workspace}, {"fileId", id("book.epub")}, {"front", "When?"}, {"back", "Once"}});
  EXPECT_EQ(card["source"], "book.epub");
  auto review = ok("desktop_list_workspace_review_items");
  // One review item for each of the three creations above, tied to its origin by entityId.
  ASSERT_EQ(review.size(), 3u);
  std::map<std::string, std::string> entity;
  for (const auto& item : review) entity[item["itemKind"].get<std::string>()] = item["entityId"].get<std::string>();
  EXPECT_EQ(entity["annotation"], annotation["id"]);
  EXPECT_EQ(entity["viewpoint"], viewpoint["id"]);
  EXPECT_EQ(entity["flashcard"], card["id"]);
  auto hits = ok("query_local_knowledge", {{"query", "giraffid"}});
  EXPECT_FALSE(hits.empty()) << "the annotation rebuilt the search index";

  // Quality checks, then each fix with its message.
  fs::remove(root / "pic.png");
  // The scan has to run after the removal, so that the quality run finds the file recorded as
  // deleted.
  ok("desktop_scan_workspace", {{"id", workspace}});
  // Removes only the full-text row and leaves the file alone, so the index is what the quality run
  // must find incomplete.
  sql("DELETE FROM rag_workspace_files_fts WHERE file_id = '" + id("plain.txt") + "'");
  auto run = ok("desktop_run_workspace_qa");
  EXPECT_EQ(run["workspaceId"], workspace);
  EXPECT_GT(run["openCount"].get<int>(), 0);
  // Kept in a variable because the fixes below need these ids.
  auto alpha_issues = issues_of(id("notes/alpha.md"));
  EXPECT_TRUE(alpha_issues.contains("frontmatter_missing_vessa_id")) << alpha_issues;
  EXPECT_EQ(alpha_issues["asset_missing"]["detail"], "找不到资源：img/map.png");
  EXPECT_TRUE(issues_of(id("broken.md")).contains("frontmatter_invalid"));
  EXPECT_TRUE(issues_of(id("pic.png")).contains("deleted"));
  EXPECT_EQ(issues_of(id("plain.txt"))["rag_missing"]["fixKind"], "rebuild_blocks");

  struct Fix {
    std::string issue;
    const char* message;
  };
  // The ids are all fetched while this array is built, before the first fix can change an issue.
  const Fix fixes[] = {
      {alpha_issues["frontmatter_missing_vessa_id"]["id"], "已补入 vessa_id，建议重新扫描工作区。"},
      {issues_of(id("plain.txt"))["rag_missing"]["id"], "已重建 Reader blocks 与全文索引。"},
      {issues_of(id("pic.png"))["deleted"]["id"], "已标记该问题，重新扫描后会刷新状态。"},
      {alpha_issues["asset_missing"]["id"], "已忽略该问题。"},
  };
  for (const auto& fix : fixes) {
    auto applied = ok("desktop_apply_workspace_qa_fix", {{"issueId", fix.issue}});
    // Whole objects are compared, so an extra field in the answer would fail too.
    EXPECT_EQ(applied, Json({{"ok", true}, {"message", fix.message}}));
  }
  EXPECT_EQ(invoke("desktop_apply_workspace_qa_fix", {{"issueId", "wqa_none"}}).value, "QA issue not found");
  const auto written = vessa::testing::read_text(root / "notes/alpha.md");
  // The new id goes in as the last front matter line, in quotes, and the lines before it stay as
  // they were.
  EXPECT_TRUE(written.starts_with("---\ntitle: Alpha\nauthor: Ann\nsource_url: https://zoo.test/okapi\nvessa_id: \"vessa_"))
      << written;
  // Scan first, then check: the quality run can see the id written to the file only after a scan
  // has stored it.
  ok("desktop_scan_workspace", {{"id", workspace}});
  ok("desktop_run_workspace_qa");
  // Passes whether the issue is gone or closed, since a missing key reads as null, which is not
  // "open".
  EXPECT_FALSE(issues_of(id("notes/alpha.md"))["frontmatter_missing_vessa_id"]["status"] == "open")
      << "the rescan stored the new id";
  EXPECT_EQ(issues_of(id("plain.txt"))["rag_missing"]["status"], "fixed");

  // Organisation suggestions: shared source, same title, untriaged inbox.
  auto suggestions = ok("desktop_list_workspace_organization_suggestions");
  std::map<std::string, Json> by_kind;
  for (const auto& s : suggestions) by_kind[s["suggestionKind"].get<std::string>()] = s;
  // The two spellings of the address meet in the lower-case, trimmed form, and the titles "Alpha"
  // and "alpha" likewise.
  EXPECT_EQ(by_kind["duplicate_source"]["title"], "重复来源：https://zoo.test/okapi");
  EXPECT_EQ(by_kind["similar_title"]["title"], "相似标题：alpha");
  EXPECT_EQ(by_kind["triage_inbox"]["title"], "处理 Inbox");
  auto applied = ok("desktop_apply_workspace_organization_suggestion", {{"suggestionId", by_kind["similar_title"]["id"]}});
  EXPECT_EQ(applied["message"], "已确认该整理建议。涉及文件移动或合并的动作仍需手动处理。");
  // The status filter must return just the suggestion applied above.
  EXPECT_EQ(ok("desktop_list_workspace_organization_suggestions", {{"status", "applied"}}).size(), 1u);
  EXPECT_EQ(invoke("desktop_apply_workspace_organization_suggestion", {{"suggestionId", "worg_none"}}).value,
            "Query returned no rows");

  // A dossier in "dossiers/", listed and read back.
  auto dossier = ok("desktop_generate_research_dossier",
                    {{"input", {{"query", "okapi"}, {"fileIds", {id("notes/alpha.md"), id("plain.txt")}}}}});
  EXPECT_EQ(dossier["title"], "Dossier · okapi");
  // The space, the middle dot and the second space each become a hyphen, hence three in a row.
  EXPECT_EQ(dossier["relativePath"], "dossiers/Dossier---okapi.md");
  const std::string md = dossier["markdown"];
  std::size_t at = 0;
  // Each search starts where the previous text was found, so the sections must appear in this
  // order. The annotation made earlier has to show up among the review items under its note's
  // title.
  for (const char* heading : {"# Dossier · okapi\n\n> Query: okapi\n\n", "## Summary\n\n", "## Source Files\n\n",
                              "\n## Key Excerpts\n\n", "### Alpha\n\nThe okapi is a giraffid.\n\n", "## Review Items\n\n",
                              "- **annotation** · Alpha · `", "## Open Questions\n\n"}) {
    const auto found = md.find(heading, at);
    ASSERT_NE(found, std::string::npos) << heading << "\n" << md;
    at = found;
  }
  // The file on disk must equal the returned Markdown byte for byte.
  EXPECT_EQ(vessa::testing::read_text(root / "dossiers" / "Dossier---okapi.md"), md);
  auto listed = ok("desktop_list_research_dossiers");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], dossier["id"]);
  EXPECT_EQ(ok("desktop_read_research_dossier", {{"dossierId", dossier["id"]}}), dossier);
  // The same query without file ids gives the same title, so the name gets "-2" instead of
  // overwriting the first dossier.
  auto again = ok("desktop_generate_research_dossier", {{"input", {{"query", "okapi"}}}});
  EXPECT_EQ(again["relativePath"], "dossiers/Dossier---okapi-2.md");
}

}  // namespace
