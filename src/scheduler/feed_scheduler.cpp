#include "scheduler/feed_scheduler.hpp"

#include "core/http.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "viewpoint_store/database.hpp"

namespace vessa::scheduler {
namespace {
using core::sqlite::Connection;

core::Result<Connection> open_feed_database(const std::filesystem::path& db_path) {
  auto connection = Connection::open(db_path);
  if (!connection) return core::fail(connection.error());
  if (auto busy = connection->busy_timeout(5000); !busy) return core::fail(busy.error());
  return connection;
}

constexpr std::string_view kTables = R"sql(
CREATE TABLE IF NOT EXISTS subscriptions (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  feed_url TEXT NOT NULL,
  title TEXT,
  fetch_interval_minutes INTEGER NOT NULL DEFAULT 60,
  last_fetched_at TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS feed_items (
  id TEXT PRIMARY KEY,
  subscription_id TEXT NOT NULL REFERENCES subscriptions(id) ON DELETE CASCADE,
  title TEXT,
  url TEXT NOT NULL,
  published_at TEXT,
  content_snippet TEXT,
  is_read INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

constexpr std::string_view kMigrations[] = {
    "ALTER TABLE subscriptions ADD COLUMN description TEXT",
    "ALTER TABLE subscriptions ADD COLUMN site_url TEXT",
    "ALTER TABLE subscriptions ADD COLUMN favicon_url TEXT",
    "ALTER TABLE subscriptions ADD COLUMN last_error TEXT",
    "ALTER TABLE subscriptions ADD COLUMN error_count INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE feed_items ADD COLUMN author TEXT",
    "ALTER TABLE feed_items ADD COLUMN is_archived INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE feed_items ADD COLUMN archived_article_id TEXT",
    "ALTER TABLE feed_items ADD COLUMN updated_at TEXT",
    "UPDATE feed_items SET updated_at = created_at WHERE updated_at IS NULL",
};

constexpr std::string_view kIndexes = R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS idx_feed_items_url ON feed_items(subscription_id, url);
CREATE INDEX IF NOT EXISTS idx_feed_items_subscription ON feed_items(subscription_id, is_read, published_at DESC);
CREATE INDEX IF NOT EXISTS idx_feed_items_published ON feed_items(published_at DESC);
CREATE INDEX IF NOT EXISTS idx_subscriptions_feed_url ON subscriptions(feed_url);
CREATE INDEX IF NOT EXISTS idx_subscriptions_last_fetched ON subscriptions(last_fetched_at ASC);
)sql";

struct Fetched {
  bool ok = false;
  std::string body;   // when ok
  std::string error;  // when not
};

// A feed that cannot be fetched, answers a non-success status or sends an unreadable or oversized
// body is a fetch error of that feed alone; the pass goes on with the next.
Fetched fetch_feed(const std::string& url) {
  core::http::Request request;
  request.url = url;
  request.timeout = kFeedTotalTimeout;
  request.connect_timeout = kFeedConnectTimeout;
  bool over_limit = false;
  auto response = core::http::send_capped(request, kMaxFeedBodyBytes, &over_limit);
  if (!response) return {false, {}, response.error()};
  if (response->status < 200 || response->status > 299) {
    return {false, {}, "feed returned status " + core::http::status_text(response->status)};
  }
  if (over_limit) return {false, {}, "feed body is larger than " + std::to_string(kMaxFeedBodyBytes) + " bytes"};
  return {true, core::text::lossy_utf8(response->body), {}};
}

}  // namespace

core::Status prepare_feed_tables(const std::filesystem::path& db_path) {
  auto db = open_feed_database(db_path);
  if (!db) return core::fail(db.error());
  if (auto made = db->exec_batch(kTables); !made) return made;
  for (auto statement : kMigrations) (void)db->exec_batch(statement);  // existing columns fail: expected
  return db->exec_batch(kIndexes);
}

core::Result<std::vector<DueSubscription>> read_due_subscriptions(const std::filesystem::path& db_path) {
  auto db = open_feed_database(db_path);
  if (!db) return core::fail(db.error());
  auto statement = db->prepare(
      "SELECT id, feed_url FROM subscriptions WHERE last_fetched_at IS NULL OR "
      "datetime(last_fetched_at, '+' || fetch_interval_minutes || ' minutes') <= datetime('now') "
      "ORDER BY last_fetched_at ASC LIMIT ?1");
  if (!statement) return core::fail(statement.error());
  if (auto bound = statement->bind(1, static_cast<std::int64_t>(kMaxFeedsPerPass)); !bound) return core::fail(bound.error());
  std::vector<DueSubscription> out;
  for (;;) {
    auto row = statement->step();
    if (!row || !*row) break;
    auto id = statement->get_text(0);
    auto url = statement->get_text(1);
    if (id && url) out.push_back({std::move(*id), std::move(*url)});
  }
  return out;
}

core::Result<std::uint32_t> persist_feed_items(const std::filesystem::path& db_path, const std::string& subscription_id,
                                               const std::vector<ParsedFeedItem>& items, const std::string& stamp) {
  auto db = open_feed_database(db_path);
  if (!db) return core::fail(db.error());
  std::uint32_t inserted = 0;
  for (const auto& item : items) {
    auto changed = db->execute(
        "INSERT OR IGNORE INTO feed_items (id, subscription_id, title, url, content_snippet, author, published_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, datetime('now'))",
        {core::new_ulid(), subscription_id, item.title, item.link, item.snippet, item.author,
         core::sqlite::param(item.published_at)});
    if (!changed) return core::fail(changed.error());
    inserted += static_cast<std::uint32_t>(*changed);
  }
  auto updated = db->execute(
      "UPDATE subscriptions SET last_fetched_at = ?1, last_error = NULL, error_count = 0, updated_at = ?1 "
      "WHERE id = ?2",
      {stamp, subscription_id});
  if (!updated) return core::fail(updated.error());
  return inserted;
}

core::Status record_fetch_error(const std::filesystem::path& db_path, const std::string& subscription_id,
                                const std::string& error, const std::string& stamp) {
  auto db = open_feed_database(db_path);
  if (!db) return core::fail(db.error());
  auto updated = db->execute(
      "UPDATE subscriptions SET last_fetched_at = ?1, last_error = ?2, error_count = error_count + 1, "
      "updated_at = ?1 WHERE id = ?3",
      {stamp, error, subscription_id});
  if (!updated) return core::fail(updated.error());
  return {};
}

core::Status fetch_feeds_at(const std::filesystem::path& db_path, const Emit& emit) {
  if (auto prepared = prepare_feed_tables(db_path); !prepared) return prepared;
  auto due = read_due_subscriptions(db_path);
  if (!due) return core::fail(due.error());
  const std::string stamp = core::current_timestamp_offset();
  for (const auto& subscription : *due) {
    Fetched fetched = fetch_feed(subscription.feed_url);
    if (!fetched.ok) {
      if (auto recorded = record_fetch_error(db_path, subscription.id, fetched.error, stamp); !recorded) return recorded;
      continue;
    }
    auto inserted = persist_feed_items(db_path, subscription.id, extract_feed_items(fetched.body), stamp);
    if (!inserted) return core::fail(inserted.error());
    if (emit) {
      core::OrderedJson payload = core::OrderedJson::object();
      payload["subscription_id"] = subscription.id;
      payload["new_items"] = *inserted;
      emit("feed-items-updated", payload);
    }
  }
  return {};
}

core::Status fetch_all_local_feeds(const Emit& emit) {
  auto path = viewpoint_store::resolve_database_path(std::nullopt);
  if (!path) return core::fail(path.error());
  return fetch_feeds_at(*path, emit);
}

}  // namespace vessa::scheduler
