// The converter on pages that are hard to read: right-to-left lines, fonts without Unicode
// mapping, scans, pages too large to render whole, and documents cut short by the time limit.
#include <gtest/gtest.h>

#include <cairo-pdf.h>
#include <cairo.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "converter_score.hpp"
#include "doc_builder.hpp"
#include "core/text.hpp"
#include "paper_engine/builtin.hpp"
#include "paper_engine/converter/bidi.hpp"
#include "paper_engine/converter/converter.hpp"
#include "paper_engine/converter/layout_pages.hpp"
#include "paper_engine/converter/recognise.hpp"
#include "paper_fs.hpp"
#include "pdf_maker.hpp"
#include "scan_maker.hpp"

using namespace vessa::paper_engine;
using nlohmann::json;
using paper_test::DocBuilder;
using paper_test::slurp;
using paper_test::TempDir;
namespace fs = std::filesystem;

namespace {

// The body's texts of a converted document, in order.
std::vector<std::string> body_texts(const std::string& doc_json) {
  std::vector<std::string> out;
  for (const auto& p : paper_test::body_pieces(json::parse(doc_json))) out.push_back(p.text);
  return out;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string all;
  for (const auto& t : texts) all += t + "\n";
  return all;
}

// Code points of a text in reverse: the order in which a PDF producer draws a right-to-left line.
std::string reversed(const std::string& s) {
  auto cps = text::code_points(s);
  std::string out;
  for (auto c = cps.rbegin(); c != cps.rend(); ++c) vessa::core::text::append_utf8(out, *c);
  return out;
}

// Share of the words of `want` found in `got` (as a bag: each found word counts once).
double words_found(const std::string& want, const std::string& got) {
  std::map<std::string, int> bag;
  for (auto& w : paper_test::words_of(got)) ++bag[w];
  std::size_t total = 0, found = 0;
  for (auto& w : paper_test::words_of(want)) {
    ++total;
    auto it = bag.find(w);
    if (it != bag.end() && it->second > 0) --it->second, ++found;
  }
  return total ? static_cast<double>(found) / total : 1.0;
}

}  // namespace

TEST(ConverterScripts, RightToLeftLinesReadInLogicalOrder) {
  struct Case { const char* visual; const char* logical; bool rtl; };
  const Case cases[] = {
      {"Plain Latin text", "Plain Latin text", false},
      {"\xD7\x9D\xD7\x95\xD7\x9C\xD7\xA9", "שלום", true},                       // one Hebrew word drawn left to right
      {"تحسين الإنتاجية", "تحسين الإنتاجية", true},  // the issue's Arabic line, drawn reversed
      {"سنة 2023", "سنة 2023", true},                // numbers stay left to right
      {"صيغة PDF", "صيغة PDF", true},                // a Latin word inside Arabic
      {"لا", "لا", true},                              // lam-alef as two letters drawn reversed
      {"السلام", "السلام", true},
      // The text of a lam-alef ligature glyph as its presentation form, the other glyphs' as letters.
      {"\uFEFB", "لا", true},
      {"م\uFEFCسلا", "السلام", true},
      {"ةيجاتن\uFEF9ا", "الإنتاجية", true},
      {"\uFEE1\uFEFC\uFEB4\uFEDF\uFE8D", "السلام", true},  // every glyph a presentation form
  };
  for (const auto& c : cases) {
    // A right-to-left line as a PDF holds it: characters drawn left to right, numbers and Latin
    // words inside still left to right.
    std::string visual = c.visual;
    if (c.rtl && std::string_view(c.visual) == c.logical) {
      visual.clear();
      std::string run;
      std::vector<std::string> parts;
      for (char32_t ch : text::code_points(c.visual)) {
        std::string one;
        vessa::core::text::append_utf8(one, ch);
        const bool ltr = ch < 0x80 && ch != ' ';
        if (!run.empty() && (ltr != (static_cast<unsigned char>(run[0]) < 0x80 && run[0] != ' '))) parts.push_back(run), run.clear();
        run += one;
      }
      parts.push_back(run);
      for (auto p = parts.rbegin(); p != parts.rend(); ++p) {
        const bool ltr = static_cast<unsigned char>((*p)[0]) < 0x80 && (*p)[0] != ' ';
        visual += ltr ? *p : reversed(*p);
      }
    }
    auto out = converter::logical_order(visual);
    EXPECT_EQ(out.text, c.logical) << c.visual;
    EXPECT_EQ(out.right_to_left, c.rtl) << c.visual;
  }
}

TEST(ConverterScripts, HebrewPageIsOneParagraphInLogicalOrderAndMarkedRightToLeft) {
  TempDir dir;
  const fs::path path = dir.path() / "rtl.pdf";
  const std::vector<std::string> lines = {"שלום לכל הקוראים של המאמר הזה", "והמשך הפסקה באותה השורה הבאה", "והסוף שלה כאן."};
  {
    paper_test::PdfMaker pdf(path.string());
    double y = 100;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Right-aligned lines, the glyphs drawn left to right as the eye sees them.
      cairo_surface_t* probe = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
      cairo_t* cr = cairo_create(probe);
      cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
      cairo_set_font_size(cr, 12);
      cairo_text_extents_t ext;
      const std::string visual = reversed(lines[i]);
      cairo_text_extents(cr, visual.c_str(), &ext);
      cairo_destroy(cr);
      cairo_surface_destroy(probe);
      pdf.text(540 - ext.x_advance, y, 12, visual, false, "DejaVu Sans");
      y += 15;
    }
    pdf.finish();
  }
  auto out = converter::convert(slurp(path), {}, nullptr);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(body_texts(*out), std::vector<std::string>{lines[0] + " " + lines[1] + " " + lines[2]});
  auto mapped = builtin::map(*out, std::nullopt);
  ASSERT_TRUE(mapped) << mapped.error();
  EXPECT_NE(mapped->contract.html.find("dir=\"rtl\""), std::string::npos);
}

// An Arabic line as a shaping producer writes it: the glyphs of the joined forms (DejaVu Sans)
// drawn left to right in visual order, each glyph's text its letters in logical order, so that a
// lam-alef ligature's text is its two letters, lam first.
TEST(ConverterScripts, ArabicLamAlefLigaturesReadInLogicalOrder) {
  struct Glyph { const char* form; const char* text; };
  // "السلام لا الإنتاجية" in logical order, glyph by glyph; nullptr stands for a word space.
  const std::vector<Glyph> logical = {
      {"\uFE8D", "ا"}, {"\uFEDF", "ل"}, {"\uFEB4", "س"}, {"\uFEFC", "لا"}, {"\uFEE1", "م"}, {nullptr, nullptr},
      {"\uFEFB", "لا"}, {nullptr, nullptr},
      {"\uFE8D", "ا"}, {"\uFEF9", "لإ"}, {"\uFEE7", "ن"}, {"\uFE98", "ت"}, {"\uFE8E", "ا"}, {"\uFE9F", "ج"},
      {"\uFEF4", "ي"}, {"\uFE94", "ة"}};
  TempDir dir;
  const fs::path path = dir.path() / "arabic.pdf";
  {
    cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 612, 792);
    cairo_t* cr = cairo_create(surface);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 14);
    double x = 200;
    for (auto g = logical.rbegin(); g != logical.rend(); ++g) {
      if (g->form == nullptr) {
        x += 5;
        continue;
      }
      cairo_glyph_t* glyphs = nullptr;
      int count = 0;
      ASSERT_EQ(cairo_scaled_font_text_to_glyphs(cairo_get_scaled_font(cr), x, 100, g->form, -1, &glyphs, &count, nullptr,
                                                 nullptr, nullptr),
                CAIRO_STATUS_SUCCESS);
      ASSERT_EQ(count, 1);
      cairo_text_extents_t ext;
      cairo_glyph_extents(cr, glyphs, 1, &ext);
      const cairo_text_cluster_t cluster{static_cast<int>(std::string_view(g->text).size()), 1};
      cairo_show_text_glyphs(cr, g->text, -1, glyphs, 1, &cluster, 1, cairo_text_cluster_flags_t{});
      cairo_glyph_free(glyphs);
      x += ext.x_advance;
    }
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
  }
  auto out = converter::convert(slurp(path), {}, nullptr);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(body_texts(*out), std::vector<std::string>{"السلام لا الإنتاجية"});
}

TEST(ConverterScripts, GlyphsWithoutUnicodeAreWarnedAndRecognised) {
  TempDir dir;
  const std::string chinese = "提高生产效率的方法研究";
  // The Chinese line, after some Latin lines when asked, with the CID-keyed font's ToUnicode entry
  // blanked out (same length, so the file's offsets hold): its glyphs then have no Unicode
  // mapping, as with a CID font whose collection tables are missing.
  auto unmapped_pdf = [&](int latin_lines) {
    const fs::path path = dir.path() / ("cid" + std::to_string(latin_lines) + ".pdf");
    {
      paper_test::PdfMaker pdf(path.string());
      for (int i = 0; i < latin_lines; ++i) pdf.text(72, 200 + 14 * i, 10, paper_test::kLorem);
      pdf.text(72, 100, 28, chinese, false, "WenQuanYi Micro Hei");
      pdf.finish();
    }
    std::string bytes = slurp(path);
    const auto type0 = bytes.find("/Subtype /Type0");
    EXPECT_NE(type0, std::string::npos) << "cairo wrote no CID-keyed font";
    const auto to_unicode = bytes.find("/ToUnicode", type0);
    const auto end = bytes.find(" R", to_unicode);
    if (type0 != std::string::npos && to_unicode != std::string::npos && end != std::string::npos) {
      std::fill(bytes.begin() + static_cast<long>(to_unicode), bytes.begin() + static_cast<long>(end) + 2, ' ');
    }
    return bytes;
  };
  const std::string bytes = unmapped_pdf(0);

  // One unmapped glyph run among many readable words is a formula symbol's loss, not the page's.
  std::vector<std::string> quiet;
  auto mostly_latin = converter::convert(unmapped_pdf(3), {}, nullptr, &quiet);
  ASSERT_TRUE(mostly_latin) << mostly_latin.error();
  EXPECT_TRUE(quiet.empty()) << quiet[0];
  EXPECT_NE(joined(body_texts(*mostly_latin)).find("Conversion of documents"), std::string::npos);

  converter::Options plain;
  plain.recognise = false;
  std::vector<std::string> warnings;
  auto silent = converter::convert(bytes, plain, nullptr, &warnings);
  ASSERT_TRUE(silent) << silent.error();  // nothing readable on the page: it is kept as a picture
  EXPECT_EQ(json::parse(*silent)["pictures"].size(), 1u);
  EXPECT_EQ(warnings, (std::vector<std::string>{"第 1 页有字形没有 Unicode 映射，这些文字读不出来",
                                                "第 1 页既没有文字层也识别不出文字，整页作为图片显示"}));

  // With recognition in the engine's OCR language the words come back; in English they do not.
  auto ideographs_read = [&](const char* language, std::vector<std::string>& notes) {
    converter::Options options;
    options.ocr_language = language;
    auto read = converter::convert(bytes, options, nullptr, &notes);
    EXPECT_TRUE(read) << read.error();
    std::string got = read ? joined(body_texts(*read)) : "";
    std::size_t hits = 0;
    for (char32_t c : text::code_points(chinese)) {
      std::string one;
      vessa::core::text::append_utf8(one, c);
      hits += got.find(one) != std::string::npos ? 1 : 0;
    }
    return hits;
  };
  warnings.clear();
  EXPECT_GE(ideographs_read("zh", warnings), 6u);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "第 1 页有字形没有 Unicode 映射，这些文字读不出来（已尽量用文字识别补上）");
  EXPECT_EQ(warnings[1], "第 1 页没有可用的文字层，文字由文字识别得出，可能有误");
  warnings.clear();
  EXPECT_LE(ideographs_read("en", warnings), 1u);
}

TEST(ConverterScripts, OcrLanguageSettingNamesTesseractData) {
  struct Case { const char* setting; const char* tesseract; };
  const Case cases[] = {{"en", "eng"}, {"zh", "chi_sim"}, {"en,zh", "eng+chi_sim"}, {"eng+chi_sim", "eng+chi_sim"},
                        {"ch_sim", "chi_sim"}, {"", "eng"}, {"../etc", "eng"}, {"en+en", "eng"}, {"de", "deu"}};
  for (const auto& c : cases) EXPECT_EQ(converter::tesseract_languages(c.setting), c.tesseract) << c.setting;
}

TEST(ConverterScans, ScannedPagesAreRecognisedThroughTheSameSteps) {
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> papers;  // name, text-layer PDF
  paper_test::make_paper((dir.path() / "gen.pdf").string(), 2);
  papers.emplace_back("generated", slurp(dir.path() / "gen.pdf"));
  const fs::path root = paper_test::fixture_folder("papers");
  if (fs::is_directory(root)) {
    papers.emplace_back("2305.03393v1-pg9", slurp(root / "2305.03393v1-pg9.pdf"));
  } else {
    auto [beside, from_worktree] = paper_test::fixture_places("papers");
    std::printf("[scan] no fixture papers at %s or %s: the generated paper only\n", beside.c_str(), from_worktree.c_str());
  }
  for (const auto& [name, pdf] : papers) {
    auto text_layer = converter::convert(pdf, {}, nullptr);
    ASSERT_TRUE(text_layer) << name;
    std::vector<std::string> warnings;
    auto scan = converter::convert(paper_test::scanned(pdf, dir.path() / (name + ".scan.pdf"), 300), {}, nullptr, &warnings);
    ASSERT_TRUE(scan) << name << ": " << scan.error();
    const double share = words_found(joined(body_texts(*text_layer)), joined(body_texts(*scan)));
    std::printf("[scan] %s: %.3f of the text layer's words recognised\n", name.c_str(), share);
    EXPECT_GE(share, 0.95) << name;
    ASSERT_FALSE(warnings.empty()) << name;
    EXPECT_NE(warnings.back().find("文字由文字识别得出"), std::string::npos) << warnings.back();
    if (name == "generated") {  // the structure steps ran on the recognised words
      auto pieces = paper_test::body_pieces(json::parse(*scan));
      ASSERT_FALSE(pieces.empty());
      EXPECT_EQ(pieces[0].label, "title");
      EXPECT_EQ(pieces[0].text, "Reading Order in Converted Papers");
    }
  }
}

TEST(ConverterScans, UnreadablePageBecomesAPictureAndAnEmptyDocumentSaysWhy) {
  TempDir dir;
  const fs::path photo = dir.path() / "photo.pdf";
  {
    paper_test::PdfMaker pdf(photo.string());
    pdf.picture(0, 0, 612, 792);  // a full-page image without a single letter
    pdf.finish();
  }
  std::vector<std::string> warnings;
  auto out = converter::convert(slurp(photo), {}, nullptr, &warnings);
  ASSERT_TRUE(out) << out.error();
  json doc = json::parse(*out);
  ASSERT_EQ(doc["pictures"].size(), 1u);
  EXPECT_EQ(doc["pictures"][0]["image"]["uri"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
  EXPECT_EQ(warnings, std::vector<std::string>{"第 1 页既没有文字层也识别不出文字，整页作为图片显示"});
  // The worker's mapping step takes it (it used to refuse a body without content).
  EXPECT_TRUE(builtin::map(*out, slurp(photo)));

  const fs::path blank = dir.path() / "blank.pdf";
  {
    paper_test::PdfMaker pdf(blank.string());
    pdf.next_page();
    pdf.finish();
  }
  auto nothing = builtin::parse(slurp(blank), "en", nullptr);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "无法解析这份 PDF：它没有文字层，页面上也识别不出文字");
}

// Pages read ahead on helper threads come out as read one after the other: the same document, each
// page reported once and in order, whatever the number of helpers (more than the pages included).
// A part of a page rendered alone holds the very pixels of the whole page's image there, at the
// place it names, cut to the page; a region beside the page or empty has none.
TEST(ConverterRendering, RegionOfAPageHoldsTheWholePagesPixels) {
  TempDir dir;
  const fs::path path = dir.path() / "r.pdf";
  {
    cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 200, 100);
    cairo_t* cr = cairo_create(surface);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 11);
    cairo_move_to(cr, 12, 30);
    cairo_show_text(cr, "Name Pages Score");
    cairo_set_line_width(cr, 0.7);
    cairo_move_to(cr, 10.3, 36.6);
    cairo_line_to(cr, 199.5, 36.6);  // a rule up to the right edge
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0.3, 0.5, 0.2);
    cairo_rectangle(cr, 150, 70, 60, 40);  // a band past the bottom right corner
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
  auto pdf = converter::PdfFile::open(slurp(path));
  ASSERT_TRUE(pdf) << pdf.error();
  constexpr double kScale = 2;
  auto whole = (*pdf)->render_grey(1, kScale);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->width, 400);
  ASSERT_EQ(whole->height, 200);
  struct Case {
    const char* name;
    converter::Rect region;
    int left, top, right, bottom;  // the pixels expected, inclusive
  };
  const Case cases[] = {
      {"inside", {10.3, 20.7, 90.2, 40.9}, 20, 41, 180, 81},
      {"past the top left", {-15, -5, 40, 30}, 0, 0, 80, 60},
      {"past the bottom right", {140, 60.2, 260, 140}, 280, 120, 399, 199},
      {"the page", {0, 0, 200, 100}, 0, 0, 399, 199},
  };
  for (const auto& c : cases) {
    auto part = (*pdf)->render_grey(1, kScale, c.region);
    ASSERT_TRUE(part) << c.name;
    EXPECT_EQ(part->left, c.left) << c.name;
    EXPECT_EQ(part->top, c.top) << c.name;
    ASSERT_EQ(part->width, c.right - c.left + 1) << c.name;
    ASSERT_EQ(part->height, c.bottom - c.top + 1) << c.name;
    std::size_t differ = 0, dark = 0;
    for (int y = 0; y < part->height; ++y) {
      for (int x = 0; x < part->width; ++x) {
        const auto px = part->pixels[static_cast<std::size_t>(y) * part->width + x];
        differ += px != whole->pixels[static_cast<std::size_t>(part->top + y) * whole->width + part->left + x];
        dark += px < 200;
      }
    }
    EXPECT_EQ(differ, 0u) << c.name;
    EXPECT_GT(dark, 0u) << c.name;  // each region holds some of the drawing
  }
  for (const converter::Rect& nothing : {converter::Rect{210, 10, 260, 50}, converter::Rect{10, -40, 50, -2}, converter::Rect{30, 30, 30, 60}}) {
    EXPECT_FALSE((*pdf)->render_grey(1, kScale, nothing)) << nothing.l << "," << nothing.t;
  }
  EXPECT_FALSE((*pdf)->render_grey(2, kScale, converter::Rect{0, 0, 50, 50}));  // no such page
}

// The ink counted per cell, and the part of it on no long straight run (a rule), is what each
// pixel's own runs say, for masks of any width (the rows are taken sixteen pixels at a time, then
// one by one), runs just short of or at the length, at the edges, and runs longer than a byte
// counts.
TEST(ConverterRendering, InkOnRulesIsToldFromFreeInkPixelByPixel) {
  struct Mask {
    int w, h;
    std::vector<std::uint8_t> px;
    void set(int x, int y) { px[static_cast<std::size_t>(y) * w + x] = 1; }
  };
  auto blank = [](int w, int h) { return Mask{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h, 0)}; };
  struct Case {
    const char* name;
    Mask mask;
    int run_len, cell;
  };
  std::vector<Case> cases;
  {
    Mask m = blank(37, 29);
    for (int x = 2; x < 2 + 9; ++x) m.set(x, 3);    // one short of a rule
    for (int x = 20; x < 30; ++x) m.set(x, 3);      // a rule
    for (int y = 5; y < 14; ++y) m.set(33, y);      // one short
    for (int y = 19; y < 29; ++y) m.set(35, y);     // a rule down to the bottom edge
    for (int x = 27; x < 37; ++x) m.set(x, 28);     // and one along it to the right edge
    for (int k = 0; k < 12; ++k) m.set(4 + k, 10 + k);  // a slanted stroke
    cases.push_back({"rules and strokes", m, 10, 6});
  }
  {
    Mask m = blank(53, 40);
    for (int y = 0; y < 40; ++y) {
      for (int x = 0; x < 53; ++x) {
        if ((x * 7 + y * 13) % 11 < 4 || (x > 30 && x < 34) || y == 17) m.set(x, y);
      }
    }
    cases.push_back({"dense ink with bars", m, 6, 4});
  }
  {
    Mask m = blank(18, 300);
    for (int y = 0; y < 299; ++y) m.set(1, y);   // one short of a run longer than 255
    for (int y = 0; y < 300; ++y) m.set(16, y);  // the run, the page's height
    for (int y = 10; y < 280; ++y) m.set(9, y);  // long, but short of the run
    cases.push_back({"runs past a byte's count", m, 300, 8});
  }
  for (const auto& c : cases) {
    const Mask& m = c.mask;
    auto at = [&](int x, int y) { return m.px[static_cast<std::size_t>(y) * m.w + x] != 0; };
    auto run = [&](int x, int y, int dx, int dy) {
      int n = 1;
      for (int k = 1; x + k * dx >= 0 && x + k * dx < m.w && y + k * dy >= 0 && y + k * dy < m.h && at(x + k * dx, y + k * dy); ++k) ++n;
      for (int k = 1; x - k * dx >= 0 && x - k * dx < m.w && y - k * dy >= 0 && y - k * dy < m.h && at(x - k * dx, y - k * dy); ++k) ++n;
      return n;
    };
    const int cols = (m.w + c.cell - 1) / c.cell, rows = (m.h + c.cell - 1) / c.cell;
    std::vector<int> ink(static_cast<std::size_t>(cols) * rows, 0), free(ink.size(), 0);
    for (int y = 0; y < m.h; ++y) {
      for (int x = 0; x < m.w; ++x) {
        if (!at(x, y)) continue;
        const std::size_t cell = static_cast<std::size_t>(y / c.cell) * cols + x / c.cell;
        ++ink[cell];
        if (run(x, y, 1, 0) < c.run_len && run(x, y, 0, 1) < c.run_len) ++free[cell];
      }
    }
    const auto counted = converter::count_ink(m.px.data(), m.w, m.h, c.run_len, c.cell);
    EXPECT_EQ(counted.cols, cols) << c.name;
    EXPECT_EQ(counted.rows, rows) << c.name;
    EXPECT_EQ(counted.ink, ink) << c.name;
    EXPECT_EQ(counted.free, free) << c.name;
  }
  // The ink threshold holds at every place of a row, the last ones too.
  std::vector<std::uint8_t> grey(35), mask(35, 7);
  for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 139 : (i % 3 == 1 ? 140 : (i * 37) % 256));
  converter::ink_mask(grey.data(), grey.size(), mask.data());
  for (std::size_t i = 0; i < grey.size(); ++i) EXPECT_EQ(mask[i], grey[i] < 140 ? 1 : 0) << i;
}

// Pages are read ahead and laid out on threads, and the pictures' images made on them: any count
// gives the same document, with every table, picture and formula of its pages.
TEST(ConverterLimits, PagesReadAheadOnThreadsGiveTheSameDocument) {
  TempDir dir;
  {
    // Every third page has a table, a formula and a picture (and so asks for renders); the last
    // has six pictures, whose images may be made on as many threads.
    paper_test::PdfMaker pdf((dir.path() / "p.pdf").string());
    for (int n = 0; n < 12; ++n) paper_test::paper_page(pdf, n % 3 + 1, 3);
    pdf.text(72, 60, 10, "Six pictures follow on this page.");
    for (int k = 0; k < 6; ++k) pdf.picture(72 + (k % 2) * 240.5, 100 + (k / 2) * 150.25, 180 + k * 3.3, 110 - k * 2.7);
    pdf.next_page();
    pdf.finish();
  }
  const std::string bytes = slurp(dir.path() / "p.pdf");
  std::vector<std::uint32_t> in_order(13);
  for (std::uint32_t i = 0; i < 13; ++i) in_order[i] = i + 1;
  std::optional<std::string> alone;
  for (unsigned threads : {0u, 1u, 3u, 16u}) {
    converter::Options options;
    options.reading_threads = threads;
    std::vector<std::uint32_t> pages;
    auto out = converter::convert(bytes, options, [&](std::uint32_t d, std::uint32_t) { pages.push_back(d); });
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(pages, in_order) << threads;
    if (!alone) alone = *out;
    EXPECT_EQ(*out, *alone) << threads << " threads";
  }
  const json doc = json::parse(*alone);
  ASSERT_EQ(doc["pictures"].size(), 4u + 6u);
  std::set<std::string> images;
  for (const auto& p : doc["pictures"]) {
    ASSERT_TRUE(p.contains("image")) << p.dump();
    images.insert(p["image"].dump());
  }
  EXPECT_EQ(images.size(), 1u + 6u) << "each picture of its own size has its own image";
  EXPECT_EQ(doc["tables"].size(), 4u);
}

TEST(ConverterLimits, TimeLimitKeepsThePagesReadAndSaysSo) {
  TempDir dir;
  paper_test::make_paper((dir.path() / "p.pdf").string(), 3);
  converter::Options options;
  options.time_limit = std::chrono::milliseconds(0);
  std::vector<std::string> warnings;
  std::vector<std::uint32_t> pages;
  auto out = converter::convert(slurp(dir.path() / "p.pdf"), options, [&](std::uint32_t d, std::uint32_t) { pages.push_back(d); }, &warnings);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(pages, std::vector<std::uint32_t>{1});
  EXPECT_NE(joined(body_texts(*out)).find("Section 1 opens here"), std::string::npos);
  EXPECT_EQ(joined(body_texts(*out)).find("Section 2 opens here"), std::string::npos);
  EXPECT_EQ(warnings, std::vector<std::string>{"转换超过了 0 秒的时限，只转换了前 1 页（共 3 页）"});
}

TEST(BuiltinMap, FormulasOnPagesTooLargeToHoldAreCutOrGivenAsTextWithAWarning) {
  TempDir dir;
  const fs::path path = dir.path() / "poster.pdf";
  {
    // Four pages of 7,700 points (a poster), a black box where the formula lies.
    cairo_surface_t* s = cairo_pdf_surface_create(path.c_str(), 7700, 7700);
    cairo_t* cr = cairo_create(s);
    for (int i = 0; i < 4; ++i) {
      cairo_set_source_rgb(cr, 0, 0, 0);
      cairo_rectangle(cr, 100, 100, 40, 20);
      cairo_fill(cr);
      cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_finish(s);
    cairo_surface_destroy(s);
  }
  const std::string pdf = slurp(path);
  builtin::PdfFormulaRenderer renderer(pdf);
  auto req = [](double l, double t, double r, double b, std::uint32_t page) {
    return emit::FormulaRequest{BBox{l, 7700 - t, r, 7700 - b, "BOTTOMLEFT"}, 7700, 7700, page};
  };
  for (std::uint32_t page = 1; page <= 4; ++page) {
    auto img = renderer(req(100, 100, 140, 120, page));
    ASSERT_TRUE(img) << page;
    EXPECT_EQ(img->width, 132u);  // (40 + 4) points at 3 pixels
    EXPECT_EQ(img->height, 72u);
  }
  EXPECT_EQ(renderer.pages_rendered(), 0u);  // no page was rendered whole
  // A formula whose own image would not fit in memory gets none, and its page is named.
  EXPECT_FALSE(renderer(req(100, 100, 3000, 2000, 2)));
  EXPECT_EQ(renderer.unrendered_pages(), std::vector<std::uint32_t>{2});

  DocBuilder b;
  b.page(1, 7700, 7700);
  auto big = b.text("formula", "x = 1", json::parse(R"({"prov":[{"page_no":1,"bbox":{"l":100,"t":7600,"r":3000,"b":5700,"coord_origin":"BOTTOMLEFT"}}]})"));
  b.body({b.text("text", "Some words."), big});
  auto mapped = builtin::map(b.json(), pdf);
  ASSERT_TRUE(mapped) << mapped.error();
  EXPECT_EQ(mapped->contract.warnings, std::vector<std::string>{"第 1 页无法渲染，页上的公式以文字显示"});
  EXPECT_TRUE(mapped->contract.assets.empty());
}

// A converter document comes from outside (a remote service's answer, a file a user placed): one
// nested a hundred thousand levels deep, in a known key or an unknown one, is refused with the
// reader's limit, never read by recursion as deep as the input.
TEST(BuiltinMap, DeeplyNestedOutsideDocumentIsRefusedWithoutRecursion) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  DocBuilder b;
  b.body({b.text("text", "Some words.")});
  std::string doc = b.json();
  for (const char* key : {"\"extra\":", "\"furniture\":"}) {
    std::string nested = "{" + std::string(key) + deep + "," + doc.substr(1);
    auto mapped = builtin::map(nested, std::nullopt);
    ASSERT_FALSE(mapped) << key;
    EXPECT_EQ(mapped.error().rfind("解析结果不是 docling 文档格式：", 0), 0u) << mapped.error();
    EXPECT_NE(mapped.error().find("recursion limit exceeded"), std::string::npos) << mapped.error();
  }
}
