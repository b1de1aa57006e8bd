/*
 * Builds small documents in memory and checks what the layout pass makes of them: which items
 * become elements, what counts as the title, where the content starts, and which ids bibliography
 * entries, figures and tables receive. The analysis tests go through one helper that collects the
 * elements first and then analyses them, so the indexes found in a layout are positions in that
 * element list. References returned by the builder's item calls are what bodies and groups list,
 * and an item left out of both never becomes an element of its own. The last test calls the text
 * helpers directly, without a document.
 */
#include <gtest/gtest.h>

#include "doc_builder.hpp"
#include "paper_engine/layout.hpp"

using namespace vessa::paper_engine;
using paper_test::DocBuilder;

namespace {
// Keeps the document beside what was read from it, so the elements and the layout never outlive
// their source. Member order matters: the document is built first and destroyed last.
struct Analysed {
  DoclingDoc doc;
  std::vector<Elem> elems;
  Layout layout;
};
Analysed analyse(const DocBuilder& b) {
  Analysed a{b.build(), {}, {}};
  collect(a.doc, a.doc.body.children, a.elems, 0);
  // Needs the filled element list, so collect() has to run first.
  a.layout = Layout::analyse(a.doc, a.elems);
  return a;
}
}  // namespace

// Fourteen references give nine elements. The page header, the furniture text, the blank text and
// the two references that resolve to nothing are dropped, while the title and caption labels both
// end up as plain Text.
TEST(LayoutCollect, KindsAndDroppedItems) {
  DocBuilder b;
  b.body({b.text("page_header", "Header"), b.text("text", "Furniture", {{"content_layer", "furniture"}}),
          b.text("text", "   "), b.text("title", "A title label"), b.text("caption", "Cap"), b.text("code", "x"),
          b.text("formula", "y"), b.text("footnote", "1 n"), b.text("section_header", "H"),
          b.group("list", {b.text("list_item", "i")}), b.picture({}), b.table({}, nullptr), "#/texts/99",
          "#/nowhere/0"});
  auto a = analyse(b);
  std::vector<Elem::Kind> kinds;
  for (const auto& e : a.elems) kinds.push_back(e.kind);
  using K = Elem::Kind;
  EXPECT_EQ(kinds, (std::vector<K>{K::Text, K::Text, K::Code, K::Formula, K::Footnote, K::SectionHeader, K::List,
                                   K::Picture, K::Table}));
}

// Text under eight nested groups is kept and text under nine is dropped, so only "eight" survives.
// The loops wrap a first group 8 and 7 more times, giving 9 and 8 levels.
TEST(LayoutCollect, NestedGroupsDepthAndCycles) {
  DocBuilder b;
  std::string inner = b.group("chapter", {b.text("text", "deep")});
  for (int i = 0; i < 8; ++i) inner = b.group("chapter", {inner});  // nine groups in all
  std::string eight = b.group("chapter", {b.text("text", "eight")});
  for (int i = 0; i < 7; ++i) eight = b.group("chapter", {eight});
  b.body({inner, eight});
  auto a = analyse(b);
  ASSERT_EQ(a.elems.size(), 1u);
  EXPECT_EQ(a.elems[0].text->text, "eight");

  // A group that lists itself many times is opened once.
  DocBuilder c;
  auto t = c.text("text", "once");
  auto g = c.group("chapter", {});
  // The children are set afterwards because the group's own reference exists only once the group
  // does. If each of the six self references were opened again, the text would be collected many
  // times over.
  c.set("#/groups/0", "children", DocBuilder::refs({t, g, g, g, g, g, g}));
  c.body({g});
  EXPECT_EQ(analyse(c).elems.size(), 1u);
}

// The start is the index of the first element after the title and, where there is one, the author
// heading: 1 for a title alone, 2 with authors. Without a title it stays 0, so nothing is skipped.
// "Deep Nets" loses its title role when "Other Title" follows, but keeps it before "Introduction",
// which is no title candidate.
TEST(LayoutAnalyse, TitleAuthorAndStart) {
  struct Case {
    const char* name;
    std::vector<const char*> headings;
    std::optional<std::string> title;
    std::size_t start;
    bool author;
  };
  const Case cases[] = {
      {"only heading", {"Deep Nets"}, "Deep Nets", 1, false},
      {"author line", {"Deep Nets", "A. Smith, B. Jones, C. Li", "Introduction"}, "Deep Nets", 2, true},
      {"followed by candidates", {"Deep Nets", "Other Title", "References", "Yet Another"}, std::nullopt, 0, false},
      {"numbered first", {"1 Introduction", "2 Method"}, std::nullopt, 0, false},
      {"section after", {"Deep Nets", "Introduction"}, "Deep Nets", 1, false},
  };
  for (const auto& c : cases) {
    DocBuilder b;
    std::vector<std::string> refs;
    for (const char* h : c.headings) refs.push_back(b.text("section_header", h));
    b.body(refs);
    auto a = analyse(b);
    EXPECT_EQ(a.layout.title, c.title) << c.name;
    EXPECT_EQ(a.layout.start, c.start) << c.name;
    EXPECT_EQ(a.layout.author_headings.count(1) == 1, c.author) << c.name;
    if (c.author) {
      // Analysis only records the author headings; this separate step changes the elements in
      // place, turning heading 1 into ordinary text.
      demote_author_headings(a.elems, a.layout);
      EXPECT_EQ(a.elems[1].kind, Elem::Kind::Text);
    }
  }
}

TEST(LayoutAnalyse, EmptyBodyOfFurniture) {
  DocBuilder b;
  b.body({b.text("page_header", "h"), b.text("page_footer", "f"), b.text("text", "x", {{"content_layer", "furniture"}})});
  auto a = analyse(b);
  EXPECT_TRUE(a.elems.empty());
  EXPECT_FALSE(a.layout.title);
  EXPECT_EQ(a.layout.start, 0u);
  EXPECT_FALSE(a.layout.bibliography);
  EXPECT_TRUE(a.layout.entries.empty() && a.layout.figure_ids.empty() && a.layout.table_ids.empty());
}

// A marker such as [4] decides the number, and a repeated one gets a suffix, bib4-1. Unmarked
// entries are numbered by place unless a marker claims that number: in the last case "Plain"
// stands second, but 2 belongs to "[2] B", so it becomes bib3.
TEST(LayoutAnalyse, BibliographyEntryIds) {
  struct Case { std::vector<const char*> entries; std::vector<const char*> ids; };
  const Case cases[] = {
      {{"Plain one", "[2] Marked", "Plain two"}, {"bib.bib1", "bib.bib2", "bib.bib3"}},
      {{"[4] A", "[4] B"}, {"bib.bib4", "bib.bib4-1"}},
      {{"[1] A", "Plain", "[2] B"}, {"bib.bib1", "bib.bib3", "bib.bib2"}},
  };
  for (const auto& c : cases) {
    DocBuilder b;
    std::vector<std::string> refs{b.text("section_header", "1 Introduction"), b.text("section_header", "References")};
    for (const char* e : c.entries) refs.push_back(b.text("text", e));
    b.body(refs);
    auto a = analyse(b);
    ASSERT_EQ(a.layout.entries.size(), c.ids.size());
    for (std::size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ(a.layout.entries[i].id, c.ids[i]) << c.entries[i];
  }

  DocBuilder b;
  // Each list item is an entry of its own. The blank item yields none, and a bare "[2]" still
  // yields one, with a marker and empty text.
  auto list = b.group("list", {b.text("list_item", "[1] Listed https://example.org/a."), b.text("list_item", "  "),
                               b.text("list_item", "[2]")});
  b.body({b.text("section_header", "Bibliography"), list, b.text("section_header", "Appendix")});
  auto a = analyse(b);
  ASSERT_TRUE(a.layout.bibliography);
  // The range is half open: element 0 is the heading, 1 the list, and 2 the "Appendix" heading
  // that ends it.
  EXPECT_EQ(*a.layout.bibliography, (std::pair<std::size_t, std::size_t>{0, 2}));
  ASSERT_EQ(a.layout.entries.size(), 2u);
  // The full stop that closes the sentence is not part of the address.
  EXPECT_EQ(a.layout.entries[0].url, "https://example.org/a");
  EXPECT_EQ(a.layout.entries[1].text, "");
  EXPECT_EQ(a.layout.entries[1].marker, "2");
}

TEST(LayoutAnalyse, NotesSpuriousHeadingsAndCaptionMaps) {
  DocBuilder b;
  // Both captions claim number 2. The map keeps the first picture, F1, but the second still uses
  // up F2, which is why Figure 9 becomes F3.
  auto cap2a = b.text("caption", "Figure 2: First");
  auto cap2b = b.text("caption", "Figure 2: Second");
  auto bibcap = b.text("caption", "Figure 9: In references");
  auto tcap = b.text("caption", "Table II. Numbers");
  b.body({b.text("section_header", "Deep Nets"), b.text("footnote", "∗ Equal contribution"),
          b.text("footnote", "1 Numbered note"), b.text("section_header", "1 Introduction"),
          b.text("text", "body"), b.text("section_header", "Introduction"), b.picture({cap2a}), b.picture({cap2b}),
          b.table({tcap}, nullptr), b.text("section_header", "References"), b.picture({bibcap}),
          b.text("text", "[1] Entry"), b.text("section_header", "Appendix"), b.picture({})});
  auto a = analyse(b);
  EXPECT_EQ(a.layout.title, "Deep Nets");
  EXPECT_EQ(a.layout.front_notes, std::vector<std::size_t>{1});
  EXPECT_EQ(a.layout.footnote_marks, std::vector<std::string>{"1"});
  // Element 5 repeats the title of the numbered "1 Introduction" at element 3, without its number.
  EXPECT_EQ(a.layout.spurious_headings, std::set<std::size_t>{5});
  // The picture among the references stays on the page, so it is numbered too.
  EXPECT_EQ(a.layout.figure_ids, (std::map<std::string, std::string>{{"2", "F1"}, {"9", "F3"}}));
  // The key is the number as the caption writes it, so a Roman numeral stays Roman.
  EXPECT_EQ(a.layout.table_ids, (std::map<std::string, std::string>{{"II", "T1"}}));
}

TEST(LayoutHelpers, TitleCandidatesAndFolding) {
  EXPECT_TRUE(is_title_candidate("Attention Is All You Need"));
  EXPECT_FALSE(is_title_candidate("1 Introduction"));
  EXPECT_FALSE(is_title_candidate("Abstract"));
  EXPECT_FALSE(is_title_candidate("References"));
  EXPECT_FALSE(is_title_candidate("Introduction"));
  // Folding drops spaces and punctuation and lowers the case, also beyond ASCII, so differently
  // written headings compare equal.
  EXPECT_EQ(fold_title("Related-Work (2)!"), "relatedwork2");
  EXPECT_EQ(fold_title("ÄBC"), "äbc");
}
