/*
 * Checks the way from PDF bytes to laid-out blocks, to document JSON and to the files the worker
 * writes. The generated paper is made anew in a temporary folder, so its text, order, table and
 * captions can be compared exactly, while the real papers are scored against reference documents
 * when their folder is present. The worker runs inside the test process with its output captured,
 * so an environment variable it sets can still be read after the run. The last test holds two
 * writers of the JSON, and two ways to a reader document, against one another.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "converter_score.hpp"
#include "paper_engine/builtin.hpp"
#include "paper_engine/converter/converter.hpp"
#include "paper_engine/worker.hpp"
#include "paper_fs.hpp"
#include "pdf_maker.hpp"

using namespace vessa::paper_engine;
using nlohmann::json;
using paper_test::slurp;
using paper_test::TempDir;
namespace fs = std::filesystem;

namespace {

// The bytes are returned, and the file also stays behind as paper.pdf in the folder. The worker
// tests depend on that fixed name: they drop the returned bytes and pass the path on the command
// line.
std::string generated_paper(const fs::path& dir, int pages) {
  fs::path path = dir / "paper.pdf";
  paper_test::make_paper(path.string(), pages);
  return slurp(path);
}

// Splits at the last slash: in #/texts/12 it stands at position 7, so the five characters from
// position 2 give texts and the rest gives 12. An index past the end comes back as null, while a
// missing key or collection throws from at(). The pointer goes into doc, so doc must outlive it
// and must not be changed while it is in use.
const json* resolve(const json& doc, const json& ref) {
  std::string r = ref.at("$ref");
  auto slash = r.rfind('/');
  std::string coll = r.substr(2, slash - 2);
  std::size_t i = std::stoul(r.substr(slash + 1));
  return i < doc.at(coll).size() ? &doc.at(coll)[i] : nullptr;
}

}  // namespace

TEST(Converter, GeneratedPaperKeepsStructureAndOrder) {
  TempDir dir;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> progress;
  auto out = converter::convert(generated_paper(dir.path(), 3), {}, [&](std::uint32_t d, std::uint32_t t) { progress.emplace_back(d, t); });
  ASSERT_TRUE(out) << out.error();
  // Pages are reported one at a time, counted from 1, and the total is known from the first call
  // on. A skipped, repeated or late page changes this list.
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 3}, {2, 3}, {3, 3}}));
  json doc = json::parse(*out);
  ASSERT_TRUE(DoclingDoc::from_json(*out).has_value());  // the reader view accepts it

  // The body in reading order, one line per item: label and the start of its text.
  std::vector<std::string> seen;
  // Filled while the body is walked and examined after the text comparison. Null afterwards means
  // that the body held no such item; with several, the last one would be kept.
  const json* table = nullptr;
  const json* picture = nullptr;
  std::string code;
  for (const auto& child : doc["body"]["children"]) {
    const json* item = resolve(doc, child);
    ASSERT_NE(item, nullptr);
    std::string label = item->at("label");
    // A list is a group, so its members are resolved one level further down and each gives a line
    // with its marker. The continue keeps the group itself from adding a line.
    if (label == "list") {
      for (const auto& m : item->at("children")) {
        const json* li = resolve(doc, m);
        seen.push_back("list_item " + li->at("marker").get<std::string>() + " " + li->at("text").get<std::string>());
      }
      continue;
    }
    if (label == "table") table = item;
    if (label == "picture") picture = item;
    if (label == "code") code = item->at("text");
    std::string text = item->value("text", "");
    // The cut counts bytes, not characters, and 30 of them tell the items apart: the title stops
    // at Pap, the code listing in the middle of return. That is why the whole listing is kept in a
    // variable of its own and compared separately.
    seen.push_back(label + (text.empty() ? "" : " " + text.substr(0, std::min<std::size_t>(text.size(), 30))));
  }
  // Comparing whole vectors checks the number and the order of the items too. The left column has
  // to come before the right one, and the footnote after the picture and before the next section.
  const std::vector<std::string> expected = {
      "title Reading Order in Converted Pap",
      "section_header 1 Section number 1",
      "text Section 1 opens here. Conversi",
      "text A second paragraph follows. Co",
      "list_item • First point of the list",
      "list_item • Second point of the list",
      "list_item • Third point of the list",
      "table",
      "formula E = m + c2 + x2 (1)",
      "picture",
      "footnote 1 A footnote about the first s",
      "section_header 2 Section number 2",
      "text Section 2 opens here. Conversi",
      "text A second paragraph follows. Co",
      "text Left column text comes first. ",
      "text Right column text comes second",
      "section_header 3 Section number 3",
      "text Section 3 opens here. Conversi",
      "text A second paragraph follows. Co",
      "code int add(int a, int b) {\n    re",
  };
  EXPECT_EQ(seen, expected);
  // A listing keeps its lines, its indentation and its spacing as printed.
  EXPECT_EQ(code, "int add(int a, int b) {\n    return a + b;\n}");

  // Running headers and page numbers are furniture, outside the body.
  std::vector<std::string> furniture;
  // Furniture is listed page by page with the header before the footer, so three pages give six
  // lines.
  for (const auto& child : doc["furniture"]["children"]) furniture.push_back(resolve(doc, child)->at("label").get<std::string>() + " " + resolve(doc, child)->at("text").get<std::string>());
  EXPECT_EQ(furniture, (std::vector<std::string>{"page_header Generated Test Paper", "page_footer 1", "page_header Generated Test Paper",
                                                 "page_footer 2", "page_header Generated Test Paper", "page_footer 3"}));

  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->at("data").at("num_rows"), 4);
  EXPECT_EQ(table->at("data").at("num_cols"), 3);
  // Keyed by row and column, both counted from 0, so the order of the cells in the JSON does not
  // matter: gamma in row 3 is in the last of the four rows. A missing cell reads as an empty
  // string here and fails the comparison instead of throwing.
  std::map<std::pair<int, int>, std::string> cells;
  for (const auto& c : table->at("data").at("table_cells")) cells[{c["start_row_offset_idx"], c["start_col_offset_idx"]}] = c["text"];
  EXPECT_EQ(cells[std::make_pair(0, 2)], "Score");
  EXPECT_EQ(cells[std::make_pair(3, 0)], "gamma");
  EXPECT_EQ(cells[std::make_pair(2, 1)], "7");
  EXPECT_EQ(resolve(doc, table->at("captions")[0])->at("text"), "Table 1: Scores of the three runs.");

  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(resolve(doc, picture->at("captions")[0])->at("text"), "Figure 1: A blue picture.");
  std::string uri = picture->at("image").at("uri");
  // With a start position of 0, rfind can match at the front alone, so this is a starts-with test
  // that does not search the whole picture data.
  EXPECT_EQ(uri.rfind("data:image/png;base64,", 0), 0u);
  auto page_one = doc["pages"]["1"];
  EXPECT_EQ(page_one["size"]["width"], 612);
  EXPECT_EQ(page_one["size"]["height"], 792);
}

TEST(Converter, LineJoiningAndLigatures) {
  struct Case { std::vector<std::string> lines; std::string joined; };
  // A hyphen at the end of a line goes away when a small letter follows, so conver- and sion give
  // conversion. It stays before a capital or after a space, and the lines are then joined by a
  // space. After an em dash, or after the slash of a web address, they are joined with nothing
  // between, since a space would break the address.
  const Case cases[] = {
      {{"a conver-", "sion step"}, "a conversion step"},
      {{"state-of-the-", "Art"}, "state-of-the- Art"},  // a capital after the hyphen keeps it
      {{"ends here.", "Next"}, "ends here. Next"},
      {{"x -", "y"}, "x - y"},
      {{"platforms\u2014", "reflects"}, "platforms\u2014reflects"},
      {{"https://example.org/", "path"}, "https://example.org/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(converter::join_lines(c.lines), c.joined);
  // The first literal is split after \x83 because a hex escape takes in as many hex digits as
  // follow, and the c of cult is one. The second needs no split, as n is not a hex digit.
  EXPECT_EQ(converter::expand_ligatures("di\xEF\xAC\x83" "cult \xEF\xAC\x81nal"), "difficult final");
}

TEST(Converter, RefusesWhatIsNotAPdf) {
  auto none = builtin::parse("", "en", nullptr);
  ASSERT_FALSE(none);
  // Just the front of the message is compared, so the detail after the colon may differ from one
  // input to the other.
  EXPECT_EQ(none.error().rfind("无法解析这份 PDF：", 0), 0u) << none.error();
  auto junk = builtin::parse("plain text, no PDF here", "en", nullptr);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().rfind("无法解析这份 PDF：", 0), 0u) << junk.error();
}

namespace {
struct Run {
  int code;
  std::string out, err;
};
// Both captures have to start before the call and are ended by the two getters, which also hand
// the text over. The members of a braced list are evaluated from left to right, so the call has
// finished before either text is fetched.
Run run_worker(const std::vector<std::string>& args) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // No value means that the arguments were not taken as a worker command. It becomes -2, which
  // differs from the 0 and 1 the tests expect, so such a run cannot pass for a finished one.
  auto code = run_if_requested(args);
  Run r{code.value_or(-2), testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  return r;
}
}  // namespace

TEST(PaperWorkerParse, ConvertsGeneratedPaperEndToEnd) {
  TempDir dir;
  generated_paper(dir.path(), 3);
  fs::path out = dir.path() / "staging";
  // The arguments carry no names, so their order counts: after parse come the PDF, the folder to
  // write, a further folder, the thread count, the language and the path of the runtime library.
  auto r = run_worker({"vessa-desktop", "--paper-engine-worker", "parse", (dir.path() / "paper.pdf").string(), out.string(),
                       dir.path().string(), "4", "en", ""});
  ASSERT_EQ(r.code, 0) << r.err;
  // Seven steps on the scale of three pages: three pages read (steps 1-3 give 0, 0, 1), the crops
  // and emission (page 1 holds the one formula, so the crops end at once: step 6 gives 2), the
  // files written (step 7 gives 3). Each value once, the last one complete.
  EXPECT_EQ(r.out, "P 1 3\nP 2 3\nP 3 3\nD\n");
  json meta = json::parse(slurp(out / "meta.json"));
  EXPECT_EQ(meta["engine"], "builtin");
  EXPECT_EQ(meta["pages"], 3);
  EXPECT_EQ(meta["language"], "en");
  EXPECT_EQ(meta["title"], "Reading Order in Converted Papers");
  std::string html = slurp(out / "source.html");
  for (const char* part : {"Reading Order in Converted Papers", "Section number 2", "Left column text comes first", "<li",
                           "<table", "gamma", "A footnote about the first section", "Table 1", "figure_1.png", "formula_1.png"}) {
    EXPECT_NE(html.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(html.find("Generated Test Paper"), std::string::npos);  // furniture stays out
  // A name in the HTML does not prove that the picture was written, so the files themselves are
  // looked up as well.
  EXPECT_TRUE(fs::is_regular_file(out / "assets" / "figure_1.png"));
  EXPECT_TRUE(fs::is_regular_file(out / "assets" / "formula_1.png"));  // cut from the rendered page
  EXPECT_EQ(json::parse(slurp(out / "docling.json"))["schema_name"], "DoclingDocument");
}

// The conversion the worker runs is the one other callers (the screens tool) call: the same files,
// byte for byte, and its steps counted to 2 × pages + 1 once the page count is known.
TEST(PaperWorkerParse, SharedConversionWritesWhatTheWorkerWrites) {
  TempDir dir;
  generated_paper(dir.path(), 3);
  const fs::path by_worker = dir.path() / "worker", by_call = dir.path() / "call";
  auto r = run_worker({"vessa-desktop", "--paper-engine-worker", "parse", (dir.path() / "paper.pdf").string(), by_worker.string(),
                       dir.path().string(), "4", "en", ""});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> steps;
  auto done = convert_paper(slurp(dir.path() / "paper.pdf"), "en", by_call,
                            [&](std::uint64_t step, std::uint64_t pages) { steps.emplace_back(step, pages); });
  ASSERT_TRUE(done) << done.error();
  ASSERT_FALSE(steps.empty());
  // Three pages make 2 × 3 + 1 = 7 steps. The second number is the page count, not the number of
  // steps, so the pair ends at 7 and 3.
  EXPECT_EQ(steps.back(), (std::pair<std::uint64_t, std::uint64_t>{7, 3}));
  // Pairs compare by step first and by page count next. Equal neighbours pass, so a step may be
  // reported twice, but a step that goes back fails.
  EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));
  std::vector<std::string> names;
  // The names are taken from the worker's folder, and the relative path carries each one over to
  // the other folder, subfolders included.
  for (const auto& entry : fs::recursive_directory_iterator(by_worker)) {
    if (!entry.is_regular_file()) continue;
    const fs::path rel = fs::relative(entry.path(), by_worker);
    names.push_back(rel.string());
    EXPECT_EQ(slurp(by_call / rel), slurp(entry.path())) << rel;
  }
  // Without a lower bound an empty folder would pass, because the loop would have compared
  // nothing.
  EXPECT_GE(names.size(), 6u);  // the reader view, its blocks and structure, meta, document, crops
}

TEST(PaperWorkerParse, ThreadCountAndRuntimeVariablesAndUnreadablePdf) {
  TempDir dir;
  const std::string missing = (dir.path() / "missing.pdf").string();
  struct Case { const char* arg; const char* threads; };
  // The count is held between 1 and 32, so 0 becomes 1 and 64 becomes 32, and a leading plus sign
  // is accepted. What does not read as such a number falls back to 4: letters, a negative number,
  // or twenty nines, which are too many for 64 bits.
  const Case cases[] = {{"+8", "8"}, {"0", "1"}, {"64", "32"}, {"abc", "4"}, {"", "4"}, {"-2", "4"}, {"99999999999999999999", "4"}};
  ::setenv("ORT_DYLIB_PATH", "inherited", 1);
  for (const auto& c : cases) {
    // The PDF does not exist, so each run ends early with code 1. The thread variable must be set
    // all the same, which shows that it does not depend on a readable paper.
    auto r = run_worker({"vessa-desktop", "--paper-engine-worker", "parse", missing, (dir.path() / "o").string(), dir.path().string(),
                         c.arg, "en", ""});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, missing + ": No such file or directory (os error 2)\n");
    EXPECT_STREQ(std::getenv("DOCLING_RS_PDF_THREADS"), c.threads) << c.arg;
  }
  EXPECT_STREQ(std::getenv("ORT_DYLIB_PATH"), "inherited");
  // A path in the last place replaces a value that is already set. The result of this run is not
  // looked at, as the variable alone is of interest.
  run_worker({"vessa-desktop", "--paper-engine-worker", "parse", missing, "o", "m", "1", "en", "/opt/ort/libonnxruntime.so.1"});
  EXPECT_STREQ(std::getenv("ORT_DYLIB_PATH"), "/opt/ort/libonnxruntime.so.1");
}

// The real papers beside their reference documents: text coverage, reading order and headings.
TEST(ConverterOnRealPapers, MatchesReferenceDocuments) {
  const fs::path root = paper_test::fixture_folder("papers");
  // Without the fixture folder the test is skipped, not failed, and the message names both places
  // that were searched.
  if (!fs::is_directory(root)) {
    auto [beside, from_worktree] = paper_test::fixture_places("papers");
    GTEST_SKIP() << "the fixture papers are in neither " << beside << " nor " << from_worktree;
  }
  std::size_t words = 0, paragraphs = 0, headings = 0;
  double covered = 0, ordered = 0, found = 0;
  for (const char* name : {"2305.03393v1-pg9", "code_and_formula", "multi_page", "normal_4pages"}) {
    auto out = converter::convert(slurp(root / (std::string(name) + ".pdf")), {}, nullptr);
    ASSERT_TRUE(out) << name << ": " << out.error();
    auto s = paper_test::score(json::parse(*out), json::parse(slurp(root / (std::string(name) + ".reference.json"))));
    std::printf("[score] %-18s text %.3f of %zu words, order %.3f of %zu paragraphs, headings %.3f of %zu, tables %zu of %zu\n", name,
                s.coverage, s.ref_words, s.order, s.ref_paragraphs, s.headings, s.ref_headings, s.our_tables, s.ref_tables);
    EXPECT_GE(s.coverage, 0.97) << name;
    // List items stay list items: a bullet set apart from its text is not a line of its own.
    auto count = [](const json& doc, const char* label) {
      std::size_t n = 0;
      for (const auto& p : paper_test::body_pieces(doc)) n += p.label == label ? 1 : 0;
      return n;
    };
    const std::size_t ref_items = count(json::parse(slurp(root / (std::string(name) + ".reference.json"))), "list_item");
    // Nine tenths in whole numbers, without rounding: 20 reference items need at least 18, since
    // 18 × 10 equals 20 × 9. A paper without list items passes with any count.
    EXPECT_GE(count(json::parse(*out), "list_item") * 10, ref_items * 9) << name << ": of " << ref_items << " list items";
    words += s.ref_words, paragraphs += s.ref_paragraphs, headings += s.ref_headings;
    // Each share is turned back into an amount before it is summed, so a long paper weighs more
    // than a short one. A share of 0.97 over 1000 words and of 1.0 over 3000 gives 3970 of 4000,
    // or 0.9925, not the plain mean 0.985.
    covered += s.coverage * s.ref_words, ordered += s.order * s.ref_paragraphs, found += s.headings * s.ref_headings;
  }
  std::printf("[score] all papers: text %.3f, order %.3f, headings %.3f\n", covered / words, ordered / paragraphs, found / headings);
  EXPECT_GE(covered / words, 0.98);
  EXPECT_GE(ordered / paragraphs, 0.95);
  EXPECT_GE(found / headings, 0.90);
}

namespace {

// Every field of a document, written out, so two documents compare as texts.
std::string describe(const DoclingDoc& d) {
  std::string out;
  auto add = [&](const std::string& s) { out += s + "|"; };
  // The decimal form is for the reader of a failed test, the bit pattern for the comparison.
  // to_string keeps six decimals, so two numbers that differ further down would look alike without
  // the bits.
  auto num = [&](double v) { add(std::to_string(v) + "/" + std::to_string(std::bit_cast<std::uint64_t>(v))); };
  // One lambda serves optionals of text, truth values and numbers. The branches are chosen at
  // compile time, because to_string does not accept a string and the other branches would not
  // compile for it.
  auto opt = [&](const auto& o) {
    if (!o) return add("-");
    if constexpr (std::is_same_v<std::decay_t<decltype(*o)>, std::string>) add(*o);
    else if constexpr (std::is_same_v<std::decay_t<decltype(*o)>, bool>) add(*o ? "T" : "F");
    else add(std::to_string(*o));
  };
  auto refs = [&](const std::vector<RefNode>& r) {
    // The count goes first so that a reference moving from one list to the next shows up: one
    // entry followed by an empty list gives [1, the reference and [0, while the reverse gives [0,
    // [1 and the reference.
    add("[" + std::to_string(r.size()));
    for (const auto& n : r) add(n.ref);
  };
  auto provs = [&](const std::vector<Provenance>& ps) {
    add("prov" + std::to_string(ps.size()));
    for (const auto& p : ps) {
      opt(p.page_no);
      if (!p.bbox) add("nobox");
      if (p.bbox) num(p.bbox->l), num(p.bbox->t), num(p.bbox->r), num(p.bbox->b), add(p.bbox->coord_origin);
    }
  };
  opt(d.name);
  refs(d.body.children);
  for (const auto& g : d.groups) add("G" + g.label), opt(g.name), opt(g.self_ref), add(g.parent ? g.parent->ref : "-"), refs(g.children);
  for (const auto& t : d.texts) {
    add("T" + t.label), opt(t.level), add(t.text), opt(t.orig), opt(t.enumerated), opt(t.marker), provs(t.prov);
    add(t.formatting ? "fmt" : "-"), opt(t.hyperlink), opt(t.content_layer), opt(t.self_ref), add(t.parent ? t.parent->ref : "-");
    refs(t.children), refs(t.captions);
  }
  for (const auto& p : d.pictures) {
    add("P"), provs(p.prov), refs(p.captions), refs(p.footnotes);
    if (p.image) {
      opt(p.image->mimetype), opt(p.image->uri);
      if (p.image->size) num(p.image->size->width), num(p.image->size->height);
    }
  }
  for (const auto& t : d.tables) {
    add("B"), provs(t.prov), refs(t.captions), refs(t.footnotes);
    if (t.data) {
      opt(t.data->num_rows), opt(t.data->num_cols);
      for (const auto& c : t.data->table_cells) {
        add(std::to_string(c.row_span) + "," + std::to_string(c.col_span) + "," + std::to_string(c.start_row_offset_idx) + "," +
            std::to_string(c.start_col_offset_idx) + "," + c.text);
        opt(c.column_header), opt(c.row_header);
      }
    }
  }
  for (const auto& [key, page] : d.pages) {
    add("S" + key), opt(page.page_no);
    if (page.size) num(page.size->width), num(page.size->height);
  }
  return out;
}

converter::Block block(std::string label, std::string text, std::uint32_t page, converter::Rect box) {
  converter::Block b;
  b.label = std::move(label);
  b.text = std::move(text);
  b.page_no = page;
  b.box = box;
  return b;
}

// Every kind of block the JSON writes: furniture, headings, two lists apart, floats with their
// captions (one caption not marked as such, one caption index out of range), a picture without
// its image, a formula on a page the document does not list, text in several scripts.
converter::AnalysedDoc every_kind_of_block() {
  // The positions of the blocks matter, since the spoilt cases further down reach for them by
  // number: 1 is the title, 3 the body text, 4 the first list item, 9 the picture and 11 the
  // table. A block added earlier in the list shifts them.
  converter::AnalysedDoc d;
  d.page_sizes = {{612, 792}, {595.2756, 841.8898}};
  d.blocks.push_back(block("page_header", "Running head", 1, {72, 30, 300, 40}));
  d.blocks.push_back(block("title", "A Title — with ünïcode and 中文", 1, {72, 60.25, 540, 80.125}));
  auto h = block("section_header", "2.1 Methods", 1, {72, 100, 200, 112});
  h.level = 2;
  d.blocks.push_back(h);
  d.blocks.push_back(block("text", "Body text \"quoted\" \\ with a tab\tand a control \x01 byte.", 1, {72, 120, 540, 300}));
  // The three items differ in flag and marker: the first and third are enumerated and marked 1.
  // and 3., the second is neither enumerated nor marked.
  for (int i = 0; i < 3; ++i) {
    auto item = block("list_item", "item " + std::to_string(i), 1, {80, 310.0 + i * 12, 500, 320.0 + i * 12});
    item.enumerated = i % 2 == 0;
    if (i != 1) item.marker = std::to_string(i + 1) + ".";
    d.blocks.push_back(item);
  }
  // The formula stands between two runs of list items, so the item after it belongs to a list of
  // its own.
  d.blocks.push_back(block("formula", "E = mc^2 (1)", 1, {100, 360, 300, 380}));
  d.blocks.push_back(block("list_item", "another list", 1, {80, 390, 500, 400}));
  auto picture = block("picture", "", 1, {100, 420, 400, 600});
  // The length is given because the bytes contain zeros; without it the string would end at the
  // first one, after 8 of the 16 bytes.
  picture.image_png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  picture.image_scale = 2.5;
  // The picture is not yet in the vector, so size() is its own future position and one more is
  // that of the caption, here 9 and 10. The caption has to be pushed directly after the picture,
  // and the same holds for the table below.
  picture.caption = d.blocks.size() + 1;
  d.blocks.push_back(picture);
  auto caption = block("caption", "Figure 1: A picture.", 1, {100, 605, 400, 615});
  caption.is_caption_of_float = true;
  d.blocks.push_back(caption);
  auto table = block("table", "", 2, {72, 72, 520, 200});
  table.rows = 2, table.cols = 3;
  table.cells = {{0, 0, "Name", true, 2}, {0, 2, "Value", true, 1}, {1, 0, "a", false, 1}, {1, 1, "b", false, 1}, {1, 2, "1.5", false, 1}};
  table.caption = d.blocks.size() + 1;
  d.blocks.push_back(table);
  d.blocks.push_back(block("caption", "Table 1: Not marked, so written twice.", 2, {72, 60, 520, 70}));
  auto lone = block("picture", "", 2, {72, 300, 200, 400});
  // The document has 17 blocks, so 999 points at none of them and the caption has to be ignored
  // without reading past the end.
  lone.caption = 999;
  d.blocks.push_back(lone);
  d.blocks.push_back(block("formula", "x_{i} = 0", 3, {72, 420, 200, 440}));
  d.blocks.push_back(block("footnote", "1 A note.", 2, {72, 760, 520, 770}));
  d.blocks.push_back(block("page_footer", "2", 2, {300, 800, 310, 810}));
  return d;
}

}  // namespace

// The JSON is written straight, as its tree's writer writes it, and the emitter reads the laid-out
// blocks without the JSON's round trip: the document is the one reading the JSON back gives, field
// for field, for hand-made blocks of every kind and for the generated and the real papers; blocks
// the JSON would change are left to the tree's writer and the JSON's reading.
TEST(Converter, DocumentWithoutItsJsonIsTheOneReadFromIt) {
  TempDir dir;
  std::vector<std::pair<std::string, converter::AnalysedDoc>> docs;
  docs.emplace_back("every kind of block", every_kind_of_block());
  std::vector<std::pair<std::string, std::string>> pdfs = {{"generated", generated_paper(dir.path(), 3)}};
  const fs::path root = paper_test::fixture_folder("papers");
  for (const char* name : {"2305.03393v1-pg9", "code_and_formula", "multi_page", "normal_4pages"}) {
    // A paper that is not there is left out, so the hand-made and generated documents are still
    // compared without the fixture folder.
    if (fs::exists(root / (std::string(name) + ".pdf"))) pdfs.emplace_back(name, slurp(root / (std::string(name) + ".pdf")));
  }
  for (const auto& [name, pdf] : pdfs) {
    auto laid_out = converter::read_document(pdf, {}, nullptr);
    ASSERT_TRUE(laid_out) << name << ": " << laid_out.error();
    docs.emplace_back(name, std::move(*laid_out));
  }
  for (const auto& [name, doc] : docs) {
    // The JSON written straight is the tree's, byte for byte.
    EXPECT_EQ(converter::to_document_json(doc), converter::document_json_by_tree(doc)) << name;
    auto direct = converter::to_document(doc);
    ASSERT_TRUE(direct) << name;
    auto read = DoclingDoc::from_json(converter::to_document_json(doc));
    ASSERT_TRUE(read) << name << ": " << read.error();
    EXPECT_EQ(describe(*direct), describe(*read)) << name;
  }

  struct Spoilt {
    const char* what;
    std::function<void(converter::AnalysedDoc&)> spoil;
  };
  // Each entry brings in one thing JSON cannot carry unchanged. C3 opens a two-byte sequence that
  // never ends, FF does not occur in UTF-8, and ED A0 80 encodes a surrogate, which UTF-8 forbids.
  // JSON has no way to write a number that is infinite or not a number.
  const Spoilt spoilt[] = {
      {"text not UTF-8", [](auto& d) { d.blocks[3].text += "\xC3"; }},
      {"marker not UTF-8", [](auto& d) { d.blocks[4].marker = "\xFF."; }},
      {"cell not UTF-8", [](auto& d) { d.blocks[11].cells[1].text = "\xED\xA0\x80"; }},
      {"box not finite", [](auto& d) { d.blocks[1].box.r = std::nan(""); }},
      {"page size not finite", [](auto& d) { d.page_sizes[1].second = INFINITY; }},
      {"picture scale not finite", [](auto& d) { d.blocks[9].image_scale = INFINITY; }},
  };
  for (const auto& s : spoilt) {
    auto doc = every_kind_of_block();
    // Guards the fixed positions used by the cases, so that a change in the hand-made document
    // stops the test here and does not spoil some other block.
    ASSERT_EQ(doc.blocks[11].label, "table");
    ASSERT_EQ(doc.blocks[9].label, "picture");
    s.spoil(doc);
    // The direct way has to decline such a document, while the JSON text must still equal the
    // tree's output.
    EXPECT_FALSE(converter::to_document(doc)) << s.what;
    EXPECT_EQ(converter::to_document_json(doc), converter::document_json_by_tree(doc)) << s.what;
  }
}
