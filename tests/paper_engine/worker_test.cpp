/*
 * Checks the conversion worker from two sides: through its command line, with exit code and output
 * captured, and through the builtin calls behind it. Small PDFs and layout documents are generated
 * into a temporary folder, converted, and the resulting files, images and messages compared. The
 * command-line tests expect fixed texts and pixel sizes. The later tests mostly compare two routes
 * to one result instead: crops cut on several threads against one, a partly rendered page against
 * a whole one, and convert against parse followed by map. A deliberate change of output therefore
 * shows up mainly in the first group.
 */
#include <gtest/gtest.h>

#include <cairo-pdf.h>
#include <cairo.h>

#include <mutex>

#include "converter_score.hpp"
#include "doc_builder.hpp"
#include "paper_engine/builtin.hpp"
#include "pdf_maker.hpp"
#include "paper_engine/worker.hpp"
#include "paper_fs.hpp"

using namespace vessa::paper_engine;
using paper_test::DocBuilder;
using paper_test::slurp;
using paper_test::spit;
using paper_test::TempDir;
namespace fs = std::filesystem;

namespace {
// A one-page PDF of 200 x 100 points with a black box where the test's formula lies.
std::string make_pdf(const fs::path& path) {
  cairo_surface_t* s = cairo_pdf_surface_create(path.c_str(), 200, 100);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  // Cairo measures from the top left, so the box covers x 20 to 60 and y 10 to 30. That is the
  // first formula of formula_doc, whose t 90 and b 70 count from the bottom of a page 100 points
  // high.
  cairo_rectangle(cr, 20, 10, 40, 20);
  cairo_fill(cr);
  cairo_destroy(cr);
  // Finishing the surface writes the end of the PDF. It must come before slurp, which would
  // otherwise read an incomplete file.
  cairo_surface_finish(s);
  cairo_surface_destroy(s);
  return slurp(path);
}

// Reads four bytes, highest first, as PNG stores its numbers. Width is at offset 16 and height at
// 20, after the 8-byte signature and the length and type of the first chunk. The cast to unsigned
// char matters: 132 is the byte 0x84, which a signed char would extend to 0xFFFFFF84. The caller
// must make sure that at + 3 is inside the string.
std::uint32_t png_dim(const std::string& png, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// Two formulas on one page cover both ways of giving a box: the first counts from the bottom left,
// the second names no origin and is read from the top left, touching the page corner.
std::string formula_doc() {
  DocBuilder b;
  b.page(1, 200, 100);
  auto f1 = b.text("formula", "x = 1 (1)", nlohmann::json::parse(R"({"prov":[{"page_no":1,"bbox":{"l":20,"t":90,"r":60,"b":70,"coord_origin":"BOTTOMLEFT"}}]})"));
  auto f2 = b.text("formula", "y = 2", nlohmann::json::parse(R"({"prov":[{"page_no":1,"bbox":{"l":0,"t":0,"r":10,"b":5}}]})"));
  b.body({b.text("section_header", "1 Intro"), b.text("text", "Some words."), f1, f2});
  return b.json();
}

// What one worker run left behind. A code of -2 means that run_if_requested did not take the
// arguments as meant for the worker, which keeps that apart from the exit codes 0 and 1.
struct Run {
  int code;
  std::string out, err;
};
// Both captures must be fetched before the next run starts, because GoogleTest allows only one
// capture of each stream at a time. Fetching them after the call also keeps the worker's output
// out of the test log.
Run run_worker(const std::vector<std::string>& args) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto code = run_if_requested(args);
  Run r{code.value_or(-1), testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  if (!code) r.code = -2;
  return r;
}
}  // namespace

TEST(PaperWorker, RecognitionAndArgumentErrors) {
  const std::string usage =
      "用法：--paper-engine-worker parse <pdf> <输出目录> <模型目录> <线程数> <识别语言> <ONNX Runtime> | map "
      "<docling.json> <输出目录> <引擎名> [<pdf>|-]\n";
  EXPECT_FALSE(run_if_requested({"vessa-desktop"}));
  // The switch counts only directly after the program name; further back it is an ordinary
  // argument.
  EXPECT_FALSE(run_if_requested({"vessa-desktop", "map", "--paper-engine-worker"}));
  struct Case { std::vector<std::string> args; std::string err; };
  // The mode is case-sensitive, and a wrong count is refused before any file is opened: the paths
  // in those cases do not exist, yet the message is about the arguments. Only the last case gets
  // as far as reading its input.
  const Case cases[] = {
      {{"vessa-desktop", "--paper-engine-worker"}, usage},
      {{"vessa-desktop", "--paper-engine-worker", "Parse"}, usage},
      {{"vessa-desktop", "--paper-engine-worker", "map", "d", "o", "e"}, "map 的参数不全\n"},
      {{"vessa-desktop", "--paper-engine-worker", "map", "d", "o", "e", "-", "x"}, "map 的参数不全\n"},
      {{"vessa-desktop", "--paper-engine-worker", "parse", "1", "2", "3", "4", "5", "6", "7"}, "parse 的参数不全\n"},
      // Past the positional arguments only the window's language is taken, once.
      {{"vessa-desktop", "--paper-engine-worker", "parse", "1", "2", "3", "4", "5", "6", "en"}, "parse 的参数不全\n"},
      {{"vessa-desktop", "--paper-engine-worker", "parse", "1", "2", "3", "4", "5", "6", "--window-language=en",
        "--window-language=en"},
       "parse 的参数不全\n"},
      {{"vessa-desktop", "--paper-engine-worker", "map", "/nonexistent/docling.json", "o", "e", "-"},
       "/nonexistent/docling.json: No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    auto r = run_worker(c.args);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(PaperWorker, MapWritesReaderFilesWithoutPdf) {
  TempDir dir;
  spit(dir.path() / "docling.json", formula_doc());
  fs::path out = dir.path() / "staging";
  auto r = run_worker({"vessa-desktop", "--paper-engine-worker", "map", (dir.path() / "docling.json").string(),
                       out.string(), "docling-serve", "-"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "D\n");
  for (const char* f : {"source.html", "structure.json", "blocks.json", "meta.json", "docling.json"}) {
    EXPECT_TRUE(fs::is_regular_file(out / f)) << f;
  }
  EXPECT_TRUE(fs::is_directory(out / "assets"));
  // The folder is made even when nothing goes into it: without a PDF there is nothing to cut
  // formula images from.
  EXPECT_TRUE(fs::is_empty(out / "assets"));
  // The input is passed on byte for byte, not parsed and written again.
  EXPECT_EQ(slurp(out / "docling.json"), formula_doc());
  EXPECT_EQ(slurp(out / "meta.json"),
            R"({"title":null,"pages":1,"language":"en","engine":"docling-serve","warnings":[],"source":null,"bilingualLang":null})");

  spit(dir.path() / "bad.json", "[1,2]");
  auto bad = run_worker({"vessa-desktop", "--paper-engine-worker", "map", (dir.path() / "bad.json").string(),
                         (dir.path() / "never").string(), "e", "-"});
  EXPECT_EQ(bad.code, 1);
  // A search from the back limited to position 0 is a prefix test. It leaves the line and column
  // at the end of the message open.
  EXPECT_EQ(bad.err.rfind("解析结果不是 docling 文档格式：invalid type: sequence, expected struct DoclingDoc at line", 0), 0u)
      << bad.err;
  // The document is checked before the output folder is created, so a refused input leaves no
  // trace on disk.
  EXPECT_FALSE(fs::exists(dir.path() / "never"));
}

TEST(PaperWorker, MapWithPdfCutsFormulaImages) {
  TempDir dir;
  make_pdf(dir.path() / "paper.pdf");
  spit(dir.path() / "docling.json", formula_doc());
  fs::path out = dir.path() / "out";
  auto r = run_worker({"vessa-desktop", "--paper-engine-worker", "map", (dir.path() / "docling.json").string(),
                       out.string(), "builtin", (dir.path() / "paper.pdf").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "D\n");
  std::string png = slurp(out / "assets" / "formula_1.png");
  // Guards the reads below: the height ends at byte 23.
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // Box 20..60 x 10..30 points grown by 2 points each side, at 3 pixels per point.
  EXPECT_EQ(png_dim(png, 16), 132u);
  // The height follows the same sum: (30 - 10 + 2 * 2) * 3 = 72, and for the width (60 - 20 + 2 *
  // 2) * 3 = 132.
  EXPECT_EQ(png_dim(png, 20), 72u);
  std::string html = slurp(out / "source.html");
  // The alt text is the formula without its equation number: "x = 1 (1)" becomes "x = 1".
  EXPECT_NE(html.find(R"(alt="x = 1" width="132" height="72"/>)"), std::string::npos) << html;
  // The box at the top-left corner is cut at pixel 0.
  std::string corner = slurp(out / "assets" / "formula_2.png");
  // The box 0..10 x 0..5 grows to 12 and 7 on the far sides only, giving 12 * 3 = 36 and 7 * 3 =
  // 21 pixels.
  EXPECT_EQ(png_dim(corner, 16), 36u);
  EXPECT_EQ(png_dim(corner, 20), 21u);
}

TEST(BuiltinMap, FormulaRendererRefusalsAndCache) {
  TempDir dir;
  auto pdf = make_pdf(dir.path() / "p.pdf");
  builtin::PdfFormulaRenderer renderer(pdf);
  // The defaults describe page 1 of the PDF made above, so each call below spells out only what it
  // changes.
  auto req = [](double l, double t, double r, double b, std::uint32_t page = 1, double w = 200, double h = 100) {
    return emit::FormulaRequest{BBox{l, t, r, b, ""}, w, h, page};
  };
  // 100 * 50 = 5000 of 200 * 100 = 20000 square points; the limit itself is still allowed.
  EXPECT_TRUE(renderer(req(0, 0, 100, 50)));     // exactly a quarter of the page
  EXPECT_FALSE(renderer(req(0, 0, 100, 50.1)));  // a little more
  EXPECT_FALSE(renderer(req(10, 10, 10, 20)));   // empty box
  EXPECT_FALSE(renderer(req(1, 1, 2, 2, 0)));    // page 0
  EXPECT_FALSE(renderer(req(1, 1, 2, 2, 1, 0, 100)));
  auto edge = renderer(req(190, 90, 200, 100));
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->width, 36u);  // (190-2)*3 = 564 up to the image's 600
  // The bottom edge is cut in the same way: (90 - 2) * 3 = 264 up to the image's 300.
  EXPECT_EQ(edge->height, 36u);
  // The two accepted requests share one rendering of the page, and the refused ones added none.
  EXPECT_EQ(renderer.pages_rendered(), 1u);

  // A missing or unreadable PDF does not fail in the constructor; each request is simply answered
  // with nothing.
  builtin::PdfFormulaRenderer none(std::nullopt);
  EXPECT_FALSE(none(req(1, 1, 5, 5)));
  builtin::PdfFormulaRenderer junk(std::string("not a pdf"));
  EXPECT_FALSE(junk(req(1, 1, 5, 5)));
}

TEST(BuiltinMap, LanguageRule) {
  struct Case { std::vector<const char*> texts; const char* lang; };
  // One Chinese character against four Latin letters still makes "zh", against five it makes "en".
  // The counts run over the texts together: "数", "ab" and "cde" are one against five. Digits,
  // punctuation, accented letters and kana count for neither side, and a document without texts is
  // "en".
  const Case cases[] = {
      {{"数学公式", "中文"}, "zh"},
      {{}, "en"},
      {{"数abcd"}, "zh"},
      {{"数abcde"}, "en"},
      {{"数", "ab", "cde", "123 ,.; éàü かな"}, "en"},
      {{"数", "éàü かな 123"}, "zh"},
  };
  for (const auto& c : cases) {
    DocBuilder b;
    std::vector<std::string> refs;
    for (const char* t : c.texts) refs.push_back(b.text("text", t));
    auto doc = DoclingDoc::from_json(b.json());
    ASSERT_TRUE(doc) << doc.error();
    // The body is not set yet at this point, so the language is found from the texts alone,
    // without walking the reading order.
    EXPECT_EQ(builtin::detect_language(*doc), c.lang) << (c.texts.empty() ? "" : c.texts[0]);
    if (refs.empty()) continue;  // a document whose body reaches nothing is refused by map
    b.body(refs);
    auto mapped = builtin::map(b.json(), std::nullopt);
    ASSERT_TRUE(mapped) << mapped.error();
    EXPECT_EQ(mapped->language, c.lang) << c.texts[0];
    EXPECT_NE(mapped->contract.html.find(std::string("lang=\"") + c.lang + "\""), std::string::npos);
  }
  // Cut-off JSON gets the same opening words as JSON of the wrong shape.
  auto bad = builtin::map("{", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("解析结果不是 docling 文档格式：", 0), 0u);
}

// A PDF without any text is refused in the window's language, which the job names on the command
// line; without it (an older job runner) the refusal is in Chinese, as the worker said before.
TEST(PaperWorker, RefusalOfATextlessPdfIsSaidInTheWindowsLanguage) {
  TempDir dir;
  const fs::path blank = dir.path() / "blank.pdf";
  {
    // The block ends the maker's life, so the file is complete before the worker opens it.
    paper_test::PdfMaker pdf(blank.string());
    pdf.next_page();
  }
  const std::string english = "Cannot convert this PDF: it has no text layer and no text could be recognised on its pages\n";
  const std::string chinese = "无法解析这份 PDF：它没有文字层，页面上也识别不出文字\n";
  struct Case { std::vector<std::string> language; std::string err; };
  // Case and region do not matter: "EN" and "en-US" both give English. An empty value is treated
  // like a missing switch.
  const Case cases[] = {
      {{"--window-language=en-US"}, english},
      {{"--window-language=EN"}, english},
      {{"--window-language=zh-CN"}, chinese},
      {{"--window-language="}, chinese},
      {{}, chinese},
  };
  for (const auto& c : cases) {
    // The recognition language stays "en" in each case, so a Chinese message shows that the
    // refusal does not take its language from there.
    std::vector<std::string> args = {"vessa-desktop", "--paper-engine-worker", "parse", blank.string(), (dir.path() / "out").string(),
                                     dir.path().string(), "1", "en", ""};
    args.insert(args.end(), c.language.begin(), c.language.end());
    auto r = run_worker(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err) << (c.language.empty() ? "no language" : c.language[0]);
  }
}

// Crops cut ahead on helper threads are the crops the emitter's own renderer cuts: the same images
// under the same names, on pages rendered whole (three formulas or more) and on pages rendered a
// formula at a time, with a formula on a page the PDF lacks given as text either way.
TEST(BuiltinMap, FormulaCropsCutAheadMatchTheOnesCutInTurn) {
  TempDir dir;
  const fs::path path = dir.path() / "formulas.pdf";
  // Pages 1, 3 and 5 reach the three formulas that get a page rendered whole; pages 2 and 4 stay
  // below it.
  const int per_page[] = {4, 1, 3, 2, 5};
  {
    paper_test::PdfMaker pdf(path.string());
    for (int p = 0; p < 5; ++p) {
      if (p > 0) pdf.next_page();
      for (int f = 0; f < per_page[p]; ++f) pdf.text(100, 100 + f * 120, 14, "x = " + std::to_string(p) + " + " + std::to_string(f));
    }
  }
  DocBuilder b;
  std::vector<std::string> body;
  // Six pages are declared but the PDF has five, which gives the last formula a page that cannot
  // be rendered.
  for (std::uint32_t p = 1; p <= 6; ++p) b.page(p, 612, 792);
  for (int p = 0; p < 5; ++p) {
    body.push_back(b.text("text", "Page " + std::to_string(p + 1) + " says what follows."));
    // The page's formulas in reverse: the emitter's order is not the file's.
    for (int f = per_page[p] - 1; f >= 0; --f) {
      // The box begins 16 points above the y the text was drawn at and is 22 high. For f = 1 the
      // text is at 220 and the box runs from 204 to 226.
      const double top = 100 + f * 120 - 16;
      // The extra pair of braces makes "prov" a list with one object in it, the shape the other
      // formulas have in their JSON text.
      nlohmann::json prov = {{"prov", {{{"page_no", p + 1}, {"bbox", {{"l", 96}, {"t", top}, {"r", 200}, {"b", top + 22}}}}}}};
      body.push_back(b.text("formula", "x = " + std::to_string(p) + " + " + std::to_string(f), prov));
    }
  }
  body.push_back(b.text("formula", "z = 0", nlohmann::json::parse(R"({"prov":[{"page_no":6,"bbox":{"l":96,"t":84,"r":200,"b":106}}]})")));
  b.body(body);
  const std::string pdf = slurp(path);
  // One thread and no callback give the reference that the threaded runs are measured against.
  auto alone = builtin::map(b.json(), pdf, nullptr, 1);
  ASSERT_TRUE(alone) << alone.error();
  std::size_t formula_images = 0;
  for (const auto& a : alone->contract.assets) formula_images += a.name.starts_with("formula_");
  // 4 + 1 + 3 + 2 + 5 = 15. The formula on page 6 has no image and is looked for as text on the
  // next line.
  EXPECT_EQ(formula_images, 15u);
  EXPECT_NE(alone->contract.html.find(">z = 0<"), std::string::npos);
  // Sixteen threads are more than there are formulas to cut, so some of them find no work.
  for (unsigned threads : {2u, 4u, 16u}) {
    std::vector<std::uint32_t> pages_seen;
    // The list of pages is filled without a lock, so this relies on map not calling back from two
    // threads at once.
    auto ahead = builtin::map(b.json(), pdf, [&](std::uint32_t page) { pages_seen.push_back(page); }, threads);
    ASSERT_TRUE(ahead) << ahead.error();
    EXPECT_EQ(ahead->contract.html, alone->contract.html) << threads;
    EXPECT_EQ(ahead->contract.warnings, alone->contract.warnings) << threads;
    // Must stop the test on a mismatch, as the loop below indexes both lists with the same i.
    ASSERT_EQ(ahead->contract.assets.size(), alone->contract.assets.size()) << threads;
    for (std::size_t i = 0; i < alone->contract.assets.size(); ++i) {
      EXPECT_EQ(ahead->contract.assets[i].name, alone->contract.assets[i].name);
      // Comparing inside EXPECT_TRUE keeps the raw image bytes out of a failure message, which
      // EXPECT_EQ would print.
      EXPECT_TRUE(ahead->contract.assets[i].bytes == alone->contract.assets[i].bytes) << alone->contract.assets[i].name;
    }
    // Pages are reported once each and in order, however the threads finish, and page 6 is
    // reported although nothing could be cut from it.
    EXPECT_EQ(pages_seen, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6})) << threads;
  }
}

// A page with several formulas is rendered only as far as its expected formulas reach; the crops
// are the whole page's pixels all the same, and a formula outside that part (one not expected) is
// still cut right.
TEST(BuiltinMap, PageRenderedAsFarAsItsFormulasReachCutsTheWholePagesPixels) {
  TempDir dir;
  const fs::path path = dir.path() / "page.pdf";
  {
    paper_test::PdfMaker pdf(path.string());
    for (int f = 0; f < 4; ++f) pdf.text(90 + f * 40, 200 + f * 90, 14, "y = " + std::to_string(f) + "x");
    pdf.text(400, 700, 14, "z = 9");
  }
  // The corner handed in lies 4 points left of and 16 above the drawn text, so (86, 184) belongs
  // to the text at (90, 200).
  auto req = [](double l, double t) { return emit::FormulaRequest{BBox{l, t, l + 80, t + 22, ""}, 612, 792, 1}; };
  const std::vector<emit::FormulaRequest> expected = {req(86, 184), req(126, 274), req(166, 364), req(206, 454)};
  // The expected boxes end at y 454 + 22 = 476, while this one starts at 684, well outside the
  // part they call for.
  const emit::FormulaRequest stray = req(396, 684);
  const std::string pdf = slurp(path);
  builtin::PdfFormulaRenderer whole(pdf), part(pdf);
  // Both renderers are told of five formulas on page 1, the stray included, so they treat the page
  // alike. Only the second also learns where four of them lie.
  whole.expect_formulas({{1, 5}});
  part.expect_formulas({{1, 5}});
  part.expect_crops(expected);
  for (const auto& r : expected) {
    auto a = whole(r), b = part(r);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->width, b->width);
    EXPECT_EQ(a->height, b->height);
    EXPECT_TRUE(a->png == b->png) << r.bbox.l;
  }
  auto a = whole(stray), b = part(stray);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->png == b->png);
  EXPECT_EQ(whole.pages_rendered(), 1u);
  // Still one, although the stray needed pixels from beyond the part first rendered.
  EXPECT_EQ(part.pages_rendered(), 1u);
  EXPECT_TRUE(part.unrendered_pages().empty());
}

// The worker converts in one go (formula crops started at the layout, the JSON written beside the
// emitter); what it answers is what parsing, then mapping the JSON with the PDF answers: the same
// JSON, reader view, assets, warnings and progress, for papers with no, one, and many formulas.
TEST(BuiltinConvert, OneGoIsParseThenMap) {
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> pdfs;
  {
    paper_test::make_paper((dir.path() / "paper.pdf").string(), 3);
    pdfs.emplace_back("generated", slurp(dir.path() / "paper.pdf"));
    paper_test::PdfMaker many((dir.path() / "formulas.pdf").string());
    for (int n = 0; n < 5; ++n) paper_test::paper_page(many, 1, 1);
    // The maker is still alive when its file is read, so the file has to be finished by hand here.
    many.finish();
    pdfs.emplace_back("a formula on every page", slurp(dir.path() / "formulas.pdf"));
  }
  const fs::path root = paper_test::fixture_folder("papers");
  for (const char* name : {"code_and_formula", "normal_4pages"}) {
    // These papers are optional: a missing one is skipped and the generated PDFs still carry the
    // test.
    if (fs::exists(root / (std::string(name) + ".pdf"))) pdfs.emplace_back(name, slurp(root / (std::string(name) + ".pdf")));
  }
  for (const auto& [name, pdf] : pdfs) {
    for (unsigned threads : {1u, 4u}) {
      std::vector<std::string> steps_apart, steps_together, warnings_apart, warnings_together;
      std::mutex lock;
      // The returned callback refers to the list and the mutex declared above, so it must not be
      // kept past this round of the loop. The mutex lets reports arrive from more than one thread.
      auto sink = [&](std::vector<std::string>& steps) {
        return [&](std::uint64_t done, std::uint64_t total) {
          std::lock_guard guard(lock);
          steps.push_back(std::to_string(done) + "/" + std::to_string(total));
        };
      };
      // Crop reports go into the same list as the parsing steps, so the comparison at the end also
      // checks their order relative to each other.
      auto crops = [&](std::vector<std::string>& steps) { return [&](std::uint32_t page) { steps.push_back("crop " + std::to_string(page)); }; };
      auto json = builtin::parse(pdf, "en", sink(steps_apart), &warnings_apart);
      ASSERT_TRUE(json) << name << ": " << json.error();
      auto apart = builtin::map(*json, pdf, crops(steps_apart), threads);
      ASSERT_TRUE(apart) << name << ": " << apart.error();
      auto together = builtin::convert(pdf, "en", sink(steps_together), &warnings_together, {}, crops(steps_together), threads);
      ASSERT_TRUE(together) << name << ": " << together.error();
      EXPECT_TRUE(together->json == *json) << name;
      const PaperContract& a = apart->contract;
      const PaperContract& b = together->mapped.contract;
      EXPECT_EQ(b.html, a.html) << name;
      // Structure and blocks are compared in their written JSON form, which covers the fields that
      // reach the reader's files.
      EXPECT_EQ(structure_json(b.structure), structure_json(a.structure)) << name;
      EXPECT_EQ(blocks_json(b.blocks), blocks_json(a.blocks)) << name;
      EXPECT_EQ(b.warnings, a.warnings) << name;
      EXPECT_EQ(b.title, a.title) << name;
      EXPECT_EQ(b.pages, a.pages) << name;
      EXPECT_EQ(together->mapped.language, apart->language) << name;
      ASSERT_EQ(b.assets.size(), a.assets.size()) << name;
      for (std::size_t i = 0; i < a.assets.size(); ++i) {
        EXPECT_EQ(b.assets[i].name, a.assets[i].name) << name;
        EXPECT_TRUE(b.assets[i].bytes == a.assets[i].bytes) << name << " " << a.assets[i].name;
      }
      EXPECT_EQ(warnings_together, warnings_apart) << name;
      EXPECT_EQ(steps_together, steps_apart) << name;
    }
  }
  // A file that yields nothing is refused in the same words.
  {
    paper_test::PdfMaker blank((dir.path() / "blank.pdf").string());
    blank.next_page();
  }
  const std::string empty = slurp(dir.path() / "blank.pdf");
  // Callbacks and the warnings list may be null. Both routes get the same window language, since
  // the wording of the refusal depends on it.
  auto refused = builtin::convert(empty, "en", nullptr, nullptr, "en-US", nullptr, 4);
  auto refused_apart = builtin::parse(empty, "en", nullptr, nullptr, "en-US");
  ASSERT_FALSE(refused);
  ASSERT_FALSE(refused_apart);
  EXPECT_EQ(refused.error().text(), refused_apart.error().text());
}
