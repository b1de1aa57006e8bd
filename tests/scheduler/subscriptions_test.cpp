// Subscriptions added and removed from the window, and the stored items the feed pass leaves for
// them, on a real database file and a loopback feed server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <set>
#include <thread>

#include "core/sqlite.hpp"
#include "scheduler/feed_scheduler.hpp"
#include "scheduler/subscriptions.hpp"
#include "support/temp_dir.hpp"

namespace {
using namespace vessa;

// Each test has its own feed server on a free loopback port and its own database path. The server
// thread stays in listen_after_bind() until TearDown stops it.
class Subscriptions : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/rss", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"(<rss><channel><item><title>Milestones</title><link>https://f.example/1</link>
<description>every thousand paces</description></item>
<item><title>Bridges</title><link>https://f.example/2</link></item></channel></rss>)",
                      "application/rss+xml");
    });
    // Binding before the thread starts makes the port known to url(), and waiting for is_running()
    // keeps a quick test from stopping a server that is not listening yet.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Only a path is set here: the scheduler functions create the tables when they are first
    // needed.
    db_ = dir_ / "feeds.sqlite";
  }
  void TearDown() override {
    // Stop comes first, since join() would otherwise wait for a server that never returns.
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  vessa::testing::TempDir dir_;
  std::filesystem::path db_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(Subscriptions, AnAddedFeedIsFetchedByTheNextPassAndItsItemsAreListed) {
  // The window may come before the first pass: the tables are made on demand.
  auto empty = scheduler::list_subscriptions_at(db_);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  // The spaces around the address are trimmed before it is stored.
  auto made = scheduler::add_subscription_at(db_, "  " + url("/rss") + " ", std::string("Roads weekly"));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->feed_url, url("/rss"));
  EXPECT_EQ(made->title, "Roads weekly");
  // Adding only stores the address; the pass below does the fetching.
  EXPECT_FALSE(made->last_fetched_at.has_value());

  std::vector<std::string> events;
  auto pass = scheduler::fetch_feeds_at(db_, [&](std::string_view, const core::OrderedJson& payload) {
    events.push_back(payload["subscription_id"].get<std::string>());
  });
  ASSERT_TRUE(pass) << pass.error();
  // One event for the feed, not one for each of its two items.
  EXPECT_EQ(events, std::vector<std::string>{made->id});

  auto items = scheduler::list_feed_items_at(db_, made->id, 100);
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 2u);
  // A set, because the order of the listing is not under test.
  std::set<std::string> titles;
  for (const auto& item : *items) {
    EXPECT_EQ(item.subscription_id, made->id);
    titles.insert(item.title.value_or(""));
  }
  EXPECT_EQ(titles, (std::set<std::string>{"Milestones", "Bridges"}));
  auto listed = scheduler::list_subscriptions_at(db_);
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_EQ(listed->front().item_count, 2);
  EXPECT_TRUE(listed->front().last_fetched_at.has_value());
}

TEST_F(Subscriptions, AddressesThatAreNotWebFeedsOrAlreadyKeptAreRefused) {
  ASSERT_TRUE(scheduler::add_subscription_at(db_, "https://example.org/feed.xml", std::nullopt));
  // A wrong or absent scheme, an empty host and a space in the host share one message. The last
  // address is well formed and fails only because it was added above.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "feed address must be an http or https address"},
      {"file:///etc/passwd", "feed address must be an http or https address"},
      {"javascript:alert(1)", "feed address must be an http or https address"},
      {"https://", "feed address must be an http or https address"},
      {"https://exa mple.org/feed", "feed address must be an http or https address"},
      {"example.org/feed", "feed address must be an http or https address"},
      {"https://example.org/feed.xml", "this feed is already subscribed"},
  };
  for (const auto& [address, error] : cases) {
    auto made = scheduler::add_subscription_at(db_, address, std::nullopt);
    ASSERT_FALSE(made) << address;
    EXPECT_EQ(made.error(), error) << address;
  }
  // The refused addresses must leave no row behind.
  EXPECT_EQ(scheduler::list_subscriptions_at(db_)->size(), 1u);
}

TEST_F(Subscriptions, RemovingOneTakesItsItemsAndLeavesTheOthers) {
  auto kept = scheduler::add_subscription_at(db_, url("/rss"), std::nullopt);
  // The server matches the path without its query, so this address brings the same two items under
  // a second subscription. Identical links must be kept once for each subscription, which gives
  // the four items below.
  auto gone = scheduler::add_subscription_at(db_, url("/rss?copy=1"), std::nullopt);
  ASSERT_TRUE(kept && gone);
  ASSERT_TRUE(scheduler::fetch_feeds_at(db_, {}));
  ASSERT_EQ(scheduler::list_feed_items_at(db_, std::nullopt, 100)->size(), 4u);

  ASSERT_TRUE(scheduler::remove_subscription_at(db_, gone->id));
  // nullopt lists items across subscriptions, so leftovers of the removed one would show.
  auto items = scheduler::list_feed_items_at(db_, std::nullopt, 100);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  for (const auto& item : *items) EXPECT_EQ(item.subscription_id, kept->id);
  // Removing the same id twice is an error, not a silent success.
  auto again = scheduler::remove_subscription_at(db_, gone->id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "subscription not found");
  EXPECT_EQ(scheduler::list_subscriptions_at(db_)->size(), 1u);
}

}  // namespace
