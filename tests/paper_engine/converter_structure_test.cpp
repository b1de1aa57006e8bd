// A page's structure from small generated pages: what stands in cells is a table only when it is
// one, captions and headings are told apart from the body.
#include <gtest/gtest.h>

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

// Things set in cells that are no table: prose beside a margin's line numbers, the pieces of a
// display formula set in a math font.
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
