// The feed pass against loopback feed servers and a real database file.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <mutex>
#include <thread>

#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "scheduler/feed_scheduler.hpp"
#include "support/temp_dir.hpp"

namespace {
using namespace vessa;
using core::sqlite::Connection;

// Gives each test its own loopback server and its own database path in a temporary directory.
// Handlers run on the server's threads while the test body runs on the main one, so the two maps
// they share are accessed under mutex_. A test calls prepare_feed_tables or run_pass before
// subscribe, because the insert needs the tables to exist.
class FeedPass : public ::testing::Test {
 protected:
  // Routes are registered before the server starts listening, so no request can meet a half-built
  // route table.
  void SetUp() override {
    // Three items, of which the last two share a link and have no guid. They therefore have one
    // identity, and a pass stores two rows.
    server_.Get("/rss", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"(<rss><channel><item><title>One</title><link>https://f.example/1</link>
<description>first</description><pubDate>Tue, 02 Jan 2024 00:00:00 GMT</pubDate></item>
<item><title>Two</title><link>https://f.example/2</link></item>
<item><title>Two again</title><link>https://f.example/2</link></item></channel></rss>)",
                      "application/rss+xml");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<html>gone</html>", "text/html");
    });
    // The provider keeps sending blocks and does not mark the body as finished, and a chunked
    // answer announces no length. The transfer ends when the client gives up, at which point the
    // write fails and returns false.
    server_.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/xml", [](std::size_t, httplib::DataSink& sink) {
        static const std::string block(64 * 1024, 'x');
        return sink.write(block.data(), block.size());
      });
    });
    // Serves whatever a test registered under the name after /c/. The pattern is matched against
    // the path without its query, so /c/cond and /c/cond?moved reach the same entry.
    server_.Get(R"(/c/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      auto found = served_.find(req.matches[1]);
      if (found == served_.end()) {
        res.status = 404;
        return;
      }
      // Overwritten by each request for the name, so header_seen reports the latest one. It is
      // recorded before the 304 branch, so conditional requests are seen as well.
      seen_headers_[req.matches[1]] = req.headers;
      for (const auto& [name, value] : found->second.headers) res.set_header(name, value);
      // Only If-None-Match decides on a 304; If-Modified-Since is recorded but not compared. The
      // headers were set just before, so the 304 carries the ETag too.
      if (auto etag = found->second.headers.find("ETag"); etag != found->second.headers.end() &&
                                                          req.get_header_value("If-None-Match") == etag->second) {
        res.status = 304;
        return;
      }
      res.set_content(found->second.body, found->second.content_type);
    });
    // Binding comes before the thread starts, so port_ is known by the time url() is called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Listening blocks, hence the thread. The wait that follows ensures that the server is running
    // before a test sends a request, and before a very short test reaches stop().
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Just the path is set here; the file comes into being when it is first opened.
    db_path_ = dir_ / "feeds.sqlite";
  }
  // stop() makes the listening call return so that the join can finish. Destroying a thread that
  // is still joinable would terminate the program.
  void TearDown() override {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Opens a separate connection on each call, next to those the pass opens for itself on the same
  // file.
  Connection db() { return std::move(*Connection::open(db_path_)); }
  // last_fetched_sql is pasted into the statement as an SQL expression, so a test can pass
  // datetime('now', '-59 minutes') and have SQLite work it out; the other values are bound. NULL
  // stands for a feed that has not been fetched yet.
  void subscribe(const std::string& id, const std::string& feed_url, const std::string& last_fetched_sql = "NULL",
                 int interval = 60) {
    auto c = db();
    ASSERT_TRUE(c.execute("INSERT INTO subscriptions (id, user_id, feed_url, fetch_interval_minutes, last_fetched_at) "
                          "VALUES (?1, 'local', ?2, ?3, " + last_fetched_sql + ")",
                          {id, feed_url, std::int64_t{interval}}));
  }
  // Runs one pass and returns its events as pairs of subscription id and number of new items, in
  // the order they were raised. The pass as a whole must succeed even when single feeds fail;
  // those failures are read through subscription().
  std::vector<std::pair<std::string, std::int64_t>> run_pass() {
    std::vector<std::pair<std::string, std::int64_t>> events;
    auto pass = scheduler::fetch_feeds_at(db_path_, [&](std::string_view name, const core::OrderedJson& payload) {
      EXPECT_EQ(name, "feed-items-updated");
      // Position 1 is right after the opening brace, so this checks that subscription_id is the
      // first key of the payload and not merely present.
      EXPECT_EQ(payload.dump().find("\"subscription_id\":"), 1u) << payload.dump();
      events.emplace_back(payload["subscription_id"].get<std::string>(), payload["new_items"].get<std::int64_t>());
    });
    EXPECT_TRUE(pass) << pass.error();
    return events;
  }
  // The columns that record how a feed's last fetch went. An unset last_error means that the fetch
  // succeeded.
  struct Sub {
    std::optional<std::string> last_error;
    std::int64_t error_count;
    std::optional<std::string> last_fetched_at;
  };
  // Expects the row to exist, since the result is dereferenced without a check.
  Sub subscription(const std::string& id) {
    auto c = db();
    auto row = c.query_row("SELECT last_error, error_count, last_fetched_at FROM subscriptions WHERE id = ?1", {id},
                           [](const core::sqlite::Statement& s) -> core::Result<Sub> {
                             // Each getter returns a result around the value. The star removes
                             // that layer and leaves the optional, so an SQL NULL arrives as
                             // nullopt.
                             return Sub{*s.get_opt_text(0), *s.get_i64(1), *s.get_opt_text(2)};
                           });
    return *row;
  }

  // One canned answer. The headers come on top of the content type, and an ETag among them turns
  // on the 304 handling of the /c/ route.
  struct Served {
    std::string body;
    std::string content_type = "application/rss+xml";
    std::multimap<std::string, std::string> headers;
  };
  // Replaces an earlier answer of the same name, which is how a test changes a feed between two
  // passes.
  void serve(const std::string& name, Served served) {
    std::lock_guard lock(mutex_);
    served_[name] = std::move(served);
  }
  // Keeps two cases apart: "(no request)" when the name was not fetched, and an empty string when
  // the request came without the header. A test that compares with the empty string thereby also
  // shows that a request was made.
  std::string header_seen(const std::string& name, const std::string& header) {
    std::lock_guard lock(mutex_);
    auto found = seen_headers_.find(name);
    if (found == seen_headers_.end()) return "(no request)";
    auto value = found->second.find(header);
    return value == found->second.end() ? "" : value->second;
  }
  // Rows of one subscription in the order they were stored: title, url, snippet, author, published_at.
  std::vector<std::vector<std::optional<std::string>>> stored(const std::string& subscription_id) {
    auto c = db();
    auto rows = c.query_all(
        "SELECT title, url, content_snippet, author, published_at FROM feed_items WHERE subscription_id = ?1 ORDER BY rowid",
        {subscription_id}, [](const core::sqlite::Statement& s) -> core::Result<std::vector<std::optional<std::string>>> {
          std::vector<std::optional<std::string>> row;
          for (int i = 0; i < 5; ++i) row.push_back(*s.get_opt_text(i));
          return row;
        });
    EXPECT_TRUE(rows) << rows.error();
    // The decltype operand is not evaluated, so this does not recurse; it merely names the return
    // type for an empty list after the failed expectation above.
    return rows ? *rows : decltype(stored(""))();
  }

  // Guards served_ and seen_headers_.
  std::mutex mutex_;
  std::map<std::string, Served> served_;
  std::map<std::string, httplib::Headers> seen_headers_;
  vessa::testing::TempDir dir_;
  std::filesystem::path db_path_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(FeedPass, FirstPassMakesTheTablesAndAnotherPassChangesNothing) {
  // The database file does not exist yet, so this pass has to create it along with the tables.
  // With no subscriptions there are no events.
  EXPECT_TRUE(run_pass().empty());
  EXPECT_TRUE(run_pass().empty());
  auto c = db();
  // Columns are compared in order as well as by name, so a new column has to be added to this list
  // at its position in the table.
  EXPECT_EQ(*c.table_columns("subscriptions"),
            (std::vector<std::string>{"id", "user_id", "feed_url", "title", "fetch_interval_minutes", "last_fetched_at",
                                      "created_at", "updated_at", "description", "site_url", "favicon_url", "last_error",
                                      "error_count", "http_etag", "http_last_modified", "http_validators_url"}));
  EXPECT_EQ(*c.table_columns("feed_items"),
            (std::vector<std::string>{"id", "subscription_id", "title", "url", "published_at", "content_snippet",
                                      "is_read", "created_at", "author", "is_archived", "archived_article_id",
                                      "updated_at", "guid"}));
}

TEST_F(FeedPass, ItemsAreStoredOnceAndFailuresRecordedPerFeed) {
  ASSERT_TRUE(scheduler::prepare_feed_tables(db_path_));
  // One feed that works and four that fail in different ways: an error status, a port expected to
  // refuse the connection, text that is no address, and a body without end.
  subscribe("s-rss", url("/rss"));
  subscribe("s-404", url("/missing"));
  subscribe("s-down", "http://127.0.0.1:1/feed");
  subscribe("s-bad", "not a url");
  subscribe("s-huge", url("/endless"));
  auto events = run_pass();
  // Feeds that failed raise no event. Two new items come from three entries, because the last two
  // share their identity.
  EXPECT_EQ(events, (std::vector<std::pair<std::string, std::int64_t>>{{"s-rss", 2}}));

  auto c = db();
  auto items = c.query_all("SELECT title, url, content_snippet, author, published_at FROM feed_items ORDER BY url", {},
                           [](const core::sqlite::Statement& s) -> core::Result<std::vector<std::optional<std::string>>> {
                             return std::vector<std::optional<std::string>>{*s.get_opt_text(0), *s.get_opt_text(1),
                                                                            *s.get_opt_text(2), *s.get_opt_text(3),
                                                                            *s.get_opt_text(4)};
                           });
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  // A missing author is stored as an empty string, whereas a missing date is stored as NULL, as
  // the second row shows.
  EXPECT_EQ((*items)[0], (std::vector<std::optional<std::string>>{"One", "https://f.example/1", "first", "",
                                                                   "2024-01-02T00:00:00+00:00"}));
  EXPECT_EQ((*items)[1][4], std::nullopt);

  EXPECT_EQ(subscription("s-rss").last_error, std::nullopt);
  EXPECT_TRUE(subscription("s-rss").last_fetched_at->ends_with("+00:00"));
  // A non-success answer, an unreachable host, a bad address and an endless body are each that
  // feed's error; every feed of the pass is tried.
  for (const char* id : {"s-404", "s-down", "s-bad", "s-huge"}) {
    auto sub = subscription(id);
    EXPECT_TRUE(sub.last_error.has_value()) << id;
    EXPECT_EQ(sub.error_count, 1) << id;
    // The fetch time is set on failure too, so a broken feed waits for its interval like the
    // others and is not retried on each pass.
    EXPECT_TRUE(sub.last_fetched_at.has_value()) << id;
  }
  EXPECT_EQ(*subscription("s-404").last_error, "feed returned status 404 Not Found");

  // Not due again within the interval; when due, known items are not stored twice.
  EXPECT_TRUE(run_pass().empty());
  // Moves all five feeds back by exactly their interval of 60 minutes. The value is in SQLite's
  // own format without an offset, unlike the form ending in +00:00 that the pass writes, and the
  // due check has to understand both.
  ASSERT_TRUE(c.execute("UPDATE subscriptions SET last_fetched_at = datetime('now', '-60 minutes')"));
  events = run_pass();
  // A successful fetch raises an event even when it brings nothing new, here with a count of 0.
  EXPECT_EQ(events, (std::vector<std::pair<std::string, std::int64_t>>{{"s-rss", 0}}));
  // Failures in a row add up: one from the first pass and one from this one.
  EXPECT_EQ(subscription("s-404").error_count, 2);
  // Points the failing feed at a working address and makes it due, to show that one success clears
  // both the error text and the count.
  ASSERT_TRUE(c.execute("UPDATE subscriptions SET feed_url = ?1 WHERE id = 's-404'", {url("/rss")}));
  ASSERT_TRUE(c.execute("UPDATE subscriptions SET last_fetched_at = NULL WHERE id = 's-404'"));
  run_pass();
  EXPECT_EQ(subscription("s-404").last_error, std::nullopt);
  EXPECT_EQ(subscription("s-404").error_count, 0);
}

TEST_F(FeedPass, DueRulesAndTheFiftyALimit) {
  ASSERT_TRUE(scheduler::prepare_feed_tables(db_path_));
  // 59 minutes is one short of the interval, so this feed is not due. The next one, at exactly 60,
  // is: the limit is inclusive.
  subscribe("recent", url("/rss"), "datetime('now', '-59 minutes')");
  subscribe("hour", url("/rss"), "datetime('now', '-60 minutes')");
  // Due after 10 minutes because its own interval is 5; each subscription is measured against its
  // own interval.
  subscribe("short", url("/rss"), "datetime('now', '-10 minutes')", 5);
  subscribe("never", url("/rss"));
  // Fetched while the clock was a year ahead: due now, not in a year.
  subscribe("ahead", url("/rss"), "strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '+365 days')");
  auto due = scheduler::read_due_subscriptions(db_path_);
  ASSERT_TRUE(due);
  std::vector<std::string> ids;
  for (const auto& d : *due) ids.push_back(d.id);
  // Feeds without a fetch time come first, then the longest-waiting ones: 60 minutes ago, 10
  // minutes ago, and last the time that lies in the future.
  EXPECT_EQ(ids, (std::vector<std::string>{"never", "hour", "short", "ahead"}));
  ASSERT_TRUE(db().execute("DELETE FROM subscriptions WHERE id = 'ahead'"));

  // Adds 51 feeds to the three that are still due, 54 in all and so more than one pass takes. A
  // higher number means an older fetch: bulk-00 is 1000 minutes old and bulk-50 is 1050.
  for (int i = 0; i < 51; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "bulk-%02d", i);
    subscribe(id, url("/rss"), "datetime('now', '-" + std::to_string(1000 + i) + " minutes')");
  }
  due = scheduler::read_due_subscriptions(db_path_);
  ASSERT_TRUE(due);
  // The limit applies after sorting. "never" and the 49 oldest, bulk-50 down to bulk-02, fill the
  // 50 places, so the feeds left out are the most recently fetched.
  ASSERT_EQ(due->size(), 50u);
  EXPECT_EQ((*due)[0].id, "never");
  EXPECT_EQ((*due)[1].id, "bulk-50");
}

// A gzip member of stored (uncompressed) deflate blocks: what a server's gzip sends, without zlib.
std::string gzip(std::string_view data) {
  // Lookup table for the CRC-32 that the gzip trailer must carry. Each entry is the remainder of
  // one byte value, worked out bit by bit from the low end.
  std::uint32_t table[256];
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char ch : data) crc = table[(crc ^ ch) & 0xFF] ^ (crc >> 8);
  crc ^= 0xFFFFFFFFu;
  // The length of 10 is given explicitly because the header contains zero bytes, which would end a
  // plain C string early.
  std::string out("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\xFF", 10);
  std::size_t pos = 0;
  // The body runs at least once, so empty input still gets the one final block that a deflate
  // stream needs.
  do {
    // The length field of a stored block has 16 bits, so longer data is split into blocks of at
    // most 65535 bytes.
    const std::size_t n = std::min<std::size_t>(65535, data.size() - pos);
    // The lowest bit marks the last block. The two type bits above it are zero, which means
    // stored, and the rest pads to the byte boundary where the length starts.
    out += static_cast<char>(pos + n == data.size() ? 1 : 0);
    // The length is followed by its bitwise complement, each with the low byte first: 5 is written
    // as 05 00 FA FF. A decoder rejects the block if the two do not match.
    for (std::uint16_t v : {static_cast<std::uint16_t>(n), static_cast<std::uint16_t>(~n)}) {
      out += static_cast<char>(v & 0xFF);
      out += static_cast<char>(v >> 8);
    }
    out.append(data.substr(pos, n));
    pos += n;
  } while (pos < data.size());
  // The trailer is the checksum and then the uncompressed size, both in four bytes with the low
  // byte first.
  for (std::uint32_t v : {crc, static_cast<std::uint32_t>(data.size())})
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
  return out;
}

std::string rss(std::string_view items) {
  return "<?xml version=\"1.0\"?><rss version=\"2.0\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><channel><title>C</title>" +
         std::string(items) + "</channel></rss>";
}

using Row = std::vector<std::optional<std::string>>;

TEST_F(FeedPass, CorpusStyleFeedsStoreWhatACorrectReaderStores) {
  ASSERT_TRUE(scheduler::prepare_feed_tables(db_path_));
  const std::string utf16_doc = "<?xml version=\"1.0\" encoding=\"UTF-16\"?><rss><channel><item><title>\u00c9t\u00e9 \u6c49</title>"
                                "<link>https://u.example/1</link><pubDate>Sat, 1 Jun 24 12:00 +0200</pubDate></item></channel></rss>";
  // Starts with the little-endian byte order mark and then writes the low byte of each character
  // first. Two bytes per character are enough because the document has nothing above U+FFFF.
  std::string utf16 = "\xFF\xFE";
  for (char32_t c : core::text::decode_utf8(utf16_doc)) {
    utf16 += static_cast<char>(c & 0xFF);
    utf16 += static_cast<char>(c >> 8);
  }
  // Used by three cases: sent plain, sent as declared gzip, and sent as gzip without the header.
  // The first two must store the same rows and the third must store none.
  const std::string guid_feed = rss(R"(<item><title>Episode 1</title><guid>https://g.example/e/1</guid></item>
<item><title>Episode 2</title><guid isPermaLink="false">ep2</guid><enclosure url="https://cdn.g.example/2.mp3" type="audio/mpeg"/></item>)");
  struct Case {
    std::string name;
    Served served;
    std::vector<Row> rows;
    std::string error;  // set: the subscription records this error and stores nothing
  };
  // Each row lists title, url, snippet, author and date in the order that stored() selects them.
  // Traced dates: 06:07:08 at -02:00 becomes 08:07:08, 10:00 EST becomes 15:00, and 10:00:00.5 at
  // +05:30 becomes 04:30:00.500. In the hostile case two of three items have no usable address, so
  // one row is left.
  const std::vector<Case> cases = {
      {"atom-typed",
       {R"(<feed xmlns="http://www.w3.org/2005/Atom" xml:base="https://a.example/blog/"><author><name>Ann</name></author>
<entry><id>tag:a,1</id><title type="html">&lt;em&gt;Typed&lt;/em&gt; &amp;amp; title</title><link href="p/1"/>
<content type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml"><p>Body <b>text</b></p></div></content>
<updated>2024-04-05T06:07:08-02:00</updated></entry></feed>)", "application/atom+xml", {}},
       {{"Typed & title", "https://a.example/blog/p/1", "Body text", "Ann", "2024-04-05T08:07:08+00:00"}}, ""},
      {"guid-only", {guid_feed, "application/rss+xml", {}},
       {{"Episode 1", "https://g.example/e/1", "", "", std::nullopt},
        {"Episode 2", "https://cdn.g.example/2.mp3", "", "", std::nullopt}}, ""},
      {"entities",
       {rss(R"(<item><title>Caf&eacute; &#8217;n&#x2019; AT&T</title><link>https://e.example/?p=123&amp;utm_source=rss</link>
<description>&lt;p&gt;Escaped &lt;b&gt;HTML&lt;/b&gt;&lt;/p&gt;&lt;script&gt;steal()&lt;/script&gt;&lt;img src=x onerror="steal();"&gt;</description>
<dc:creator>Dee</dc:creator><dc:date>2024-02-03T04:05:06Z</dc:date></item>)"), "application/rss+xml", {}},
       {{"Caf\u00e9 \u2019n\u2019 AT&T", "https://e.example/?p=123&utm_source=rss", "Escaped HTML", "Dee",
         "2024-02-03T04:05:06+00:00"}}, ""},
      {"dates",
       {rss(R"(<item><title>a</title><link>https://d.example/a</link><pubDate>Mon, 1 Jan 2024 10:00:00 EST</pubDate></item>
<item><title>b</title><link>https://d.example/b</link><pubDate>2 Jan 2024 10:00 +0100</pubDate></item>
<item><title>c</title><link>https://d.example/c</link><pubDate>2024-01-03T10:00:00.5+05:30</pubDate></item>
<item><title>d</title><link>https://d.example/d</link><pubDate>not a date</pubDate></item>)"), "application/rss+xml", {}},
       {{"a", "https://d.example/a", "", "", "2024-01-01T15:00:00+00:00"},
        {"b", "https://d.example/b", "", "", "2024-01-02T09:00:00+00:00"},
        {"c", "https://d.example/c", "", "", "2024-01-03T04:30:00.500+00:00"},
        {"d", "https://d.example/d", "", "", "not a date"}}, ""},
      {"cp1252",
       {"<?xml version=\"1.0\" encoding=\"windows-1252\"?><rss><channel><item><title>na\xEFve \x93quotes\x94 \x80</title>"
        "<link>https://w.example/1</link><description>r\xE9sum\xE9</description></item></channel></rss>",
        "text/xml", {}},
       {{"na\u00efve \u201cquotes\u201d \u20ac", "https://w.example/1", "r\u00e9sum\u00e9", "", std::nullopt}}, ""},
      {"latin1-header",
       {"<rss><channel><item><title>Gr\xFC\xDF" "e</title><link>https://l.example/1</link></item></channel></rss>",
        "application/rss+xml; charset=ISO-8859-1", {}},
       {{"Gr\u00fc\u00dfe", "https://l.example/1", "", "", std::nullopt}}, ""},
      {"utf16", {utf16, "application/xml", {}},
       {{"\u00c9t\u00e9 \u6c49", "https://u.example/1", "", "", "2024-06-01T10:00:00+00:00"}}, ""},
      {"gzip", {gzip(guid_feed), "application/rss+xml", {{"Content-Encoding", "gzip"}}},
       {{"Episode 1", "https://g.example/e/1", "", "", std::nullopt},
        {"Episode 2", "https://cdn.g.example/2.mp3", "", "", std::nullopt}}, ""},
      {"gzip-undeclared", {gzip(guid_feed), "application/rss+xml", {}}, {},
       "not a feed: the body is gzip-compressed data the server did not declare"},
      {"html-page", {"<!DOCTYPE html><html><body><h1>Welcome</h1><a href=\"/feed\">feed</a></body></html>", "text/html", {}},
       {}, "not a feed: the server answered with an HTML page"},
      {"hostile",
       {rss(R"(<item><title>js</title><link>javascript:alert(document.cookie)</link></item>
<item><title>file</title><link>file:///etc/passwd</link></item>
<item><title>via guid</title><link>javascript:x</link><guid>https://h.example/ok</guid></item>)"), "application/rss+xml", {}},
       {{"via guid", "https://h.example/ok", "", "", std::nullopt}}, ""},
  };
  // All feeds are registered first and fetched in a single pass, so the cases with errors also
  // show that they do not disturb the others.
  for (const auto& c : cases) {
    serve(c.name, c.served);
    subscribe(c.name, url("/c/" + c.name));
  }
  auto events = run_pass();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checked for the failing cases too, whose empty rows require that nothing was stored.
    EXPECT_EQ(stored(c.name), c.rows);
    auto sub = subscription(c.name);
    if (c.error.empty()) {
      EXPECT_EQ(sub.last_error, std::nullopt);
      // Looks for the pair anywhere in the list, so the test does not depend on the order in which
      // feeds are fetched.
      EXPECT_NE(std::find(events.begin(), events.end(), std::pair(c.name, static_cast<std::int64_t>(c.rows.size()))),
                events.end());
    } else {
      EXPECT_EQ(sub.last_error, c.error);
      EXPECT_EQ(sub.error_count, 1);
    }
  }
  // Compressed answers are asked for, and the reader says who it is.
  EXPECT_NE(header_seen("gzip", "Accept-Encoding").find("gzip"), std::string::npos);
  EXPECT_TRUE(header_seen("gzip", "User-Agent").starts_with("vessamark/")) << header_seen("gzip", "User-Agent");
}

TEST_F(FeedPass, ConditionalRequestsSharedLinksAndEditsInPlace) {
  ASSERT_TRUE(scheduler::prepare_feed_tables(db_path_));
  // Builds the same four items with a variable first title. g2 and g3 share a link but differ in
  // guid, so both are kept; the second g3 repeats an identity within one document and adds no row.
  auto feed = [](const std::string& first_title) {
    return rss("<item><title>" + first_title + R"(</title><guid isPermaLink="false">g1</guid><link>https://s.example/1</link></item>
<item><title>Part A</title><guid isPermaLink="false">g2</guid><link>https://s.example/shared</link></item>
<item><title>Part B</title><guid isPermaLink="false">g3</guid><link>https://s.example/shared</link></item>
<item><title>Part B again</title><guid isPermaLink="false">g3</guid><link>https://s.example/shared</link></item>)");
  };
  serve("cond", {feed("First"), "application/rss+xml",
                 {{"ETag", "\"v1\""}, {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}}});
  subscribe("cond", url("/c/cond"));
  EXPECT_EQ(run_pass(), (std::vector<std::pair<std::string, std::int64_t>>{{"cond", 3}}));
  // The first request has no stored validators to send.
  EXPECT_EQ(header_seen("cond", "If-None-Match"), "");
  const std::vector<std::string> titles = {"First", "Part A", "Part B"};
  auto titles_of = [&](const std::string& id) {
    std::vector<std::string> out;
    for (const auto& row : stored(id)) out.push_back(row[0].value_or(""));
    return out;
  };
  EXPECT_EQ(titles_of("cond"), titles);
  auto c = db();
  // Sets a mark that the feed knows nothing about, to see later whether an edit preserves it.
  ASSERT_TRUE(c.execute("UPDATE feed_items SET is_read = 1 WHERE title = 'First'"));
  auto first_id = [&] {
    return *c.query_row("SELECT id FROM feed_items WHERE guid = 'g1'", {},
                        [](const core::sqlite::Statement& s) { return s.get_text(0); });
  };
  const std::string id_before = first_id();

  // Unchanged: the validators come back, the server answers 304, and that is a success with nothing new.
  ASSERT_TRUE(c.execute("UPDATE subscriptions SET last_fetched_at = NULL, last_error = 'old', error_count = 3"));
  EXPECT_EQ(run_pass(), (std::vector<std::pair<std::string, std::int64_t>>{{"cond", 0}}));
  EXPECT_EQ(header_seen("cond", "If-None-Match"), "\"v1\"");
  EXPECT_EQ(header_seen("cond", "If-Modified-Since"), "Mon, 01 Jan 2024 00:00:00 GMT");
  EXPECT_EQ(subscription("cond").last_error, std::nullopt);
  EXPECT_EQ(subscription("cond").error_count, 0);

  // Edited: the same item changes in place, keeping its id and read mark.
  serve("cond", {feed("First, edited"), "application/rss+xml", {{"ETag", "\"v2\""}}});
  ASSERT_TRUE(c.execute("UPDATE subscriptions SET last_fetched_at = NULL"));
  // An edited item is not a new one, so the count stays 0.
  EXPECT_EQ(run_pass(), (std::vector<std::pair<std::string, std::int64_t>>{{"cond", 0}}));
  // Rows come back in rowid order, so the unchanged positions fit an update in place, not a delete
  // and a new insert.
  EXPECT_EQ(titles_of("cond"), (std::vector<std::string>{"First, edited", "Part A", "Part B"}));
  EXPECT_EQ(first_id(), id_before);
  EXPECT_EQ(*c.query_row("SELECT is_read FROM feed_items WHERE guid = 'g1'", {},
                         [](const core::sqlite::Statement& s) { return s.get_i64(0); }),
            1);
  // Validators belong to the address they came from: a changed address asks unconditionally.
  ASSERT_TRUE(c.execute("UPDATE subscriptions SET last_fetched_at = NULL, feed_url = ?1", {url("/c/cond?moved")}));
  run_pass();
  // The empty string means that a request arrived without the header; the value recorded before
  // this pass was "v1".
  EXPECT_EQ(header_seen("cond", "If-None-Match"), "");
}

TEST_F(FeedPass, AnOlderFileKeepsItsItemsAndLearnsIdentities) {
  {
    // The tables as the program made them before items had an identity: a unique link index.
    auto c = db();
    // These tables lack the guid and http_ columns, which the pass has to add. The unique index
    // would also refuse a second item with the same link, so it has to give way before the sibling
    // below can be stored. The one stored row is marked read and has its date in the old text
    // form.
    ASSERT_TRUE(c.exec_batch(R"sql(
CREATE TABLE subscriptions (id TEXT PRIMARY KEY, user_id TEXT NOT NULL, feed_url TEXT NOT NULL, title TEXT,
  fetch_interval_minutes INTEGER NOT NULL DEFAULT 60, last_fetched_at TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  description TEXT, site_url TEXT, favicon_url TEXT, last_error TEXT, error_count INTEGER NOT NULL DEFAULT 0);
CREATE TABLE feed_items (id TEXT PRIMARY KEY, subscription_id TEXT NOT NULL REFERENCES subscriptions(id) ON DELETE CASCADE,
  title TEXT, url TEXT NOT NULL, published_at TEXT, content_snippet TEXT, is_read INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')), author TEXT, is_archived INTEGER NOT NULL DEFAULT 0,
  archived_article_id TEXT, updated_at TEXT);
CREATE UNIQUE INDEX idx_feed_items_url ON feed_items(subscription_id, url);
INSERT INTO subscriptions (id, user_id, feed_url) VALUES ('old', 'local', 'placeholder');
INSERT INTO feed_items (id, subscription_id, title, url, is_read, published_at)
  VALUES ('kept', 'old', 'Old title', 'https://o.example/1', 1, 'Tue, 02 Jan 2024 00:00:00 GMT');
)sql"));
  }
  // The first item matches the stored row by link and brings a guid that the row does not have
  // yet. The second has the same link under another guid.
  serve("old", {rss(R"(<item><title>Old title</title><guid isPermaLink="false">o1</guid><link>https://o.example/1</link><pubDate>Tue, 02 Jan 2024 00:00:00 GMT</pubDate></item>
<item><title>Sibling</title><guid isPermaLink="false">o2</guid><link>https://o.example/1</link></item>)"), "application/rss+xml", {}});
  {
    auto c = db();
    // Replaces the placeholder, since the server's port is known only at run time.
    ASSERT_TRUE(c.execute("UPDATE subscriptions SET feed_url = ?1", {url("/c/old")}));
  }
  // Just the sibling counts as new; the first item is recognised as the stored row.
  EXPECT_EQ(run_pass(), (std::vector<std::pair<std::string, std::int64_t>>{{"old", 1}}));
  auto c = db();
  // Joins each row into one string of id, guid, read mark and date, with NULL written out, so that
  // a whole row is compared at once.
  auto rows = c.query_all("SELECT id, guid, is_read, published_at FROM feed_items ORDER BY rowid", {},
                          [](const core::sqlite::Statement& s) -> core::Result<std::string> {
                            return *s.get_text(0) + "|" + s.get_opt_text(1)->value_or("NULL") + "|" +
                                   std::to_string(*s.get_i64(2)) + "|" + s.get_opt_text(3)->value_or("NULL");
                          });
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // The stored row is the feed's first item (its read mark kept, its date now in the sortable form);
  // the item sharing its link is a second row.
  EXPECT_EQ((*rows)[0], "kept|o1|1|2024-01-02T00:00:00+00:00");
  // The id of a new row is not known in advance, so the search starts at the separator after it.
  // The new item is unread and has no date.
  EXPECT_TRUE((*rows)[1].find("|o2|0|NULL") != std::string::npos) << (*rows)[1];
  // The index keeps its name but is no longer unique. The column name is quoted because UNIQUE is
  // an SQL keyword.
  EXPECT_EQ(*c.query_row("SELECT \"unique\" FROM pragma_index_list('feed_items') WHERE name = 'idx_feed_items_url'", {},
                         [](const core::sqlite::Statement& s) { return s.get_i64(0); }),
            0);
}

}  // namespace
