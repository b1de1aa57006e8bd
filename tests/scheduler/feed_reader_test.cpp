// The RSS and Atom reader: format detection, fields, CDATA, entities, links, dates and cutting.
#include <gtest/gtest.h>

#include "scheduler/feed_reader.hpp"

namespace {
using vessa::scheduler::extract_feed_items;
using vessa::scheduler::strip_html_tags;
using vessa::scheduler::truncate_snippet;

TEST(FeedReader, RssItemsWithTheirFields) {
  const std::string rss = R"(<?xml version="1.0"?><rss><channel><title>Chan</title>
<item><title><![CDATA[  Hello  ]]></title><link>https://a.example/1</link>
  <description>&lt;p&gt;Tom &amp;amp; Jerry&lt;/p&gt;</description><dc:creator> Ann </dc:creator><author>Bob</author>
  <pubDate> Mon, 01 Jan 2024 10:00:00 GMT </pubDate></item>
<item><title></title><link>https://a.example/2</link><content:encoded><![CDATA[<p>From <b>content</b></p>]]></content:encoded><author>Bob</author></item>
<item><title type="html">Typed</title><link>https://a.example/3</link></item>
<item><title>No link</title><guid>g</guid></item>
</channel></rss>)";
  auto items = extract_feed_items(rss);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].title, "Hello");
  EXPECT_EQ(items[0].link, "https://a.example/1");
  EXPECT_EQ(items[0].author, "Ann");
  EXPECT_EQ(items[0].published_at, "Mon, 01 Jan 2024 10:00:00 GMT");
  // Tags go before entities, so an encoded tag stays visible.
  EXPECT_EQ(items[0].snippet, "<p>Tom &amp; Jerry</p>");
  EXPECT_EQ(items[1].title, "(untitled)");
  EXPECT_EQ(items[1].author, "Bob");
  EXPECT_FALSE(items[1].published_at.has_value());
  EXPECT_EQ(items[2].title, "(untitled)");
  EXPECT_EQ(items[2].author, "");
}

TEST(FeedReader, AtomEntriesLinksAndDates) {
  struct Case {
    std::string feed;
    std::vector<std::string> links;
  };
  const std::vector<Case> cases = {
      {R"(<feed xmlns="http://www.w3.org/2005/Atom"><entry><link rel="self" href="a"/><link rel="alternate" href="b"/></entry></feed>)", {"b"}},
      {R"(<feed><entry><link rel="self" href="a"/></entry></feed>)", {"a"}},
      {R"(<feed><entry><link href='a'/></entry><entry><link href="c"/><link href="d"/></entry></feed>)", {"c"}},
      {R"(<feed xmlns="http://www.w3.org/2005/Atom"><title>no entries</title></feed>)", {}},
      {"plain text, neither", {}},
  };
  for (const auto& c : cases) {
    auto items = extract_feed_items(c.feed);
    std::vector<std::string> links;
    for (const auto& item : items) links.push_back(item.link);
    EXPECT_EQ(links, c.links) << c.feed;
  }
  auto items = extract_feed_items(R"(<feed><entry><title>T</title><link href="x"/>
<summary></summary><content>&lt;b&gt;from content&lt;/b&gt;</content><updated>2024-01-02T00:00:00Z</updated>
<author><name> Carol </name></author></entry>
<entry><title>U</title><link href="y"/><summary>the summary</summary><content>not this</content>
<published>P</published><updated>U</updated></entry></feed>)");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].snippet, "<b>from content</b>");
  EXPECT_EQ(items[0].published_at, "2024-01-02T00:00:00Z");
  EXPECT_EQ(items[0].author, "Carol");
  EXPECT_EQ(items[1].snippet, "the summary");
  EXPECT_EQ(items[1].published_at, "P");
}

TEST(FeedReader, PlainTextAndSnippetLength) {
  EXPECT_EQ(strip_html_tags("<p>Tom &amp; Jerry&nbsp;&gt;  fun</p>"), "Tom & Jerry > fun");
  EXPECT_EQ(strip_html_tags(" a\u3000\n\tb > c "), "a b c");
  std::string han;
  for (int i = 0; i < 150; ++i) han += "汉";
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {std::string(300, 'a'), std::string(300, 'a')},
      {std::string(301, 'a'), std::string(300, 'a') + "\u2026"},
      {han, han.substr(0, 300) + "\u2026"},
      {"x" + han, "x" + han.substr(0, 297) + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_snippet(c.in), c.out) << c.in.size();
}

}  // namespace
