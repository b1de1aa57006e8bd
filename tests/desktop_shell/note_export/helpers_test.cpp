/*
 * Pins the exact text that the note export helpers return for file names, encoded name parts, YAML
 * front matter, headings and image addresses. Each test walks a table of inputs or makes a few
 * direct calls, and none shares state with another. The writing and the reading side of front
 * matter are checked separately, so changing a quoting rule means looking at both tests.
 */
#include "desktop_shell/note_export/helpers.hpp"

#include <gtest/gtest.h>

namespace ne = vessa::desktop_shell::note_export;
using vessa::desktop_shell::DesktopNotePacketExportPayload;

TEST(NoteExportHelpers, PacketFileNames) {
  auto name = [](std::optional<std::string> file) {
    DesktopNotePacketExportPayload p;
    p.file_name = std::move(file);
    return ne::note_packet_file_name(p);
  };
  const std::string long_cjk(200 * 3, 'x');
  std::string cjk;
  // One of these characters takes three bytes in UTF-8, so the 140 make 420 bytes. The expected
  // name keeps 83 of them, 249 bytes, and reaches 252 with ".md".
  for (int i = 0; i < 140; ++i) cjk += "读";
  struct Case {
    std::optional<std::string> input;
    std::string output;
  } cases[] = {
      {std::nullopt, "note.md"},           {"Weekly Report: Q1/Q2", "Weekly-Report-Q1-Q2.md"},
      {"draft.MD", "draft.MD"},            {" / / ", "note.md"},
      {"..", "note.md"},                   {"a--b", "a-b.md"},
      {"tab\there\x01x", "tab-here-x.md"}, {"../../etc/passwd", "..-..-etc-passwd.md"},
      {cjk, cjk.substr(0, 83 * 3) + ".md"},  // 140 characters are 420 bytes: cut at a boundary
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name(c.input), c.output) << c.input.value_or("<absent>");
    // Common file systems limit a name to 255 bytes, not characters, so the byte size is what
    // counts.
    EXPECT_LE(name(c.input).size(), 255u);
  }
}

TEST(NoteExportHelpers, SafeNameParts) {
  // A single inner dot stays, but two in a row are both encoded, even inside a word. Empty input
  // becomes "%00", so a part is never an empty name.
  struct Case {
    const char* input;
    const char* output;
  } cases[] = {{"01HX", "01HX"}, {"a.b", "a.b"}, {"a/b", "a%2Fb"}, {"..", "%2E%2E"}, {"a\\b", "a%5Cb"},
               {"x..y", "x%2E%2Ey"}, {"", "%00"}, {"tab\t", "tab%09"},
               // Refused by Windows, or link syntax to Obsidian; a leading dot would hide the file.
               {"a:b", "a%3Ab"}, {"x#y|z", "x%23y%7Cz"}, {".hidden", "%2Ehidden"}, {"bad\xff", "bad%FF"}};
  for (const auto& c : cases) EXPECT_EQ(ne::safe_name_part(c.input), c.output) << c.input;
}

TEST(NoteExportHelpers, FrontMatterLines) {
  // Quotes appear only where plain YAML could be misread: an empty value, a colon, a quote, a line
  // break or a leading bracket. A bracket later in the text stays plain.
  struct Case {
    const char* key;
    std::string value;
    std::string line;
  } cases[] = {
      {"title", "", "title: \"\""},
      {"title", "plain words", "title: plain words"},
      {"created", "2026-01-02T03:04:05Z", "created: \"2026-01-02T03:04:05Z\""},
      {"title", "[draft] x", "title: \"[draft] x\""},
      {"title", "x [draft]", "title: x [draft]"},
      {"title", "say \"hi\"", "title: \"say \\\"hi\\\"\""},
      {"title", "C:\\path", "title: \"C:\\\\path\""},
      {"title", "two\nlines", "title: \"two\\nlines\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ne::format_frontmatter_line(c.key, c.value), c.line) << c.value;

  std::string yaml;
  // The argument's type picks the form: a list in brackets, quoted text, null for an empty
  // optional, a bare number.
  ne::append_yaml_line(yaml, "tags", std::vector<std::string>{"a", "b"});
  ne::append_yaml_line(yaml, "title", std::string_view("say \"hi\""));
  ne::append_yaml_line(yaml, "none", std::optional<std::string>{});
  ne::append_yaml_line(yaml, "n", std::int64_t{-3});
  EXPECT_EQ(yaml, "tags: [\"a\",\"b\"]\ntitle: \"say \\\"hi\\\"\"\nnone: null\nn: -3\n");
}

TEST(NoteExportHelpers, FrontMatterReaders) {
  // The opening fence must be the very first bytes and end in a bare line feed; otherwise the
  // whole input comes back as body. The closing fence takes at most one line break with it, and
  // text right after its dashes falls into the body.
  struct Split {
    const char* input;
    const char* block;
    const char* body;
  } splits[] = {
      {"---\ntitle: A\n---\nBody", "title: A", "Body"},
      {"---\ntitle: A\n---\n\nBody", "title: A", "\nBody"},
      {" ---\ntitle: A\n---\nBody", "", " ---\ntitle: A\n---\nBody"},
      {"---\r\ntitle: A\n---\nBody", "", "---\r\ntitle: A\n---\nBody"},
      {"---\n\n---\nBody", "", "Body"},
      {"---\na: 1\n---x\nBody", "a: 1", "x\nBody"},
      {"---\na: 1\n---", "a: 1", ""},
  };
  for (const auto& s : splits) {
    auto [block, body] = ne::parse_frontmatter(s.input);
    EXPECT_EQ(block, s.block) << s.input;
    EXPECT_EQ(body, s.body) << s.input;
  }
  // A repeated key keeps its last value, and quotes are removed only as a matching pair, so the
  // mixed pair stays.
  auto fields = ne::parse_frontmatter_fields("title: 'My: note'\na: 1\na: 2\ntags:\n  key  :  v  \nmixed: \"x'");
  EXPECT_EQ(fields["title"], "My: note");
  EXPECT_EQ(fields["a"], "2");
  EXPECT_EQ(fields["tags"], "");
  EXPECT_EQ(fields["key"], "v");
  EXPECT_EQ(fields["mixed"], "\"x'");

  // Text may precede this block, and reading stops at its closing fence, so "late" is not picked
  // up. A list gives its first item, and only the first colon separates key from value.
  auto second = ne::parse_second_frontmatter("intro\n---\ntags: [x, y]\nurl: https://a.b/c\nq: ''\none: \"\n# c: d\n---\n---\nlate: 1\n---\n");
  EXPECT_EQ(second["tags"], "x");
  EXPECT_EQ(second["url"], "https://a.b/c");
  EXPECT_EQ(second["q"], "");
  EXPECT_EQ(second["one"], "\"");
  EXPECT_FALSE(second.count("late"));
  EXPECT_TRUE(ne::parse_second_frontmatter("no fence").empty());
}

TEST(NoteExportHelpers, HeadingsAndImageKeys) {
  EXPECT_EQ(ne::note_heading("  ", "Untitled"), "Untitled");
  EXPECT_EQ(ne::note_heading(std::string(100, 'a'), "x"), std::string(72, 'a'));
  EXPECT_EQ(ne::compact_markdown_value(" a\tb\n\nc "), "a b c");
  // A title of "!!!" leaves nothing usable for a file name, so the stem joins just the kind and
  // the encoded id.
  EXPECT_EQ(ne::build_obsidian_note_stem("paper", "!!!", "p/1"), "paper-p%2F1");
  // Only http and https targets are returned, trimmed, in document order and with repeats kept;
  // removing duplicates is left to the caller.
  EXPECT_EQ(ne::extract_image_keys_from_markdown("![a](https://x/1.png) ![b]( http://y/2 ) ![c](local.png) ![a](https://x/1.png)"),
            (std::vector<std::string>{"https://x/1.png", "http://y/2", "https://x/1.png"}));
}
