// A page's structure from small generated pages: what stands in cells is a table only when it is
// one, captions and headings are told apart from the body.
#include <cairo-pdf.h>
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "paper_engine/converter/converter.hpp"
#include "paper_fs.hpp"
#include "pdf_maker.hpp"

using namespace vessa::paper_engine;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

json convert_page(const std::function<void(paper_test::PdfMaker&)>& draw) {
  paper_test::TempDir dir;
  const fs::path path = dir.path() / "page.pdf";
  {
    paper_test::PdfMaker pdf(path.string());
    draw(pdf);
  }
  auto out = converter::convert(paper_test::slurp(path), {}, nullptr);
  EXPECT_TRUE(out) << (out ? "" : out.error());
  return out ? json::parse(*out) : json::object();
}

std::vector<std::string> texts_labelled(const json& doc, const std::string& label) {
  std::vector<std::string> out;
  for (const auto& t : doc.value("texts", json::array())) {
    if (t.value("label", "") == label) out.push_back(t.value("text", ""));
  }
  return out;
}

std::string all_cells(const json& doc) {
  std::string out;
  for (const auto& t : doc.value("tables", json::array())) {
    for (const auto& c : t["data"]["table_cells"]) out += c.value("text", "") + "|";
  }
  return out;
}

// Short lines of many short words, as in a list or a narrow paragraph.
const char* kSentences[] = {
    "one of the lines is set in short words",
    "and so is the next one of the lines",
    "as the list goes on in words of a kind",
    "that a line of its own can hold all of",
    "and its words belong to the prose here",
    "for a line is no row of a grid at all",
    "and the last of the lines ends it so",
};
}  // namespace

// Things set in cells that are no table: prose beside a margin's line numbers, a ruler's tick
// labels, the pieces of a display formula set in a math font.
TEST(ConverterStructure, CellsThatAreNoTable) {
  struct Case {
    const char* name;
    std::function<void(paper_test::PdfMaker&)> draw;
    std::string expect_in_text;
  };
  const std::vector<Case> cases = {
      {"line numbers beside prose",
       [](paper_test::PdfMaker& pdf) {
         double y = pdf.paragraph(90, 80, 460, 10, paper_test::kLorem) + 10;
         int n = 41;
         for (const char* s : kSentences) {
           pdf.text(40, y, 8, std::to_string(n++));
           pdf.text(90, y, 9, s);
           y += 12;
         }
       },
       "its words belong to the prose"},
      {"line numbers beside short lines",
       [](paper_test::PdfMaker& pdf) {
         double y = pdf.paragraph(90, 80, 460, 10, paper_test::kLorem) + 10;
         const char* lines[] = {"Greg Schwarz, August Muench", "American Astronomical Society", "1667 K Street NW, Suite 800",
                                "Washington, DC 20006, USA",   "Leiden University",             "TeXnology Inc.",
                                "IOP Publishing, Washington"};
         int n = 3;
         for (const char* s : lines) {
           pdf.text(40, y, 8, std::to_string(n++));
           pdf.text(200, y, 9, s);
           y += 12;
         }
       },
       "American Astronomical Society"},
      {"a ruler's tick labels",
       [](paper_test::PdfMaker& pdf) {
         // Inches by fives beside centimetres by ones, as a printer's test page draws them.
         for (int k = 0; k < 9; ++k) {
           const double y = 40 + k * 7.5;
           pdf.text(476, y, 7, std::to_string(9 - k));
           if (k % 2 == 1) pdf.text(330, y, 7, std::to_string(25 - 5 * ((k + 1) / 2)));
         }
         pdf.paragraph(90, 140, 420, 10, paper_test::kLorem);
       },
       ""},
      {"formula pieces",
       [](paper_test::PdfMaker& pdf) {
         pdf.paragraph(72, 100, 460, 10, paper_test::kLorem);
         const char* math = "DejaVu Math TeX Gyre";
         const char* rows[4][3] = {{"∑", "∫", "∂"}, {"A = B", "x dx", "(1)"}, {"i=0", "0", "∂t"}, {"n", "y dy", "z"}};
         for (int r = 0; r < 4; ++r) {
           for (int c = 0; c < 3; ++c) pdf.text(150 + c * 90, 160 + r * 12, 10, rows[r][c], false, math);
         }
         pdf.paragraph(72, 230, 460, 10, paper_test::kLorem);
       },
       ""},
  };
  for (const auto& c : cases) {
    json doc = convert_page(c.draw);
    EXPECT_EQ(doc.value("tables", json::array()).size(), 0u) << c.name << ": " << all_cells(doc);
    if (!c.expect_in_text.empty()) {
      bool found = false;
      for (const auto& t : texts_labelled(doc, "text")) found = found || t.find(c.expect_in_text) != std::string::npos;
      EXPECT_TRUE(found) << c.name;
    }
  }
}

// A table without any rule stays a table, and a caption on the row above it (with a running head
// on the same row) stays a caption instead of becoming its header.
TEST(ConverterStructure, RulelessTableKeepsItsCaptionApart) {
  json doc = convert_page([](paper_test::PdfMaker& pdf) {
    pdf.paragraph(72, 80, 460, 10, paper_test::kLorem);
    pdf.text(200, 140, 9, "Table 1. Facts about the first objects");
    pdf.text(450, 140, 9, "Smith et al.");
    const char* cells[5][4] = {{"Name", "Kind", "Distance", "Sky"},
                               {"M1", "remnant", "2", "Taurus"},
                               {"M2", "globular", "11.5", "Aquarius"},
                               {"M3", "globular", "10.4", "Canes"},
                               {"M6", "open", "0.31", "Scorpius"}};
    for (int r = 0; r < 5; ++r) {
      for (int c = 0; c < 4; ++c) pdf.text(150 + c * 80, 160 + r * 13, 9, cells[r][c]);
    }
    pdf.paragraph(72, 250, 460, 10, paper_test::kLorem);
  });
  ASSERT_EQ(doc.value("tables", json::array()).size(), 1u);
  const auto& data = doc["tables"][0]["data"];
  EXPECT_EQ(data.value("num_cols", 0), 4);
  EXPECT_EQ(data.value("num_rows", 0), 5);
  EXPECT_EQ(all_cells(doc).find("Facts"), std::string::npos) << all_cells(doc);
  auto captions = texts_labelled(doc, "caption");
  ASSERT_EQ(captions.size(), 1u);
  EXPECT_TRUE(captions[0].starts_with("Table 1. Facts about the first objects")) << captions[0];
  EXPECT_EQ(doc["tables"][0]["captions"].size(), 1u);
}

// A section's number and title standing apart on the row under a table: the heading, larger and
// bold, closes the table; a table's own rows of numbers and names in its face stay its rows.
TEST(ConverterStructure, NumberedHeadingUnderATableIsNoRowOfIt) {
  struct Case {
    const char* name;
    double size;
    bool bold;
    bool heading;  // is the row under the table the next section's heading?
  };
  const Case cases[] = {{"larger and bold", 12, true, true}, {"bold", 9, true, true}, {"the table's own face", 9, false, false}};
  for (const auto& c : cases) {
    json doc = convert_page([&](paper_test::PdfMaker& pdf) {
      pdf.paragraph(72, 80, 460, 10, paper_test::kLorem);
      pdf.text(200, 140, 9, "Table 1. Planets and their moons");
      const char* cells[4][2] = {{"Moons", "Planet"}, {"2", "Mars"}, {"1", "Earth"}, {"95", "Jupiter"}};
      for (int r = 0; r < 4; ++r) {
        for (int k = 0; k < 2; ++k) pdf.text(72 + k * 40, 160 + r * 13, 9, cells[r][k]);
      }
      // The number stands further from its title than a word space, as a section's number does.
      pdf.text(88, 160 + 3 * 13 + 20, c.size, "4", c.bold);
      pdf.text(112, 160 + 3 * 13 + 20, c.size, "Results", c.bold);
      pdf.paragraph(72, 250, 460, 10, paper_test::kLorem);
    });
    ASSERT_EQ(doc.value("tables", json::array()).size(), 1u) << c.name;
    const auto heads = texts_labelled(doc, "section_header");
    const bool headed = std::find(heads.begin(), heads.end(), "4 Results") != heads.end();
    EXPECT_EQ(headed, c.heading) << c.name;
    EXPECT_EQ(all_cells(doc).find("Results") == std::string::npos, c.heading) << c.name << ": " << all_cells(doc);
    EXPECT_EQ(doc["tables"][0]["data"].value("num_rows", 0), c.heading ? 4 : 5) << c.name;
  }
}

namespace {

// A page drawn with cairo itself, for faces PdfMaker does not offer (italics).
json convert_cairo_page(const std::function<void(cairo_t*)>& draw) {
  paper_test::TempDir dir;
  const fs::path path = dir.path() / "page.pdf";
  cairo_surface_t* surface = cairo_pdf_surface_create(path.string().c_str(), 612, 792);
  cairo_t* cr = cairo_create(surface);
  draw(cr);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  auto out = converter::convert(paper_test::slurp(path), {}, nullptr);
  EXPECT_TRUE(out) << (out ? "" : out.error());
  return out ? json::parse(*out) : json::object();
}

void show(cairo_t* cr, double x, double y, double size, const std::string& s, cairo_font_slant_t slant = CAIRO_FONT_SLANT_NORMAL,
          cairo_font_weight_t weight = CAIRO_FONT_WEIGHT_NORMAL) {
  cairo_select_font_face(cr, "DejaVu Serif", slant, weight);
  cairo_set_font_size(cr, size);
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, s.c_str());
}

// Lines of upright body text from `y`, `width` points wide; answers the baseline after them.
double body_lines(cairo_t* cr, double x, double y, int lines, const char* words) {
  for (int i = 0; i < lines; ++i, y += 12.5) show(cr, x, y, 10, words);
  return y;
}

}  // namespace

// Front-matter heads set side by side or one under the other are headings of their own; a short
// italic line between upright paragraphs is a heading, an italic sentence inside the text is not.
TEST(ConverterStructure, FrontMatterHeadsAndItalicHeads) {
  const char* words = "The text of the paper reads on in words of its own";
  struct Case {
    const char* name;
    std::function<void(cairo_t*)> draw;
    std::vector<std::string> heads;
  };
  const auto bold = CAIRO_FONT_WEIGHT_BOLD;
  const auto upright = CAIRO_FONT_SLANT_NORMAL;
  const std::vector<Case> cases = {
      {"side by side",
       [&](cairo_t* cr) {
         show(cr, 60, 100, 10, "ABSTRACT", upright, bold);
         show(cr, 320, 100, 10, "KEYWORDS", upright, bold);
         body_lines(cr, 60, 116, 6, words);
         body_lines(cr, 320, 116, 6, words);
       },
       {"ABSTRACT", "KEYWORDS"}},
      {"one under the other",
       [&](cairo_t* cr) {
         show(cr, 60, 100, 10, "ABSTRACT", upright, bold);
         show(cr, 60, 112, 10, "CCS CONCEPTS", upright, bold);
         body_lines(cr, 60, 128, 6, words);
       },
       {"ABSTRACT", "CCS CONCEPTS"}},
      {"wrapped numbered head ending in a front-matter word",
       [&](cairo_t* cr) {
         body_lines(cr, 60, 80, 3, words);
         show(cr, 60, 130, 10, "8 CCS CONCEPTS AND USER-DEFINED", upright, bold);
         show(cr, 60, 142, 10, "KEYWORDS", upright, bold);
         body_lines(cr, 60, 158, 4, words);
       },
       {"8 CCS CONCEPTS AND USER-DEFINED KEYWORDS"}},
      {"italic head",
       [&](cairo_t* cr) {
         double y = body_lines(cr, 60, 80, 4, words);
         show(cr, 60, y + 10, 10, "Measuring the response", CAIRO_FONT_SLANT_ITALIC);
         body_lines(cr, 60, y + 23, 4, words);
         // An italic sentence set inside the running text stays text.
         show(cr, 60, y + 23 + 50, 10, "Words in italics here are only stressed", CAIRO_FONT_SLANT_ITALIC);
         body_lines(cr, 60, y + 23 + 62.5, 3, words);
       },
       {"Measuring the response"}},
  };
  for (const auto& c : cases) {
    const json doc = convert_cairo_page(c.draw);
    std::string all;
    for (const auto& t : doc.value("texts", json::array())) all += t.value("label", "") + ": " + t.value("text", "") + "\n";
    EXPECT_EQ(texts_labelled(doc, "section_header"), c.heads) << c.name << "\n" << all;
  }
}

// A caption is known by its label's form, and goes with the nearest float of the kind it names
// even where a float of the other kind stands nearer.
TEST(ConverterStructure, CaptionsByLabelAndKind) {
  struct Case {
    const char* caption;
    const char* font;
    const char* goes_to;  // "pictures" or "tables"
  };
  const Case cases[] = {
      {"Figure 3: A blue picture of the results.", "DejaVu Serif", "pictures"},
      {"Fig. 1-2 A blue picture of the results", "DejaVu Serif", "pictures"},
      {"图 1 系统结构示意", "WenQuanYi Micro Hei", "pictures"},
      {"그림 2 결과 비교", "WenQuanYi Micro Hei", "pictures"},
  };
  for (const auto& c : cases) {
    json doc = convert_page([&](paper_test::PdfMaker& pdf) {
      pdf.paragraph(72, 80, 460, 10, paper_test::kLorem);
      const char* cells[4][3] = {{"Name", "Pages", "Score"}, {"alpha", "12", "0.91"}, {"beta", "7", "0.85"}, {"gamma", "30", "0.77"}};
      for (int r = 0; r < 4; ++r) {
        for (int col = 0; col < 3; ++col) pdf.text(120 + col * 110, 130 + r * 15, 10, cells[r][col]);
      }
      // The caption stands 12 points under the table and 20 over the picture.
      pdf.text(120, 206, 9, c.caption, false, c.font);
      pdf.picture(200, 226, 160, 90);
      pdf.paragraph(72, 350, 460, 10, paper_test::kLorem);
    });
    ASSERT_EQ(doc.value("tables", json::array()).size(), 1u) << c.caption;
    ASSERT_EQ(doc.value("pictures", json::array()).size(), 1u) << c.caption;
    EXPECT_EQ(doc[c.goes_to][0]["captions"].size(), 1u) << c.caption;
    const char* other = std::string(c.goes_to) == "pictures" ? "tables" : "pictures";
    EXPECT_EQ(doc[other][0]["captions"].size(), 0u) << c.caption;
  }
}

namespace {

// Upright paragraphs above and below what `middle` draws between y = 200 and 400.
json page_around(const std::function<void(cairo_t*)>& middle) {
  return convert_cairo_page([&](cairo_t* cr) {
    body_lines(cr, 72, 80, 8, "The text of the paper reads on in words of its own, a line of prose.");
    cairo_set_source_rgb(cr, 0, 0, 0);
    middle(cr);
    body_lines(cr, 72, 430, 8, "The text of the paper reads on in words of its own, a line of prose.");
  });
}

// Every word of the body's texts.
std::string text_words(const json& doc) {
  std::string out;
  for (const auto& t : doc.value("texts", json::array())) out += t.value("text", "") + " ";
  return out;
}

}  // namespace

// A plot drawn with lines and curves is a picture with its tick labels inside it, neither a table
// nor text, and so is a small diagram with only a few labels; a grid of ruled cells stays a table.
TEST(ConverterStructure, DrawnFiguresKeepTheirLabels) {
  json plot = page_around([](cairo_t* cr) {
    cairo_set_line_width(cr, 1);
    cairo_move_to(cr, 150, 210);  // axes
    cairo_line_to(cr, 150, 360);
    cairo_line_to(cr, 420, 360);
    cairo_stroke(cr);
    cairo_move_to(cr, 150, 350);  // a curve
    for (int i = 0; i <= 54; ++i) cairo_line_to(cr, 150 + i * 5, 350 - 120 * std::sin(i / 54.0 * 3.1) * (1 - i / 120.0));
    cairo_stroke(cr);
    for (int i = 0; i < 5; ++i) {
      const double x = 150 + i * 65;
      show(cr, x - 4, 374, 8, std::to_string(i * 5));  // tick labels under the x axis
      show(cr, 124, 360 - i * 35 + 3, 8, std::to_string(i) + ".0");
    }
    show(cr, 260, 390, 8, "seconds");
  });
  EXPECT_EQ(plot.value("tables", json::array()).size(), 0u) << all_cells(plot);
  EXPECT_EQ(plot.value("pictures", json::array()).size(), 1u);
  EXPECT_EQ(text_words(plot).find("seconds"), std::string::npos) << text_words(plot);
  EXPECT_EQ(text_words(plot).find("3.0"), std::string::npos) << text_words(plot);

  json ruled = page_around([](cairo_t* cr) {
    cairo_set_line_width(cr, 0.6);
    for (int r = 0; r <= 4; ++r) {
      cairo_move_to(cr, 140, 210 + r * 18);
      cairo_line_to(cr, 440, 210 + r * 18);
    }
    for (int c = 0; c <= 3; ++c) {
      cairo_move_to(cr, 140 + c * 100, 210);
      cairo_line_to(cr, 140 + c * 100, 282);
    }
    cairo_stroke(cr);
    const char* cells[4][3] = {{"Name", "Pages", "Score"}, {"alpha", "12", "0.91"}, {"beta", "7", "0.85"}, {"gamma", "30", "0.77"}};
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 3; ++c) show(cr, 150 + c * 100, 223 + r * 18, 9, cells[r][c]);
    }
  });
  EXPECT_EQ(ruled.value("tables", json::array()).size(), 1u) << text_words(ruled);
  EXPECT_EQ(ruled.value("pictures", json::array()).size(), 0u);

  // A small diagram of three labelled boxes joined by slanted arrows.
  json diagram = page_around([](cairo_t* cr) {
    cairo_set_line_width(cr, 1);
    const double xs[] = {150, 260, 370};
    for (double x : xs) cairo_rectangle(cr, x, 250 + (x == 260 ? 60 : 0), 70, 30);
    cairo_move_to(cr, 220, 265);
    cairo_line_to(cr, 260, 325);
    cairo_move_to(cr, 330, 325);
    cairo_line_to(cr, 370, 265);
    cairo_stroke(cr);
    show(cr, 160, 270, 9, "Input");
    show(cr, 268, 330, 9, "Encoder");
    show(cr, 378, 270, 9, "Output");
  });
  EXPECT_EQ(diagram.value("pictures", json::array()).size(), 1u) << text_words(diagram);
  EXPECT_EQ(text_words(diagram).find("Encoder"), std::string::npos) << text_words(diagram);
}

// Size alone makes no picture of a thin rule or a bullet, but a logo much wider than it is tall
// is one, whether it is an image or drawn in curves.
TEST(ConverterStructure, PicturesBySize) {
  struct Case {
    const char* name;
    std::function<void(cairo_t*)> draw;
    std::size_t pictures;
  };
  const Case cases[] = {
      {"square image", [](cairo_t* cr) { paper_test::paint_image(cr, 200, 260, 90, 90); }, 1},
      {"wide short image", [](cairo_t* cr) { paper_test::paint_image(cr, 400, 300, 114, 22); }, 1},
      {"rule image", [](cairo_t* cr) { paper_test::paint_image(cr, 72, 300, 460, 2); }, 0},
      {"bar image", [](cairo_t* cr) { paper_test::paint_image(cr, 72, 300, 460, 10); }, 0},
      {"bullet image", [](cairo_t* cr) { paper_test::paint_image(cr, 90, 300, 7, 7); }, 0},
      {"drawn wide logo",
       [](cairo_t* cr) {
         cairo_set_line_width(cr, 1.5);
         for (int i = 0; i < 4; ++i) {  // rings side by side and a wave under them
           cairo_new_sub_path(cr);
           cairo_arc(cr, 420 + i * 26, 300, 9, 0, 2 * 3.14159);
         }
         cairo_move_to(cr, 408, 316);
         for (int i = 0; i <= 20; ++i) cairo_line_to(cr, 408 + i * 5, 316 + 3 * std::sin(i * 0.9));
         cairo_stroke(cr);
         show(cr, 150, 250, 8, "Press");  // a label far from it, so the page is looked at for drawings
       },
       1},
  };
  for (const auto& c : cases) {
    const json doc = page_around(c.draw);
    EXPECT_EQ(doc.value("pictures", json::array()).size(), c.pictures) << c.name;
    EXPECT_NE(text_words(doc).find("prose"), std::string::npos) << c.name;
  }
}

namespace {

// Pages drawn with cairo, one call per page.
json convert_cairo_pages(const std::vector<std::function<void(cairo_t*)>>& pages) {
  paper_test::TempDir dir;
  const fs::path path = dir.path() / "pages.pdf";
  cairo_surface_t* surface = cairo_pdf_surface_create(path.string().c_str(), 612, 792);
  cairo_t* cr = cairo_create(surface);
  for (const auto& draw : pages) {
    draw(cr);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  auto out = converter::convert(paper_test::slurp(path), {}, nullptr);
  EXPECT_TRUE(out) << (out ? "" : out.error());
  return out ? json::parse(*out) : json::object();
}

}  // namespace

// What stands once below the text block that full pages fill to the same depth (an author's
// address on the first page, a publisher's on the last), and a series name set as a banner on the
// first page that heads the other pages, are page furniture; a footnote inside the block, and the
// lines it runs on with below it, stay notes.
TEST(ConverterStructure, FurnitureOutsideTheTextBlock) {
  const char* words = "The text of the paper reads on in words of its own, a line of prose.";
  const auto bold = CAIRO_FONT_WEIGHT_BOLD;
  const auto upright = CAIRO_FONT_SLANT_NORMAL;
  json doc = convert_cairo_pages({
      [&](cairo_t* cr) {
        show(cr, 72, 60, 15, "Issues and Answers", upright, bold);
        show(cr, 72, 100, 22, "A Paper of Three Pages", upright, bold);
        body_lines(cr, 72, 130, 45, words);
        show(cr, 72, 695, 8, "1 A note on the first page.");
        show(cr, 72, 704, 8, "2 Another note on the first page.");
        show(cr, 72, 750, 8, "* Department of Examples, 1 Example Road, Exampletown");
        show(cr, 300, 775, 9, "1");
      },
      [&](cairo_t* cr) {
        show(cr, 72, 40, 9, "Issues and Answers");
        body_lines(cr, 72, 100, 46, words);
        show(cr, 72, 685, 8, "3 A long note that runs on");
        show(cr, 72, 695, 8, "over a second line of the note,");
        show(cr, 72, 705, 8, "and a third line that ends it.");
        show(cr, 300, 775, 9, "2");
      },
      [&](cairo_t* cr) {
        show(cr, 72, 40, 9, "Issues and Answers");
        body_lines(cr, 72, 100, 49, words);
        show(cr, 72, 735, 8, "Example Press, 1 Example Road, Exampletown");
        show(cr, 72, 745, 8, "Tel. 555-0100");
        show(cr, 300, 775, 9, "3");
      },
  });
  std::vector<std::string> furniture;
  for (const char* label : {"page_header", "page_footer"}) {
    for (const auto& t : texts_labelled(doc, label)) furniture.push_back(t);
  }
  std::sort(furniture.begin(), furniture.end());
  EXPECT_EQ(furniture, (std::vector<std::string>{"* Department of Examples, 1 Example Road, Exampletown", "1", "2", "3",
                                                 "Example Press, 1 Example Road, Exampletown", "Issues and Answers",
                                                 "Issues and Answers", "Issues and Answers", "Tel. 555-0100"}));
  EXPECT_EQ(texts_labelled(doc, "title"), (std::vector<std::string>{"A Paper of Three Pages"}));
  EXPECT_EQ(texts_labelled(doc, "footnote"),
            (std::vector<std::string>{"1 A note on the first page.", "2 Another note on the first page.",
                                      "3 A long note that runs on over a second line of the note, and a third line that ends it."}));
}

namespace {

// The cells of a document's first table: "row,col[+span]:text" in reading order.
std::vector<std::string> grid_of(const json& doc) {
  std::vector<std::string> out;
  if (doc.value("tables", json::array()).empty()) return out;
  for (const auto& c : doc["tables"][0]["data"]["table_cells"]) {
    const int row = c.value("start_row_offset_idx", 0), col = c.value("start_col_offset_idx", 0);
    const int span = c.value("end_col_offset_idx", col + 1) - col;
    out.push_back(std::to_string(row) + "," + std::to_string(col) + (span > 1 ? "+" + std::to_string(span) : "") + ":" +
                  c.value("text", ""));
  }
  return out;
}

}  // namespace

// A table without rules takes its columns from cells whose edges agree across the rows: a row
// that spans the columns (a group's label) or a cell that reaches under its neighbour's column
// does not melt the columns into one (the label spans the columns its words stand over), and the
// header keeps its words apart in their columns.
TEST(ConverterStructure, RulelessTablesKeepAlignedColumns) {
  struct Row {
    std::vector<std::pair<double, const char*>> cells;  // x and text
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::vector<std::string> grid;
  };
  const std::vector<Case> cases = {
      {"a group label across the columns",
       {{{{120, "Model"}, {250, "Params"}, {350, "Score"}, {450, "Time"}}},
        {{{120, "tiny"}, {250, "12M"}, {350, "0.61"}, {450, "3.1"}}},
        {{{120, "small"}, {250, "48M"}, {350, "0.70"}, {450, "7.4"}}},
        {{{120, "Models trained again on the whole of the data set, longer"}}},
        {{{120, "base"}, {250, "110M"}, {350, "0.78"}, {450, "15.0"}}},
        {{{120, "large"}, {250, "340M"}, {350, "0.83"}, {450, "41.2"}}}},
       {"0,0:Model", "0,1:Params", "0,2:Score", "0,3:Time", "1,0:tiny", "1,1:12M", "1,2:0.61", "1,3:3.1", "2,0:small",
        "2,1:48M", "2,2:0.70", "2,3:7.4", "3,0+3:Models trained again on the whole of the data set, longer", "4,0:base",
        "4,1:110M", "4,2:0.78", "4,3:15.0", "5,0:large", "5,1:340M", "5,2:0.83", "5,3:41.2"}},
      {"a long name under the next column",
       {{{{120, "Name"}, {230, "Kind"}, {330, "Distance"}, {430, "Sky"}}},
        {{{120, "M1"}, {230, "remnant"}, {330, "2"}, {430, "Taurus"}}},
        {{{120, "Omega Centauri cluster"}, {256, "globular"}, {330, "15.8"}, {430, "Centaurus"}}},
        {{{120, "M3"}, {230, "globular"}, {330, "10.4"}, {430, "Canes"}}},
        {{{120, "M6"}, {230, "open"}, {330, "0.31"}, {430, "Scorpius"}}}},
       {"0,0:Name", "0,1:Kind", "0,2:Distance", "0,3:Sky", "1,0:M1", "1,1:remnant", "1,2:2", "1,3:Taurus",
        "2,0:Omega Centauri cluster", "2,1:globular", "2,2:15.8", "2,3:Centaurus", "3,0:M3", "3,1:globular", "3,2:10.4",
        "3,3:Canes", "4,0:M6", "4,1:open", "4,2:0.31", "4,3:Scorpius"}},
  };
  for (const auto& c : cases) {
    json doc = convert_page([&](paper_test::PdfMaker& pdf) {
      pdf.paragraph(72, 80, 460, 10, paper_test::kLorem);
      double y = 150;
      for (const auto& row : c.rows) {
        for (const auto& [x, text] : row.cells) pdf.text(x, y, 9, text);
        y += 13;
      }
      pdf.paragraph(72, y + 20, 460, 10, paper_test::kLorem);
    });
    ASSERT_EQ(doc.value("tables", json::array()).size(), 1u) << c.name;
    EXPECT_EQ(grid_of(doc), c.grid) << c.name;
  }
}
