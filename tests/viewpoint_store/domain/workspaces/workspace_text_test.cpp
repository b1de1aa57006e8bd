/*
 * Checks the helpers that turn workspace files into text, titles and hashes. The string helpers
 * are driven by tables of input and expected result, and each failure message carries the input or
 * the row's name so that the failing row can be told apart. The PDF and EPUB tests write small
 * documents into a TempDir of their own and read them back through the extractor, which answers
 * either the text or an error string. What matters most there is the line between a part that is
 * skipped and a document that fails as a whole.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../support/temp_dir.hpp"
#include "../../../support/workspace_fixtures.hpp"
#include "core/json.hpp"
#include "viewpoint_store/domain/workspaces/workspace_text.hpp"

namespace domain = vessa::viewpoint_store::domain;
using vessa::core::Json;
using vessa::testing::TempDir;

TEST(WorkspaceText, NormalizesExtractedText) {
  // The first input gives its length, 5, because a string built from the bare literal would end at
  // the NUL after "a". The last one splits its literal after \x80: the "f" of "full" is a hex
  // digit and would otherwise be read as part of the escape.
  const std::vector<std::pair<std::string, std::string>> cases{
      {std::string("a\0b\nc", 5), "a b\nc"},
      {"  indented  \r\n\n \t \nnext\r\n", "indented\nnext"},
      {" \n\t\r\n  ", ""},
      {"\xE3\x80\x80" "full-width space\xE3\x80\x80", "full-width space"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(domain::normalize_extracted_text(input), expected) << input;
}

TEST(WorkspaceText, ReadsFrontMatterByItsLineRules) {
  // An empty optional means that the block or key was not found, while an empty string means that
  // the key was there without a value. The expected JSON lists its keys in sorted order, not in
  // the order of the text: the first row has title before source_url in the input and after it in
  // the result.
  struct Case {
    std::string text;
    std::optional<std::string> front_matter;  // compact JSON
    std::optional<std::string> title, source_url, vessa_id;
  };
  const std::vector<Case> cases{
      {"---\ntitle: \"Quoted\"\nsource_url: https://a.example/x?y=1\nvessa_id: v1\n---\n# Heading\n",
       R"({"source_url":"https://a.example/x?y=1","title":"Quoted","vessa_id":"v1"})", "Quoted",
       "https://a.example/x?y=1", "v1"},
      // Lists, YAML items, nesting and colons inside values are taken as text, line by line.
      {"---\ntags: [a, b]\n- a\n  nested: x\ntime: 10:30\n: no key\n---\nbody",
       R"({"nested":"x","tags":"[a, b]","time":"10:30"})", std::nullopt, std::nullopt, std::nullopt},
      // Double quotes go before single quotes; the last of a repeated key wins.
      {"---\na: '\"kept\"'\nb: \"'gone'\"\na: again\n---\n", R"({"a":"again","b":"gone"})", std::nullopt,
       std::nullopt, std::nullopt},
      // Without `title`, a comment line in the block is the first "# " heading.
      {"---\n# reading list\nsourceUrl: s\nvessaId: w\n---\n# Later\n", R"({"sourceUrl":"s","vessaId":"w"})",
       "reading list", "s", "w"},
      // `vessa_id` wins even when empty; other spellings of keys fill nothing.
      {"---\nvessa_id:\nvessaId: other\nTitle: T\nsource-url: u\n---\n# H\n",
       R"({"Title":"T","source-url":"u","vessaId":"other","vessa_id":""})", "H", std::nullopt, ""},
      {"---\ntitle:\n---\n# H\n", R"({"title":""})", "", std::nullopt, std::nullopt},
      // No block: carriage return after the dashes, an empty block, no closing line, a BOM.
      {"---\r\ntitle: x\r\n---\r\n# H\n", std::nullopt, "H", std::nullopt, std::nullopt},
      {"---\n---\n# H\n", std::nullopt, "H", std::nullopt, std::nullopt},
      {"---\ntitle: x\n# H\n", std::nullopt, "H", std::nullopt, std::nullopt},
      {"\xEF\xBB\xBF---\ntitle: x\n---\n", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = domain::parse_markdown_front_matter(c.text);
    // This has to be an ASSERT, since the next line dereferences the parsed block whenever the row
    // expects one. It ends the whole test, so the rows after a mismatch are not tried.
    ASSERT_EQ(parsed.front_matter.has_value(), c.front_matter.has_value()) << c.text;
    if (c.front_matter) { EXPECT_EQ(parsed.front_matter->dump(), *c.front_matter) << c.text; }
    EXPECT_EQ(parsed.title, c.title) << c.text;
    EXPECT_EQ(parsed.source_url, c.source_url) << c.text;
    EXPECT_EQ(parsed.vessa_id, c.vessa_id) << c.text;
  }
}

TEST(WorkspaceText, TitleIsTheFirstLevelOneHeadingLine) {
  // The first line that starts with "# " decides, and the spaces and carriage return around its
  // text are dropped. "## sub" is a deeper level and "#no-space" lacks the space, so neither
  // counts.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"intro\n#  Spaced title  \r\n# second", "Spaced title"},
      {"## sub\n #indented\n# real", "real"},
      {"# \n# later", std::nullopt},  // an empty first heading decides
      {"#no-space\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, title] : cases) EXPECT_EQ(domain::markdown_title(text), title) << text;
}

TEST(WorkspaceText, HashIsLengthPrefixedSipHash13) {
  // Two exact digests pin the whole scheme, so a change to the key, the prefix or the way the
  // digits are printed shows up here.
  EXPECT_EQ(domain::hash_content(""), "bd60acb658c79e45");
  EXPECT_EQ(domain::hash_content("abc"), "4aa3e4b34416e6c9");
  // SipHash takes its input in words of 8 bytes: 8 letters fill one word and 9 spill into the
  // next, so this pair sits on both sides of that edge.
  EXPECT_NE(domain::hash_content(std::string(8, 'x')), domain::hash_content(std::string(9, 'x')));
  // The digest has 64 bits and prints as 16 hex digits, however long the input is.
  EXPECT_EQ(domain::hash_content(std::string(1000, 'q')).size(), 16u);
}

TEST(WorkspaceText, PdfTextComesFromTheTextLayer) {
  TempDir dir;
  vessa::testing::write_bytes(dir / "text.pdf", vessa::testing::make_pdf({"Attention is all", "  you need  "}));
  vessa::testing::write_bytes(dir / "blank.pdf", vessa::testing::make_pdf({}));
  vessa::testing::write_bytes(dir / "broken.pdf", "not a pdf at all");

  auto text = domain::extract_pdf_text(dir / "text.pdf");
  ASSERT_TRUE(text) << text.error();
  // Only fragments are compared, which leaves the exact line breaks between them open. The check
  // for a double newline below still demands that no blank line remains.
  EXPECT_NE(text->find("Attention is all"), std::string::npos);
  EXPECT_NE(text->find("you need"), std::string::npos);
  EXPECT_EQ(text->find("\n\n"), std::string::npos);

  // A readable PDF without text is a success with an empty string. Only a file that cannot be read
  // as a PDF, or is not there, gives an error.
  auto blank = domain::extract_pdf_text(dir / "blank.pdf");
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_EQ(*blank, "");
  EXPECT_FALSE(domain::extract_pdf_text(dir / "broken.pdf"));
  EXPECT_FALSE(domain::extract_pdf_text(dir / "missing.pdf"));
}

TEST(WorkspaceText, EpubChaptersInArchiveOrder) {
  TempDir dir;
  using vessa::testing::ZipEntry;
  // The entry order is the point of this archive: ch2 is stored before ch1 and must come out
  // first. The upper-case .XHTML ending still counts as a chapter, while the folder, the
  // stylesheet, the package file, the chapter with invalid UTF-8 and the one with an empty body
  // add nothing.
  vessa::testing::write_zip(dir / "book.epub",
                            {{"mimetype", "application/epub+zip"},
                             {"OEBPS/", ""},
                             {"OEBPS/style.css", "p { color: red }"},
                             {"OEBPS/ch2.html", "<html><body><p>Second <b>chapter</b> text</p></body></html>"},
                             {"OEBPS/ch1.XHTML", vessa::testing::xhtml_chapter("One", "First chapter text")},
                             {"OEBPS/broken.htm", "<p>\xff\xfe broken</p>"},
                             {"OEBPS/empty.xhtml", "<html><head><title>only head</title></head><body> </body></html>"},
                             {"OEBPS/content.opf", "<package><spine/></package>"}});
  auto text = domain::extract_epub_text(dir / "book.epub");
  ASSERT_TRUE(text) << text.error();
  // Chapters are joined by a blank line and the blocks inside a chapter by a single newline. The
  // inline <b> causes no break, and a title that stands only in the head is not taken as text.
  EXPECT_EQ(*text, "Second chapter text\n\n# One\nFirst chapter text");

  // Unlike a PDF without text, an EPUB whose chapters are all empty is an error.
  vessa::testing::write_zip(dir / "empty.epub", {{"a.xhtml", "<html><body></body></html>"}, {"b.css", "x"}});
  auto empty = domain::extract_epub_text(dir / "empty.epub");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "EPUB contains no readable HTML chapters");

  vessa::testing::write_bytes(dir / "plain.epub", "this is not a zip archive");
  auto not_zip = domain::extract_epub_text(dir / "plain.epub");
  ASSERT_FALSE(not_zip);
  EXPECT_FALSE(not_zip.error().empty());
}

TEST(WorkspaceText, EpubChaptersNestedTooDeepAreSkipped) {
  TempDir dir;
  using vessa::testing::nested_html;
  struct Case {
    const char* name;
    std::string chapter;
    bool kept;
  };
  // The limit is 1024 elements, so the fourth row nests 1022 divs. The last two rows have far more
  // than 1024 start tags yet stay flat, because a new <li> closes the open one and <br> and <img>
  // never hold children; counting start tags alone would drop them.
  const Case cases[] = {
      {"lists", nested_html(16000, "<ul><li>"), false},
      {"tables", nested_html(6000, "<table><tr><td>", "</td></tr></table>"), false},
      {"inline in blocks", nested_html(8000, "<div><b>"), false},
      {"just inside the limit", nested_html(domain::kEpubChapterMaxDepth - 2, "<div>", "</div>"), true},
      {"siblings whose end tags are left out", nested_html(5000, "<li>item "), true},
      {"void and self-closed elements", nested_html(5000, "<br><img src=x><p/>"), true},
  };
  for (const auto& c : cases) {
    vessa::testing::write_zip(dir / "book.epub", {{"deep.xhtml", c.chapter}, {"ok.xhtml", "<p>fine text</p>"}});
    auto text = domain::extract_epub_text(dir / "book.epub");
    ASSERT_TRUE(text) << c.name << ": " << text.error();
    // The word "deep" stands for the nested chapter's own text. The second chapter has to survive
    // in each row, which shows that one chapter is skipped and not the book.
    EXPECT_EQ(text->find("deep") != std::string::npos, c.kept) << c.name;
    EXPECT_NE(text->find("fine text"), std::string::npos) << c.name;
  }
  // With no other chapter the extraction fails and names the chapter.
  vessa::testing::write_zip(dir / "only.epub", {{"OEBPS/deep.xhtml", nested_html(16000, "<ul><li>")}});
  auto only = domain::extract_epub_text(dir / "only.epub");
  ASSERT_FALSE(only);
  EXPECT_EQ(only.error(), "EPUB chapter OEBPS/deep.xhtml nests deeper than 1024 elements");
}

TEST(WorkspaceText, EpubEntryOverTheCapFailsTheExtraction) {
  TempDir dir;
  // Two MiB of one letter inflate from a few KB: far over the ratio cap, so the book counts as
  // unreadable instead of being inflated on every rescan.
  vessa::testing::write_zip(dir / "bomb.epub", {{"ok.xhtml", "<p>fine</p>"},
                                                {"bomb.xhtml", "<p>" + std::string(2 * 1024 * 1024, 'a') + "</p>"}});
  auto text = domain::extract_epub_text(dir / "bomb.epub");
  // An entry over the cap is not skipped like a chapter nested too deep: ok.xhtml is readable
  // here, and still the whole call fails.
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().find("bomb.xhtml"), std::string::npos);
}
