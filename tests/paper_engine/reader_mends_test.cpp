/*
 * Runs converter JSON through builtin::map and checks the HTML, blocks and structure that come
 * out. Small documents are put together with DocBuilder and mostly go through mapped(), which
 * turns a refusal into an exception. Larger ones are read from a shared folder, and their tests
 * are skipped when it is not there. The last test also collects the elements itself from the same
 * bytes, and compares what it finds with the mapped output.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <gumbo.h>

#include <functional>
#include <map>
#include <set>

#include "core/text.hpp"
#include "doc_builder.hpp"
#include "paper_engine/layout.hpp"
#include "paper_engine/text.hpp"
#include "paper_engine/builtin.hpp"
#include "paper_fs.hpp"

using namespace vessa::paper_engine;
using paper_test::DocBuilder;
using paper_test::slurp;
namespace fs = std::filesystem;

namespace {
// Looks one folder above the source tree, then two. The second place is returned even when it does
// not exist, so callers test the path before reading and name it in their skip message.
fs::path shared_documents() {
  fs::path root = fs::path(VESSA_SOURCE_DIR) / ".." / "shared" / "fixtures" / "documents";
  if (!fs::is_directory(root)) root = fs::path(VESSA_SOURCE_DIR) / ".." / ".." / "shared" / "fixtures" / "documents";
  return root;
}
}  // namespace

// Documents that would give an empty page are refused, so the job fails visibly.
TEST(ReaderMends, EmptyBodiesAreRefusedAndCrefIsAReference) {
  const std::string prefix = "解析结果不是 docling 文档格式：";
  struct Case { const char* name; std::string doc; bool ok; };
  // The second document lies two levels down, so its root has no body. The third has a body whose
  // only child asks for text 7 in a list of one. The last differs from an ordinary document in
  // writing cref for $ref.
  const Case cases[] = {
      {"no body", R"({"texts":[{"label":"text","text":"Lost words"}]})", false},
      {"wrapped answer", R"({"document":{"json_content":{"body":{"children":[{"$ref":"#/texts/0"}]}}}})", false},
      {"body reaching nothing", R"({"body":{"children":[{"$ref":"#/texts/7"}]},"texts":[{"label":"text","text":"x"}]})", false},
      {"cref", R"({"body":{"children":[{"cref":"#/texts/0"}]},"texts":[{"label":"text","text":"Kept words"}]})", true},
  };
  for (const auto& c : cases) {
    auto out = builtin::map(c.doc, std::nullopt);
    EXPECT_EQ(out.has_value(), c.ok) << c.name;
    if (!out) {
      EXPECT_EQ(out.error().rfind(prefix, 0), 0u) << c.name << ": " << out.error();
    }
  }
  // Depends on the table's order: the cref document has to stay fourth.
  auto kept = builtin::map(cases[3].doc, std::nullopt);
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->contract.html.find("Kept words"), std::string::npos);
}

TEST(ReaderMends, TitleLabelIsThePapersTitle) {
  DocBuilder b;
  // The page header comes first to show that the title is chosen by label and not by position; the
  // header's own text must not reach the page.
  b.body({b.text("page_header", "Journal of Tests"), b.text("title", "A Study of Titles"), b.text("text", "Ann Author"),
          b.text("section_header", "1 Introduction"), b.text("text", "Body words.")});
  auto out = builtin::map(b.json(), std::nullopt);
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->contract.title);
  EXPECT_EQ(*out->contract.title, "A Study of Titles");
  EXPECT_NE(out->contract.html.find("id=\"title\">A Study of Titles</h1>"), std::string::npos) << out->contract.html;
  EXPECT_NE(out->contract.html.find("Introduction</h2>"), std::string::npos) << out->contract.html;
  EXPECT_EQ(out->contract.html.find("Journal of Tests"), std::string::npos);
}

TEST(ReaderMends, SharedDocumentWrittenWithCrefKeepsItsText) {
  const fs::path file = shared_documents() / "pdf_2206.01062_2024-10_v1.0.0.json";
  if (!fs::is_regular_file(file)) GTEST_SKIP() << "shared documents not at " << file.parent_path();
  auto out = builtin::map(slurp(file), std::nullopt);
  ASSERT_TRUE(out) << out.error();
  EXPECT_GT(out->contract.blocks.size(), 50u);
  EXPECT_NE(out->contract.html.find("DocLayNet"), std::string::npos);
}

namespace {
bool has(const std::string& html, const std::string& part) { return html.find(part) != std::string::npos; }

// Unwraps the result for tests that expect success. A refusal becomes an exception carrying the
// error text, which gtest reports as a failure of the calling test.
vessa::paper_engine::PaperContract mapped(const DocBuilder& b) {
  auto out = builtin::map(b.json(), std::nullopt);
  if (!out) throw std::runtime_error(out.error());
  return std::move(out->contract);
}
}  // namespace

TEST(ReaderMends, FloatsAmongReferencesStayOnThePage) {
  DocBuilder b;
  auto cap = b.text("caption", "Figure 6: Late figure.");
  auto note = b.text("footnote", "a Measured twice.");
  // The picture stands between the two entries, and the note is reached only through it. Entry
  // numbering has to run on across the figure, to bib1 and bib2.
  b.body({b.text("section_header", "1 Introduction"), b.text("text", "Body."), b.text("section_header", "References"),
          b.text("text", "[1] First entry."), b.picture({cap}, {{"footnotes", DocBuilder::refs({note})}}),
          b.text("text", "[2] Second entry."), b.text("section_header", "A Appendix"), b.text("text", "More.")});
  auto c = mapped(b);
  EXPECT_TRUE(has(c.html, "Late figure.")) << c.html;
  EXPECT_TRUE(has(c.html, "Measured twice.")) << c.html;
  EXPECT_TRUE(has(c.html, "<li id=\"bib.bib1\"")) << c.html;
  EXPECT_TRUE(has(c.html, "<li id=\"bib.bib2\""));
  // The entry list is closed before the figure, so the figure is not inside the list.
  EXPECT_LT(c.html.find("</ul>"), c.html.find("<figure id=\"F1\""));
  // No list opens after the figure, so the second entry cannot sit in a new list behind it; the
  // figure has to wait until the entries are done.
  EXPECT_EQ(c.html.find("<ul", c.html.find("<figure id=\"F1\"")), std::string::npos);
}

TEST(ReaderMends, InlineGroupIsOneParagraph) {
  DocBuilder b;
  // The three pieces join into one paragraph with the formula as a span inside it. The full stop
  // follows without a space, which the exact texts below pin down.
  auto sentence = b.group("inline", {b.text("text", "small values of"), b.text("formula", "\xCE\xB5"), b.text("text", ".")});
  b.body({b.text("section_header", "1 Method"), sentence});
  auto c = mapped(b);
  EXPECT_TRUE(has(c.html, "small values of <span class=\"ltx_Math\">\xCE\xB5</span>.</p>")) << c.html;
  EXPECT_FALSE(has(c.html, "ltx_equation"));
  ASSERT_EQ(c.blocks.size(), 2u);
  EXPECT_EQ(c.blocks[1].text, "small values of \xCE\xB5.");
}

TEST(ReaderMends, NestedListsUnderTheirItem) {
  DocBuilder b;
  auto a = b.text("list_item", "\xE2\x80\xA2 outer one", {{"marker", "-"}});
  auto inner = b.group("list", {b.text("list_item", "inner one", {{"marker", "\xC2\xBB"}})});
  auto z = b.text("list_item", "outer two", {{"marker", "-"}});
  // The inner list is a sibling of the items, not a child of the first one; standing right after
  // that item is what nests it there.
  b.body({b.text("section_header", "1 Lists"), b.group("list", {a, inner, z})});
  auto c = mapped(b);
  const auto outer_one = c.html.find("outer one");
  // Searched from the first item on, so the outer list's own tag is not found instead. With no
  // nested list the result is npos, the largest value, and the comparison with inner_one fails.
  const auto nested = c.html.find("<ul", outer_one);
  const auto inner_one = c.html.find("inner one");
  const auto outer_two = c.html.find("outer two");
  ASSERT_NE(inner_one, std::string::npos) << c.html;
  EXPECT_LT(outer_one, nested);
  EXPECT_LT(nested, inner_one);
  EXPECT_LT(inner_one, outer_two);
  // The first item's text starts with its own bullet: no second marker in front of it.
  EXPECT_FALSE(has(c.html, "<span class=\"ltx_tag ltx_tag_item\">-</span><div class=\"ltx_para\" id=\"I1.i1.p1\">")) << c.html;
  EXPECT_TRUE(has(c.html, "<span class=\"ltx_tag ltx_tag_item\">-</span><div class=\"ltx_para\" id=\"I1.i2.p1\">")) << c.html;
}

TEST(ReaderMends, RepeatedAbstractsGetDistinctIds) {
  DocBuilder b;
  // Two headings have the same text: the second takes the suffix -2, and its paragraph ids build
  // on that, as in abstract-2.p1.
  b.body({b.text("section_header", "Abstract"), b.text("text", "English summary."), b.text("section_header", "Abstract"),
          b.text("text", "Second summary."), b.text("section_header", "1 Introduction"), b.text("text", "Body.")});
  auto c = mapped(b);
  EXPECT_TRUE(has(c.html, "id=\"abstract\"")) << c.html;
  EXPECT_TRUE(has(c.html, "id=\"abstract-2\""));
  std::set<std::string> ids;
  for (const auto& block : c.blocks) EXPECT_TRUE(ids.insert(block.id).second) << block.id;
  EXPECT_TRUE(ids.count("abstract.p1") && ids.count("abstract-2.p1"));
}

TEST(ReaderMends, NotesOfTablesCaptionsOfCodeAndPageScript) {
  DocBuilder b;
  auto note = b.text("footnote", "* Estimated.");
  auto table = b.table({}, {{"num_rows", 1}, {"num_cols", 1}, {"table_cells", {{{"text", "cell"}, {"row_span", 1}, {"col_span", 1}}}}});
  b.set(table, "footnotes", DocBuilder::refs({note}));
  auto cap = b.text("caption", "Listing 1: Adding.");
  auto code = b.text("code", "add(1, 2)");
  b.set(code, "captions", DocBuilder::refs({cap}));
  // The note and the caption are left out of the body list, so they can appear only through the
  // references of the table and the code.
  b.body({b.text("section_header", "1 Code"), table, code});
  auto c = mapped(b);
  EXPECT_TRUE(has(c.html, "Estimated.")) << c.html;
  EXPECT_LT(c.html.find("cell"), c.html.find("Estimated."));
  EXPECT_TRUE(has(c.html, "<pre>add(1, 2)</pre></div>\n<div class=\"ltx_caption ltx_listing_caption\"")) << c.html;
  EXPECT_TRUE(has(c.html, "Listing 1: Adding."));

  struct Case { const char* text; const char* lang; bool rtl; };
  // The script decides: Hangul gives ko and kana give ja, while Arabic letters switch the
  // direction and leave the language at en.
  const Case cases[] = {
      {"Plain English words only.", "en", false},
      {"\xEC\xBD\x94\xEB\xA1\x9C\xEB\x82\x98 \xEB\xB3\xB4\xED\x97\x98 \xEC\x95\xBD\xEA\xB4\x80", "ko", false},  // 코로나 보험 약관
      {"\xE3\x81\x93\xE3\x82\x8C\xE3\x81\xAF\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xA7\xE3\x81\x99", "ja", false},  // これは日本語です
      {"\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xD8\xA8\xD8\xA7\xD9\x84\xD8\xB9\xD8\xA7\xD9\x84\xD9\x85", "en", true},  // مرحبا بالعالم
  };
  for (const auto& k : cases) {
    DocBuilder d;
    d.body({d.text("text", k.text)});
    auto page = mapped(d);
    EXPECT_TRUE(has(page.html, std::string("<html lang=\"") + k.lang + "\"" + (k.rtl ? " dir=\"rtl\"" : "") + ">")) << k.text << page.html.substr(0, 80);
  }
}

namespace {
// Element ids and the number of thead elements per table in parsed HTML.
void walk_html(const GumboNode* node, std::map<std::string, int>& ids, std::vector<int>& theads_per_table) {
  if (node->type != GUMBO_NODE_ELEMENT) return;
  const GumboElement& el = node->v.element;
  if (const GumboAttribute* id = gumbo_get_attribute(&el.attributes, "id")) ++ids[id->value];
  if (el.tag == GUMBO_TAG_TABLE) {
    int theads = 0;
    // Only direct children count; a table nested in a cell gets its own entry from the recursion
    // below.
    for (unsigned i = 0; i < el.children.length; ++i) {
      auto* child = static_cast<const GumboNode*>(el.children.data[i]);
      if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag == GUMBO_TAG_THEAD) ++theads;
    }
    theads_per_table.push_back(theads);
  }
  for (unsigned i = 0; i < el.children.length; ++i) walk_html(static_cast<const GumboNode*>(el.children.data[i]), ids, theads_per_table);
}

// Keeps letters and digits only, so that changed spacing or punctuation does not hide a match:
// "Figure 6: Late" becomes Figure6Late.
std::string squeeze(const std::string& s) {
  std::string out;
  for (char32_t c : vessa::paper_engine::text::code_points(s)) {
    if (vessa::paper_engine::text::is_alphanumeric(c)) vessa::core::text::append_utf8(out, c);
  }
  return out;
}
}  // namespace

// The shared converter documents lose no picture, table, footnote or list item, and give valid ids.
TEST(ReaderMends, SharedDocumentsKeepTheirContent) {
  const fs::path root = shared_documents();
  if (!fs::is_directory(root)) GTEST_SKIP() << "shared documents not at " << root;
  for (const char* name : {"pdf_2206.01062.json", "core_2106.09680v1.json", "core_cross_page_lists.json",
                           "pdf_2206.01062_2024-10_v1.0.0.json"}) {
    const std::string bytes = slurp(root / name);
    auto out = builtin::map(bytes, std::nullopt);
    ASSERT_TRUE(out) << name << ": " << out.error();
    const auto& c = out->contract;
    std::string page;
    // Joined without separators, so a text spread over neighbouring blocks can still be found.
    for (const auto& b : c.blocks) page += squeeze(b.text);

    auto doc = DoclingDoc::from_json(bytes);
    ASSERT_TRUE(doc);
    std::vector<Elem> elems;
    collect(*doc, doc->body.children, elems, 0);
    std::size_t pictures = 0, tables = 0, missing = 0, checked = 0;
    // Calls itself, hence std::function and not auto. Levels 0 to 4 are checked; the bound also
    // ends groups that refer to each other in a circle.
    std::function<void(const GroupItem&, int)> list_items = [&](const GroupItem& g, int depth) {
      if (depth > 4) return;
      for (const auto& ref : g.children) {
        if (const TextItem* t = doc->text(ref)) {
          // The first 40 bytes identify an item. The cut may fall inside a multi-byte character,
          // which does no harm because the search compares bytes too.
          std::string key = squeeze(doc->plain_text(*t)).substr(0, 40);
          ++checked;
          if (!key.empty() && page.find(key) == std::string::npos) ++missing, ADD_FAILURE() << name << " list item: " << t->text;
        } else if (const GroupItem* n = doc->group(ref); n != nullptr && n->label == "list") {
          list_items(*n, depth + 1);
        }
      }
    };
    for (const auto& e : elems) {
      if (e.kind == Elem::Kind::Picture) ++pictures;
      if (e.kind == Elem::Kind::Table) ++tables;
      if (e.kind == Elem::Kind::List) list_items(*e.group, 0);
      if (e.kind == Elem::Kind::Footnote) {
        std::string key = squeeze(doc->plain_text(*e.text)).substr(0, 40);
        ++checked;
        // Skips the first three bytes, where the note's mark may stand: "a Measured twice." is
        // searched as asuredtwice. The min keeps the start inside a shorter key, whose empty rest
        // is found at once.
        if (!key.empty() && page.find(key.substr(std::min<std::size_t>(key.size(), 3))) == std::string::npos) {
          ++missing;
          ADD_FAILURE() << name << " footnote: " << e.text->text;
        }
      }
    }
    EXPECT_EQ(c.structure.figures.size(), pictures) << name;
    EXPECT_EQ(c.structure.tables.size(), tables) << name;

    std::map<std::string, int> ids;
    std::vector<int> theads;
    GumboOutput* parsed = gumbo_parse(c.html.c_str());
    walk_html(parsed->root, ids, theads);
    // The walk copied the ids into strings, so the tree can go before the checks.
    gumbo_destroy_output(&kGumboDefaultOptions, parsed);
    for (const auto& [id, n] : ids) EXPECT_EQ(n, 1) << name << " repeats id " << id;
    for (int n : theads) EXPECT_LE(n, 1) << name;
    std::set<std::string> block_ids;
    for (const auto& b : c.blocks) EXPECT_TRUE(block_ids.insert(b.id).second) << name << " repeats block " << b.id;

    // Counts paragraphs of at most three characters outside sections with a kind; many of them
    // mean sentences were cut at their inline parts. Up to three per document are accepted.
    std::size_t tiny = 0;
    for (const auto& b : c.blocks) tiny += (!b.section_kind && b.type == "p" && text::code_points(b.text).size() <= 3) ? 1 : 0;
    EXPECT_LE(tiny, 3u) << name << ": sentences broken into pieces";
    std::printf("[document] %-36s blocks %zu, figures %zu, tables %zu, list items and notes checked %zu\n", name, c.blocks.size(),
                pictures, tables, checked);
  }
  auto figure6 = builtin::map(slurp(root / "pdf_2206.01062.json"), std::nullopt);
  ASSERT_TRUE(figure6);
  EXPECT_NE(figure6->contract.html.find("Figure 6"), std::string::npos);
}
