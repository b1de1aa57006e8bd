// Front matter against body: author lines are short name lines on the title's page before the
// prose starts; every other paragraph stays a reader block wherever the title and headings fall.
#include <gtest/gtest.h>

#include <memory>

#include "doc_builder.hpp"
#include "paper_engine/emit/emitter.hpp"
#include "paper_engine/layout.hpp"
#include "paper_engine/text.hpp"

using namespace vessa::paper_engine;
using paper_test::DocBuilder;

namespace {
const emit::FormulaRenderer kNoImages = [](const emit::FormulaRequest&) { return std::optional<emit::FormulaImage>{}; };

PaperContract run(const DocBuilder& b, DocumentSource source = DocumentSource::OwnConverter) {
  static std::vector<std::unique_ptr<DoclingDoc>> keep;
  keep.push_back(std::make_unique<DoclingDoc>(b.build()));
  return emit::emit(*keep.back(), std::nullopt, kNoImages, source);
}

std::vector<std::string> authors_of(const std::string& html) {
  std::vector<std::string> out;
  const std::string open = "<span class=\"ltx_personname\">";
  for (auto at = html.find(open); at != std::string::npos; at = html.find(open, at + 1)) {
    const auto from = at + open.size();
    out.push_back(html.substr(from, html.find("</span>", from) - from));
  }
  return out;
}

bool in_blocks(const PaperContract& c, const std::string& text) {
  return std::any_of(c.blocks.begin(), c.blocks.end(), [&](const ReaderBlock& b) { return b.text == text; });
}

nlohmann::json on_page(std::uint32_t page) { return {{"prov", DocBuilder::prov(page)}}; }
}  // namespace

TEST(FrontMatterText, NameFormAndAuthorLines) {
  struct Case {
    const char* text;
    bool names;
    bool author;
  };
  const Case cases[] = {
      {"A. Smith, B. Jones, C. Li", true, true},
      {"A. Smith & B. Jones", true, true},
      {"Jane Doe\u2020", true, true},
      {"Jane Doe", true, false},
      {"Department of Computer Science, University of Toronto, Canada", true, true},
      {"bpf@zurich.ibm.com", true, false},
      {"\u5f20\u4e09\uff0c\u674e\u56db\uff0c\u738b\u4e94\u2020", true, true},
      // Sentences with two commas, a note mark or an address in them are prose.
      {"Duis autem vel eum iriure dolor in hendrerit, in vulputate velit esse, molestie consequat.", false, false},
      {"We thank A. Smith, B. Jones and C. Li for their help.", false, false},
      {"This result holds\u2020 in general, as shown before, and more.", false, false},
      {"Keywords: Deep Learning, Layout Analysis, PDF", false, false},
      {"(Dated: December 27, 2018)", false, false},
      {"\u6211\u4eec\u5728\u672c\u6587\u4e2d\u63d0\u51fa\u4e86\u4e00\u79cd\u65b0\u7684\u65b9\u6cd5\uff0c\u5b83\u5728\u5f88\u591a\u4efb\u52a1\u4e0a\u90fd\u5f88\u6709\u6548\uff0c"
       "\u5e76\u4e14\u901f\u5ea6\u5f88\u5feb\uff0c\u6211\u4eec\u5728\u5927\u91cf\u7684\u6570\u636e\u4e0a\u505a\u4e86\u5b9e\u9a8c\u3002", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::has_name_form(c.text), c.names) << c.text;
    EXPECT_EQ(text::is_author_line(c.text), c.author) << c.text;
  }
}

// A title with no heading after it made the whole paper front matter, and every paragraph with two
// commas an author: those paragraphs left the reader blocks.
TEST(FrontMatter, BodyParagraphsStayBlocksWithoutHeadings) {
  const std::string comma_prose =
      "Duis autem vel eum iriure dolor in hendrerit in vulputate velit esse molestie consequat, vel illum dolore eu "
      "feugiat nulla facilisis at vero eros, et accumsan et iusto odio dignissim qui blandit praesent luptatum.";
  DocBuilder b;
  b.body({b.text("title", "JavaScript Code Example", on_page(1)), b.text("text", "Lorem ipsum dolor sit amet.", on_page(1)),
          b.text("text", comma_prose, on_page(1)), b.text("caption", "Listing 1: Simple JavaScript Program", on_page(1)),
          b.text("code", "add(3, 5);", on_page(1)), b.text("text", comma_prose + " Again.", on_page(2)),
          b.text("text", "A. Smith, B. Jones, C. Li", on_page(2))});
  auto c = run(b);
  EXPECT_TRUE(authors_of(c.html).empty()) << c.html;
  EXPECT_TRUE(in_blocks(c, comma_prose));
  EXPECT_TRUE(in_blocks(c, "Listing 1: Simple JavaScript Program"));
  EXPECT_TRUE(in_blocks(c, comma_prose + " Again."));
  // A name line on a later page is not the paper's author line.
  EXPECT_TRUE(in_blocks(c, "A. Smith, B. Jones, C. Li"));
}

TEST(FrontMatter, AuthorsStandBetweenTitleAndProse) {
  DocBuilder b;
  b.body({b.text("title", "Deep Nets", on_page(1)), b.text("text", "Jane Doe\u2020, John Roe, Ann Poe", on_page(1)),
          b.text("text", "Institute for Clarity in Documentation", on_page(1)),
          b.text("text", "jane@example.org", on_page(1)),
          b.text("text",
                 "Abstract\u2014We present a method that reads papers, finds their parts and keeps every word of the "
                 "body in the reader, which matters for search.",
                 on_page(1)),
          b.text("text", "KDD '22, August 14-18, 2022, Washington, DC, USA", on_page(1)),
          b.text("section_header", "1 Introduction", on_page(1)), b.text("text", "Body.", on_page(1))});
  auto c = run(b);
  EXPECT_EQ(authors_of(c.html), (std::vector<std::string>{"Jane Doe\u2020, John Roe, Ann Poe",
                                                           "Institute for Clarity in Documentation", "jane@example.org"}));
  // The venue line after the abstract reads like names but stands after the prose began.
  EXPECT_TRUE(in_blocks(c, "KDD '22, August 14-18, 2022, Washington, DC, USA"));
  EXPECT_EQ(c.blocks.front().id, "S0.p1");
}

// Only section headers name the title of a document from elsewhere; our converter's "title" label
// is its title. A heading ahead of the labelled title is kept as text.
TEST(FrontMatter, TitleLabelCountsForOurConverterOnly) {
  DocBuilder b;
  b.body({b.text("section_header", "Research Article"), b.text("title", "A Study of Titles"),
          b.text("text", "Ann Author, Bob Builder, Cy Coder"), b.text("section_header", "1 Introduction"),
          b.text("text", "Body words.")});
  auto ours = run(b, DocumentSource::OwnConverter);
  EXPECT_EQ(ours.title, "A Study of Titles");
  EXPECT_TRUE(in_blocks(ours, "Research Article")) << ours.html;
  EXPECT_EQ(authors_of(ours.html), std::vector<std::string>{"Ann Author, Bob Builder, Cy Coder"});

  auto elsewhere = run(b, DocumentSource::Elsewhere);
  EXPECT_EQ(elsewhere.title, "Research Article");
  EXPECT_NE(elsewhere.html.find("A Study of Titles"), std::string::npos);
  EXPECT_EQ(elsewhere.html.find("id=\"title\">A Study"), std::string::npos);
}

// Author and affiliation lines set as headings on the title page are front matter, not sections;
// the run ends at the first heading that is not a name line or lies on another page.
TEST(FrontMatter, AuthorHeadingsAfterTheTitle) {
  DocBuilder b;
  b.body({b.text("section_header", "The Name of the Title Is Hope", on_page(1)),
          b.text("section_header", "Ben Trovato\u2217 Lars Th\u00f8rv\u00e4ld", on_page(1)),
          b.text("section_header", "Institute for Clarity in Documentation Dublin, Ohio, USA", on_page(1)),
          b.text("section_header", "Aparna Patel Huifen Chan", on_page(1)),
          b.text("section_header", "Rajiv Gandhi University, Doimukh, India", on_page(1)),
          b.text("section_header", "Abstract", on_page(1)), b.text("text", "We read papers.", on_page(1)),
          b.text("section_header", "1 Introduction", on_page(1)), b.text("text", "Body.", on_page(1))});
  for (auto source : {DocumentSource::Elsewhere, DocumentSource::OwnConverter}) {
    auto c = run(b, source);
    EXPECT_EQ(c.title, "The Name of the Title Is Hope");
    EXPECT_EQ(authors_of(c.html).size(), 4u) << c.html;
    ASSERT_EQ(c.structure.toc.size(), 2u) << c.html;
    EXPECT_EQ(c.structure.toc[0].id, "abstract");
    EXPECT_EQ(c.structure.toc[1].title, "Introduction");
  }

  DocBuilder p;  // a name-like heading on the next page opens a section
  p.body({p.text("section_header", "Deep Nets", on_page(1)), p.text("section_header", "A. Smith, B. Jones, C. Li", on_page(1)),
          p.text("section_header", "Berlin, Paris, Rome", on_page(2)), p.text("text", "Body.", on_page(2))});
  DoclingDoc doc = p.build();
  std::vector<Elem> elems;
  collect(doc, doc.body.children, elems, 0);
  auto layout = Layout::analyse(doc, elems);
  EXPECT_EQ(layout.author_headings, std::set<std::size_t>{1});
  EXPECT_EQ(layout.start, 2u);
}
