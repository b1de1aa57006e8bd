/*
 * Pins down the text rules applied to what is read from a paper: spacing, escaping, headings,
 * captions, footnotes, bibliography marks, identifiers and data URIs. The functions are called
 * with plain strings and share no state here, so the tests can run in any order. Most splitters
 * return a number or mark next to the remaining text, and when nothing is recognised the mark is
 * nullopt and the text stays. Many cases come in pairs, one accepted and one nearly the same but
 * refused, which show where a rule ends; loosening a rule usually breaks the second of the pair.
 */
#include <gtest/gtest.h>

#include "paper_engine/text.hpp"

namespace pt = vessa::paper_engine::text;
using std::nullopt;
using std::optional;
using std::string;

TEST(PaperText, TidyEscapeCut) {
  // Spaces go before ',' and ';' only; the full stop and the full-width comma below keep theirs.
  EXPECT_EQ(pt::tidy_spacing("a , b ; c"), "a, b; c");
  EXPECT_EQ(pt::tidy_spacing("a . b"), "a . b");
  EXPECT_EQ(pt::tidy_spacing("a ， b"), "a ， b");
  EXPECT_EQ(pt::escape("a<b & \"c\""), "a&lt;b &amp; &quot;c&quot;");
  EXPECT_EQ(pt::escape("it's"), "it's");
  // Text that is already escaped gets escaped again, so the function must be applied just once.
  EXPECT_EQ(pt::escape("&amp;"), "&amp;amp;");
  // What broken fonts map glyphs to never reaches the page: controls, DEL, C1 and noncharacters go;
  // tab, line breaks, CJK and astral characters stay.
  const std::string broken = std::string("a") + '\x01' + "b" + '\x7f' + "\tc\r\n" + "\u0085" + "d" + "\uFFFE" +
                             "\uFDD0" + "\U0001FFFF" + "表\U0001F600";
  EXPECT_EQ(pt::escape(broken), "ab\tc\r\nd表\U0001F600");
  // The limit counts characters and includes the ellipsis: six characters with a limit of 4 leave
  // three and "…". Text of exactly the limit stays whole, and a limit of 0 still gives the
  // ellipsis.
  EXPECT_EQ(pt::cut("abcdef", 4), "abc…");
  EXPECT_EQ(pt::cut("abcd", 4), "abcd");
  EXPECT_EQ(pt::cut("ab", 0), "…");
  EXPECT_EQ(pt::cut("数学公式", 3), "数学…");
}

TEST(PaperText, RunGlue) {
  struct Case { const char* prev; const char* next; const char* glue; };
  // A space is wanted only when the text before is nothing but a note mark and the next run starts
  // with a letter. "Smith∗" has a name before its mark and "(a)" starts with a bracket, so neither
  // gets one. A space after the mark does not change the answer.
  for (const Case& c : {Case{"∗", "Equal contribution", " "}, Case{"Smith∗", "Jones", ""}, Case{"∗ ", "(a)", ""},
                        Case{"word", "next", ""}, Case{"† ", "Lab", " "}, Case{"", "x", ""}, Case{"∗", "", ""}}) {
    EXPECT_EQ(pt::run_glue(c.prev, c.next), c.glue) << c.prev << " | " << c.next;
  }
}

TEST(PaperText, SplitHeading) {
  struct Case { const char* text; bool bare; optional<string> number; const char* title; };
  // The flag lets a lone letter without punctuation count as a number: "B Proofs" splits only when
  // it is set, while "A. Proofs" needs no flag. "I Introduction" stays whole even with it. The
  // closing dot, bracket or "、" is not part of the number, and the title may be empty.
  const Case cases[] = {
      {"3.2 Results", false, "3.2", "Results"},
      {"4. Experiments", false, "4", "Experiments"},
      {"3.2.", false, "3.2", ""},
      {"B Proofs", false, nullopt, "B Proofs"},
      {"B Proofs", true, "B", "Proofs"},
      {"I Introduction", true, nullopt, "I Introduction"},
      {"三、", false, "三", ""},
      {"三、实验", false, "三", "实验"},
      {"2024 Results", false, "2024", "Results"},
      {"IV) Results", false, "IV", "Results"},
      {"A. Proofs", false, "A", "Proofs"},
      {"  Introduction  ", false, nullopt, "Introduction"},
  };
  for (const auto& c : cases) {
    auto h = pt::split_heading(c.text, c.bare);
    EXPECT_EQ(h.number, c.number) << c.text;
    EXPECT_EQ(h.title, c.title) << c.text;
  }
}

TEST(PaperText, SplitCaptionAndAssetNumbers) {
  struct Case { const char* text; optional<string> number; const char* rest; };
  // Label, number and separator are taken off together. When the number is not valid, as with
  // "iiii", the caption comes back whole with its label, so no text is lost.
  const Case cases[] = {
      {"Figure 3: Overview", "3", "Overview"},
      {"FIG. 12b. Left", "12b", "Left"},
      {"Table IV – Results", "IV", "Results"},
      {"Table iiii Results", nullopt, "Table iiii Results"},
      {"Figure Display", "DI", "splay"},
      {"A plain caption", nullopt, "A plain caption"},
      // The caption's own label in other languages and forms is taken off, so the reader does not
      // write it twice ("Table 1: [표 1] …").
      {"[표 1] 실험 결과", "1", "실험 결과"},
      {"图 2：模型结构", "2", "模型结构"},
      {"表3 数据集", "3", "数据集"},
      {"Figure 1-2 Data flow", "1-2", "Data flow"},
      {"Table 2.1. Sizes", "2.1", "Sizes"},
  };
  for (const auto& c : cases) {
    auto cap = pt::split_caption(c.text);
    EXPECT_EQ(cap.number, c.number) << c.text;
    EXPECT_EQ(cap.text, c.rest) << c.text;
  }
  struct Num { const char* text; optional<string> out; };
  // Roman numbers come out in upper case and letter suffixes in lower case, so "iv" and "IV" name
  // the same asset. Four digits are refused, as are Roman forms that are not in standard spelling:
  // "IIII", "VX", "IC".
  for (const Num& n : {Num{" 7. ", "7"}, Num{"3A", "3a"}, Num{"xiv", "XIV"}, Num{"1234", nullopt}, Num{"", nullopt},
                       Num{"IIII", nullopt}, Num{"VX", nullopt}, Num{"IC", nullopt}, Num{"iv", "IV"}}) {
    EXPECT_EQ(pt::normalize_asset_number(n.text), n.out) << n.text;
  }
  // The result lists the value of each numeral in reading order, not the sum: 10, 1, 5 and not 14.
  EXPECT_EQ(pt::parse_roman("XIV"), (std::vector<std::int64_t>{10, 1, 5}));
  // Lower case is refused here although `normalize_asset_number` accepts "xiv", so a caller has to
  // raise the case first. The empty string is no error but gives an empty list.
  EXPECT_EQ(pt::parse_roman("xiv"), nullopt);
  EXPECT_EQ(pt::parse_roman(""), std::vector<std::int64_t>{});
}

TEST(PaperText, FootnotesAndMarks) {
  struct Case { const char* text; optional<string> mark; const char* body; };
  // A mark of one or two digits may touch the text that follows, as in "12https", but "1234" is
  // taken as part of the sentence. Text without a mark is still trimmed.
  const Case cases[] = {
      {"1 See the appendix.", "1", "See the appendix."},
      {"† Equal contribution", "†", "Equal contribution"},
      {"12https://example.org/code", "12", "https://example.org/code"},
      {"1234 text", nullopt, "1234 text"},
      {"  plain note ", nullopt, "plain note"},
  };
  for (const auto& c : cases) {
    auto [mark, body] = pt::split_footnote(c.text);
    EXPECT_EQ(mark, c.mark) << c.text;
    EXPECT_EQ(body, c.body) << c.text;
  }

  auto leading = pt::detached_note_mark("1This work was funded", {});
  ASSERT_TRUE(leading);
  EXPECT_EQ(leading->kind, pt::DetachedMark::Kind::Leading);
  EXPECT_EQ(leading->mark, "1");
  EXPECT_EQ(leading->rest, "This work was funded");

  // A digit at the end of a word is ambiguous, so it needs support: here "3" is in the list of
  // marks passed in.
  auto known = pt::detached_note_mark("in prior work3", {"3"});
  ASSERT_TRUE(known);
  EXPECT_EQ(known->kind, pt::DetachedMark::Kind::Trailing);
  EXPECT_EQ(known->before, "in prior work");
  EXPECT_EQ(known->mark, "3");
  EXPECT_EQ(known->punctuation, "");

  // With an empty list the full stop after the digit is enough, and it is returned apart from the
  // mark so that it can be set again.
  auto point = pt::detached_note_mark("in prior work3.", {});
  ASSERT_TRUE(point);
  EXPECT_EQ(point->punctuation, ".");
  // Neither support is present: no listed mark and no punctuation after the number.
  EXPECT_FALSE(pt::detached_note_mark("in prior work12", {}));
}

TEST(PaperText, MarkersRunInAndEquationNumbers) {
  auto [m1, r1] = pt::split_bib_marker("[12] A. Author, Title");
  EXPECT_EQ(m1, "12");
  EXPECT_EQ(r1, "A. Author, Title");
  auto [m2, r2] = pt::split_bib_marker("3. B. Author");
  EXPECT_EQ(m2, "3");
  EXPECT_EQ(r2, "B. Author");
  // Four digits look like a year, so the entry keeps its text and gets no marker.
  auto [m3, r3] = pt::split_bib_marker("2019. Title");
  EXPECT_EQ(m3, nullopt);
  EXPECT_EQ(r3, "2019. Title");

  auto run_in = pt::split_run_in_heading("Acknowledgements We thank the reviewers.");
  ASSERT_TRUE(run_in);
  EXPECT_EQ(run_in->first, "Acknowledgements");
  EXPECT_EQ(run_in->second, "We thank the reviewers.");
  // A heading alone has nothing to run into, and without a space after the word there is no split
  // either.
  EXPECT_FALSE(pt::split_run_in_heading("Acknowledgements"));
  EXPECT_FALSE(pt::split_run_in_heading("Acknowledgements:We"));

  EXPECT_EQ(pt::equation_number("E = mc^2 (12)"), "12");
  EXPECT_EQ(pt::equation_number("x (3b)  "), "3b");
  // The number counts only at the end of the line, where trailing spaces are ignored; a bracket at
  // the start belongs to the formula.
  EXPECT_EQ(pt::equation_number("(3) x"), nullopt);
}

TEST(PaperText, TitleWordLists) {
  EXPECT_TRUE(pt::is_abstract_heading("ABSTRACT："));
  // Only a colon directly after the word is tolerated; a full stop, or a space before the colon,
  // makes it ordinary text.
  EXPECT_FALSE(pt::is_abstract_heading("Abstract."));
  EXPECT_FALSE(pt::is_abstract_heading("Abstract :"));
  EXPECT_TRUE(pt::is_abstract_heading("摘要"));
  EXPECT_TRUE(pt::is_bibliography_heading("References and Notes"));
  EXPECT_FALSE(pt::is_bibliography_heading("See references"));
  EXPECT_TRUE(pt::is_back_matter_title("Appendix A"));
  EXPECT_TRUE(pt::is_back_matter_title("Conflicts of interest"));
  EXPECT_TRUE(pt::is_common_section_title("Introduction: why"));
  // The listed word must end where the title's word ends, so "Introductory" does not pass for
  // "Introduction".
  EXPECT_FALSE(pt::is_common_section_title("Introductory remarks"));
  EXPECT_TRUE(pt::is_common_section_title("Our Approach"));

  // Separators between names or a note mark make the line count; a single plain name, as in the
  // last check, is not enough. Very long lines and lines with a web address are refused even when
  // they have commas.
  EXPECT_TRUE(pt::is_author_line("A. Smith, B. Jones, C. Li"));
  EXPECT_TRUE(pt::is_author_line("A. Smith & B. Jones"));
  EXPECT_TRUE(pt::is_author_line("Jane Doe†"));
  EXPECT_FALSE(pt::is_author_line(string(301, 'a') + ", b, c"));
  EXPECT_FALSE(pt::is_author_line("a, b, see https://x.org"));
  EXPECT_FALSE(pt::is_author_line("Jane Doe"));
}

TEST(PaperText, Identifiers) {
  // The version suffix stays part of the identifier when there is one.
  EXPECT_EQ(pt::find_arxiv_id("see arXiv:2101.12345v2 for"), "2101.12345v2");
  EXPECT_EQ(pt::find_arxiv_id("https://arxiv.org/abs/1706.03762"), "1706.03762");
  EXPECT_EQ(pt::find_arxiv_id("no id"), nullopt);
  // The closing bracket and full stop belong to the sentence and are left off.
  EXPECT_EQ(pt::find_doi("(doi 10.1000/xyz123)."), "10.1000/xyz123");
  EXPECT_EQ(pt::find_url("see (https://example.org/a)."), "https://example.org/a");
  EXPECT_EQ(pt::find_url("ftp://example.org"), nullopt);
}

TEST(PaperText, DataUris) {
  EXPECT_FALSE(pt::decode_data_uri("data:image/png;base64"));
  EXPECT_FALSE(pt::decode_data_uri("data:image/png,AAAA"));
  // Padding is required: three characters without '=' are refused, and so is a space inside the
  // data in the next line.
  EXPECT_FALSE(pt::decode_data_uri("data:image/png;base64,QUJ"));
  EXPECT_FALSE(pt::decode_data_uri("data:image/png;base64,QU JD"));
  // 'J' is 9, binary 001001, and with one '=' its two lowest bits carry no data and must be zero.
  // In "QUI=" below, 'I' is 8, binary 001000, which passes and gives "AB".
  EXPECT_FALSE(pt::decode_data_uri("data:image/png;base64,QUJ="));  // stray bits
  auto empty_type = pt::decode_data_uri("data:;base64,QUJD");
  ASSERT_TRUE(empty_type);
  EXPECT_EQ(empty_type->first, "");
  EXPECT_EQ(empty_type->second, "ABC");
  // White space around the data is ignored, unlike the space inside it above.
  auto png = pt::decode_data_uri("data:image/png;base64, QUI= ");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->first, "image/png");
  EXPECT_EQ(png->second, "AB");
}

// A converter runs consecutive notes together; each note begins with the number after the last.
TEST(PaperText, SplitMergedNotes) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    V notes;
  };
  // With brackets, the next number alone starts a note. A bare number also needs the end of a
  // sentence before it, so "2 GPUs" stays inside its note, and symbols follow the same rule. Text
  // that does not begin with a mark is never split, whatever comes later. The pieces keep their
  // marks and lose the space between them.
  const Case cases[] = {
      {"1) First note, on insurance. 2) Second note 3) Third", V{"1) First note, on insurance.", "2) Second note", "3) Third"}},
      // A list inside a note restarts its numbers: "1)" after "2)" is not a note.
      {"2) A note that lists 1) one thing 2) another", V{"2) A note that lists 1) one thing 2) another"}},
      {"1 See the appendix. 2 Code is online.", V{"1 See the appendix.", "2 Code is online."}},
      {"1 We used 2 GPUs and 3 nodes.", V{"1 We used 2 GPUs and 3 nodes."}},
      {"5) \xE3\x80\x8C\xEC\x83\x9D\xEB\xAA\x85\xE3\x80\x8D 6) KCD", V{"5) \xE3\x80\x8C\xEC\x83\x9D\xEB\xAA\x85\xE3\x80\x8D", "6) KCD"}},
      {"\xE2\x88\x97 Equal contribution. \xE2\x80\xA0 Work done at X.", V{"\xE2\x88\x97 Equal contribution.", "\xE2\x80\xA0 Work done at X."}},
      {"\xE2\x80\xA0 Jane Doe\xE2\x88\x97 and John Roe", V{"\xE2\x80\xA0 Jane Doe\xE2\x88\x97 and John Roe"}},
      {"A note without a mark. 2) not split", V{"A note without a mark. 2) not split"}},
  };
  for (const auto& c : cases) EXPECT_EQ(pt::split_merged_notes(c.text), c.notes) << c.text;
}
