/*
 * Checks how a reader document becomes HTML, a list of blocks, picture assets, warnings and a
 * structure. Most tests build a small document, send it through the whole emitter and compare the
 * ids, since these show both the order and the nesting of what was written. Citations, link and
 * caption helpers and the table grid are called directly, because their cases are about single
 * strings or cells. The rest deals with input that could go wrong: undecodable pictures,
 * incomplete boxes, huge tables and documents that contain themselves.
 */
#include <gtest/gtest.h>

#include "doc_builder.hpp"
#include "paper_engine/emit/emitter.hpp"
#include "paper_engine/emit/floats.hpp"
#include "paper_engine/emit/table.hpp"

using namespace vessa::paper_engine;
using namespace vessa::paper_engine::emit;
using paper_test::DocBuilder;

namespace {
// Yields no image for any formula, so a test that does not deal with formula pictures needs
// neither a PDF nor a drawing step.
const FormulaRenderer kNoImages = [](const FormulaRequest&) { return std::optional<FormulaImage>{}; };

PaperContract run(const DocBuilder& b, const FormulaRenderer& r = kNoImages) {
  static std::vector<std::unique_ptr<DoclingDoc>> keep;  // the contract only holds copies, but be safe
  // Each document has its own allocation, so its address stays the same when the vector grows, and
  // it lives until the test program ends.
  keep.push_back(std::make_unique<DoclingDoc>(b.build()));
  return emit::emit(*keep.back(), std::nullopt, r);
}

// Ids come in block order, so comparing the whole list checks numbering, order and the absence of
// further blocks at once.
std::vector<std::string> ids_of(const PaperContract& c) {
  std::vector<std::string> out;
  for (const auto& b : c.blocks) out.push_back(b.id);
  return out;
}

bool has(const std::string& html, const std::string& part) { return html.find(part) != std::string::npos; }
}  // namespace

TEST(Emitter, EmptyDocumentSkeleton) {
  DocBuilder b;
  // One page is listed, but its number is 4, and the contract below reports 4 pages: the highest
  // number counts, not the number of entries.
  b.page(4, 100, 100);
  auto c = run(b);
  EXPECT_EQ(c.html,
            "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title></title></head>\n<body>\n"
            "<article class=\"ltx_document\" lang=\"en\">\n<div class=\"ltx_page_content\">\n</div>\n</article>\n"
            "</body>\n</html>\n");
  EXPECT_TRUE(c.blocks.empty() && c.assets.empty() && c.warnings.empty());
  EXPECT_EQ(structure_json(c.structure),
            R"({"version":1,"source":"pdf_heuristic","toc":[],"figures":{},"tables":{},"equations":{},"bibliography":{}})");
  EXPECT_FALSE(c.title);
  EXPECT_EQ(c.pages, 4u);
}

TEST(Emitter, SectionIdsAndDepths) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::uint32_t>> headings;  // text, level
    std::vector<const char*> ids;
  };
  const Case cases[] = {
      {"dotted numbers", {{"1 Intro", 1}, {"1.1 A", 2}, {"1.2 B", 2}, {"2 Next", 1}}, {"S1", "S1.SS1", "S1.SS2", "S2"}},
      {"deep dots stop at three", {{"1 Intro", 1}, {"1.1 A", 2}, {"1.1.1.1 Deep", 4}}, {"S1", "S1.SS1", "S1.SS1.SSS1"}},
      {"first numbered 2.3", {{"2.3 First", 2}, {"2.4 Second", 2}}, {"S1", "S1.SS1"}},
      {"letters take the first letter's depth", {{"1 Intro", 1}, {"A Proofs", 2}, {"B More", 1}}, {"S1", "S1.SS1", "S1.SS2"}},
      {"back matter at depth one", {{"1 Intro", 1}, {"1.1 Sub", 2}, {"Acknowledgments", 3}}, {"S1", "S1.SS1", "S2"}},
      {"levels without numbers", {{"Alpha", 1}, {"Beta", 2}, {"Gamma", 3}, {"Delta", 1}}, {"S1", "S1.SS1", "S1.SS1.SSS1", "S2"}},
  };
  for (const auto& c : cases) {
    DocBuilder b;
    // This heading is stored among the texts but left out of the body two lines below, so it gets
    // no id and the first heading of the case is still S1.
    std::vector<std::string> refs{b.text("section_header", "1 Numbered first")};  // keeps the title rule out
    for (const auto& [text, level] : c.headings) refs.push_back(b.text("section_header", text, {{"level", level}}));
    b.body(std::vector<std::string>(refs.begin() + 1, refs.end()));
    auto out = run(b);
    std::vector<std::string> want(c.ids.begin(), c.ids.end());
    EXPECT_EQ(ids_of(out), want) << c.name;
    for (const auto& blk : out.blocks) {
      // The type is h2 at each depth; the depth itself has to be read from level, which must
      // therefore be set.
      EXPECT_EQ(blk.type, "h2");
      ASSERT_TRUE(blk.level);
    }
  }
}

TEST(Emitter, FrontMatterAbstractAndParagraphIds) {
  DocBuilder b;
  // Twelve items give eight blocks. The unnumbered first heading becomes the title, the two names
  // become authors and the mail address gets no block. The affiliation and the marked note become
  // S0.p1 and S0.p2, and the word Abstract shows up as an id prefix and in the contents.
  b.body({b.text("section_header", "Deep Nets & <Friends>"), b.text("text", "Jane Doe"),
          b.text("text", "jane@example.org"), b.text("text", "John Roe"), b.text("text", "Affiliation note."),
          b.text("footnote", "† Equal contribution"), b.text("section_header", "Abstract"), b.text("text", "First."),
          b.text("text", "Second."), b.text("section_header", "1 Introduction"), b.text("text", "Body."),
          b.text("text", "Acknowledgements We thank the reviewers.")});
  auto c = run(b);
  EXPECT_TRUE(has(c.html, "<title>Deep Nets &amp; &lt;Friends&gt;</title>"));
  EXPECT_TRUE(has(c.html, "<div class=\"ltx_authors\">\n<span class=\"ltx_creator ltx_role_author\"><span "
                          "class=\"ltx_personname\">Jane Doe</span></span>\n"));
  EXPECT_TRUE(has(c.html, "John Roe</span></span>\n</div>\n<div class=\"ltx_para\" id=\"S0.p1\""));
  EXPECT_EQ(ids_of(c), (std::vector<std::string>{"S0.p1", "S0.p2", "abstract.p1", "abstract.p2", "S1", "S1.p1", "S2",
                                                 "S2.p1"}));
  EXPECT_EQ(c.blocks[1].section_kind, "footnote");
  EXPECT_EQ(c.blocks[1].text, "† Equal contribution");
  // One text item ends as two blocks: its leading word becomes the heading S2 and the remainder
  // the paragraph S2.p1.
  EXPECT_EQ(c.blocks[6].text, "Acknowledgements");
  EXPECT_EQ(c.blocks[7].text, "We thank the reviewers.");
  ASSERT_GE(c.structure.toc.size(), 1u);
  EXPECT_EQ(c.structure.toc.front().id, "abstract");
}

TEST(Emitter, NotesInRunningText) {
  DocBuilder b;
  // Seven items, six blocks. A digit glued to the front of a sentence is set apart, so 1These
  // reads 1 These, and the 3 after work becomes a raised mark. The 12 at the end of the third text
  // stays as it is.
  b.body({b.text("section_header", "1 Intro"), b.text("text", "1These authors contributed equally."),
          b.text("text", "as shown in earlier work3."), b.text("text", "in work12"), b.text("footnote", "2 See the appendix."),
          b.text("footnote", "   "), b.text("text", "Next")});
  auto c = run(b);
  ASSERT_EQ(c.blocks.size(), 6u);
  EXPECT_EQ(c.blocks[1].text, "1 These authors contributed equally.");
  // The text of a block has no markup, so a raised mark is written there in square brackets, while
  // the HTML checked below carries it in a sup element.
  EXPECT_EQ(c.blocks[2].text, "as shown in earlier work[3].");
  EXPECT_EQ(c.blocks[3].text, "in work12");
  EXPECT_EQ(c.blocks[4].text, "[2] See the appendix.");
  EXPECT_EQ(c.blocks[5].id, "S1.p5");  // the blank footnote used no number
  EXPECT_TRUE(has(c.html, "<span class=\"ltx_tag ltx_role_footnote\">1</span> These"));
  EXPECT_TRUE(has(c.html, "earlier work<sup class=\"ltx_tag ltx_tag_note\">3</sup>.</p>"));
  EXPECT_TRUE(has(c.html, "<sup class=\"ltx_tag ltx_tag_note\">2</sup> See the appendix."));
}

TEST(Emitter, ListsOrderedNestedAndBounded) {
  DocBuilder b;
  auto a1 = b.text("list_item", "alpha", {{"marker", "a)"}});
  auto a2 = b.text("list_item", "beta", {{"marker", "b)"}});
  auto ordered = b.group("list", {a1, a2});
  auto n1 = b.text("list_item", "nested");
  // The reference is dropped on purpose: nothing lists this group as a child, and the parent key
  // alone ties it to alpha.
  b.group("list", {n1}, {{"parent", {{"$ref", a1}}}});
  // The marker A. leaves the list unordered and is printed as it is, while a) and b) make an
  // ordered one. No page is listed in this document, so the 4 in the provenance is the sole source
  // of the page count.
  auto u1 = b.text("list_item", "x", {{"marker", "A."}, {"prov", DocBuilder::prov(4)}});
  auto unordered = b.group("list", {u1});
  // Group 0 is the ordered list, which is in the body too, so its items are shown a second time
  // and must get fresh ids.
  auto wrapper = b.group("list", {"#/groups/0"});
  auto third = b.group("list", {b.text("list_item", "third")});
  b.body({b.text("section_header", "1 Intro"), ordered, unordered, wrapper, third});
  // Lists are numbered in the order they open. Alpha is in I1, its nested list is I2, and beta
  // then goes on as I1.i2. The wrapper opens I4 and the repeated list becomes I5 with I6 inside
  // it, so the last list is I7.
  auto c = run(b);
  // The list whose only member is a list shows that list nested under an item of its own (I4.i1).
  EXPECT_EQ(ids_of(c), (std::vector<std::string>{"S1", "I1.i1.p1.1", "I2.i1.p1.1", "I1.i2.p1.1", "I3.i1.p1.1", "I5.i1.p1.1",
                                                 "I6.i1.p1.1", "I5.i2.p1.1", "I7.i1.p1.1"}));
  EXPECT_TRUE(has(c.html, "<li class=\"ltx_item\" id=\"I4.i1\">\n<ol class=\"ltx_enumerate\" id=\"I5\">"));
  EXPECT_TRUE(has(c.html, "<ol class=\"ltx_enumerate\" id=\"I1\">"));
  EXPECT_TRUE(has(c.html, "<span class=\"ltx_tag ltx_tag_item\">1.</span>"));
  EXPECT_TRUE(has(c.html, "<ul class=\"ltx_itemize\" id=\"I3\" data-page=\"4\">"));
  EXPECT_TRUE(has(c.html, "<span class=\"ltx_tag ltx_tag_item\">A.</span>"));
  EXPECT_EQ(c.pages, 4u);
}

TEST(Emitter, RunsFormattingAndLinks) {
  DocBuilder b;
  auto holder = b.text("text", "");
  // The tags always nest the same way, sup outside b outside i. This run has no spaces of its own,
  // and none is put between it and the next.
  auto x = b.text("text", "x", {{"formatting", {{"bold", true}, {"italic", true}, {"script", "super"}}}});
  // An ftp address gives no link, and the text remains as plain words.
  auto ftp = b.text("text", "files", {{"hyperlink", "ftp://example.org"}});
  // The blanks around the text and the address are trimmed, the ampersand is escaped, and the bold
  // is not written inside the link.
  auto web = b.text("text", " site ", {{"hyperlink", " https://e.org/?a=1&b=2 "}, {"formatting", {{"bold", true}}}});
  auto spaced = b.text("text", " a , b ");
  b.set_children(holder, {b.group("inline", {x, ftp, web, spaced})});
  b.body({b.text("section_header", "1 Intro"), holder});
  auto c = run(b);
  EXPECT_TRUE(has(c.html, "<sup><b><i>x</i></b></sup>files<a href=\"https://e.org/?a=1&amp;b=2\">site</a> a, b </p>"))
      << c.html;
}

TEST(Emitter, CitationsAndMentions) {
  struct Case { const char* in; const char* out; };
  // The bibliography holds 1, 3, 5 and 7. Known numbers are linked one by one, so in [1;2] the 2
  // stays plain, while a range that runs backwards or up to 50 is left whole. Leading zeros are
  // dropped, so [007] leads to entry 7. Mentions follow the caption's number, not the position:
  // Fig. 3 leads to F1, whose caption says Figure 3. A letter after the number or a missing space
  // before it prevents the link, though Fig.3 is accepted.
  const Case cases[] = {
      {"[1, 3–5]", R"([<a class="ltx_ref" href="#bib.bib1">1</a>, <a class="ltx_ref" href="#bib.bib3">3</a>–<a class="ltx_ref" href="#bib.bib5">5</a>])"},
      {"[1;2]", R"([<a class="ltx_ref" href="#bib.bib1">1</a>, 2])"},
      {"[2, 4]", "[2, 4]"},
      {"[3–1]", "[3–1]"},
      {"[1–50]", "[1–50]"},
      {"[1 - 3]", R"([<a class="ltx_ref" href="#bib.bib1">1</a>-<a class="ltx_ref" href="#bib.bib3">3</a>])"},
      {"[007]", R"([<a class="ltx_ref" href="#bib.bib7">7</a>])"},
      {"see Fig. 3,", R"(see <a class="ltx_ref" href="#F1">Fig. 3</a>,)"},
      {"Fig.3", R"(<a class="ltx_ref" href="#F1">Fig.3</a>)"},
      {"Figure 3a", "Figure 3a"},
      {"Table 2", "Table 2"},
      {"table ii", R"(<a class="ltx_ref" href="#T1">table ii</a>)"},
      {"Table3 TableII", "Table3 TableII"},
      {"Figure 12345", "Figure 12345"},
      {"Figs. 1 and 2", "Figs. 1 and 2"},
  };
  DocBuilder b;
  std::vector<std::string> refs{b.text("section_header", "1 Intro"), b.picture({b.text("caption", "Figure 3: A")}),
                                b.table({b.text("caption", "Table II: B")}, nullptr),
                                b.text("section_header", "References")};
  for (const char* e : {"[1] One", "[3] Three", "[5] Five", "[7] Seven"}) refs.push_back(b.text("text", e));
  b.body(refs);
  auto doc = b.build();
  // The steps are taken singly here, because link_references needs an emitter that already knows
  // the bibliography and the captions. The elements have to be collected before the layout can be
  // analysed, and the emitter takes both.
  std::vector<Elem> elems;
  collect(doc, doc.body.children, elems, 0);
  auto layout = Layout::analyse(doc, elems);
  Emitter e(doc, kNoImages, elems, layout);
  EXPECT_EQ(e.bib_keys().size(), 4u);
  for (const auto& c : cases) EXPECT_EQ(e.link_references(c.in), c.out) << c.in;
  // With 20,005 characters the text is too long to be searched, so even the known citation at its
  // front comes back unlinked.
  std::string huge = "[1] " + std::string(20001, 'x');
  EXPECT_EQ(e.link_references(huge), huge);

  // A full stop or comma after an address is left outside the link, while a closing bracket counts
  // as part of it.
  EXPECT_EQ(floats::link_urls("at https://e.org/a. and https://e.org/b),"),
            R"x(at <a href="https://e.org/a">https://e.org/a</a>. and <a href="https://e.org/b)">https://e.org/b)</a>,)x");
  EXPECT_EQ(floats::caption_tag("ltx_tag_figure", "Figure 1", ""), "");
  EXPECT_EQ(floats::caption_tag("ltx_tag_figure", "Figure 1", "a < b"),
            "<figcaption class=\"ltx_caption\"><span class=\"ltx_tag ltx_tag_figure\">Figure 1: </span>a &lt; b</figcaption>\n");
}

TEST(TableBuilder, GridCases) {
  using nlohmann::json;
  auto cell = [](std::uint32_t r, std::uint32_t c, const char* t, json extra = json::object()) {
    json j = {{"start_row_offset_idx", r}, {"start_col_offset_idx", c}, {"text", t}};
    j.update(extra);
    return j;
  };
  struct Case { const char* name; json data; const char* html; std::vector<std::string> rows; };
  // Rows with no cell of their own are not written: a rowspan of 3 and a num_rows of 5 both give a
  // single row. Missing columns are filled with empty cells, and of two cells in one place the
  // later wins. The plain row texts skip blank cells and are not escaped. A header mark counts
  // only above the first body row, so late becomes an ordinary cell.
  const Case cases[] = {
      {"no cells", {{"table_cells", json::array()}}, "", {}},
      {"zero spans and rowspan",
       {{"table_cells", {cell(0, 0, "a", {{"row_span", 3}}), cell(0, 1, "b")}}},
       "<tbody class=\"ltx_tbody\">\n<tr class=\"ltx_tr\"><td class=\"ltx_td ltx_align_left\" rowspan=\"3\">a</td><td "
       "class=\"ltx_td ltx_align_left\">b</td></tr>\n</tbody>\n",
       {"a | b"}},
      {"wider than needed, overlap, escaping",
       {{"num_cols", 3}, {"num_rows", 5}, {"table_cells", {cell(0, 0, "lost"), cell(0, 0, "x < y\nz")}}},
       "<tbody class=\"ltx_tbody\">\n<tr class=\"ltx_tr\"><td class=\"ltx_td ltx_align_left\">x &lt; y<br/>z</td><td "
       "class=\"ltx_td ltx_align_left\"></td><td class=\"ltx_td ltx_align_left\"></td></tr>\n</tbody>\n",
       {"x < y\nz"}},
      {"head rows",
       {{"table_cells",
         {cell(0, 0, "h1", {{"column_header", true}}), cell(0, 1, "h2", {{"column_header", true}}), cell(0, 2, "h3"),
          cell(1, 0, "s", {{"column_header", true}}), cell(1, 1, " "), cell(2, 0, "b"), cell(3, 0, "late", {{"column_header", true}})}}},
       "", {"h1 | h2 | h3", "s", "b", "late"}},
  };
  for (const auto& c : cases) {
    auto doc = DoclingDoc::from_json(json({{"tables", {{{"data", c.data}}}}}).dump());
    ASSERT_TRUE(doc) << doc.error();
    auto [html, rows] = table::build_table(&*doc->tables[0].data);
    // An empty html in a case means that the markup is not compared as a whole, except in the case
    // without cells, where nothing is the right answer. The head rows are checked piece by piece
    // below.
    if (*c.html != '\0' || std::string(c.name) == "no cells") {
      EXPECT_EQ(html, c.html) << c.name;
    }
    EXPECT_EQ(rows, c.rows) << c.name;
    if (std::string(c.name) == "head rows") {
      EXPECT_EQ(html.find("<thead"), 0u);
      // Both head rows share one thead: a second thead would be invalid HTML.
      EXPECT_EQ(html.find("<thead", 1), std::string::npos) << html;
      EXPECT_NE(html.find("</tr>\n<tr class=\"ltx_tr\"><th class=\"ltx_td ltx_align_left\">s</th>"), std::string::npos) << html;
      EXPECT_NE(html.find("</thead>\n<tbody"), std::string::npos) << html;
      EXPECT_NE(html.find("<tbody class=\"ltx_tbody\">\n<tr class=\"ltx_tr\"><td class=\"ltx_td ltx_align_left\">b"), std::string::npos);
      EXPECT_NE(html.find(">late</td>"), std::string::npos);
    }
  }
  EXPECT_EQ(table::build_table(nullptr).first, "");

  // Rows this far down are not kept apart: the two cells end up in one row, and the later one, q,
  // is what remains.
  auto far = DoclingDoc::from_json(json({{"tables", {{{"data", {{"table_cells", {cell(2500, 0, "p"), cell(2600, 0, "q")}}}}}}}}).dump());
  auto [far_html, far_rows] = table::build_table(&*far->tables[0].data);
  EXPECT_EQ(far_rows, std::vector<std::string>{"q"});
  // The columns go 500, 250, 125, 62, 31. With 2000 rows, 62 columns would still take 124,000
  // slots and 31 take 62,000. The cell from column 499 must survive this.
  auto wide = DoclingDoc::from_json(
      json({{"tables", {{{"data", {{"num_rows", 2000}, {"num_cols", 500}, {"table_cells", {cell(0, 499, "edge")}}}}}}}}).dump());
  auto [wide_html, wide_rows] = table::build_table(&*wide->tables[0].data);
  EXPECT_EQ(wide_rows, std::vector<std::string>{"edge"});
  std::size_t cells = 0;
  // Searches for the opening of td cells; tbody does not match, as it differs in the third
  // character.
  for (std::size_t p = wide_html.find("<td"); p != std::string::npos; p = wide_html.find("<td", p + 1)) ++cells;
  EXPECT_EQ(cells, 31u);  // 500 columns halved until 2000 x columns fits in 100,000 slots
}

TEST(Emitter, FloatsEquationsAndWarnings) {
  DocBuilder b;
  b.page(1, 600, 800);
  auto q_text = b.text("formula", "E = mc^2 (3)", {{"orig", "E = mc^2   (3)"}});
  auto q_img = b.text("formula", "a+b", nlohmann::json::parse(R"({"prov":[{"page_no":1,"bbox":{"l":1,"t":2,"r":3,"b":4}}]})"));
  // Neither place can be drawn: the first has no page number, and the box of the second lacks
  // three of its sides. Together with the first formula, which has no place at all, this is why
  // the renderer is called just once.
  auto q_nopage = b.text("formula", "c", nlohmann::json::parse(R"({"prov":[{"bbox":{"l":1}},{"page_no":1,"bbox":{"l":1}}]})"));
  auto bad_pic = b.picture({b.text("caption", "Figure 2: Bad data")}, {{"image", {{"uri", "data:image/png;base64,@@"}}}});
  // Sizes are cut to whole numbers that are not negative, so 10.7 becomes 10 and -3 becomes 0.
  auto jpg = b.picture({}, nlohmann::json::parse(R"({"image":{"uri":"data:image/jpeg;base64,QUJD","size":{"width":10.7,"height":-3}}})"));
  // The type svg+xml is not used as a file ending; the asset is stored as figure_3.png.
  auto svg = b.picture({b.text("caption", "Figure 2: Same number")}, {{"image", {{"uri", "data:image/svg+xml;base64,QUJD"}}}});
  auto tab = b.table({b.text("caption", "Table 4: Scores")}, nlohmann::json{{"table_cells", {{{"text", "v"}}}}});
  b.body({b.text("section_header", "1 Intro"), q_text, q_img, q_nopage, bad_pic, jpg, svg, tab});
  int calls = 0;
  FormulaRequest seen;
  // Counts its calls and keeps the last request, so the test can see that page number and page
  // height were passed on. The 7 and 5 it returns have to appear as width and height of the image.
  FormulaRenderer renderer = [&](const FormulaRequest& r) -> std::optional<FormulaImage> {
    ++calls;
    seen = r;
    return FormulaImage{"PNGDATA", 7, 5};
  };
  auto c = run(b, renderer);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen.page_no, 1u);
  EXPECT_DOUBLE_EQ(seen.page_height, 800);
  EXPECT_TRUE(has(c.html, "ltx_eqn_center_align\">E = mc^2 (3)</td><td rowspan=\"1\" colspan=\"1\" class=\"ltx_eqn_cell "
                          "ltx_eqn_eqno ltx_align_right\"><span class=\"ltx_tag ltx_tag_equation\">(3)</span></td>"));
  // The file is named after the place of the equation in the document: it is the second equation,
  // although it is the first to get an image.
  EXPECT_TRUE(has(c.html, "<img src=\"{{PAPER_ASSET_BASE}}/assets/formula_2.png\" class=\"ltx_graphics ltx_formula_img\" "
                          "alt=\"a+b\" width=\"7\" height=\"5\"/></td></tr>"));
  EXPECT_EQ(c.structure.equations.at("E1").number, "3");
  EXPECT_EQ(c.warnings, std::vector<std::string>{"第 1 张图片的数据无法解码"});
  std::vector<std::string> names;
  for (const auto& a : c.assets) names.push_back(a.name);
  // Figure numbers go by position as well. The first picture could not be decoded, so it leaves a
  // gap and not a shift: there is a figure_2 and a figure_3 but no figure_1.
  EXPECT_EQ(names, (std::vector<std::string>{"formula_2.png", "figure_2.jpg", "figure_3.png"}));
  EXPECT_TRUE(has(c.html, "id=\"F2.g1\" alt=\"\" width=\"10\" height=\"0\" loading=\"lazy\"/>"));
  // All three figures carry the label Figure 2, two from their captions and one by counting.
  // Labels may repeat, so the ids are what tells figures apart.
  EXPECT_EQ(c.structure.figures.at("F1").label, "Figure 2");
  EXPECT_EQ(c.structure.figures.at("F3").label, "Figure 2");
  EXPECT_EQ(c.structure.figures.at("F2").label, "Figure 2");  // no caption: its own counter
  std::map<std::string, ReaderBlock> by_id;
  for (const auto& blk : c.blocks) by_id[blk.id] = blk;
  // The number moves from the end of the formula to the front of the block text, while the HTML
  // cell keeps the formula as written.
  EXPECT_EQ(by_id["E1"].text, "(3) E = mc^2");
  EXPECT_EQ(by_id["F1"].section_kind, "caption");
  EXPECT_EQ(by_id["F2"].type, "img");
  EXPECT_FALSE(by_id["F2"].alt);
  EXPECT_EQ(by_id["T1"].text, "Table 4: Scores\nv");
}

TEST(Emitter, CyclicDocumentRendersFinitely) {
  // Every kind of back reference at once: an item whose group holds the item itself, a group that
  // holds itself, and a list nested under its own item.
  DocBuilder b;
  auto loop = b.text("text", "loop");
  auto g = b.group("inline", {loop, loop, loop});
  // The item holds the group twice and the group holds the item three times, so each round
  // unguarded would multiply the work by six, to 7,776 copies after five rounds.
  b.set_children(loop, {g, g});
  auto li = b.text("list_item", "item");
  auto list = b.group("list", {li, li});
  b.set(list, "parent", {{"$ref", li}});
  b.set_children(li, {g});
  // Made empty first, because its reference is not known until it exists; the next line then puts
  // the group into itself.
  auto self = b.group("inline", {});
  b.set(self, "children", DocBuilder::refs({self, self, loop}));
  b.body({b.text("section_header", "1 Intro"), loop, list, self});
  auto c = run(b);
  // The bounds are loose on purpose: they fix no exact output, just that the walk ends and the
  // copies stay few.
  EXPECT_LT(c.html.size(), 20000u);
  EXPECT_LT(c.blocks.size(), 20u);
}

// A symbol-marked note before the body of a document without a title is a front note, but there is
// no author block to write it after: it must still reach the page and the blocks, once.
TEST(Emitter, FrontNoteWithoutTitleIsKept) {
  DocBuilder b;
  // The heading is numbered, so it is not taken as the title and the document stays without one.
  // The note then lands before the first section as S0.p1.
  b.body({b.text("footnote", "* Equal contribution"), b.text("section_header", "1 Introduction"),
          b.text("text", "Body.")});
  auto c = run(b);
  EXPECT_FALSE(c.title);
  EXPECT_EQ(ids_of(c), (std::vector<std::string>{"S0.p1", "S1", "S1.p1"}));
  // A symbol stays bare in the block text, unlike a number, which gets square brackets.
  EXPECT_EQ(c.blocks[0].text, "* Equal contribution");
  EXPECT_EQ(c.blocks[0].section_kind, "footnote");
  EXPECT_TRUE(has(c.html, "<sup class=\"ltx_tag ltx_tag_note\">*</sup> Equal contribution"));
}

// Two notes the converter merged into one item come out as two notes, each mark known to the text.
TEST(Emitter, MergedNotesAreSplitAtTheirMarks) {
  DocBuilder b;
  // The one footnote item becomes S1.p2 and S1.p3, cut before the 2 that opens the second note.
  // The paragraph stands ahead of both, and its 2 must still come out as a raised mark.
  b.body({b.text("section_header", "1 Intro"), b.text("text", "as shown in prior work2."),
          b.text("footnote", "1 See the appendix. 2 Code is online.")});
  auto c = run(b);
  EXPECT_EQ(ids_of(c), (std::vector<std::string>{"S1", "S1.p1", "S1.p2", "S1.p3"}));
  EXPECT_EQ(c.blocks[2].text, "[1] See the appendix.");
  EXPECT_EQ(c.blocks[3].text, "[2] Code is online.");
  EXPECT_EQ(c.blocks[3].section_kind, "footnote");
  EXPECT_TRUE(has(c.html, "prior work<sup class=\"ltx_tag ltx_tag_note\">2</sup>.")) << c.html;
}
