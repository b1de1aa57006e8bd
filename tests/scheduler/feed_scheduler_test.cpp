// The feed pass against loopback feed servers and a real database file.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "core/sqlite.hpp"
#include "scheduler/feed_scheduler.hpp"
#include "support/temp_dir.hpp"

namespace {
using namespace vessa;
using core::sqlite::Connection;

class FeedPass : public ::testing::Test {
 protected:
  void SetUp() override {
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
    server_.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/xml", [](std::size_t, httplib::DataSink& sink) {
        static const std::string block(64 * 1024, 'x');
        return sink.write(block.data(), block.size());
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    db_path_ = dir_ / "feeds.sqlite";
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  Connection db() { return std::move(*Connection::open(db_path_)); }
  void subscribe(const std::string& id, const std::string& feed_url, const std::string& last_fetched_sql = "NULL",
                 int interval = 60) {
    auto c = db();
    ASSERT_TRUE(c.execute("INSERT INTO subscriptions (id, user_id, feed_url, fetch_interval_minutes, last_fetched_at) "
                          "VALUES (?1, 'local', ?2, ?3, " + last_fetched_sql + ")",
                          {id, feed_url, std::int64_t{interval}}));
  }
  std::vector<std::pair<std::string, std::int64_t>> run_pass() {
    std::vector<std::pair<std::string, std::int64_t>> events;
    auto pass = scheduler::fetch_feeds_at(db_path_, [&](std::string_view name, const core::OrderedJson& payload) {
      EXPECT_EQ(name, "feed-items-updated");
      EXPECT_EQ(payload.dump().find("\"subscription_id\":"), 1u) << payload.dump();
      events.emplace_back(payload["subscription_id"].get<std::string>(), payload["new_items"].get<std::int64_t>());
    });
    EXPECT_TRUE(pass) << pass.error();
    return events;
  }
  struct Sub {
    std::optional<std::string> last_error;
    std::int64_t error_count;
    std::optional<std::string> last_fetched_at;
  };
  Sub subscription(const std::string& id) {
    auto c = db();
    auto row = c.query_row("SELECT last_error, error_count, last_fetched_at FROM subscriptions WHERE id = ?1", {id},
                           [](const core::sqlite::Statement& s) -> core::Result<Sub> {
                             return Sub{*s.get_opt_text(0), *s.get_i64(1), *s.get_opt_text(2)};
                           });
    return *row;
  }

  vessa::testing::TempDir dir_;
  std::filesystem::path db_path_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(FeedPass, FirstPassMakesTheTablesAndAnotherPassChangesNothing) {
  EXPECT_TRUE(run_pass().empty());
  EXPECT_TRUE(run_pass().empty());
  auto c = db();
  EXPECT_EQ(*c.table_columns("subscriptions"),
            (std::vector<std::string>{"id", "user_id", "feed_url", "title", "fetch_interval_minutes", "last_fetched_at",
                                      "created_at", "updated_at", "description", "site_url", "favicon_url", "last_error",
                                      "error_count"}));
  EXPECT_EQ(*c.table_columns("feed_items"),
            (std::vector<std::string>{"id", "subscription_id", "title", "url", "published_at", "content_snippet",
                                      "is_read", "created_at", "author", "is_archived", "archived_article_id",
                                      "updated_at"}));
}

TEST_F(FeedPass, ItemsAreStoredOnceAndFailuresRecordedPerFeed) {
  ASSERT_TRUE(scheduler::prepare_feed_tables(db_path_));
  subscribe("s-rss", url("/rss"));
  subscribe("s-404", url("/missing"));
  subscribe("s-down", "http://127.0.0.1:1/feed");
  subscribe("s-bad", "not a url");
  subscribe("s-huge", url("/endless"));
  auto events = run_pass();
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
  EXPECT_EQ((*items)[0], (std::vector<std::optional<std::string>>{"One", "https://f.example/1", "first", "",
                                                                   "Tue, 02 Jan 2024 00:00:00 GMT"}));
  EXPECT_EQ((*items)[1][4], std::nullopt);

  EXPECT_EQ(subscription("s-rss").last_error, std::nullopt);
  EXPECT_TRUE(subscription("s-rss").last_fetched_at->ends_with("+00:00"));
  // A non-success answer, an unreachable host, a bad address and an endless body are each that
  // feed's error; every feed of the pass is tried.
  for (const char* id : {"s-404", "s-down", "s-bad", "s-huge"}) {
    auto sub = subscription(id);
    EXPECT_TRUE(sub.last_error.has_value()) << id;
    EXPECT_EQ(sub.error_count, 1) << id;
    EXPECT_TRUE(sub.last_fetched_at.has_value()) << id;
  }
  EXPECT_EQ(*subscription("s-404").last_error, "feed returned status 404 Not Found");

  // Not due again within the interval; when due, known items are not stored twice.
  EXPECT_TRUE(run_pass().empty());
  ASSERT_TRUE(c.execute("UPDATE subscriptions SET last_fetched_at = datetime('now', '-60 minutes')"));
  events = run_pass();
  EXPECT_EQ(events, (std::vector<std::pair<std::string, std::int64_t>>{{"s-rss", 0}}));
  EXPECT_EQ(subscription("s-404").error_count, 2);
  ASSERT_TRUE(c.execute("UPDATE subscriptions SET feed_url = ?1 WHERE id = 's-404'", {url("/rss")}));
  ASSERT_TRUE(c.execute("UPDATE subscriptions SET last_fetched_at = NULL WHERE id = 's-404'"));
  run_pass();
  EXPECT_EQ(subscription("s-404").last_error, std::nullopt);
  EXPECT_EQ(subscription("s-404").error_count, 0);
}

TEST_F(FeedPass, DueRulesAndTheFiftyALimit) {
  ASSERT_TRUE(scheduler::prepare_feed_tables(db_path_));
  subscribe("recent", url("/rss"), "datetime('now', '-59 minutes')");
  subscribe("hour", url("/rss"), "datetime('now', '-60 minutes')");
  subscribe("short", url("/rss"), "datetime('now', '-10 minutes')", 5);
  subscribe("never", url("/rss"));
  auto due = scheduler::read_due_subscriptions(db_path_);
  ASSERT_TRUE(due);
  std::vector<std::string> ids;
  for (const auto& d : *due) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"never", "hour", "short"}));

  for (int i = 0; i < 51; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "bulk-%02d", i);
    subscribe(id, url("/rss"), "datetime('now', '-" + std::to_string(1000 + i) + " minutes')");
  }
  due = scheduler::read_due_subscriptions(db_path_);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 50u);
  EXPECT_EQ((*due)[0].id, "never");
  EXPECT_EQ((*due)[1].id, "bulk-50");
}

}  // namespace
