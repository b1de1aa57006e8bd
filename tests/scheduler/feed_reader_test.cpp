// The RSS, RDF and Atom reader: identities and links, typed text, entities, charsets, dates, hostile
// input, and what is no feed at all.
#include <gtest/gtest.h>

#include <chrono>

#include "core/text.hpp"
#include "core/time.hpp"
#include "scheduler/feed_charset.hpp"
#include "scheduler/feed_dates.hpp"
#include "scheduler/feed_reader.hpp"
#include "support/temp_dir.hpp"

namespace {
using vessa::scheduler::FeedSource;
using vessa::scheduler::ParsedFeedItem;
using vessa::scheduler::read_feed;

// Reads a body that is expected to be a feed. An error is reported as a test failure with its text
// and the caller then gets an empty list, so a test that indexes the result has to assert its size
// first.
std::vector<ParsedFeedItem> items_of(std::string_view body, const FeedSource& source = {}) {
  auto items = read_feed(body, source);
  EXPECT_TRUE(items) << items.error();
  return items ? *items : std::vector<ParsedFeedItem>{};
}

// Wraps item markup in an RSS 2.0 channel that binds the dc and content prefixes, so the tests can
// use dc:creator, dc:date and content:encoded as declared names. The XML declaration gives no
// encoding.
std::string rss(std::string_view items, std::string_view extra_ns = "") {
  return "<?xml version=\"1.0\"?><rss version=\"2.0\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
         "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\"" +
         std::string(extra_ns) + "><channel><title>C</title>" + std::string(items) + "</channel></rss>";
}

TEST(FeedReader, RssIdentityLinksAndEnclosures) {
  // Six items go in and five come out: the last has an opaque guid, no link and no enclosure, so
  // it has no address to open and is dropped.
  auto items = items_of(rss(R"(
<item><title>Permalink guid only</title><guid>https://e.org/p/1</guid></item>
<item><title>Opaque guid and a link</title><guid isPermaLink="false">tag:e.org,2024:2</guid><link>https://e.org/p/2</link></item>
<item><title>Shares the link</title><guid isPermaLink="false">tag:e.org,2024:3</guid><link>https://e.org/p/2</link></item>
<item><title>Podcast</title><guid isPermaLink="false">ep-4</guid><enclosure url="https://cdn.e.org/ep4.mp3" type="audio/mpeg" length="1"/></item>
<item><title>No guid</title><link>
   https://e.org/p/5
</link></item>
<item><title>Nothing to open</title><guid isPermaLink="false">ep-6</guid></item>
)"));
  // The key is the item's identity, which need not be its link.
  struct Want {
    std::string title, link, key;
  };
  const std::vector<Want> want = {
      {"Permalink guid only", "https://e.org/p/1", "https://e.org/p/1"},
      {"Opaque guid and a link", "https://e.org/p/2", "tag:e.org,2024:2"},
      {"Shares the link", "https://e.org/p/2", "tag:e.org,2024:3"},
      {"Podcast", "https://cdn.e.org/ep4.mp3", "ep-4"},
      {"No guid", "https://e.org/p/5", "https://e.org/p/5"},
  };
  // Stops the test on a wrong count, since the loop indexes items by the positions of want.
  ASSERT_EQ(items.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(items[i].title, want[i].title);
    EXPECT_EQ(items[i].link, want[i].link) << want[i].title;
    EXPECT_EQ(items[i].key, want[i].key) << want[i].title;
  }
}

TEST(FeedReader, EntitiesAndEscapedHtmlBecomePlainText) {
  // Escaped text is decoded twice, once as XML and once as HTML: &amp;amp; in the description
  // becomes &amp; and then a plain ampersand. The undeclared &eacute; and the bare ampersand in
  // AT&T are not well-formed XML, yet the items must still be read.
  auto items = items_of(rss(R"(
<item><title>Tom&#8217;s caf&eacute;&nbsp;&amp; AT&T</title><link>https://e.org/?p=123&amp;utm_source=rss</link>
  <description>&lt;p&gt;Hello &lt;b&gt;world&lt;/b&gt;&lt;/p&gt;&lt;script&gt;alert(1)&lt;/script&gt;&lt;p onclick="x();"&gt;Tom &amp;amp; Jerry&lt;/p&gt;</description>
  <dc:creator>Ann</dc:creator><author>bob@e.org (Bob)</author></item>
<item><title>Double &amp;#8217; escaped &lt;i&gt;title&lt;/i&gt;</title><link><![CDATA[https://e.org/?a=1&amp;b=2]]></link>
  <content:encoded><![CDATA[<h2>Head</h2><ul><li>one</li><li>two</li></ul><style>p{}</style><blockquote>q</blockquote>]]></content:encoded></item>
<item><title>x &lt; y</title><link>https://e.org/3</link><description>plain &amp; simple</description></item>
)"));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].title, "Tom\u2019s caf\u00e9 & AT&T");
  EXPECT_EQ(items[0].link, "https://e.org/?p=123&utm_source=rss");
  // Block tags leave one space between the texts around them, and a script element goes together
  // with its content, so alert(1) leaves no trace.
  EXPECT_EQ(items[0].snippet, "Hello world Tom & Jerry");
  // dc:creator is preferred to the author element when an item has both.
  EXPECT_EQ(items[0].author, "Ann");
  EXPECT_EQ(items[1].title, "Double \u2019 escaped title");
  // Inside CDATA the XML parser leaves &amp; as it stands, so the link needs a further decoding to
  // get its plain ampersand.
  EXPECT_EQ(items[1].link, "https://e.org/?a=1&b=2");
  EXPECT_EQ(items[1].snippet, "Head one two q");
  EXPECT_EQ(items[1].author, "");
  // A less-than sign followed by a space opens no tag, so the text after it is kept.
  EXPECT_EQ(items[2].title, "x < y");
  EXPECT_EQ(items[2].snippet, "plain & simple");
}

TEST(FeedReader, AtomTypedTextLinksAndAuthors) {
  // The type attribute decides how a text is read: html is decoded and stripped of tags, xhtml
  // gives the text of its child elements, and text is taken literally. Relative links resolve
  // against the nearest xml:base, which an entry may set for itself.
  auto items = items_of(R"(<?xml version="1.0" encoding="utf-8"?>
<feed xmlns="http://www.w3.org/2005/Atom" xml:base="https://blog.e.org/2024/">
 <author><name>Feed Author</name></author>
 <entry><id>urn:uuid:1</id><title type="html">&lt;b&gt;Bold&lt;/b&gt; &amp;amp; more</title>
  <link rel="self" href="/self/1"/><link rel="alternate" type="text/html" href="post-1.html"/>
  <summary type="text">&lt;b&gt; stays text</summary><updated>2024-03-01T10:00:00+01:00</updated></entry>
 <entry xml:base="https://other.e.org/dir/"><id>urn:uuid:2</id><title type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml">An <em>xhtml</em> &amp; title</div></title>
  <link href="../two"/><content type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml"><p>First</p><p>Second &lt;not a tag&gt;</p></div></content>
  <published>2024-03-02T00:00:00Z</published><author><name>Writer</name></author></entry>
 <entry><id>https://blog.e.org/3</id><title>Only an id</title><link rel="enclosure" href="javascript:alert(1);"/></entry>
 <entry><id>tag:x,5</id><title>Link as text</title><link>  https://blog.e.org/as-text </link></entry>
 <entry><id>tag:x,4</id><title>Hostile</title><link href="javascript:alert(1);"/><link rel="alternate" href="file:///etc/passwd"/></entry>
</feed>)");
  // Five entries give four items. The last one has just javascript: and file: links, and its id
  // tag:x,4 is no web address either, so nothing remains to open.
  ASSERT_EQ(items.size(), 4u);
  // This address is the element's text instead of an href, and the blanks around it are removed.
  EXPECT_EQ(items[3].link, "https://blog.e.org/as-text");
  EXPECT_EQ(items[0].title, "Bold & more");
  EXPECT_EQ(items[0].link, "https://blog.e.org/2024/post-1.html");
  EXPECT_EQ(items[0].key, "urn:uuid:1");
  EXPECT_EQ(items[0].snippet, "<b> stays text");
  // The entry names no author, so the feed's author applies; the second entry has its own.
  EXPECT_EQ(items[0].author, "Feed Author");
  // 10:00 at +01:00 is 09:00 in UTC.
  EXPECT_EQ(items[0].published_at, "2024-03-01T09:00:00+00:00");
  EXPECT_EQ(items[1].title, "An xhtml & title");
  // The entry's own base ends in /dir/, and ../two climbs out of that directory.
  EXPECT_EQ(items[1].link, "https://other.e.org/two");
  // Escaped angle brackets in xhtml are text, not tags, so they must survive the step that removes
  // the real p elements.
  EXPECT_EQ(items[1].snippet, "First Second <not a tag>");
  EXPECT_EQ(items[1].author, "Writer");
  // The enclosure's javascript: address is refused, and the id, being a web address, takes its
  // place.
  EXPECT_EQ(items[2].link, "https://blog.e.org/3");
}

TEST(FeedReader, RdfAtom03NamespacesAndPrefixes) {
  // RSS 1.0: items beside the channel, identity from rdf:about, dates in dc:date.
  auto rdf = items_of(R"(<?xml version="1.0"?>
<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns="http://purl.org/rss/1.0/" xmlns:dc="http://purl.org/dc/elements/1.1/">
 <channel rdf:about="https://e.org/"><title>C</title></channel>
 <item rdf:about="https://e.org/r/1"><title>RDF one</title><dc:date>2024-02-03T04:05:06-05:00</dc:date><dc:creator>Dee</dc:creator></item>
</rdf:RDF>)");
  ASSERT_EQ(rdf.size(), 1u);
  // The item has no link element, so rdf:about supplies the address.
  EXPECT_EQ(rdf[0].link, "https://e.org/r/1");
  // 04:05:06 at -05:00 is five hours later in UTC.
  EXPECT_EQ(rdf[0].published_at, "2024-02-03T09:05:06+00:00");
  EXPECT_EQ(rdf[0].author, "Dee");

  // Atom 0.3 with a prefix, escaped and base64 content, issued/modified dates.
  auto atom03 = items_of(R"(<a:feed version="0.3" xmlns:a="http://purl.org/atom/ns#">
 <a:entry><a:title mode="escaped" type="text/html">A &lt;i&gt;0.3&lt;/i&gt; entry</a:title>
  <a:link rel="alternate" type="text/html" href="https://e.org/03/1"/><a:id>tag:e.org,2004:1</a:id>
  <a:content type="text/html" mode="base64">PHA+QmFzZSA2NCA8Yj5ib2R5PC9iPjwvcD4=</a:content>
  <a:modified>2004-05-06T07:08:09Z</a:modified><a:issued>2004-05-01T00:00:00Z</a:issued></a:entry>
</a:feed>)");
  ASSERT_EQ(atom03.size(), 1u);
  EXPECT_EQ(atom03[0].title, "A 0.3 entry");
  // The base64 layer has to be undone before tags are stripped.
  EXPECT_EQ(atom03[0].snippet, "Base 64 body");
  // The issued date is preferred to the modified date, although modified comes first in the entry.
  EXPECT_EQ(atom03[0].published_at, "2004-05-01T00:00:00+00:00");

  // Undeclared prefixes (a common slip) still name their elements; RSS relative links resolve
  // against the feed's own address.
  auto sloppy = items_of(R"(<rss version="2.0"><channel><item><title>S</title><link>/posts/7</link>
<dc:creator>Undeclared</dc:creator><dc:date>2024-01-02</dc:date></item></channel></rss>)",
                         {"https://e.org/feed.xml", "application/rss+xml"});
  ASSERT_EQ(sloppy.size(), 1u);
  EXPECT_EQ(sloppy[0].link, "https://e.org/posts/7");
  EXPECT_EQ(sloppy[0].author, "Undeclared");
  EXPECT_EQ(sloppy[0].published_at, "2024-01-02T00:00:00+00:00");
}

TEST(FeedReader, HostileLinksAreNoLinks) {
  // An address with a javascript, file or data scheme is treated as absent, also when it is in
  // mixed case or follows a blank. An item left without another address is dropped.
  auto items = items_of(rss(R"(
<item><title>js</title><link>javascript:alert(document.cookie)</link></item>
<item><title>file</title><link>file:///etc/passwd</link></item>
<item><title>data</title><link>data:text/html,&lt;script&gt;x&lt;/script&gt;</link></item>
<item><title>spaced scheme</title><link> JavaScript:alert(1)</link></item>
<item><title>falls back</title><link>javascript:void(0)</link><guid>https://e.org/safe</guid></item>
<item><title>upper</title><link>HTTPS://E.org/Up</link></item>
)"));
  ASSERT_EQ(items.size(), 2u);
  // A refused link does not cost the item its place: its guid is a permalink by default and steps
  // in.
  EXPECT_EQ(items[0].link, "https://e.org/safe");
  // The scheme is matched in either case and written in lower case, while host and path stay as
  // the feed wrote them.
  EXPECT_EQ(items[1].link, "https://E.org/Up");
}

TEST(FeedReader, CharsetsFromMarkHeaderAndDeclaration) {
  // Bytes E9, 93 and 94 are an e-acute and the curly quotes in windows-1252. They are not valid
  // UTF-8 here, so the reader has to learn the charset from the declaration or the header.
  const std::string item = "<item><title>caf\xE9 \x93quoted\x94</title><link>https://e.org/1</link></item>";
  // Writes two bytes for each character and makes no surrogate pairs, so it suits only text below
  // U+10000, such as the sample document.
  auto to_utf16 = [](std::string_view ascii_and_bmp, bool big_endian) {
    std::string out;
    for (char32_t c : vessa::core::text::decode_utf8(ascii_and_bmp)) {
      char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
      out += big_endian ? hi : lo;
      out += big_endian ? lo : hi;
    }
    return out;
  };
  // The declared utf-16 becomes true once to_utf16 has converted this UTF-8 literal.
  const std::string utf8_doc = "<?xml version=\"1.0\" encoding=\"utf-16\"?><rss><channel><item><title>caf\u00e9 "
                               "\u6c49\u5b57</title><link>https://e.org/1</link></item></channel></rss>";
  struct Case {
    std::string name, body, content_type, title;
  };
  // A Latin-1 label is read as windows-1252: in ISO-8859-1 the bytes 93 and 94 are control
  // characters, yet the expected title has quotes. Bytes that form valid UTF-8 are read as UTF-8
  // even against the header. UTF-16BE without a mark has to be told from its byte pattern, as the
  // declaration cannot be read before the encoding is known.
  const std::vector<Case> cases = {
      {"declared windows-1252", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><rss><channel>" + item + "</channel></rss>",
       "application/rss+xml", "caf\u00e9 \u201cquoted\u201d"},
      {"Latin-1 by the header", "<rss><channel>" + item + "</channel></rss>", "text/xml; charset=ISO-8859-1",
       "caf\u00e9 \u201cquoted\u201d"},
      {"UTF-8 despite a Latin-1 header", "<rss><channel><item><title>caf\u00e9</title><link>https://e.org/1</link></item></channel></rss>",
       "text/xml; charset=iso-8859-1", "caf\u00e9"},
      {"UTF-16LE with a mark", "\xFF\xFE" + to_utf16(utf8_doc, false), "", "caf\u00e9 \u6c49\u5b57"},
      {"UTF-16BE without a mark", to_utf16(utf8_doc, true), "application/xml", "caf\u00e9 \u6c49\u5b57"},
      {"UTF-8 mark", "\xEF\xBB\xBF<rss><channel><item><title>\u00e9</title><link>https://e.org/1</link></item></channel></rss>",
       "", "\u00e9"},
  };
  for (const auto& c : cases) {
    auto items = items_of(c.body, {"", c.content_type});
    ASSERT_EQ(items.size(), 1u) << c.name;
    EXPECT_EQ(items[0].title, c.title) << c.name;
  }
  // The parameter name matches in either case and the value ends at the semicolon. The quotes stay
  // in the result, so a caller has to allow for them.
  EXPECT_EQ(vessa::scheduler::content_type_charset("text/xml; Charset=\"UTF-8\"; x=y"), "\"UTF-8\"");
}

TEST(FeedReader, DatesOfRealFeedsReadAsUtc) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: not a date
  };
  // A time without a zone is taken as UTC, and a date without a time as midnight. Traced: 23:30
  // PDT is seven hours behind UTC, so 2 January becomes 06:30 on the 3rd, and the year 24 is 2024;
  // 10:00+0530 gives 04:30; the fraction .250 is kept. An impossible day such as 30 February is
  // refused, not rolled into March.
  const Case cases[] = {
      {"Mon, 01 Jan 2024 10:00:00 GMT", "2024-01-01T10:00:00+00:00"},
      {"Mon, 1 Jan 2024 10:00:00 +0100", "2024-01-01T09:00:00+00:00"},
      {"1 Jan 2024 10:00 EST", "2024-01-01T15:00:00+00:00"},
      {"Tue, 02 Jan 24 23:30:00 PDT", "2024-01-03T06:30:00+00:00"},
      {"Wednesday, 03 January 2024 08:00:00 -05:00", "2024-01-03T13:00:00+00:00"},
      {"Thu, 4 Jan 2024 9:05:00", "2024-01-04T09:05:00+00:00"},
      {"Fri, 05 Jan 2024 10:00:00 UT", "2024-01-05T10:00:00+00:00"},
      {"Sat, 06 Jan 2024 10:00:00 Z", "2024-01-06T10:00:00+00:00"},
      {"Sun, 07 Jan 2024 10:00:00 GMT+0800", "2024-01-07T02:00:00+00:00"},
      {"Mon Jan  8 10:00:00 2024", "2024-01-08T10:00:00+00:00"},
      {"January 9, 2024", "2024-01-09T00:00:00+00:00"},
      {"10-Jan-2024 11:12:13 +0000", "2024-01-10T11:12:13+00:00"},
      {"Thu, 11 Jan 2024 10:00:00 GMT (Coordinated)", "2024-01-11T10:00:00+00:00"},
      {"2024-01-12T10:00:00Z", "2024-01-12T10:00:00+00:00"},
      {"2024-01-12T10:00:00.250+02:00", "2024-01-12T08:00:00.250+00:00"},
      {"2024-01-12T10:00+0530", "2024-01-12T04:30:00+00:00"},
      {"2024-01-12 10:00:00", "2024-01-12T10:00:00+00:00"},
      {"2024-01-12", "2024-01-12T00:00:00+00:00"},
      {"2024-01", "2024-01-01T00:00:00+00:00"},
      {"20240112T100000Z", "2024-01-12T10:00:00+00:00"},
      {"2024-02-30T00:00:00Z", nullptr},
      {"Sat, 01 Jan 4048 00:00:00 GMT", nullptr},  // beyond what the clock can hold
      {"32 Jan 2024", nullptr},
      {"yesterday", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto when = vessa::scheduler::parse_feed_date(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(when.has_value()) << c.text;
    } else {
      // Asserted, not just expected, because the next line dereferences the value.
      ASSERT_TRUE(when.has_value()) << c.text;
      EXPECT_EQ(vessa::core::format_timestamp_offset(*when), c.want) << c.text;
    }
  }
  // A date that does not read is kept as the feed wrote it; one that reads in a later source wins.
  auto items = items_of(rss(R"(<item><title>a</title><link>https://e.org/a</link><pubDate> someday soon </pubDate></item>
<item><title>b</title><link>https://e.org/b</link><pubDate>bogus</pubDate><dc:date>2024-05-06</dc:date></item>
<item><title>c</title><link>https://e.org/c</link></item>)"));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].published_at, "someday soon");
  EXPECT_EQ(items[1].published_at, "2024-05-06T00:00:00+00:00");
  // An item with no date element leaves the field unset, unlike one whose date is unreadable.
  EXPECT_EQ(items[2].published_at, std::nullopt);
}

TEST(FeedReader, WhatIsNoFeedIsAnError) {
  struct Case {
    std::string name, body, content_type, error;
  };
  // Error texts are compared whole, so rewording one in the reader means changing this table. The
  // second page has to be recognised by its content. The gzip literal carries an explicit length
  // of 8, because its zero bytes would otherwise end the string early. A body of nothing but
  // blanks counts as empty.
  const std::vector<Case> cases = {
      {"html page", "<!DOCTYPE html><html><head><title>Oops</title></head><body><p>Not found</p></body></html>",
       "text/html; charset=utf-8", "not a feed: the server answered with an HTML page"},
      {"html without a header", "<html><body>x<br></body></html>", "", "not a feed: the server answered with an HTML page"},
      {"gzip", std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00", 8) + "rest", "application/rss+xml",
       "not a feed: the body is gzip-compressed data the server did not declare"},
      {"empty", " \n ", "", "not a feed: the answer is empty"},
      {"json", "{\"items\":[]}", "application/json", "not a feed: no RSS, RDF or Atom document in the answer"},
      {"other xml", "<?xml version=\"1.0\"?><opml><body/></opml>", "text/xml",
       "not a feed: no RSS, RDF or Atom document in the answer"},
  };
  for (const auto& c : cases) {
    // Calls read_feed directly, since items_of would report the expected error as a failure.
    auto items = read_feed(c.body, {"", c.content_type});
    ASSERT_FALSE(items) << c.name;
    EXPECT_EQ(items.error(), c.error) << c.name;
  }
  // A feed without items is a feed.
  auto empty = read_feed(rss(""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(FeedReader, NoLocalFileAndNoEntityBomb) {
  vessa::testing::TempDir dir;
  // A real file with a known mark, so that an entity loaded from disk would show up in the item.
  vessa::testing::write_text(dir / "secret.txt", "TOP-SECRET");
  const std::string xxe = "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY x SYSTEM \"file://" + (dir / "secret.txt").string() +
                          "\">]><rss><channel><item><title>t&x;</title><link>https://e.org/1</link>"
                          "<description>&x;</description></item></channel></rss>";
  // Refusing the whole document would fail here: the item has to be read, with the external entity
  // adding none of the file's text.
  auto items = items_of(xxe);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].title.find("SECRET"), std::string::npos);
  EXPECT_EQ(items[0].snippet.find("SECRET"), std::string::npos);

  // Each entity from a1 to a9 names the one before it ten times, so a9 stands for 10^9 copies of
  // a0, all from a very short document.
  std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY a0 \"lollollollollollollollollollol\">";
  for (int i = 1; i < 10; ++i) {
    bomb += "<!ENTITY a" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) bomb += "&a" + std::to_string(i - 1) + ";";
    bomb += "\">";
  }
  bomb += "]><rss><channel><item><title>&a9;</title><link>https://e.org/b</link><description>&a9;</description></item></channel></rss>";
  auto bombed = read_feed(bomb);
  // Either outcome is accepted: the document is refused, or each item comes back with less than
  // 1000 bytes of title and snippet together.
  if (bombed) {
    for (const auto& item : *bombed) EXPECT_LT(item.title.size() + item.snippet.size(), 1000u);
  }
}

TEST(FeedReader, PlainTextAndSnippetLength) {
  using vessa::scheduler::html_to_plain_text;
  using vessa::scheduler::truncate_snippet;
  // The no-break space counts as white space, so the blanks around the sign fold into single
  // spaces.
  EXPECT_EQ(html_to_plain_text("<p>Tom &amp; Jerry&nbsp;&gt;  fun</p>"), "Tom & Jerry > fun");
  // The ideographic space U+3000 folds together with the newline and tab, both ends are trimmed,
  // and a lone greater-than sign is kept.
  EXPECT_EQ(html_to_plain_text(" a\u3000\n\tb > c "), "a b > c");
  // Unlike block elements, the script and the image leave no space between a and b.
  EXPECT_EQ(html_to_plain_text("<div>a<script>evil()</script><img src=x onerror=alert(1)>b</div><style>s{}</style>"), "ab");
  // A charset named inside the markup does not re-read text that is already UTF-8.
  EXPECT_EQ(html_to_plain_text("<meta charset=\"iso-8859-1\"><p>caf\u00e9 \u6c49</p>"), "caf\u00e9 \u6c49");
  EXPECT_EQ(html_to_plain_text("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=shift_jis\"><p>caf\u00e9</p>"),
            "caf\u00e9");
  // 150 characters of three bytes each, 450 bytes in all.
  std::string han;
  for (int i = 0; i < 150; ++i) han += "汉";
  struct Case {
    std::string in;
    std::string out;
  };
  // The limit is 300 bytes, not characters, and the three-byte ellipsis comes on top of it. A cut
  // does not split a character: 300 bytes hold exactly 100 of the Han characters, but with x in
  // front the last boundary is 1 + 99 * 3 = 298, which leaves 297 bytes of han.
  const std::vector<Case> cases = {
      {std::string(300, 'a'), std::string(300, 'a')},
      {std::string(301, 'a'), std::string(300, 'a') + "\u2026"},
      {han, han.substr(0, 300) + "\u2026"},
      {"x" + han, "x" + han.substr(0, 297) + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_snippet(c.in), c.out) << c.in.size();
  // A long article's snippet is its opening text, however much markup follows.
  std::string article = "<p>" + std::string(200, 'w') + "</p>";
  // Text far beyond the limit, with markup inside each paragraph; the running numbers show that
  // the paragraphs are joined in order.
  for (int i = 0; i < 2000; ++i) article += "<p>more <b>text</b> " + std::to_string(i) + "</p>";
  auto items = items_of(rss("<item><title>t</title><link>https://e.org/l</link><description><![CDATA[" + article +
                            "]]></description></item>"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].snippet.starts_with(std::string(200, 'w') + " more text 0 more text 1 ")) << items[0].snippet;
  EXPECT_TRUE(items[0].snippet.ends_with("\u2026"));
  // At most 300 bytes of text plus three for the ellipsis.
  EXPECT_LE(items[0].snippet.size(), 303u);
}

}  // namespace
