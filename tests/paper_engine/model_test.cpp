/*
 * Checks how a document is read from JSON and how its parts are then reached: references split and
 * resolved, text runs joined, boxes turned to a top-down origin and pages counted. The reading
 * tests feed raw JSON, since they are about accepted and refused input. Reference and run tests
 * use the builder instead, and rely on items being numbered in the order they are created.
 */
#include <gtest/gtest.h>

#include "doc_builder.hpp"
#include "paper_engine/model.hpp"

using namespace vessa::paper_engine;
using paper_test::DocBuilder;

TEST(DoclingDocRead, EmptyObjectIsEmptyDocument) {
  auto doc = DoclingDoc::from_json("{}  \n");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_FALSE(doc->name);
  EXPECT_TRUE(doc->body.children.empty());
  EXPECT_TRUE(doc->texts.empty() && doc->groups.empty() && doc->pictures.empty() && doc->tables.empty());
  EXPECT_TRUE(doc->pages.empty());
}

// Unknown keys are ignored, but a known field given twice is an error. Null is accepted for
// formatting and level and refused for text and groups. A level must fit 32 unsigned bits:
// 4294967296 is one too many and counts as a bad value, while 1.5 is a bad type.
TEST(DoclingDocRead, StrictReadingRules) {
  struct Case { const char* json; const char* error_start; };  // error_start empty: must read
  const Case cases[] = {
      {R"({"extra":{"a":[1,2]},"more":[true],"n":5})", ""},
      {R"({"texts":[{"label":"x","label":"y"}]})", "duplicate field `label`"},
      {R"({"texts":[{"text":null}]})", "invalid type: null"},
      {R"({"texts":[{"text":"a","formatting":null,"level":null}]})", ""},
      {R"({"texts":[{"level":-1}]})", "invalid value"},
      {R"({"texts":[{"level":1.5}]})", "invalid type"},
      {R"({"texts":[{"level":4294967296}]})", "invalid value"},
      {R"({"texts":[5]})", "invalid type: integer `5`, expected struct TextItem"},
      {R"([])", "invalid type"},
      {R"({} x)", "trailing characters"},
      {R"({"body":{"children":[{"$ref":"#/texts/0"}]},"groups":null})", "invalid type: null"},
  };
  for (const auto& c : cases) {
    auto doc = DoclingDoc::from_json(c.json);
    if (*c.error_start == '\0') {
      EXPECT_TRUE(doc) << c.json << ": " << doc.error();
    } else {
      ASSERT_FALSE(doc) << c.json;
      // rfind() with position 0 matches only at the start, so this is a prefix test; the rest of
      // the message varies with the position in the input.
      EXPECT_EQ(doc.error().rfind(c.error_start, 0), 0u) << c.json << ": " << doc.error();
      EXPECT_NE(doc.error().find(" at line "), std::string::npos) << doc.error();
    }
  }
  std::string deep;
  // The nesting sits under an unknown key, so the depth limit must also hold for values that are
  // otherwise skipped.
  for (int i = 0; i < 130; ++i) deep += "{\"x\":";
  deep += "1";
  for (int i = 0; i < 130; ++i) deep += "}";
  auto too_deep = DoclingDoc::from_json(deep);
  ASSERT_FALSE(too_deep);
  EXPECT_NE(too_deep.error().find("recursion limit exceeded"), std::string::npos);
}

// A span that is not given reads as 0, not 1, so code that lays out cells has to cope with zero. A
// repeated page key is allowed and the later one wins, unlike a repeated field of an item.
TEST(DoclingDocRead, TableCellsDefaultToZeroSpansAndPagesKeepLaterKey) {
  auto doc = DoclingDoc::from_json(
      R"({"tables":[{"data":{"table_cells":[{"text":"a"}],"num_rows":3}}],
          "pages":{"1":{"page_no":1},"1":{"page_no":7}}})");
  ASSERT_TRUE(doc) << doc.error();
  const auto& cell = doc->tables[0].data->table_cells[0];
  EXPECT_EQ(cell.row_span, 0u);
  EXPECT_EQ(cell.col_span, 0u);
  EXPECT_EQ(doc->tables[0].data->num_rows, 3u);
  ASSERT_EQ(doc->pages.size(), 1u);
  EXPECT_EQ(doc->pages.at("1").page_no, 7u);
}

// The last slash separates collection and index, so the collection may contain slashes or be
// empty. The index may have a plus sign or leading zeros, but no minus sign, and must fit 64 bits:
// 18446744073709551616 is one above the maximum.
TEST(RefNodeSplit, Forms) {
  using Split = std::optional<std::pair<std::string, std::uint64_t>>;
  struct Case { const char* ref; Split out; };
  const Case cases[] = {
      {"#/texts/+3", Split{{"texts", 3}}},
      {"#/texts/007", Split{{"texts", 7}}},
      {"#/a/b/3", Split{{"a/b", 3}}},
      {"#//3", Split{{"", 3}}},
      {"#/texts/", std::nullopt},
      {"#/texts/-", std::nullopt},
      {"#/texts/+", std::nullopt},
      {"#/texts/-1", std::nullopt},
      {"#/texts/3a", std::nullopt},
      {"texts/3", std::nullopt},
      {"", std::nullopt},
      {"#/texts", std::nullopt},
      {"#/texts/18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RefNode{c.ref}.split(), c.out) << c.ref;
}

// Collection names are case-sensitive, an index past the end gives null, and a lookup for one kind
// refuses a reference to another.
TEST(RefNodeResolve, ExactCollectionAndRange) {
  DocBuilder b;
  b.text("text", "one");
  auto doc = b.build();
  EXPECT_NE(doc.text(RefNode{"#/texts/0"}), nullptr);
  EXPECT_EQ(doc.text(RefNode{"#/Texts/0"}), nullptr);
  EXPECT_EQ(doc.text(RefNode{"#/texts/1"}), nullptr);
  EXPECT_EQ(doc.group(RefNode{"#/texts/0"}), nullptr);
}

// Runs reached through a group are joined without a space, and a space before a comma is removed.
// A leading note mark is the exception: it keeps a space before its text.
TEST(DoclingDocRuns, PlainTextJoinsGroupRuns) {
  DocBuilder b;
  auto parent = b.text("text", "");
  auto hello = b.text("text", "Hello");
  auto world = b.text("text", "world");
  auto g = b.group("inline", {hello, world});
  b.set_children(parent, {g});
  auto alone = b.text("text", "Hello , there");
  auto direct = b.text("text", "Own");
  b.set_children(direct, {hello});  // points straight at a text item: not followed
  auto doc = b.build();
  EXPECT_EQ(doc.plain_text(doc.texts[0]), "Helloworld");
  EXPECT_EQ(doc.plain_text(*doc.text(RefNode{alone})), "Hello, there");
  std::vector<TextItem> runs;
  doc.collect_runs(*doc.text(RefNode{direct}), runs, 0);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].text, "Own");

  DocBuilder n;
  auto mark = n.text("text", "∗");
  auto note = n.text("text", "Equal contribution");
  auto holder = n.text("text", "");
  n.set_children(holder, {n.group("inline", {mark, note})});
  auto nd = n.build();
  EXPECT_EQ(nd.plain_text(*nd.text(RefNode{holder})), "∗ Equal contribution");
}

TEST(DoclingDocRuns, CyclicGroupsStayFinite) {
  // An item whose group lists the item itself many times: without a visited check the runs would
  // multiply at every depth.
  DocBuilder b;
  auto self = b.text("text", "loop");
  std::vector<std::string> members(20, self);
  auto g = b.group("inline", members);
  b.set_children(self, {g});
  auto doc = b.build();
  // The item's own text must appear once, although the group names it twenty times.
  std::vector<TextItem> runs;
  doc.collect_runs(doc.texts[0], runs, 0);
  EXPECT_EQ(runs.size(), 1u);
  EXPECT_EQ(doc.plain_text(doc.texts[0]), "loop");
}

// With the origin at the bottom, the vertical edges are subtracted from the page height: 792 - 700
// = 92 and 792 - 680 = 112. The origin name matches in lower case too, and any other tested name
// leaves the box unchanged.
TEST(BBoxTopDown, Origins) {
  BBox bottom{10, 700, 20, 680, "bottomleft"};
  auto [l, t, r, bb] = bottom.top_down(792);
  EXPECT_DOUBLE_EQ(l, 10);
  EXPECT_DOUBLE_EQ(t, 92);
  EXPECT_DOUBLE_EQ(r, 20);
  EXPECT_DOUBLE_EQ(bb, 112);
  for (const char* origin : {"TOPLEFT", "", "BOTTOMLEFTX"}) {
    BBox box{1, 2, 3, 4, origin};
    EXPECT_EQ(box.top_down(792), (std::array<double, 4>{1, 2, 3, 4})) << origin;
  }
}

// The result is the larger of the seed and the highest page number, not the number of entries:
// four pages with a highest number of 10 give 10. A page without a number is passed over.
TEST(PageCount, SeedAndPages) {
  std::map<std::string, PageSize> pages{{"a", {1, {}}}, {"b", {2, {}}}, {"c", {10, {}}}, {"d", {std::nullopt, {}}}};
  EXPECT_EQ(page_count(pages, 3), 10u);
  EXPECT_EQ(page_count({}, 5), 5u);
  EXPECT_EQ(page_count(pages, 12), 12u);
}
